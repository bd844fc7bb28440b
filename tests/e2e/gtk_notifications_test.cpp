// Notifications of the GTK backend against a notification service on a private session bus (run by
// run-e2e --exec-without-peers): the service here is the test's own, so it can click, dismiss, stay silent,
// and a second peer can try to report in its place.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Bus name and object path that the fake claims and exports; kName also serves as the interface
// name for the signals that emit() sends.
constexpr const char* kXml = R"xml(<node><interface name="org.freedesktop.Notifications">
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>)xml";

// Opens a fresh connection instead of the shared session-bus singleton. Each caller therefore gets
// its own unique name, which lets the service and an intruder appear as different senders. Errors
// are discarded, so the result is null on failure.
GDBusConnection* new_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // The address string is owned by the caller of g_dbus_address_get_for_bus_sync and is no longer
  // needed once the connection exists.
  g_free(address);
  return c;
}

// The desktop's notification service, as the test plays it, on a thread and connection of its own.
class FakeService {
 public:
  // One Notify call as the service received it. id is not sent by the caller; the service assigns
  // it from next_id_.
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::uint32_t id;
    std::string desktop_entry;
  };

  // `capabilities`: what GetCapabilities answers; none: the service does not know the method.
  explicit FakeService(bool answer, std::optional<std::vector<std::string>> capabilities = std::nullopt)
      : answer_(answer), capabilities_(std::move(capabilities)) {
    // Blocks until run() has exported the object and its RequestName call has returned, so a test
    // can hand over a notification as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return ready_; });
  }
  // Quitting the loop from another thread is allowed by GLib. join() waits until run() has
  // released the connection, loop and context, and it must happen before the members that the
  // vtable callback uses are destroyed.
  ~FakeService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Pops the oldest recorded Notify call, waiting up to timeout. Each call is returned once, in
  // arrival order, and nullopt means nothing arrived in time.
  std::optional<Shown> wait_shown(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, timeout, [this] { return !shown_.empty(); })) return std::nullopt;
    Shown s = shown_.front();
    shown_.erase(shown_.begin());
    return s;
  }
  // Returns a copy, so callers can poll it without holding m_ while the service thread appends.
  std::vector<std::uint32_t> closed_by_app() {
    std::lock_guard l(m_);
    return closed_by_app_;
  }
  int capability_questions() {
    std::lock_guard l(m_);
    return capability_questions_;
  }
  // Sends from the service's own connection, so the signal's sender is the owner of kName; the
  // intruder case uses emit() with another connection instead.
  void action(std::uint32_t id, const char* key) {
    emit(conn_, "ActionInvoked", g_variant_new("(us)", id, key));
  }
  void closed(std::uint32_t id, std::uint32_t reason) {
    emit(conn_, "NotificationClosed", g_variant_new("(uu)", id, reason));
  }
  // A null destination broadcasts the signal. The flush makes sure it has left this connection
  // before the call returns, so any wait that follows measures the backend rather than an unsent
  // buffer.
  static void emit(GDBusConnection* c, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(c, nullptr, kPath, kName, signal, args, nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }

 private:
  // The callbacks of a registered object are dispatched in the thread-default context that is
  // current at registration. Pushing ctx first therefore makes every method call run on this
  // thread, serialized with the loop below.
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    conn_ = new_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // A captureless lambda converts to the plain function pointer that the vtable needs.
    // Per-instance state arrives through data, which is the this pointer passed at registration;
    // the two nulls are the property getter and setter.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeService*>(data);
          // Every GetCapabilities question is counted, including those answered with
          // UnknownMethod, so a test can check how often the backend asks.
          if (std::string_view(method) == "GetCapabilities") {
            {
              std::lock_guard l(self->m_);
              ++self->capability_questions_;
            }
            if (!self->capabilities_) {
              g_dbus_method_invocation_return_dbus_error(
                  invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
              return;
            }
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& c : *self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
          }
          // Records the id that the application asked to close and replies with an empty tuple.
          if (std::string_view(method) == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            {
              std::lock_guard l(self->m_);
              self->closed_by_app_.push_back(id);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          const char* app = nullptr;
          const char* summary = nullptr;
          const char* body = nullptr;
          guint32 replaces = 0;
          const char* icon = nullptr;
          GVariantIter* actions = nullptr;
          GVariant* hints = nullptr;
          gint32 timeout = 0;
          // &s borrows strings from params, which are valid only during this callback. "as" yields
          // a new iterator and @a{sv} a new reference, and both are freed below.
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                        &hints, &timeout);
          // Copies the borrowed strings into std::string, so the record stays valid after params
          // is released.
          Shown s{app, summary, body, {}, 0, {}};
          const char* a = nullptr;
          while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
          g_variant_iter_free(actions);
          const char* entry = nullptr;
          // The desktop-entry hint is optional, and desktop_entry stays empty when it is absent.
          if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
          g_variant_unref(hints);
          {
            std::lock_guard l(self->m_);
            // Ids are handed out under the lock starting at 7; for example, the first Notify gets
            // 7 and the second gets 8.
            s.id = self->next_id_++;
            self->shown_.push_back(s);
          }
          self->cv_.notify_all();
          // The call is recorded before any reply, so wait_shown succeeds even for a service that
          // never answers. Holding an extra reference keeps the invocation alive while the
          // caller's Notify stays pending.
          if (self->answer_) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
          } else {
            g_object_ref(invocation);  // never answered: the notification is not confirmed
          }
        },
        nullptr,
        nullptr,
        {}};
    // Registration errors are ignored. Passing this as user data requires the FakeService to
    // outlive the exported object, which the destructor's join provides.
    g_dbus_connection_register_object(conn_, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The call is synchronous, so by the time ready_ is set the name request has completed. Its
    // result is only released, never inspected.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    {
      std::lock_guard l(m_);
      ready_ = true;
    }
    cv_.notify_all();
    // Runs until the destructor quits the loop, then tears down in reverse order of creation.
    g_main_loop_run(loop_);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Whether Notify gets a reply; false simulates a service that stays silent.
  bool answer_;
  std::optional<std::vector<std::string>> capabilities_;
  int capability_questions_ = 0;
  std::thread thread_;
  // Guards ready_, shown_, closed_by_app_, capability_questions_ and next_id_. cv_ is signalled
  // when the service is ready and after each Notify.
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Shown> shown_;
  std::vector<std::uint32_t> closed_by_app_;
  std::uint32_t next_id_ = 7;
  // Set in run() before ready_ is published under m_. Other threads read them only after the
  // constructor has returned.
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

using Outcome = platform::NotificationOutcome;

// Runs an application on the GTK backend and `body` on a thread of its own.
void with_app(const std::function<void(const platform::AppHandle&)>& body) {
  // Each ASSERT here returns early from with_app, because it is a void function.
  auto backend = platform::gtk::create_backend();
  ASSERT_TRUE(backend.ok()) << backend.error();
  std::thread worker;
  platform::AppBuilder builder;
  builder.info({"NotificationsTest", "1.0"});
  builder.setup([&](const platform::AppHandle& app) -> support::Result<void> {
    // body is captured by reference and app by value. The worker calls exit(0) even when an
    // assertion inside body returned early, so run() always ends.
    worker = std::thread([&body, app] {
      body(app);
      app.exit(0);
    });
    return {};
  });
  auto app = std::move(builder).build(std::move(backend).value());
  ASSERT_TRUE(app.ok()) << app.error();
  // run() blocks this thread until exit. The worker is joined afterwards, and only then is the app
  // shut down.
  EXPECT_EQ(app->run(), 0);
  worker.join();
  app->shutdown();
}

// The id is derived from the title; for example, note("click", "body") has id "n-click", which the
// tests later query with notification_listed.
platform::Notification note(std::string title, std::string body) {
  platform::Notification n;
  n.id = "n-" + title;
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

// Hands the notification over from a thread of its own and keeps what the backend reports about it.
struct Waiting {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool delivered = false;
  std::optional<Outcome> result;

  // deliver_notification runs on this object's own thread, so the test thread stays free to drive
  // the service while the hand-over is pending. The first callback marks delivery and the second
  // stores the outcome, and both wake cv.
  Waiting(const platform::AppHandle& app, const platform::Notification& n) {
    thread = std::thread([this, app, n] {
      platform::NotificationReports reports{[this] {
                                              std::lock_guard l(m);
                                              delivered = true;
                                              cv.notify_all();
                                            },
                                            [this](const Outcome& o) {
                                              std::lock_guard l(m);
                                              result = o;
                                              cv.notify_all();
                                            }};
      EXPECT_TRUE(app.deliver_notification(n, std::move(reports)).ok());
    });
  }
  // Joined here because the thread captures this.
  ~Waiting() { thread.join(); }
  bool was_delivered(std::chrono::milliseconds timeout) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [this] { return delivered; });
  }
  std::optional<Outcome> outcome(std::chrono::milliseconds timeout) {
    std::unique_lock l(m);
    // Returns whatever result holds after the wait, which is nullopt if no outcome arrived.
    cv.wait_for(l, timeout, [this] { return result.has_value(); });
    return result;
  }
};

// Whether the backend still counts the notification as listed, within `timeout` for a change to `want`.
bool listed_becomes(const platform::AppHandle& app, const std::string& id, bool want,
                    std::chrono::milliseconds timeout = 5s) {
  // Polls every 20 ms, about 250 times for the default 5 s. A final check after the deadline still
  // counts a change that lands right at the end.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.notification_listed(id) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return app.notification_listed(id) == want;
}

TEST(GtkNotifications, OutcomesFromTheService) {
  FakeService service(true);
  with_app([&](const platform::AppHandle& app) {
    ASSERT_TRUE(app.set_notification_identity("com.example.test").ok());
    struct Case {
      const char* name;
      std::function<void(std::uint32_t)> act;
      std::optional<Outcome> expected;  // none: it only leaves the list
      bool still_listed;                // after the report: the service did not close it itself
    };
    // Close reasons follow the case names. Reason 2 is expected to report kCloseButton "Close",
    // while reasons 1 and 4 only drop the notification from the list and produce no outcome.
    const std::vector<Case> cases = {
        {"click", [&](std::uint32_t id) { service.action(id, "default"); },
         Outcome{Outcome::Kind::kClick, ""}, true},
        {"action", [&](std::uint32_t id) { service.action(id, "reply-later"); },
         Outcome{Outcome::Kind::kActionButton, "reply-later"}, true},
        {"dismissed", [&](std::uint32_t id) { service.closed(id, 2); },
         Outcome{Outcome::Kind::kCloseButton, "Close"}, false},
        {"expired", [&](std::uint32_t id) { service.closed(id, 1); }, std::nullopt, false},
        {"closed otherwise", [&](std::uint32_t id) { service.closed(id, 4); }, std::nullopt, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each iteration's Waiting is destroyed at the end of the loop body, joining its thread
      // before the next case starts.
      Waiting waiting(app, note(c.name, "body"));
      auto shown = service.wait_shown();
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->summary, c.name);
      EXPECT_EQ(shown->body, "body");
      EXPECT_EQ(shown->app_name, "NotificationsTest") << "the sender is the application's name";
      EXPECT_EQ(shown->desktop_entry, "com.example.test");
      // Actions are sent as key and label pairs, so every notification offers a default action
      // labelled Open, which the click case invokes.
      EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));
      // Delivery must be confirmed before acting, so the signal refers to an id that the Notify
      // reply has already returned.
      ASSERT_TRUE(waiting.was_delivered(5s));
      EXPECT_TRUE(app.notification_listed(std::string("n-") + c.name));
      c.act(shown->id);
      if (c.expected) {
        auto outcome = waiting.outcome(5s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, *c.expected);
      }
      EXPECT_TRUE(listed_becomes(app, std::string("n-") + c.name, c.still_listed));
      if (!c.expected) {
        // Waits only briefly, because the notification has already left the list by this point.
        EXPECT_FALSE(waiting.outcome(200ms)) << "a close is not an outcome";
      }
      if (c.still_listed) {
        // The program takes an answered notification out of the service's list.
        app.remove_notification(std::string("n-") + c.name);
        EXPECT_TRUE(listed_becomes(app, std::string("n-") + c.name, false));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        auto closed = [&] {
          auto ids = service.closed_by_app();
          return std::find(ids.begin(), ids.end(), shown->id) != ids.end();
        };
        while (!closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(closed()) << "CloseNotification for the answered notification";
      }
    }
  });
}

// The page's text reaches the user as it is: a service that reads markup in bodies gets it quoted, one
// that does not gets it unchanged; the summary is plain text to both. The service is asked once.
TEST(GtkNotifications, BodiesAsTheServiceReadsThem) {
  struct Text {
    const char* title;
    const char* body;
    const char* quoted;
  };
  // Only &, < and > are escaped, and quotes are left as they are. An existing entity is escaped
  // again; for example, "&amp;" becomes "&amp;amp;".
  const std::vector<Text> texts = {
      {"R&D <team> meeting", "if a<b and c>d", "if a&lt;b and c&gt;d"},
      {"Links", "see <https://x.example/a>", "see &lt;https://x.example/a&gt;"},
      {"Entities", "R&D &amp; <b>bold</b> 'quoted' \"too\"",
       "R&amp;D &amp;amp; &lt;b&gt;bold&lt;/b&gt; 'quoted' \"too\""},
  };
  struct Service {
    const char* name;
    std::optional<std::vector<std::string>> capabilities;
    bool markup;
  };
  for (const Service& kind :
       {Service{"markup", std::vector<std::string>{"actions", "body", "body-markup"}, true},
        Service{"plain", std::vector<std::string>{"actions", "body"}, false},
        Service{"silent on capabilities", std::nullopt, false}}) {
    SCOPED_TRACE(kind.name);
    // A new service and a new app run per kind, so the count checked below covers one
    // application's lifetime.
    FakeService service(true, kind.capabilities);
    with_app([&](const platform::AppHandle& app) {
      for (const Text& t : texts) {
        Waiting waiting(app, note(t.title, t.body));
        auto shown = service.wait_shown();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->summary, t.title);
        EXPECT_EQ(shown->body, kind.markup ? t.quoted : t.body);
        EXPECT_TRUE(waiting.was_delivered(5s));
      }
    });
    // Three notifications produce one question, and the same holds when the method fails with
    // UnknownMethod.
    EXPECT_EQ(service.capability_questions(), 1);
  }
}

TEST(GtkNotifications, OnlyTheServiceReportsAndEachNotificationHearsItsOwn) {
  FakeService service(true);
  with_app([&](const platform::AppHandle& app) {
    // Both notifications stay pending together, with service ids 7 and 8.
    Waiting first(app, note("first", "1"));
    auto one = service.wait_shown();
    Waiting second(app, note("second", "2"));
    auto two = service.wait_shown();
    ASSERT_TRUE(one && two);
    // Another peer on the bus claims a click: ignored.
    GDBusConnection* intruder = new_connection();
    // The intruder uses the same path, interface and signal but has a different unique name from
    // the owner of kName.
    FakeService::emit(intruder, "ActionInvoked", g_variant_new("(us)", two->id, "default"));
    g_object_unref(intruder);
    EXPECT_FALSE(second.outcome(500ms));
    service.action(two->id, "default");
    auto outcome = second.outcome(5s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Outcome::Kind::kClick);
    EXPECT_FALSE(first.outcome(300ms)) << "the other notification's click reached this one";
    EXPECT_TRUE(app.notification_listed("n-first"));
  });
}

// Notifications handed over in one turn of the loop reach the service in that order, and so do those handed
// over just before the application ends.
TEST(GtkNotifications, ABurstKeepsItsOrderAndTheLastOnesStillGoOut) {
  FakeService service(true);
  const std::vector<std::string> titles = {"one", "two", "three"};
  with_app([&](const platform::AppHandle& app) {
    // All three are handed over inside a single main-thread task, so they queue within one turn of
    // the loop.
    ASSERT_TRUE(app.run_on_main_thread([&app, &titles] {
      for (const auto& t : titles) EXPECT_TRUE(app.deliver_notification(note(t, "b"), {}).ok());
    }));
    for (const auto& t : titles) {
      auto shown = service.wait_shown();
      ASSERT_TRUE(shown) << t;
      EXPECT_EQ(shown->summary, t);
    }
    // Handed over in the application's last task: the end does not swallow it.
    ASSERT_TRUE(app.run_on_main_thread([app] {
      EXPECT_TRUE(app.deliver_notification(note("last", "b"), {}).ok());
      app.exit(0);
    }));
  });
  // This runs after run() and shutdown() have returned, so the notification must have left by the
  // end of the application.
  auto last = service.wait_shown();
  ASSERT_TRUE(last) << "the notification handed over at the end never reached the service";
  EXPECT_EQ(last->summary, "last");
}

// A service that never answers Notify never confirms the notification; one that leaves the bus takes its
// notifications with it; text that is not UTF-8, or a mebibyte long, still goes over the bus.
TEST(GtkNotifications, SilentVanishingAndOddInput) {
  // Held by unique_ptr so the service can be destroyed in the middle of the test.
  auto service = std::make_unique<FakeService>(true);
  with_app([&](const platform::AppHandle& app) {
    // The body is 1 << 20 = 1048576 bytes.
    platform::Notification odd = note("odd", std::string(1 << 20, 'b'));
    odd.title = "bad \xff\xfe text";
    Waiting waiting(app, odd);
    auto shown = service->wait_shown();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body.size(), std::size_t{1} << 20);
    // D-Bus strings must be valid UTF-8, so the summary arrives changed. Only its "bad " prefix is
    // checked, since rfind(…, 0) == 0 tests for a prefix.
    EXPECT_TRUE(g_utf8_validate(shown->summary.c_str(), -1, nullptr));
    EXPECT_EQ(shown->summary.rfind("bad ", 0), 0u);
    ASSERT_TRUE(waiting.was_delivered(5s));
    EXPECT_TRUE(app.notification_listed("n-odd"));
    // The destructor stops the service's loop and releases its connection while the notification
    // is still listed.
    service.reset();  // the service dies while the notification waits
    EXPECT_TRUE(listed_becomes(app, "n-odd", false));
  });
  // Last: the service that never answers keeps its name for as long as the call is open.
  {
    FakeService silent(false);
    with_app([&](const platform::AppHandle& app) {
      Waiting waiting(app, note("silent", "x"));
      ASSERT_TRUE(silent.wait_shown());
      // The service never returns Notify, so neither delivery nor listing ever happens within the
      // wait.
      EXPECT_FALSE(waiting.was_delivered(2500ms));
      EXPECT_FALSE(app.notification_listed("n-silent"));
    });
  }
}

}  // namespace
