#include "src/lib.hpp"

#include <pthread.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/components.hpp"
#include "src/app_windows.hpp"
#include "src/main_window.hpp"
#include "src/sign_in.hpp"
#include "src/tray.hpp"

namespace velmiron_desktop {

namespace args {
namespace {

using nlohmann::json;

support::Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return support::Error(std::move(text));
}

// Compact JSON text; invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest digits that read back as the same double, written out in plain decimal notation (never an
// exponent) and always with a decimal point: 2.5, 3.0, 100000000000000000000.0, 0.00000015.
std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return dump(json(value));
  // Scientific notation gives the shortest digits: [-]d[.ddd]e(+|-)xx.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return dump(json(value));
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent + 1 >= count) {
    out.append(digits).append(static_cast<std::size_t>(exponent + 1 - count), '0').append(".0");
  } else {
    const auto point = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, point).append(".").append(digits, point);
  }
  return out;
}

// A quoted string literal: quotes, backslashes and every control character (C0, DEL, C1) escaped.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  auto hex = [&out](unsigned code) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
    out.append("\\u{").append(digits, end).append("}");
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      hex(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      hex(static_cast<unsigned char>(text[++i]));  // U+0080 to U+009F
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + plain_decimal(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + string_literal(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

namespace {

support::Error invalid_type(std::string_view command, std::string_view key, const json& found,
                            std::string_view expected) {
  return arg_error(command, key, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// The member under `key`, nullptr when absent (arguments that are not an object have no members). A bytes
// body fails for every key.
support::Result<const json*> lookup(std::string_view command, std::string_view key, const json* arguments) {
  if (arguments == nullptr) {
    std::string reason = "command ";
    reason.append(command).append(" expected a value for key ").append(key);
    reason.append(" but the IPC call used a bytes payload");
    return arg_error(command, key, reason);
  }
  if (!arguments->is_object()) return static_cast<const json*>(nullptr);
  auto it = arguments->find(key);
  if (it == arguments->end()) return static_cast<const json*>(nullptr);
  return &*it;
}

support::Error missing(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return arg_error(command, key, reason);
}

}  // namespace

support::Result<std::string> required_string(std::string_view command, std::string_view key,
                                             const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr) return missing(command, key);
  const json& value = **member;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return value.get<std::string>();
}

support::Result<std::optional<std::string>> optional_string(std::string_view command, std::string_view key,
                                                            const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr || (*member)->is_null()) return std::optional<std::string>();
  const json& value = **member;
  if (!value.is_string()) return invalid_type(command, key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

support::Result<std::uint32_t> u32(std::string_view command, std::string_view key, const json* arguments) {
  auto member = lookup(command, key, arguments);
  if (!member) return support::Error(member.error());
  if (*member == nullptr) return missing(command, key);
  const json& value = **member;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
  } else {
    return invalid_type(command, key, value, "u32");
  }
  return arg_error(command, key, "invalid value: integer `" + dump(value) + "`, expected u32");
}

}  // namespace args

}  // namespace velmiron_desktop

namespace velmiron_desktop {

namespace {

// The call's JSON arguments, nullptr for a bytes body.
const nlohmann::json* json_arguments(const platform::Invoke& call) {
  return std::get_if<nlohmann::json>(&call.args);
}

void serve_show_main_window(platform::Invoke& call) {
  auto path = args::optional_string(call.command, "path", json_arguments(call));
  if (!path) {
    call.resolver.reject(path.error());
    return;
  }
  app_windows::show_main_window(call.webview.app_handle(), std::move(*path));
  call.resolver.resolve(nullptr);
}

// Commands sharing a length are tried in this order.
constexpr CommandRoute kRoutes[] = {
    {"show_main_window", Runs::kMainThread, serve_show_main_window},
};

}  // namespace

std::span<const CommandRoute> command_routes() {
  return kRoutes;
}

bool dispatch(std::span<const CommandRoute> routes, platform::Invoke& call) {
  const std::string_view name = call.command;
  const CommandRoute* route = nullptr;
  for (const CommandRoute& candidate : routes) {
    if (candidate.name.size() != name.size()) continue;
    if (candidate.name == name) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) return false;

  if (route->runs == Runs::kMainThread) {
    assert(call.webview.app_handle().is_main_thread());
    route->serve(call);
    return true;
  }
  // The whole call moves into the task; nothing of it is read here.
  platform::AppHandle app = call.webview.app_handle();
  auto owned = std::make_shared<platform::Invoke>(std::move(call));
  auto serve = route->serve;
  if (!app.spawn([owned, serve] { serve(*owned); })) {
    owned->resolver.reject("the async run time has shut down");
  }
  return true;
}

bool dispatch_command(platform::Invoke& call) {
  return dispatch(command_routes(), call);
}

support::Result<void> setup_app(const platform::AppHandle& app) {
  // The returned handle is not kept: later operations find the window by its label.
  if (auto window = main_window::build(app); !window) return support::Error(window.error());
  return support::ok();
}

void handle_window_event(const platform::Window& window, const platform::WindowEvent& event) {
  if (const auto* close = std::get_if<platform::window_event::CloseRequested>(&event)) {
    if (window.label() != main_window::kLabel) return;
    // The main window lives as long as the process: closing it only hides it.
    close->api.prevent_close();
    (void)window.hide();
  }
}

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

struct ContextJob {
  std::function<support::Result<config::AppContext>()> build;
  std::optional<support::Result<config::AppContext>> result;
  std::string failure;  // what ended the thread abnormally
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the configuration record on a dedicated thread with an 8 MiB stack and waits for it.
config::AppContext build_context_on_own_thread(std::function<support::Result<config::AppContext>()> build) {
  ContextJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context-builder");
  pthread_join(thread, nullptr);

  if (job.result && job.result->ok()) return std::move(*job.result).value();
  std::string why = job.result ? job.result->error() : job.failure;
  fatal("building the configuration record failed during its creation: " + why);
}

}  // namespace

// Their start-up hooks run in this order: the single-instance guard first, so that a second launch hands
// over before anything of its own exists; then the deep-link receiver, the window-state keeper (the main
// window only), the notification component, the opener and start at login.
std::vector<platform::Component> platform_components() {
  std::vector<platform::Component> components;
  components.push_back(shell::notification_component());
  // Link clicks that ask for a new tab go to the user's default handler before any guard sees them.
  components.push_back(shell::opener_component(/*open_links_on_click=*/true));
  return components;
}

platform::App start(Startup startup) {
  platform::AppBuilder builder;

  for (platform::Component& component : startup.components) builder.component(std::move(component));

  builder.manage<app_windows::OpenWindows>();
  builder.manage<sign_in::PendingSignIn>();
  builder.manage<tray::TrayMenu>();

  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);

  auto context = std::make_shared<const config::AppContext>(
      build_context_on_own_thread(std::move(startup.build_context)));

  builder.info(platform::AppInfo{context->config.product_name.value_or(context->package.name),
                                 context->package.version.to_string()});
  builder.windows(context->config.app.windows);
  // The command bridge and events to pages; it hands the context to the application.
  if (auto bridge = shell::install(builder, context, startup.random); !bridge) {
    fatal("error while running the Velmiron desktop app: " + bridge.error());
  }

  auto backend = startup.backend();
  if (!backend) fatal("error while running the Velmiron desktop app: " + backend.error());
  auto app = std::move(builder).build(std::move(*backend));
  if (!app) fatal("error while running the Velmiron desktop app: " + app.error());
  return std::move(app).value();
}

void run_with(Startup startup) {
  int status = 0;
  {
    platform::App app = start(std::move(startup));
    status = app.run();
  }
  std::exit(status);
}

}  // namespace velmiron_desktop
