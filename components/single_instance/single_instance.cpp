#include "components/single_instance/single_instance.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "config/context.hpp"

namespace single_instance {

namespace {

using Stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// The user the process at the other end of a connected Unix-domain socket runs as.
std::optional<uid_t> peer_user(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

bool peer_is_own_user(int fd) {
  auto user = peer_user(fd);
  return user && *user == ::geteuid();
}

struct HandOver {
  enum Kind {
    kHandedOver,  // the message is with the listening instance
    kNoListener,  // nothing at the path, or nobody accepts there
    kFailed,      // anything else
  } kind;
  std::string error;
};

// Sends everything, through a write buffer of 8 KiB.
bool send_all(int fd, std::string_view bytes) {
  constexpr std::size_t kWriteBuffer = 8192;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), std::min(bytes.size(), kWriteBuffer), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

HandOver hand_over(const std::string& path, std::string_view message) {
  if (path.size() > kMaxSocketPath || path.find('\0') != std::string::npos) {
    return {HandOver::kFailed, "the path `" + path + "` cannot be a socket address"};
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {HandOver::kFailed, std::strerror(errno)};
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) return {HandOver::kNoListener, std::strerror(error)};
    return {HandOver::kFailed, std::strerror(error)};
  }
  // Another local user could have made the socket first; this user's launch is not theirs to take.
  if (!peer_is_own_user(fd)) {
    return {HandOver::kFailed, "the process listening at `" + path + "` runs as another user"};
  }
  if (!send_all(fd, message)) return {HandOver::kFailed, std::strerror(errno)};
  return {HandOver::kHandedOver, {}};
}

// The listening socket and the strand that every operation on it, and on its connections, runs on.
struct Listener {
  explicit Listener(asio::any_io_executor pool)
      : strand(asio::make_strand(std::move(pool))), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  Stream::acceptor acceptor;
  int descriptor = -1;  // the listening socket's, set before anything else sees the listener
  std::atomic<bool> stopped{false};
};

struct Shared {
  Callback callback;
  Options options;
  std::mutex mutex;
  std::optional<std::string> path;  // known once the start-up hook has run
  std::shared_ptr<Listener> listener;

  void diagnose(const std::string& text) const {
    if (options.diagnostics) options.diagnostics(text);
  }
};

struct TimedOut {};

// Reads the connection to its end; gives the error that ended it early, or TimedOut when the peer sent
// nothing for `silence`.
asio::awaitable<std::variant<asio::error_code, TimedOut>> read_to_end(Stream::socket& socket,
                                                                      asio::steady_timer& deadline,
                                                                      std::chrono::milliseconds silence,
                                                                      std::string& out) {
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    deadline.expires_after(silence);
    auto got = co_await (
        socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable)) ||
        deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return TimedOut{};
    auto [error, n] = std::get<0>(got);
    out.append(chunk.data(), n);
    if (error == asio::error::eof) co_return asio::error_code();
    if (error) co_return error;
  }
}

asio::awaitable<void> serve_connection(platform::AppHandle app, std::shared_ptr<Shared> shared,
                                       std::shared_ptr<Listener> listener, Stream::socket socket) {
  if (!peer_is_own_user(socket.native_handle())) {
    shared->diagnose("single_instance failed to be notified: the connecting process runs as another user");
    co_return;
  }
  std::string bytes;
  asio::steady_timer deadline(listener->strand);
  auto outcome = co_await read_to_end(socket, deadline, shared->options.read_limit, bytes);
  if (std::holds_alternative<TimedOut>(outcome)) {
    shared->diagnose("single_instance failed to be notified: the peer sent nothing for " +
                     std::to_string(shared->options.read_limit.count()) + " ms");
    co_return;
  }
  if (auto error = std::get<asio::error_code>(outcome)) {
    shared->diagnose("single_instance failed to be notified: " + error.message());
    co_return;
  }
  auto message = decode_message(bytes);
  if (!message) {
    shared->diagnose("single_instance failed to be notified: stream did not contain valid UTF-8");
    co_return;
  }
  if (shared->callback)
    shared->callback(app, std::move(message->arguments), std::move(message->working_folder));
}

asio::awaitable<void> serve(platform::AppHandle app, std::shared_ptr<Shared> shared,
                            std::shared_ptr<Listener> listener) {
  for (;;) {
    auto [error, socket] =
        co_await listener->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (listener->stopped || !listener->acceptor.is_open()) co_return;
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) {
      shared->diagnose("single_instance failed to be notified: " + error.message());
      // An error that repeats at once (no descriptors left, say) must not spin a worker.
      asio::steady_timer pause(listener->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    try {
      co_await serve_connection(app, shared, listener, std::move(socket));
    } catch (const std::exception& e) {
      shared->diagnose(std::string("single_instance failed to be notified: ") + e.what());
    }
  }
}

// Binds and listens at the path; then accepts on the async run time for the life of the process.
void start_listener(const platform::AppHandle& app, const std::shared_ptr<Shared>& shared,
                    const std::string& path) {
  auto listener = std::make_shared<Listener>(app.async_runtime().executor());
  asio::error_code error;
  if (path.size() > kMaxSocketPath) error = asio::error::name_too_long;
  if (!error) (void)listener->acceptor.open(Stream(), error);
  if (!error) (void)listener->acceptor.bind(Stream::endpoint(path), error);
  if (!error) (void)listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) listener->descriptor = listener->acceptor.native_handle();
  if (error) {
    shared->diagnose("single_instance failed to listen to other processes - launching normally: " +
                     error.message());
    return;
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->listener = listener;
  }
  asio::co_spawn(listener->strand, serve(app, shared, listener), [shared](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      shared->diagnose(std::string("single_instance failed to be notified: ") + e.what());
    } catch (...) {
    }
  });
}

// Refuses every later connection at once, then closes the listening socket and waits until it is closed.
// The socket file stays, so a process started now finds nobody accepting there and takes the path over.
void stop_listening(const std::shared_ptr<Shared>& shared) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(shared->mutex);
    listener = std::move(shared->listener);
  }
  if (!listener) return;
  // The close waits for the strand, which a connection being read holds for up to the read limit and busy
  // workers for longer; a process started meanwhile would hand its launch to this one, which is ending.
  // A listening socket that is shut down refuses connections from now on, whoever holds the strand.
  listener->stopped = true;
  (void)::shutdown(listener->descriptor, SHUT_RDWR);
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(listener->strand, [listener, closed] {
    asio::error_code ignored;
    (void)listener->acceptor.close(ignored);
    closed->set_value();
  });
  // A connection being read holds the strand for at most the read limit.
  (void)done.wait_for(shared->options.read_limit + std::chrono::seconds(1));
}

}  // namespace

platform::Component component(Callback callback, Options options) {
  auto shared = std::make_shared<Shared>();
  shared->callback = std::move(callback);
  shared->options = std::move(options);

  platform::Component c;
  c.name = "single-instance";
  c.on_startup = [shared](const platform::AppHandle& app) -> support::Result<platform::StartupOutcome> {
    std::string path;
    if (shared->options.path) {
      path = shared->options.path(app);
    } else if (const auto* context = app.try_context<config::AppContext>()) {
      path = socket_path(context->config.identifier);
    } else {
      shared->diagnose("single_instance failed to notify - launching normally: no application identifier");
      return platform::StartupOutcome::proceed();
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->path = path;
    }
    const std::string message =
        encode_message(shared->options.working_folder ? shared->options.working_folder() : "",
                       shared->options.arguments ? shared->options.arguments() : std::vector<std::string>{});
    HandOver attempt = hand_over(path, message);
    switch (attempt.kind) {
      case HandOver::kHandedOver:
        return platform::StartupOutcome::end_with(0);
      case HandOver::kNoListener:
        (void)::unlink(path.c_str());
        start_listener(app, shared, path);
        break;
      case HandOver::kFailed:
        shared->diagnose("single_instance failed to notify - launching normally: " + attempt.error);
        break;
    }
    return platform::StartupOutcome::proceed();
  };
  c.on_restart = [shared](const platform::AppHandle&) { stop_listening(shared); };
  c.on_exit = [shared](const platform::AppHandle&) {
    std::optional<std::string> path;
    {
      std::lock_guard lock(shared->mutex);
      path = shared->path;
    }
    if (path) (void)::unlink(path->c_str());
  };
  return c;
}

}  // namespace single_instance
