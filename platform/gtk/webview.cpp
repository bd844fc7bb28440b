// The GTK backend's webviews: web contexts, custom scheme handlers, user scripts and script messages,
// navigation and new-window policy decisions, page loads, and the webview requests.
#include "platform/gtk/gtk_backend_impl.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "platform/local_origin.hpp"

namespace platform::gtk {

namespace {

Headers read_headers(SoupMessageHeaders* soup) {
  Headers out;
  if (!soup) return out;
  // A page's fetch() sends about a dozen headers: room for them at once instead of growing four times.
  out.reserve(16);
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, soup);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.emplace_back(Header{name, value});
  return out;
}

// Reads the body up to one byte past the limit (the handler refuses it then) and releases the stream,
// which the request handed over.
std::vector<std::uint8_t> read_body(GInputStream* stream) {
  std::vector<std::uint8_t> body;
  if (!stream) return body;
  std::uint8_t chunk[16384];
  while (body.size() <= kMaxSchemeRequestBody) {
    const std::size_t room = kMaxSchemeRequestBody + 1 - body.size();
    gssize n = g_input_stream_read(stream, chunk, std::min(sizeof chunk, room), nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), chunk, chunk + n);
  }
  g_object_unref(stream);
  return body;
}

// A reference to a scheme request that moves with the reply (no shared count).
struct UnrefRequest {
  void operator()(WebKitURISchemeRequest* r) const { g_object_unref(r); }
};
using RequestRef = std::unique_ptr<WebKitURISchemeRequest, UnrefRequest>;

NativeWindow* window_of_view(WebKitWebView* view) {
  return static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), "vm-native-window"));
}

// What a scheme's registration carries to its callback: the scheme is known without asking the request.
struct SchemeRoute {
  GtkBackend* backend;
  std::string scheme;
};

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* route = static_cast<SchemeRoute*>(data);
  route->backend->on_scheme_request(request, route->scheme);
}

// An address WebKit took but the URL parser refuses cannot go through the program's link rules, so the
// webview does not go there. A link the user followed to an http or https address cannot be on the
// workspace either (its host parses), and every such address leaves for the browser: this one does too.
// Anything else is refused with a line on standard error, so that it is not lost without a trace.
void refuse_unreadable(NativeWindow& w, std::string_view address, bool by_user) {
  auto starts_with = [address](std::string_view prefix) {
    return address.size() >= prefix.size() &&
           g_ascii_strncasecmp(address.data(), prefix.data(), prefix.size()) == 0;
  };
  if (by_user && (starts_with("http://") || starts_with("https://"))) {
    auto opened = w.backend->open_url(std::string(address), std::nullopt);
    if (opened) return;
    g_printerr("[webview] could not open %.*s in the browser: %s\n", static_cast<int>(address.size()),
               address.data(), opened.error().c_str());
    return;
  }
  g_printerr("[webview] refused a navigation to an address that does not parse: %.*s\n",
             static_cast<int>(address.size()), address.data());
}

constexpr std::size_t kMaxUndecided = 64;

void remember_undecided(NativeWindow& w, std::string address) {
  if (w.undecided.size() == kMaxUndecided) w.undecided.pop_front();
  w.undecided.push_back(std::move(address));
}

// Compared without the fragment, which the engine may or may not keep in the request it reports later.
std::string_view without_fragment(std::string_view address) {
  return address.substr(0, address.find('#'));
}

bool take_undecided(NativeWindow& w, std::string_view address) {
  auto it = std::find_if(w.undecided.begin(), w.undecided.end(), [address](const std::string& undecided) {
    return without_fragment(undecided) == without_fragment(address);
  });
  if (it == w.undecided.end()) return false;
  w.undecided.erase(it);
  return true;
}

bool is_own_scheme(const NativeWindow& w, std::string_view address) {
  for (const auto& scheme : w.spec.schemes) {
    if (address.size() > scheme.scheme.size() && address[scheme.scheme.size()] == ':' &&
        g_ascii_strncasecmp(address.data(), scheme.scheme.c_str(), scheme.scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The program's loads as WebKit asks about them, in the order they were made. True for a load that a later
// one replaced before WebKit asked: it must not go ahead.
bool settle_program_load(NativeWindow& w, std::string_view uri) {
  if (!w.replaced_loads.empty() && w.replaced_loads.front() == uri) {
    w.replaced_loads.erase(w.replaced_loads.begin());
    return true;
  }
  if (w.unchecked_load && *w.unchecked_load == uri) {
    w.unchecked_load.reset();
    w.replaced_loads.clear();
  }
  return false;
}

// The page's own navigation, now that the engine has said it is the main frame's: the hook is asked again
// and, when it refuses, what it does instead runs. True when the navigation is refused.
bool refuse_main_frame(NativeWindow& w, std::string_view address, bool by_user) {
  auto url = support::Url::parse(address);
  if (!url) {
    refuse_unreadable(w, address, by_user);
    return true;
  }
  auto verdict = w.spec.on_navigation(*url);
  if (verdict.allow) return false;
  if (verdict.instead) verdict.instead();
  return true;
}

// WebKitGTK's navigation decision does not say which frame navigates, and the same decision comes for the
// page and for every frame embedded in it. The link rules are about where the page goes: an address they
// allow is allowed in any frame, and one they refuse is let through undecided, because an embedded frame
// (a video, a map, a payment form) loads as WebKit decides. The engine tells which frame it was with the
// response, or with the load's failure for an address without one (on_load_failed): the page's own
// navigation is refused there and the hook's `instead` runs; a frame's never is. Every response of the
// page's own document is checked here, so the page never shows an address the hook refuses.
gboolean on_response_policy(NativeWindow& w, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const std::string address = uri ? uri : "";
  // Unreadable addresses are left undecided only when the user followed them (see on_decide_policy).
  const bool undecided = take_undecided(w, address);
  if (!refuse_main_frame(w, address, undecided)) return FALSE;  // WebKit's own handling (downloads too)
  w.refused_load = address;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

// The script world that holds the script-message handlers. No page script runs in it.
constexpr const char* kMessageWorld = "velmiron-script-messages";

// A held navigation decision while the page says whether it has frames.
struct FrameCensus {
  FrameCensus(NativeWindow& window, WebKitPolicyDecision* held, std::string to, bool user)
      : w(&window),
        alive(window.alive),
        decision(WEBKIT_POLICY_DECISION(g_object_ref(held))),
        address(std::move(to)),
        by_user(user) {}
  FrameCensus(const FrameCensus&) = delete;
  FrameCensus& operator=(const FrameCensus&) = delete;
  ~FrameCensus() { g_object_unref(decision); }

  NativeWindow* w;
  std::weak_ptr<bool> alive;
  WebKitPolicyDecision* decision;
  std::string address;
  bool by_user;
  bool decided = false;
  guint timeout = 0;
};
using CensusRef = std::shared_ptr<FrameCensus>;

// Run in a world of its own, where the page cannot shadow window.length. Its outcome is told by how the
// evaluation fails, so that no result crosses into this process (see without_result): a page without
// frames ends with a function, which cannot be returned; one with frames throws.
constexpr std::string_view kFrameCensus = "if (window.length !== 0) throw 0;\n(function () {});";

void decide_census(const CensusRef& census, bool page_only) {
  if (census->decided) return;
  census->decided = true;
  if (census->timeout != 0) g_source_remove(std::exchange(census->timeout, 0));
  auto live = census->alive.lock();
  if (!live || !*live) {
    webkit_policy_decision_ignore(census->decision);
    return;
  }
  NativeWindow& w = *census->w;
  if (page_only) {
    if (refuse_main_frame(w, census->address, census->by_user)) {
      webkit_policy_decision_ignore(census->decision);
    } else {
      webkit_policy_decision_use(census->decision);
    }
    return;
  }
  remember_undecided(w, census->address);
  webkit_policy_decision_use(census->decision);
}

void ask_frame_census(NativeWindow& w, WebKitPolicyDecision* decision, std::string address, bool by_user) {
  auto census = std::make_shared<FrameCensus>(w, decision, std::move(address), by_user);
  // A page that cannot answer soon (busy, or waiting for this very decision) is taken to have frames.
  census->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      [](gpointer data) -> gboolean {
        const CensusRef& c = *static_cast<CensusRef*>(data);
        c->timeout = 0;
        decide_census(c, false);
        return G_SOURCE_REMOVE;
      },
      new CensusRef(census), [](gpointer data) { delete static_cast<CensusRef*>(data); });
  webkit_web_view_evaluate_javascript(
      w.view, kFrameCensus.data(), static_cast<gssize>(kFrameCensus.size()), kMessageWorld, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CensusRef> held(static_cast<CensusRef*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        const bool page_only =
            error && g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT);
        if (error) g_error_free(error);
        decide_census(*held, page_only);
      },
      new CensusRef(census));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return on_response_policy(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && settle_program_load(*w, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const std::string address = uri ? uri : "";
  auto url = support::Url::parse(address);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The page asked for a window: the program is told and the webview itself never opens one.
    if (url) {
      w->spec.on_new_window(*url, NewWindowFeatures{});
    } else {
      refuse_unreadable(*w, address, webkit_navigation_action_is_user_gesture(action));
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (url && w->spec.on_navigation(*url).allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Refused for the page. An unreadable address not followed by the user has nothing to open, and the
  // webview's own schemes serve the bridge, not pages: both are refused in every frame at once.
  if ((!url && !webkit_navigation_action_is_user_gesture(action)) || is_own_scheme(*w, address)) {
    if (!url) refuse_unreadable(*w, address, false);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A page without frames navigates only itself. Letting the page's own navigation through to decide it
  // later would cost it: WebKit stops the page's loads (its fetches) as the navigation starts, and the
  // request reaches the other site. So the page is asked first whether it has frames at all.
  ask_frame_census(*w, decision, address, webkit_navigation_action_is_user_gesture(action));
  return TRUE;
}

// A failed load of the page itself (WebKit reports no frame's). The page's refused navigation to an address
// that has no response (mailto:, tel:, a host that cannot be reached) fails here: the hook's `instead`
// runs, and the page stays as it was, without an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  const std::string_view address = failing_uri ? failing_uri : "";
  if (!w->refused_load.empty() && address == w->refused_load) {
    w->refused_load.clear();
    return TRUE;
  }
  if (!take_undecided(*w, address)) return FALSE;
  return refuse_main_frame(*w, address, /*by_user=*/true) ? TRUE : FALSE;
}

// window.open asks for a webview without a policy decision first: the program is told here, and no
// webview is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  auto url = support::Url::parse(uri && *uri ? uri : "about:blank");
  if (url) {
    w->spec.on_new_window(*url, NewWindowFeatures{});
  } else {
    refuse_unreadable(*w, uri, webkit_navigation_action_is_user_gesture(action));
  }
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->spec.on_new_document();
  if (event == WEBKIT_LOAD_STARTED) {
    // A load has begun: WebKit has asked about every load made before it (an address it spelled otherwise
    // than the program did is no longer waited for).
    w->unchecked_load.reset();
    w->replaced_loads.clear();
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto url = support::Url::parse(uri ? uri : "about:blank");
  if (!url) return;
  w->spec.on_page_load(PageLoadEvent{
      event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::kStarted : PageLoadEvent::Kind::kFinished, *url});
}

// Capture devices: the host decides (and may ask the user); the request stays alive until it has. Other
// permission requests (geolocation, pointer lock, ...) get WebKit's own answer, which is no.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* w = static_cast<NativeWindow*>(data);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  std::set<MediaKind> kinds;
  if (webkit_user_media_permission_is_for_display_device(media)) {
    kinds.insert(MediaKind::kScreen);
  } else if (webkit_user_media_permission_is_for_video_device(media)) {
    kinds.insert(MediaKind::kCamera);
  }
  if (webkit_user_media_permission_is_for_audio_device(media)) kinds.insert(MediaKind::kMicrophone);
  // The request does not say which frame asked: the page shown in the view stands for it. Frames of other
  // origins get no capture unless the page delegates it to them (the iframe's allow attribute).
  const char* uri = webkit_web_view_get_uri(view);
  auto page = support::Url::parse(uri ? uri : "");
  if (!page || kinds.empty()) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  std::shared_ptr<WebKitPermissionRequest> keep(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)),
                                                g_object_unref);
  w->backend->host().media_requested(w->id, *page, kinds, [keep](bool allowed) {
    if (allowed) {
      webkit_permission_request_allow(keep.get());
    } else {
      webkit_permission_request_deny(keep.get());
    }
  });
  return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handler = static_cast<std::pair<NativeWindow*, std::size_t>*>(data);
  NativeWindow* w = handler->first;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are messages; the bridge ignores anything else.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The handlers live in a script world that only the top frame's relay reaches (see
  // add_message_relay), so the top frame's address is the sender's.
  const char* uri = webkit_web_view_get_uri(w->view);
  ScriptMessage message{text ? text : "", uri ? uri : ""};
  g_free(text);
  w->spec.script_message_handlers[handler->second].handler(message);
}

// A JavaScript string literal of a handler name.
std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// WebKitGTK does not tell which frame posted a script message. So the handlers are registered in a world
// of their own, where a top-frame script relays to them what the top frame's pages post through
// window.webkit.messageHandlers.<name>.postMessage (defined in the top frame only, as WebKit would).
// Subframes get neither, and a frame of another origin cannot reach the top frame's window to relay.
void add_message_relay(WebKitUserContentManager* content, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string list = "[";
  for (const std::string& name : names) {
    if (list.size() > 1) list += ',';
    list += script_string(name);
  }
  list += ']';
  // The relay event carries the message as a string, which passes between worlds; the world's listener
  // is the first on the window and stops the event there, so no page listener sees a message.
  constexpr std::string_view kPageSide = R"js((function () {
  'use strict';
  const names = NAMES;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const handlers = Object.create(null);
  for (const name of names) {
    handlers[name] = Object.freeze({
      postMessage: function (body) {
        if (typeof body !== 'string') return;
        dispatch.call(window, new Custom('velmiron-script-message:' + name, { detail: body }));
      },
    });
  }
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
  });
})();
)js";
  constexpr std::string_view kWorldSide = R"js((function () {
  'use strict';
  const names = NAMES;
  const handlers = window.webkit.messageHandlers;
  for (const name of names) {
    const handler = handlers[name];
    window.addEventListener('velmiron-script-message:' + name, function (event) {
      event.stopImmediatePropagation();
      if (typeof event.detail === 'string') handler.postMessage(event.detail);
    }, true);
  }
})();
)js";
  auto with_names = [&list](std::string_view script) {
    std::string out(script);
    out.replace(out.find("NAMES"), 5, list);
    return out;
  };
  const std::string page_side = with_names(kPageSide);
  const std::string world_side = with_names(kWorldSide);
  WebKitUserScript* world = webkit_user_script_new_for_world(
      world_side.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kMessageWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(world);
  WebKitUserScript* page =
      webkit_user_script_new(page_side.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
}

// WebKit passes the value a script ends with back to this process as a JavaScriptCore value, callback or
// not, and the first one starts a JavaScript engine here (a few MiB for the life of the process). A
// function cannot be passed back, so it comes back as an error that nobody reads: scripts end with one.
std::string without_result(const std::string& script) {
  static constexpr std::string_view kEnd = "\n;(function () {});";
  std::string out;
  out.reserve(script.size() + kEnd.size());
  out.append(script).append(kEnd);
  return out;
}

}  // namespace

// The address a webview starts on. Application paths are served by the shell's own scheme.
std::string initial_address(const WebviewUrl& url) {
  return std::visit(Overloaded{[](const AppPath& p) { return local_page_address(p.path); },
                               [](const ExternalUrl& u) { return std::string(u.url.href()); },
                               [](const CustomUrl& u) { return std::string(u.url.href()); }},
                    url);
}

WebKitWebContext* GtkBackend::context_for(const WindowSettings& s, const std::string& store_name) {
  std::string key = s.incognito        ? std::string("\x01incognito")
                    : s.data_directory ? s.data_directory->string()
                                       : "\x01"
                                         "default " +
                                             store_name;
  if (s.proxy_url) key += "\x01proxy " + std::string(s.proxy_url->href());
  if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  std::optional<DataStoreFolders> folders;
  if (!s.incognito) {
    if (s.data_directory) {
      folders = DataStoreFolders{*s.data_directory, *s.data_directory / "cache"};
    } else {
      // The persistent store in the user's data and cache folders, named after the application identifier
      // (the program's name when there is none).
      const char* program = g_get_prgname() ? g_get_prgname() : "app";
      folders = default_data_store(g_get_user_data_dir(), g_get_user_cache_dir(), store_name);
      if (!folders) folders = default_data_store(g_get_user_data_dir(), g_get_user_cache_dir(), program);
    }
    // A store whose folder cannot be used would lose what the pages keep without a word: this run keeps it
    // in memory instead, says so once, and the pages still load.
    if (auto usable = prepare_folder(folders->data); !usable) {
      g_printerr("website data: %s; cookies and page storage are kept in memory until the application ends\n",
                 usable.error().c_str());
      folders.reset();
    } else if (auto cache = prepare_folder(folders->cache); !cache) {
      g_printerr("website cache: %s; pages are not cached on disk\n", cache.error().c_str());
    }
  }
  if (!folders) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string dir = folders->data.string();
    std::string cache = folders->cache.string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                    dir.c_str(), "base-cache-directory", cache.c_str(),
                                                    nullptr));
    // WebKit keeps cookies in memory unless told where to store them.
    std::filesystem::path cookies = folders->data / kCookieFileName;
    auto aside = set_aside_unreadable_cookie_file(cookies);
    if (!aside) {
      g_printerr("cookies: %s; cookies are kept in memory until the application ends\n",
                 aside.error().c_str());
    } else {
      if (*aside) {
        g_printerr("cookies: %s is not a cookie database; it was moved to %s and a new one is made\n",
                   cookies.c_str(), (*aside)->c_str());
      }
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                   cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (s.proxy_url && !options_.local_server) {
    std::string proxy_uri(s.proxy_url->href());
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  if (options_.local_server) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(options_.local_server->proxy_uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    GError* error = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_file(options_.local_server->certificate.c_str(), &error);
    if (cert) {
      for (const auto& host : options_.local_server->hosts) {
        webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
      }
      g_object_unref(cert);
    } else {
      g_printerr("local server certificate: %s\n", take_error(error).c_str());
    }
  }
  contexts_[key] = ctx;
  return ctx;
}

void GtkBackend::create_webview(NativeWindow& w, const WindowSettings& s) {
  WebKitWebContext* ctx = context_for(s, w.spec.data_store_name);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const auto& scheme : w.spec.schemes) {
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(ctx)) + "/" + scheme.scheme;
    if (registered_schemes_.insert(key).second) {
      webkit_web_context_register_uri_scheme(ctx, scheme.scheme.c_str(), scheme_request_cb,
                                             new SchemeRoute{this, scheme.scheme},
                                             [](gpointer route) { delete static_cast<SchemeRoute*>(route); });
      // Pages on https origins call these schemes with fetch(): a secure, CORS-enabled scheme is allowed.
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.scheme.c_str());
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> handler_names;
  for (const auto& handler : w.spec.script_message_handlers) handler_names.push_back(handler.name);
  add_message_relay(content, handler_names);
  for (const auto& script : w.spec.user_scripts) {
    WebKitUserScript* us = webkit_user_script_new(
        script.source.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);
  }
  for (std::size_t i = 0; i < w.spec.script_message_handlers.size(); ++i) {
    const std::string& name = w.spec.script_message_handlers[i].name;
    auto* data = new std::pair<NativeWindow*, std::size_t>(&w, i);
    std::string signal = "script-message-received::" + name;
    g_signal_connect_data(
        content, signal.c_str(), G_CALLBACK(on_script_message), data,
        [](gpointer d, GClosure*) { delete static_cast<std::pair<NativeWindow*, std::size_t>*>(d); },
        GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_in_world(content, name.c_str(),
                                                                         kMessageWorld);
  }

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_object_set_data(G_OBJECT(w.view), "vm-native-window", &w);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
  if (s.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);
  if (s.devtools.value_or(false)) webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings,
                                                                TRUE);  // the new-window hook decides
  // Calls: peer connections, the camera and microphone (each request goes through the permission handler)
  // and media source streams.
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (s.background_color || s.transparent) {
    GdkRGBA c{0, 0, 0, 0};
    if (s.background_color && !s.transparent) {
      c = {s.background_color->r / 255.0, s.background_color->g / 255.0, s.background_color->b / 255.0,
           s.background_color->a / 255.0};
    }
    webkit_web_view_set_background_color(w.view, &c);
  }
}

void GtkBackend::connect_webview(NativeWindow& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission_request), &w);
}

support::Result<support::Url> GtkBackend::webview_url(WindowId id) {
  auto* w = find(id);
  if (!w) return support::Error("window not found");
  const char* uri = webkit_web_view_get_uri(w->view);
  auto url = support::Url::parse(uri ? uri : "about:blank");
  if (!url) return support::Error(url.error());
  return std::move(url).value();
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, std::string_view scheme) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  NativeWindow* w = view ? window_of_view(view) : nullptr;
  const NativeWebviewSpec::Scheme* handler = nullptr;
  if (w) {
    for (const auto& s : w->spec.schemes) {
      if (s.scheme == scheme) handler = &s;
    }
  }
  if (!handler) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme here");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  req.headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  req.body = read_body(webkit_uri_scheme_request_get_http_body(request));

  // The reply may come later (from the main thread, where the host carries it): the request is kept
  // alive until then, and a reply for a webview that is gone is dropped.
  RequestRef keep(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  std::weak_ptr<bool> alive = w->alive;
  handler->handler(std::move(req), [keep = std::move(keep), alive](SchemeResponse response) {
    auto live = alive.lock();
    if (!live || !*live) return;
    // The body is handed over, not copied: the bytes own it until WebKit has read it.
    const auto size = static_cast<gint64>(response.body.size());
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : response.constant_headers) {
      soup_message_headers_append(headers, h.name, h.value);
      if (g_ascii_strcasecmp(h.name, "Content-Type") == 0)
        webkit_uri_scheme_response_set_content_type(r, h.value);
    }
    for (const auto& h : response.headers) {
      soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
      if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(r, h.value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(keep.get(), r);
    g_object_unref(r);
  });
}

void load_address(NativeWindow& w, std::string address) {
  if (w.unchecked_load) w.replaced_loads.push_back(std::move(*w.unchecked_load));
  webkit_web_view_load_uri(w.view, address.c_str());
  w.unchecked_load = std::move(address);
}

support::Result<void> GtkBackend::webview_request(WindowId id, const WebviewRequest& request) {
  NativeWindow* w = find(id);
  if (!w) return support::Error("window not found");
  return std::visit(Overloaded{
                        [&](const request::Navigate& r) -> support::Result<void> {
                          load_address(*w, std::string(r.url.href()));
                          return {};
                        },
                        [&](const request::EvalScript& r) -> support::Result<void> {
                          const std::string script = without_result(r.script);
                          webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                                              static_cast<gssize>(script.size()), nullptr,
                                                              nullptr, nullptr, nullptr, nullptr);
                          return {};
                        },
                        [&](const request::Reload&) -> support::Result<void> {
                          webkit_web_view_reload(w->view);
                          return {};
                        },
                        [&](const request::Print&) -> support::Result<void> {
                          WebKitPrintOperation* op = webkit_print_operation_new(w->view);
                          webkit_print_operation_run_dialog(op, w->window);
                          g_object_unref(op);
                          return {};
                        },
                    },
                    request);
}

}  // namespace platform::gtk
