// The GTK backend against a real WebKitGTK, X server and session bus (run by run-e2e --exec): scheme
// requests answered later from another thread, script messages, hooks, user scripts, window requests and
// queries, monitors, and the status item as the bus sees it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "tests/common/session_bus.hpp"
#include "tests/common/url.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Values handed over from the main thread to the test's thread.
template <class T>
class Inbox {
 public:
  // The lock is released before notify_all, so a woken take() can acquire it at once.
  void push(T v) {
    {
      std::lock_guard l(m_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // The first item (kept or arriving) that satisfies `pred`, taken out; nullopt after `timeout`.
  std::optional<T> take(const std::function<bool(const T&)>& pred, std::chrono::milliseconds timeout = 10s) {
    // wait_for checks the predicate once on entry and again after each wake. Items that do not
    // match stay queued for later takes, and with a timeout of 0ms the deque is searched exactly
    // once.
    std::unique_lock l(m_);
    std::optional<T> found;
    cv_.wait_for(l, timeout, [&] {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (pred(*it)) {
          // The matching item is moved out and erased, and the loop returns immediately because
          // erase invalidates the iterator.
          found = std::move(*it);
          items_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The items are copied under the lock and left in place, so all() consumes nothing and later
  // takes still see them.
  std::vector<T> all() {
    std::lock_guard l(m_);
    return {items_.begin(), items_.end()};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

using test_common::url;

// The page text is copied byte for byte into the body, with status 200 and an HTML content type.
platform::SchemeResponse html(std::string body) {
  return {200, {{"Content-Type", "text/html"}}, std::vector<std::uint8_t>(body.begin(), body.end())};
}

// Runs an application on the GTK backend: `setup` runs in the setup step (main thread), `body` on a thread
// of its own once setup is done; the application ends when the body returns.
void run_app(const std::function<void(const platform::AppHandle&)>& setup,
             const std::function<void(const platform::AppHandle&)>& body,
             platform::AppBuilder builder = platform::AppBuilder()) {
  // If the backend cannot be created, the ASSERT returns from run_app before anything runs.
  auto backend = platform::gtk::create_backend();
  ASSERT_TRUE(backend.ok()) << backend.error();
  std::thread worker;
  builder.info({"GtkBackendTest", "1.0"});
  // The worker is started from inside setup, so the body only runs once setup's windows exist. It
  // captures body by reference, which is valid because run_app does not return before joining it.
  builder.setup([&](const platform::AppHandle& app) -> support::Result<void> {
    setup(app);
    worker = std::thread([&body, app] {
      body(app);
      // exit(0) ends the event loop, which makes run() below return 0.
      app.exit(0);
    });
    return {};
  });
  auto app = std::move(builder).build(std::move(backend).value());
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(app->run(), 0);
  // worker is only joinable if setup actually ran, and shutdown comes after the join so the body
  // is no longer using the app.
  if (worker.joinable()) worker.join();
  app->shutdown();
}

// Callbacks on the main thread, and reply threads, push into these inboxes; the test body takes
// from them on its own thread.
struct Recorded {
  Inbox<std::string> messages;  // "<frame url> <body>"
  Inbox<platform::SchemeRequest> requests;
  Inbox<std::string> navigations;
  Inbox<std::string> new_windows;
  Inbox<std::string> loads;  // "started <url>" / "finished <url>"
};

// A window on the app: scheme, whose pages are `pages` and whose POST /echo is answered from another
// thread after a pause, reversed.
platform::WindowBuilder test_window(Recorded& rec, const std::map<std::string, std::string>& pages,
                                    const std::string& start) {
  // The window is labelled "main", which the test bodies use with get_window.
  platform::WindowBuilder b("main", platform::webview_url_from(url("app://localhost/" + start)));
  b.title("gtk backend test").inner_size(640, 480);
  b.scheme("app", [&rec, pages](const platform::Webview&, const platform::SchemeRequest& req,
                                platform::SchemeResponder r) {
    std::string path = req.url.substr(std::string("app://localhost/").size());
    if (req.method == "POST" && path == "echo") {
      rec.requests.push(req);
      // The responder is moved into a detached thread and the handler returns without answering.
      // The reply therefore comes later, from another thread, with the body reversed: "abc" comes
      // back as "cba".
      std::thread([req, r = std::move(r)]() mutable {
        std::this_thread::sleep_for(30ms);
        std::vector<std::uint8_t> body(req.body.rbegin(), req.body.rend());
        r.respond({201,
                   {{"Content-Type", "text/plain"},
                    {"X-Reply", "yes"},
                    {"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Expose-Headers", "X-Reply"}},
                   body});
      }).detach();
      return;
    }
    // OPTIONS requests get permissive CORS headers, so a preflight for the POST passes if the
    // engine sends one.
    if (req.method == "OPTIONS") {
      r.respond({200, {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "*"}}, {}});
      return;
    }
    auto it = pages.find(path);
    if (it == pages.end()) {
      r.respond({404, {{"Content-Type", "text/plain"}}, {}});
      return;
    }
    r.respond(html(it->second));
  });
  b.script_message_handler("ipc", [&rec](const platform::Webview&, const platform::ScriptMessage& m) {
    rec.messages.push(m.frame_url + " " + m.body);
  });
  b.on_navigation([&rec](const platform::Webview&, const support::Url& u) {
    rec.navigations.push(std::string(u.href()));
    // Returning false refuses the navigation, which happens for any address containing "blocked".
    return std::string(u.href()).find("blocked") == std::string::npos;
  });
  b.on_new_window(
      [&rec](const platform::Webview&, const support::Url& u, const platform::NewWindowFeatures&) {
        rec.new_windows.push(std::string(u.href()));
      });
  b.on_page_load([&rec](const platform::Webview&, const platform::PageLoadEvent& e) {
    rec.loads.push(std::string(e.kind == platform::PageLoadEvent::Kind::kStarted ? "started " : "finished ") +
                   std::string(e.url.href()));
  });
  return b;
}

platform::MenuItem menu_item(std::string id, std::string text) {
  platform::MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  return m;
}

// rfind starting at position 0 can only match at the very start, which turns it into a prefix
// test.
std::function<bool(const std::string&)> starts_with(const std::string& prefix) {
  return [prefix](const std::string& s) { return s.rfind(prefix, 0) == 0; };
}

json message_json(Recorded& rec, const std::string& frame, const std::string& tag) {
  auto m = rec.messages.take(starts_with(frame + " {\"tag\":\"" + tag + "\""));
  if (!m) return nullptr;
  return json::parse(m->substr(frame.size() + 1));
}

// This is the page-side call for the "ipc" handler that test_window registers.
const char* kPost = "window.webkit.messageHandlers.ipc.postMessage";

TEST(GtkBackend, SchemeRequestAnsweredLaterFromAnotherThread) {
  Recorded rec;
  std::string page = std::string(
                         "<script>fetch('app://localhost/echo', {method: 'POST', headers: {'X-Test': '1'},"
                         " body: 'abc'}).then(async r => ") +
                     kPost +
                     "(JSON.stringify({tag: 'echo', status: r.status, reply: r.headers.get('X-Reply'),"
                     " text: await r.text()})), e => " +
                     kPost + "(JSON.stringify({tag: 'echo', error: String(e)})))</script>";
  run_app(
      [&](const platform::AppHandle& app) {
        auto w = test_window(rec, {{"page.html", page}}, "page.html").build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle&) {
        json m = message_json(rec, "app://localhost/page.html", "echo");
        ASSERT_FALSE(m.is_null()) << "no reply reached the page";
        // The page can read X-Reply only because the reply lists it in
        // Access-Control-Expose-Headers; status 201 and "cba" show the delayed, reversed answer
        // arrived.
        EXPECT_EQ(m, (json{{"tag", "echo"}, {"status", 201}, {"reply", "yes"}, {"text", "cba"}}));
        // The request was recorded before its reply was sent, so it must already be present and a
        // timeout of 0ms is enough.
        auto req = rec.requests.take([](const auto&) { return true; }, 0ms);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, "POST");
        // The header was sent as X-Test; the test expects the lower-case name to find it.
        EXPECT_EQ(platform::find_header(req->headers, "x-test").value_or(""), "1");
        EXPECT_EQ(std::string(req->body.begin(), req->body.end()), "abc");
      });
}

// Work queued while a request is answered on the main thread comes after the answer: the page has its reply
// even while that work keeps the main thread busy for a second.
TEST(GtkBackend, WorkQueuedBesideAReplyRunsAfterThePageHasIt) {
  Recorded rec;
  Inbox<int> ran;
  const std::string page = std::string(
                               "<script>const t0 = performance.now(); fetch('now://localhost/now', {method: "
                               "'POST', body: 'x'}).then(r => r.text()).then(text => ") +
                           kPost +
                           "(JSON.stringify({tag: 'now', text, ms: performance.now() - t0})))</script>";
  run_app(
      [&](const platform::AppHandle& app) {
        // The page comes from the scheme of its own below; the window's "app" pages are not used.
        auto b = test_window(rec, {}, "page.html");
        // Replacing the start URL makes the page load from the "now" scheme registered just below.
        b.settings().url = platform::webview_url_from(url("now://localhost/page.html"));
        b.scheme("now", [&, page](const platform::Webview& webview, const platform::SchemeRequest& req,
                                  platform::SchemeResponder r) {
          if (req.method == "GET") {
            r.respond(html(page));
            return;
          }
          // Work that sleeps for a second is queued on the main thread before this request is
          // answered.
          EXPECT_TRUE(webview.app_handle().post_to_main_thread([&ran] {
            std::this_thread::sleep_for(1s);
            ran.push(1);
          }));
          r.respond({200, {{"Content-Type", "text/plain"}}, {'o', 'k'}});
        });
        auto w = std::move(b).build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle&) {
        json m = message_json(rec, "now://localhost/page.html", "now");
        ASSERT_FALSE(m.is_null()) << "no reply reached the page";
        EXPECT_EQ(m["text"], "ok");
        // The page's message is delivered by the main thread, so the queued work has run by the
        // time it arrives and a timeout of 0ms is enough.
        EXPECT_TRUE(ran.take([](int) { return true; }, 0ms));
        // The page measured the fetch itself; under 600ms is well below the one-second sleep,
        // showing the reply was not held behind the queued work.
        EXPECT_LT(m["ms"].get<double>(), 600.0) << "the reply waited for the work queued beside it";
      });
}

TEST(GtkBackend, ReplyForAWebviewThatIsGoneIsDropped) {
  Recorded rec;
  Inbox<int> answered;
  std::string page =
      std::string("<script>fetch('app://localhost/slow', {method: 'POST', body: 'x'})</script>");
  run_app(
      [&](const platform::AppHandle& app) {
        auto b = test_window(rec, {{"page.html", page}}, "page.html");
        // Registered after the window's own "app" handler would be ambiguous: a scheme of its own instead.
        b.settings().url = platform::webview_url_from(url("late://localhost/page.html"));
        b.scheme("late", [&](const platform::Webview&, const platform::SchemeRequest& req,
                             platform::SchemeResponder r) {
          if (req.method == "GET") {
            r.respond(html("<script>fetch('late://localhost/slow', {method: 'POST', body: 'x'})</script>"));
            return;
          }
          // The request is recorded first so the body knows an answer is pending before it
          // destroys the window.
          rec.requests.push(req);
          std::thread([&answered, r = std::move(r)]() mutable {
            std::this_thread::sleep_for(400ms);
            // 1 or 0 records whether respond accepted the reply. The test only requires that
            // something is pushed, meaning the late respond call returned.
            answered.push(r.respond({200, {}, {'o', 'k'}}) ? 1 : 0);
          }).detach();
        });
        auto w = std::move(b).build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle& app) {
        // Waiting for the POST guarantees that a responder is outstanding when the window is
        // destroyed.
        ASSERT_TRUE(rec.requests.take([](const auto& r) { return r.method == "POST"; }));
        auto w = app.get_window("main");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->destroy().ok());
        // The late answer is taken by its responder and goes nowhere; the loop keeps running.
        EXPECT_TRUE(answered.take([](int) { return true; }, 5s));
        // A round trip through call_on_main_thread shows the main loop is still dispatching after
        // the dropped reply.
        EXPECT_TRUE(app.call_on_main_thread([]() -> support::Result<int> { return 7; }).ok());
      });
}

TEST(GtkBackend, HooksUserScriptsAndEvaluation) {
  Recorded rec;
  std::string page = std::string("<iframe src='app://localhost/frame.html'></iframe><script>") +
                     "window.addEventListener('load', () => " + kPost +
                     "(JSON.stringify({tag: 'scripts', top: window.injected || 0,"
                     " frame: frames[0].injected || 0})))</script>"
                     "<a id='blank' href='https://example.org/tab' target='_blank'>x</a>";
  run_app(
      [&](const platform::AppHandle& app) {
        auto b = test_window(rec, {{"page.html", page}, {"frame.html", "<p>frame</p>"}}, "page.html");
        // With this flag set, the test expects the script to run in the top frame only: top is 1
        // and the iframe's counter stays 0.
        b.user_script({"window.injected = (window.injected || 0) + 1;", true});
        auto w = std::move(b).build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle& app) {
        // The user script ran once, in the top frame only.
        json m = message_json(rec, "app://localhost/page.html", "scripts");
        ASSERT_FALSE(m.is_null());
        EXPECT_EQ(m["top"], 1);
        EXPECT_EQ(m["frame"], 0);
        // The start and finish of the page's load, and the navigation hook's call for it, must all
        // have been recorded.
        EXPECT_TRUE(rec.loads.take(starts_with("started app://localhost/page.html")));
        EXPECT_TRUE(rec.loads.take(starts_with("finished app://localhost/page.html")));
        EXPECT_TRUE(rec.navigations.take(starts_with("app://localhost/page.html")));

        auto w = app.get_window("main");
        ASSERT_TRUE(w);
        // Refused navigation: the hook is asked and the page stays.
        ASSERT_TRUE(w->webview().eval("location.href = 'app://localhost/blocked.html'").ok());
        // The hook was asked about the blocked address; the message and URL checks below show the
        // page did not leave.
        EXPECT_TRUE(rec.navigations.take(starts_with("app://localhost/blocked.html")));
        // New-window requests reach the hook and open nothing.
        ASSERT_TRUE(w->webview()
                        .eval("window.open('https://example.org/popup'); "
                              "document.getElementById('blank').click();")
                        .ok());
        EXPECT_TRUE(rec.new_windows.take(starts_with("https://example.org/popup")));
        EXPECT_TRUE(rec.new_windows.take(starts_with("https://example.org/tab")));
        // After the two expected reports, a 300ms take that accepts anything must find nothing,
        // which catches either request being reported twice.
        EXPECT_FALSE(rec.new_windows.take([](const std::string&) { return true; }, 300ms))
            << "reported twice";
        ASSERT_TRUE(w->webview()
                        .eval(std::string(kPost) + "(JSON.stringify({tag: 'after', href: location.href}))")
                        .ok());
        json after = message_json(rec, "app://localhost/page.html", "after");
        EXPECT_EQ(after["href"], "app://localhost/page.html");
        // Still exactly one window exists, so neither request opened one.
        EXPECT_EQ(app.windows().size(), 1u);
        auto current = w->webview().url();
        ASSERT_TRUE(current.ok());
        EXPECT_EQ(current->href(), "app://localhost/page.html");
        // all() leaves the loads in place, and no load event may mention the refused address.
        for (const auto& l : rec.loads.all()) EXPECT_EQ(l.find("blocked"), std::string::npos) << l;
      });
}

TEST(GtkBackend, ScriptMessagesComeFromTheTopFrameOnly) {
  Recorded rec;
  // A frame of another origin (sandboxed) and one of the page's own origin try to post; the top frame
  // posts while it is parsed and after it has loaded. Only the top frame's messages arrive.
  const std::string frame_script =
      "<script>try { window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({tag: 'frame'})) } "
      "catch (e) {} try { parent.dispatchEvent(new CustomEvent('velmiron-script-message:ipc', "
      "{detail: JSON.stringify({tag: 'relayed'})})) } catch (e) {}</script>";
  std::string page = "<script>" + std::string(kPost) +
                     "(JSON.stringify({tag: 'inline'}))</script>"
                     "<iframe sandbox='allow-scripts' srcdoc=\"" +
                     frame_script + "\"></iframe><iframe src='app://localhost/frame.html'></iframe><script>" +
                     "window.addEventListener('load', () => setTimeout(() => " + kPost +
                     "(JSON.stringify({tag: 'loaded', type: typeof frames[1].webkit})), 300))</script>";
  run_app(
      [&](const platform::AppHandle& app) {
        auto b = test_window(rec, {{"page.html", page}, {"frame.html", "<p>same origin</p>"}}, "page.html");
        auto w = std::move(b).build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle&) {
        // The message posted while the page was still being parsed must arrive.
        EXPECT_FALSE(message_json(rec, "app://localhost/page.html", "inline").is_null());
        json loaded = message_json(rec, "app://localhost/page.html", "loaded");
        ASSERT_FALSE(loaded.is_null());
        // frames[1] is the same-origin iframe; "undefined" means window.webkit is not exposed
        // there at all.
        EXPECT_EQ(loaded["type"], "undefined") << "a subframe has the handlers";
        // Any message from frame.html would contain "frame" in its URL, and any relayed one would
        // contain "relayed", so this loop catches both.
        for (const auto& m : rec.messages.all()) {
          EXPECT_EQ(m.find("frame"), std::string::npos) << m;
          EXPECT_EQ(m.find("relayed"), std::string::npos) << m;
        }
      });
}

// Signals of one interface member on the session bus, dispatched on the test's own thread.
class SignalCatcher {
 public:
  // The catcher gets a main context of its own, so signal callbacks run only when next() iterates
  // that context on the test's thread.
  SignalCatcher(const char* iface, const char* member) : ctx_(g_main_context_new()) {
    // GDBus dispatches a subscription's callbacks in the thread-default context current at
    // subscribe time, which is why ctx_ is pushed first.
    g_main_context_push_thread_default(ctx_);
    // A private connection: signals of the shared one are dispatched where the application subscribed.
    conn_ = test_common::private_session_connection();
    sub_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, iface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) { static_cast<SignalCatcher*>(data)->seen_.push_back(g_variant_ref(params)); },
        this, nullptr);
    // A round trip on the same connection: the bus has the match rule once it answers.
    GVariant* id = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    g_main_context_pop_thread_default(ctx_);
  }
  // Unsubscribing first means no callback can append to seen_ while it is being released.
  ~SignalCatcher() {
    g_dbus_connection_signal_unsubscribe(conn_, sub_);
    for (GVariant* v : seen_) g_variant_unref(v);
    g_object_unref(conn_);
    g_main_context_unref(ctx_);
  }
  // The next signal's parameters (owned by the catcher), or nullptr after the timeout.
  GVariant* next(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (taken_ >= seen_.size() && std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return taken_ < seen_.size() ? seen_[taken_++] : nullptr;
  }

 private:
  GMainContext* ctx_;
  GDBusConnection* conn_ = nullptr;
  guint sub_ = 0;
  std::vector<GVariant*> seen_;
  std::size_t taken_ = 0;
};

TEST(GtkBackend, BadgeAsTheLauncherEntrySignal) {
  Recorded rec;
  run_app(
      [&](const platform::AppHandle& app) {
        auto w = test_window(rec, {{"page.html", "<p>badge</p>"}}, "page.html").build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle& app) {
        // The catcher is created before any badge change, so the first signal is already
        // subscribed for.
        SignalCatcher updates("com.canonical.Unity.LauncherEntry", "Update");
        auto w = app.get_window("main");
        ASSERT_TRUE(w);
        struct Case {
          std::optional<std::string> label;
          gint64 count;
          bool visible;
        };
        // The label and the count are separate: "99+" is expected to carry count 99, and no label
        // means count 0 and not visible.
        for (const Case& c : {Case{"5", 5, true}, Case{"99+", 99, true}, Case{std::nullopt, 0, false}}) {
          SCOPED_TRACE(c.label.value_or("(none)"));
          ASSERT_TRUE(w->set_badge_label(c.label).ok());
          GVariant* params = updates.next();
          ASSERT_TRUE(params) << "no launcher-entry signal";
          const char* uri = nullptr;
          GVariant* props = nullptr;
          // &s borrows the URI from params; @a{sv} hands out a new reference to the properties,
          // released at the end of the iteration.
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          EXPECT_EQ(std::string(uri), "application://" + std::string(g_get_prgname()) + ".desktop");
          gint64 count = -1;
          // Both out values start opposite to what is expected, so a missing key also fails the
          // comparisons.
          gboolean visible = !c.visible;
          EXPECT_TRUE(g_variant_lookup(props, "count", "x", &count));
          EXPECT_TRUE(g_variant_lookup(props, "count-visible", "b", &visible));
          EXPECT_EQ(count, c.count);
          EXPECT_EQ(static_cast<bool>(visible), c.visible);
          g_variant_unref(props);
        }
      });
}

TEST(GtkBackend, WindowRequestsQueriesAndMonitors) {
  Recorded rec;
  std::mutex m;
  std::vector<platform::WindowEvent> events;
  platform::AppBuilder builder;
  // Window events arrive on the main thread and are collected under m for the body thread to scan.
  builder.on_window_event([&](const platform::Window&, const platform::WindowEvent& e) {
    std::lock_guard l(m);
    events.push_back(e);
  });
  // This scans the events so far for a Resized event of exactly that physical size.
  auto resized_to = [&](std::uint32_t w, std::uint32_t h) {
    std::lock_guard l(m);
    for (const auto& e : events) {
      if (auto* r = std::get_if<platform::window_event::Resized>(&e)) {
        if (r->size == platform::PhysicalSize{w, h}) return true;
      }
    }
    return false;
  };
  // 200 tries at 20ms intervals give a state change about four seconds to show.
  auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  run_app(
      [&](const platform::AppHandle& app) {
        auto w = test_window(rec, {{"page.html", "<p>window</p>"}}, "page.html").build(app);
        ASSERT_TRUE(w.ok()) << w.error();
      },
      [&](const platform::AppHandle& app) {
        auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor.ok());
        ASSERT_TRUE(monitor->has_value());
        EXPECT_EQ((*monitor)->size, (platform::PhysicalSize{1600, 1000}));  // the test desktop's screen
        EXPECT_EQ((*monitor)->scale_factor, 1.0);

        auto w = app.get_window("main");
        ASSERT_TRUE(w);
        EXPECT_TRUE(eventually([&] { return w->is_visible().ok() && *w->is_visible(); }));
        // The size is given in logical units but checked in physical pixels below; they match
        // because the scale factor was checked to be 1.0.
        ASSERT_TRUE(w->set_size(platform::LogicalSize{500, 400}).ok());
        EXPECT_TRUE(eventually([&] {
          auto s = w->inner_size();
          return s.ok() && *s == platform::PhysicalSize{500, 400};
        }));
        EXPECT_TRUE(eventually([&] { return resized_to(500, 400); })) << "no resize event in physical pixels";
        ASSERT_TRUE(w->set_position(platform::PhysicalPosition{120, 90}).ok());
        EXPECT_TRUE(eventually([&] {
          auto p = w->outer_position();
          return p.ok() && *p == platform::PhysicalPosition{120, 90};
        }));
        ASSERT_TRUE(w->set_title("renamed").ok());
        // The title is read straight after setting it, with no waiting.
        EXPECT_EQ(w->snapshot()->title, "renamed");
        ASSERT_TRUE(w->hide().ok());
        EXPECT_TRUE(eventually([&] { return !*w->is_visible(); }));
        ASSERT_TRUE(w->show().ok());
        EXPECT_TRUE(eventually([&] { return *w->is_visible(); }));
        EXPECT_TRUE(w->request_user_attention(platform::UserAttention::kCritical).ok());
        // A destroyed window is reported once and is gone from the lookups.
        ASSERT_TRUE(w->destroy().ok());
        EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }));
        // The lock is held while counting so that no event is appended mid-scan. EXPECT_LE accepts
        // zero or one Destroyed event.
        std::lock_guard l(m);
        int destroyed = 0;
        for (const auto& e : events)
          destroyed += std::holds_alternative<platform::window_event::Destroyed>(e);
        EXPECT_LE(destroyed, 1);
      },
      std::move(builder));
}

// Windows get the inner size they are built with or set to, also when it is small and the window is not
// resizable (a fixed-size GTK window is otherwise never smaller than its content's natural size).
TEST(GtkBackend, WindowsKeepTheSizeTheyAreGiven) {
  struct Case {
    const char* label;
    double width, height;
    bool resizable, decorations;
  };
  const Case cases[] = {
      {"fixed-bare", 360, 176, false, false}, {"fixed-framed", 150, 120, false, true},
      {"free-small", 180, 90, true, true},    {"fixed-large", 420, 620, false, true},
      {"free-large", 640, 480, true, true},
  };
  auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto has_size = [](const platform::Window& w, std::uint32_t width, std::uint32_t height) {
    auto s = w.inner_size();
    return s.ok() && *s == platform::PhysicalSize{width, height};
  };
  run_app(
      [&](const platform::AppHandle& app) {
        for (const Case& c : cases) {
          platform::WindowBuilder b(c.label, platform::webview_url_from(url("about:blank")));
          b.title(c.label).inner_size(c.width, c.height).resizable(c.resizable).decorations(c.decorations);
          auto w = std::move(b).build(app);
          ASSERT_TRUE(w.ok()) << w.error();
        }
      },
      [&](const platform::AppHandle& app) {
        for (const Case& c : cases) {
          auto w = app.get_window(c.label);
          ASSERT_TRUE(w);
          // The sizes are whole numbers of logical units, and at scale 1 they equal the expected
          // physical pixels.
          auto width = static_cast<std::uint32_t>(c.width);
          auto height = static_cast<std::uint32_t>(c.height);
          // The failure message reads the size again, so it shows the size the window ended up
          // with.
          EXPECT_TRUE(eventually([&] { return has_size(*w, width, height); }))
              << c.label << " is " << w->inner_size()->width << " x " << w->inner_size()->height;
          EXPECT_EQ(*w->is_resizable(), c.resizable) << c.label;
        }
        // A fixed-size window set smaller, then larger, than it was built.
        auto fixed = app.get_window("fixed-large");
        // fixed-large was built at 420 x 620 and is now set both below and above that.
        ASSERT_TRUE(fixed->set_size(platform::LogicalSize{300, 200}).ok());
        EXPECT_TRUE(eventually([&] { return has_size(*fixed, 300, 200); }));
        ASSERT_TRUE(fixed->set_size(platform::LogicalSize{500, 700}).ok());
        EXPECT_TRUE(eventually([&] { return has_size(*fixed, 500, 700); }));
        // A resizable window made smaller than it was built, then fixed, keeps the size it has.
        auto free = app.get_window("free-large");
        ASSERT_TRUE(free->set_size(platform::LogicalSize{320, 240}).ok());
        EXPECT_TRUE(eventually([&] { return has_size(*free, 320, 240); }));
        ASSERT_TRUE(free->set_resizable(false).ok());
        EXPECT_TRUE(eventually([&] { return !*free->is_resizable(); }));
        // A pause after the window becomes fixed, so a resize arriving later would show in the
        // check below.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(has_size(*free, 320, 240))
            << "fixed at " << free->inner_size()->width << " x " << free->inner_size()->height;
      });
}

// Status items as the session bus shows them.
struct Bus {
  // The shared session connection; it is null if no bus is reachable, which the test checks before
  // use.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ~Bus() {
    if (c) g_object_unref(c);
  }
  // A null reply type accepts any reply; calls time out after 5000ms and return nullptr on any
  // error.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply) {
    return g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), iface, method, args,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }
  // Properties.Get wraps the value in (v), so this unwraps it and returns the inner value, which
  // the caller must release.
  GVariant* property(const std::string& name, const std::string& path, const char* iface, const char* prop) {
    GVariant* r =
        call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

// (id, label, toggle-state) of every item of a dbusmenu layout, depth first.
void walk_layout(GVariant* node, std::vector<std::tuple<int, std::string, int>>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A layout node is (id, properties, children), with each child a variant wrapping another node.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const char* label = nullptr;
  gint32 toggle = -1;
  g_variant_lookup(props, "label", "&s", &label);
  g_variant_lookup(props, "toggle-state", "i", &toggle);
  // The label is borrowed from props and copied into the tuple before props is released. Nodes
  // without a label are skipped, and toggle stays -1 when unset.
  if (label) out.emplace_back(id, label, toggle);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  // Recursing before moving to the next sibling gives pre-order, so the submenu "More" comes
  // before its "Inner".
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    walk_layout(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

TEST(GtkBackend, StatusItemOnTheSessionBus) {
  Inbox<std::string> menu_events;
  Inbox<std::string> icon_events;
  run_app(
      [&](const platform::AppHandle& app) {
        platform::TrayIconSpec spec;
        spec.id = "test-tray";
        spec.tooltip = "Tip";
        // A 1 x 1 image given as four bytes 10, 20, 30, 40, which appears on the bus reordered
        // below.
        spec.icon = platform::Image{1, 1, {10, 20, 30, 40}};
        spec.show_menu_on_left_click = false;
        platform::Menu menu;
        menu.append(menu_item("open", "Open_it"));
        platform::CheckMenuItem check;
        check.id = "auto";
        check.text = "Auto";
        menu.append(check);
        menu.append(platform::MenuSeparator{});
        menu.append(platform::Submenu{"sub", "More", true, {menu_item("inner", "Inner")}});
        spec.menu = menu;
        spec.on_menu_event = [&](const platform::AppHandle&, const std::string& id) { menu_events.push(id); };
        spec.on_icon_event = [&](const platform::TrayIcon&, const platform::TrayIconEvent& e) {
          if (auto* c = std::get_if<platform::tray_event::Click>(&e)) {
            icon_events.push(std::string(c->button == platform::MouseButton::kLeft ? "left " : "other ") +
                             (c->state == platform::MouseButtonState::kDown ? "down" : "up"));
          }
        };
        auto tray = app.build_tray(spec);
        ASSERT_TRUE(tray.ok()) << tray.error();
      },
      [&](const platform::AppHandle& app) {
        Bus bus;
        ASSERT_TRUE(bus.c);
        // The item registered with the watcher under its bus name.
        std::string name;
        // Registration happens asynchronously, so the watcher's list is polled about 200 times at
        // 20ms intervals.
        for (int i = 0; i < 200 && name.empty(); ++i) {
          GVariant* items = bus.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
          if (items && g_variant_n_children(items) > 0) {
            const char* first = nullptr;
            g_variant_get_child(items, 0, "&s", &first);
            std::string entry = first;  // bus name and object path
            // An entry is the bus name followed by the object path, so everything before the first
            // '/' is the name.
            name = entry.substr(0, entry.find('/'));
          }
          if (items) g_variant_unref(items);
          if (name.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(name.empty()) << "the status item never registered";
        const char* item = "org.kde.StatusNotifierItem";
        GVariant* v = bus.property(name, "/StatusNotifierItem", item, "Id");
        EXPECT_STREQ(g_variant_get_string(v, nullptr), "test-tray");
        g_variant_unref(v);
        v = bus.property(name, "/StatusNotifierItem", item, "ToolTip");
        const char* title = nullptr;
        // The title is child 2 of the ToolTip structure.
        g_variant_get_child(v, 2, "&s", &title);
        EXPECT_STREQ(title, "Tip");
        g_variant_unref(v);
        // This matches show_menu_on_left_click = false in the spec above.
        v = bus.property(name, "/StatusNotifierItem", item, "ItemIsMenu");
        EXPECT_FALSE(g_variant_get_boolean(v));
        g_variant_unref(v);
        v = bus.property(name, "/StatusNotifierItem", item, "IconPixmap");
        ASSERT_EQ(g_variant_n_children(v), 1u);
        GVariant* pix = g_variant_get_child_value(v, 0);
        gint32 pw = 0;
        gint32 ph = 0;
        GVariant* bytes = nullptr;
        g_variant_get(pix, "(ii@ay)", &pw, &ph, &bytes);
        gsize n = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        EXPECT_EQ(pw, 1);
        EXPECT_EQ(ph, 1);
        ASSERT_EQ(n, 4u);
        // The 10, 20, 30, 40 pixel is expected as 40, 10, 20, 30, with the last byte moved to the
        // front.
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + n),
                  (std::vector<std::uint8_t>{40, 10, 20, 30}));  // ARGB
        g_variant_unref(bytes);
        g_variant_unref(pix);
        g_variant_unref(v);

        // GetLayout with parent 0, depth -1 and no property filter returns the whole tree; child 1
        // of the reply is the root node.
        auto layout = [&] {
          std::vector<std::tuple<int, std::string, int>> out;
          GVariant* r =
              bus.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
          if (!r) return out;
          GVariant* root = g_variant_get_child_value(r, 1);
          walk_layout(root, out);
          g_variant_unref(root);
          g_variant_unref(r);
          return out;
        };
        auto items = layout();
        std::vector<std::string> labels;
        for (const auto& [id, label, toggle] : items) labels.push_back(label);
        // The labels are expected in depth-first order, skipping the separator, with the
        // underscore of "Open_it" doubled.
        EXPECT_EQ(labels, (std::vector<std::string>{"Open__it", "Auto", "More", "Inner"}));
        // The layout is fetched again on each call, so the toggle state is current; an absent
        // label yields (-1, -1).
        auto find = [&](const std::string& label) {
          for (const auto& [id, l, toggle] : layout()) {
            if (l == label) return std::pair(id, toggle);
          }
          return std::pair(-1, -1);
        };
        // Sends a dbusmenu "clicked" event for the item, with an empty string as data and
        // timestamp 0.
        auto click = [&](int id) {
          GVariant* r =
              bus.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr);
          if (r) g_variant_unref(r);
        };
        click(find("Inner").first);
        EXPECT_TRUE(menu_events.take([](const std::string& s) { return s == "inner"; }));
        auto [auto_id, before] = find("Auto");
        // The check item starts off as 0, and after the click it must read 1.
        EXPECT_EQ(before, 0);
        click(auto_id);
        EXPECT_TRUE(menu_events.take([](const std::string& s) { return s == "auto"; }));
        EXPECT_EQ(find("Auto").second, 1) << "the check mark did not flip";

        // Activate at (5, 6) is expected to be reported as a left-button press followed by a
        // release.
        GVariant* r =
            bus.call(name, "/StatusNotifierItem", item, "Activate", g_variant_new("(ii)", 5, 6), nullptr);
        if (r) g_variant_unref(r);
        EXPECT_TRUE(icon_events.take([](const std::string& s) { return s == "left down"; }));
        EXPECT_TRUE(icon_events.take([](const std::string& s) { return s == "left up"; }));

        // Replacing the tooltip and the menu shows on the bus.
        auto tray = app.tray_by_id("test-tray");
        ASSERT_TRUE(tray);
        ASSERT_TRUE(tray->set_tooltip("New tip").ok());
        ASSERT_TRUE(tray->set_menu(platform::Menu{{menu_item("only", "Only")}}).ok());
        // The tooltip and the menu are read back at once, with no polling, after the two setters
        // return.
        v = bus.property(name, "/StatusNotifierItem", item, "ToolTip");
        g_variant_get_child(v, 2, "&s", &title);
        EXPECT_STREQ(title, "New tip");
        g_variant_unref(v);
        labels.clear();
        for (const auto& [id, label, toggle] : layout()) labels.push_back(label);
        EXPECT_EQ(labels, (std::vector<std::string>{"Only"}));
      });
}

}  // namespace
