// One running instance: the socket path and the hand-over message, and the guard on real Unix-domain
// sockets, between applications built in this process and peers in other processes (one of them running
// as another user).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/single_instance/single_instance.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using single_instance::Message;

std::string bytes(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
const std::string kNul(1, '\0');

TEST(SocketPath, DashesAndDotsBecomeUnderscoresAndNothingElseChanges) {
  struct Case {
    std::string_view identifier;
    std::string_view path;
  } cases[] = {
      {"com.example-app.desk", "/tmp/com_example_app_desk_si.sock"},
      {"com.velmiron.app", "/tmp/com_velmiron_app_si.sock"},
      {"a b/ü_x", "/tmp/a b/ü_x_si.sock"},
      {"", "/tmp/_si.sock"},
      {"--..", "/tmp/_____si.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_instance::socket_path(c.identifier), c.path) << c.identifier;
  // 90 bytes of identifier fit a socket address; one more does not.
  EXPECT_EQ(single_instance::socket_path(std::string(90, 'a')).size(), single_instance::kMaxSocketPath);
}

TEST(HandOverMessage, EncodesFolderPairAndArguments) {
  EXPECT_EQ(single_instance::encode_message("/Users/x", {"/Applications/Velmiron", "a", "b"}),
            bytes({"/Users/x", kNul, kNul, "/Applications/Velmiron", kNul, "a", kNul, "b"}));
  EXPECT_EQ(single_instance::encode_message("", {}), bytes({kNul, kNul}));
  EXPECT_EQ(single_instance::encode_message("", {""}), bytes({kNul, kNul}));
}

TEST(HandOverMessage, DecodesAtTheFirstPairAndEveryLaterNul) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Message> message;
  } cases[] = {
      {"the usual", bytes({"/Users/x", kNul, kNul, "prog", kNul, "a", kNul, "b"}),
       Message{"/Users/x", {"prog", "a", "b"}}},
      {"empty", "", Message{"", {""}}},
      {"no pair", bytes({"/Users/x", kNul, "a"}), Message{"", {""}}},
      {"only the pair", bytes({kNul, kNul}), Message{"", {""}}},
      {"a later pair is an empty argument", bytes({"d", kNul, kNul, "a", kNul, kNul, "b"}),
       Message{"d", {"a", "", "b"}}},
      {"three NULs", bytes({"d", kNul, kNul, kNul}), Message{"d", {"", ""}}},
      {"trailing NUL", bytes({"d", kNul, kNul, "a", kNul}), Message{"d", {"a", ""}}},
      {"UTF-8 kept", bytes({"/home/zoë", kNul, kNul, "日本"}), Message{"/home/zoë", {"日本"}}},
      {"invalid UTF-8", bytes({"/tmp", kNul, kNul, "\xff"}), std::nullopt},
      {"a lone surrogate", bytes({"\xed\xa0\x80", kNul, kNul}), std::nullopt},
      {"truncated sequence", bytes({"\xe6\x97", kNul, kNul}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(single_instance::decode_message(c.bytes), c.message) << c.name;
}

TEST(HandOverMessage, ThisProcessSendsItsOwnFolderAndCommandLine) {
  auto args = single_instance::current_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), fs::path(::program_invocation_name).filename());
  EXPECT_EQ(single_instance::current_working_folder(), fs::current_path().string());
}

// ---- the guard on real sockets ----

// What one instance saw of later launches, from the worker that calls back.
struct Seen {
  std::mutex mutex;
  std::vector<Message> launches;
  std::vector<std::string> diagnostics;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex);
    return diagnostics;
  }
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vm-si-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    path = (folder / "app_si.sock").string();
  }
  void TearDown() override {
    instances.clear();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  struct Instance {
    platform::headless::Driver driver;
    platform::App app;
    std::shared_ptr<Seen> seen;
  };

  // An application with the guard alone; `edit` changes its options first.
  Instance& launch(std::vector<std::string> arguments = {"velmiron", "--from-test"},
                   std::string working_folder = "/work/somewhere",
                   std::function<void(single_instance::Options&)> edit = {}) {
    auto seen = std::make_shared<Seen>();
    single_instance::Options options;
    options.path = [p = path](const platform::AppHandle&) { return p; };
    options.arguments = [arguments] { return arguments; };
    options.working_folder = [working_folder] { return working_folder; };
    options.read_limit = 500ms;
    options.diagnostics = [seen](const std::string& text) {
      std::lock_guard lock(seen->mutex);
      seen->diagnostics.push_back(text);
    };
    if (edit) edit(options);
    auto callback = [seen](const platform::AppHandle&, std::vector<std::string> args, std::string from) {
      std::lock_guard lock(seen->mutex);
      seen->launches.push_back(Message{std::move(from), std::move(args)});
    };
    platform::AppBuilder builder;
    builder.component(single_instance::component(callback, std::move(options)));
    auto headless = platform::headless::create();
    auto app = std::move(builder).build(std::move(headless.backend));
    EXPECT_TRUE(app.ok()) << app.error();
    instances.push_back(std::make_unique<Instance>(Instance{headless.driver, std::move(*app), seen}));
    return *instances.back();
  }

  // A raw connection that sends `message` and closes.
  void send_raw(const std::string& message) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    std::string_view rest = message;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      last_connect_error = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool is_socket_file() {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path folder;
  std::string path;
  int last_connect_error = 0;
  std::vector<std::unique_ptr<Instance>> instances;
};

TEST_F(Guard, FirstLaunchListensAndALaterOneHandsOverAndEndsWithZero) {
  Instance& first = launch();
  EXPECT_FALSE(first.app.ended_during_startup().has_value());
  EXPECT_TRUE(is_socket_file());

  Instance& second = launch({"/opt/velmiron", "a", "b"}, "/Users/x");
  EXPECT_EQ(second.app.ended_during_startup(), 0);
  EXPECT_EQ(second.app.run(), 0) << "the hand-over ends the process with status 0";
  EXPECT_TRUE(second.driver.requests().empty()) << "nothing of the second launch reached the window system";

  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 1; }));
  std::lock_guard lock(first.seen->mutex);
  EXPECT_EQ(first.seen->launches[0], (Message{"/Users/x", {"/opt/velmiron", "a", "b"}}));
  EXPECT_TRUE(first.seen->diagnostics.empty());
}

TEST_F(Guard, AStaleSocketFileIsRemovedAndTakenOver) {
  {
    // Bound and closed without removing its file: what a crashed instance leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_EQ(connect_raw(), -1);
  EXPECT_EQ(last_connect_error, ECONNREFUSED);

  Instance& first = launch();
  EXPECT_FALSE(first.app.ended_during_startup().has_value());
  EXPECT_EQ(launch().app.ended_during_startup(), 0);
  EXPECT_TRUE(wait_for([&] { return first.seen->count() == 1; }));
  EXPECT_TRUE(first.seen->notes().empty());
}

TEST_F(Guard, ConnectionsThatAreNotAMessageOfTextAreDroppedAndTheListenerGoesOn) {
  Instance& first = launch();
  send_raw("");  // connect and close at once: an empty folder and one empty argument
  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 1; }));
  send_raw(bytes({"/tmp", kNul, kNul, "bad \xc3\x28"}));
  ASSERT_TRUE(wait_for([&] { return first.seen->notes().size() == 1; }));
  send_raw(bytes({"/tmp", kNul, kNul, "after"}));
  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 2; }));

  std::lock_guard lock(first.seen->mutex);
  EXPECT_EQ(first.seen->launches[0], (Message{"", {""}}));
  EXPECT_EQ(first.seen->launches[1], (Message{"/tmp", {"after"}}));
  EXPECT_EQ(first.seen->diagnostics,
            (std::vector<std::string>{
                "single_instance failed to be notified: stream did not contain valid UTF-8"}));
}

TEST_F(Guard, AClientThatFallsSilentIsDroppedAtTheReadLimit) {
  Instance& first = launch();
  const int idle = connect_raw();
  ASSERT_GE(idle, 0);
  ASSERT_EQ(::send(idle, "half", 4, 0), 4);  // and then nothing, and no end
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(launch({"late"}, "/l").app.ended_during_startup(), 0)
      << "a later launch still hands over at once";
  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 1; }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 450ms) << "served after the idle connection, one at a time";
  EXPECT_LT(waited, 3s);
  {
    std::lock_guard lock(first.seen->mutex);
    EXPECT_EQ(first.seen->launches[0], (Message{"/l", {"late"}}));
    ASSERT_EQ(first.seen->diagnostics.size(), 1u);
    EXPECT_EQ(first.seen->diagnostics[0],
              "single_instance failed to be notified: the peer sent nothing for 500 ms");
  }
  ::close(idle);
}

TEST_F(Guard, ALargeMessageArrivesWhole) {
  // Longer than the read limit takes to send here: the limit is on silence, not on the whole message.
  Instance& first = launch({"first"}, "/", [](auto& o) { o.read_limit = 100ms; });
  const std::string big(64u << 20, 'x');
  EXPECT_EQ(launch({"prog", big}, "/big").app.ended_during_startup(), 0);
  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 1; }, 30s));
  std::lock_guard lock(first.seen->mutex);
  ASSERT_EQ(first.seen->launches[0].arguments.size(), 2u);
  EXPECT_EQ(first.seen->launches[0].arguments[1].size(), big.size());
  EXPECT_EQ(first.seen->launches[0].working_folder, "/big");
}

TEST_F(Guard, TwoHundredLaunchesInARowAllHandOver) {
  Instance& first = launch();
  for (int i = 0; i < 200; ++i) {
    auto& later = launch({"prog", std::to_string(i)}, "/");
    ASSERT_EQ(later.app.ended_during_startup(), 0) << i;
    instances.pop_back();
  }
  ASSERT_TRUE(wait_for([&] { return first.seen->count() == 200; }, 20s));
  std::lock_guard lock(first.seen->mutex);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(first.seen->launches[i].arguments.at(1), std::to_string(i));
}

TEST_F(Guard, APathThatCannotBeASocketAddressRunsAloneWithADiagnostic) {
  path = "/tmp/" + std::string(single_instance::kMaxSocketPath - 5 + 1, 'a');
  Instance& alone = launch();
  EXPECT_FALSE(alone.app.ended_during_startup().has_value());
  EXPECT_FALSE(fs::exists(path));
  auto notes = alone.seen->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("single_instance failed to notify - launching normally: ", 0), 0u) << notes[0];
}

TEST_F(Guard, ABindThatFailsLeavesTheInstanceUnreachable) {
  // A folder that does not exist: nothing to connect to, and nowhere to bind.
  path = (folder / "missing" / "app_si.sock").string();
  Instance& alone = launch();
  EXPECT_FALSE(alone.app.ended_during_startup().has_value());
  auto notes = alone.seen->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("single_instance failed to listen to other processes - launching normally: ", 0),
            0u)
      << notes[0];
  EXPECT_FALSE(launch().app.ended_during_startup().has_value()) << "a later launch runs on its own too";
}

TEST_F(Guard, AnOrderlyExitRemovesTheSocketFile) {
  Instance& first = launch();
  ASSERT_TRUE(first.driver.run_until_idle());
  ASSERT_TRUE(is_socket_file());
  first.app.handle().exit(0);
  EXPECT_EQ(first.driver.exit_status(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Guard, TheRestartStopsListeningSoTheNewProcessTakesThePathOver) {
  Instance& old = launch();
  ASSERT_TRUE(old.driver.run_until_idle());
  old.app.handle().restart("/opt/Velmiron.app/Contents/MacOS/velmiron-desktop");
  ASSERT_EQ(old.driver.relaunches(), 1);
  // Nobody accepts any more, and the file is still there (the restart runs no exit hook).
  EXPECT_TRUE(is_socket_file());
  EXPECT_EQ(connect_raw(), -1);
  EXPECT_EQ(last_connect_error, ECONNREFUSED);

  Instance& restarted = launch();
  EXPECT_FALSE(restarted.app.ended_during_startup().has_value()) << "the new process must not hand over";
  EXPECT_EQ(launch().app.ended_during_startup(), 0);
  EXPECT_TRUE(wait_for([&] { return restarted.seen->count() == 1; }));
  EXPECT_EQ(old.seen->count(), 0u);
}

TEST_F(Guard, TheRestartRefusesLaterLaunchesEvenWhileEveryWorkerIsBusy) {
  Instance& old = launch();
  ASSERT_TRUE(old.driver.run_until_idle());
  // Every worker of the run time is held, so the listener's own strand cannot run the close.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto& pool = old.app.handle().async_runtime();
  for (std::size_t i = 0; i < pool.thread_count(); ++i)
    ASSERT_TRUE(pool.spawn([released] { released.wait(); }));
  old.app.handle().restart("/opt/Velmiron.app/Contents/MacOS/velmiron-desktop");
  ASSERT_EQ(old.driver.relaunches(), 1);
  EXPECT_EQ(connect_raw(), -1) << "a launch now would hand over to the ending process";
  EXPECT_EQ(last_connect_error, ECONNREFUSED);
  Instance& restarted = launch();
  EXPECT_FALSE(restarted.app.ended_during_startup().has_value()) << "the new process must not hand over";
  release.set_value();
}

// ---- another user ----

// Runs python3 as the throw-away user 65534; its standard output.
class OtherUser : public Guard {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Guard::SetUp();
    // The other user must reach the folder and make its socket there.
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  }
  FILE* start_as_other_user(const std::string& script) {
    std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups " VM_PYTHON3 " -c '" + script + "' " + path;
    return ::popen(command.c_str(), "r");
  }
  static std::string read_line(FILE* pipe) {
    char line[256] = {};
    if (!std::fgets(line, sizeof line, pipe)) return {};
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

TEST_F(OtherUser, TheirSocketTakesNoLaunchOfOursAndDoesNotStopUs) {
  // Listens, says so, and reports how many bytes the one connection that comes sent.
  FILE* peer = start_as_other_user(
      "import socket,sys,os\n"
      "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); os.chmod(sys.argv[1],0o777); s.listen(8)\n"
      "print(\"ready\",flush=True); s.settimeout(10); c,_=s.accept(); n=0\n"
      "while True:\n"
      "  b=c.recv(65536)\n"
      "  if not b: break\n"
      "  n+=len(b)\n"
      "print(n,flush=True)\n");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(read_line(peer), "ready");

  Instance& ours = launch();
  EXPECT_FALSE(ours.app.ended_during_startup().has_value()) << "the launch goes on";
  EXPECT_EQ(read_line(peer), "0") << "nothing was sent to the other user";
  ::pclose(peer);
  auto notes = ours.seen->notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "single_instance failed to notify - launching normally: the process listening at `" +
                          path + "` runs as another user");
}

TEST_F(OtherUser, OurListenerTakesNoLaunchOfTheirs) {
  Instance& ours = launch();
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);  // let them connect at all
  FILE* peer = start_as_other_user(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "try: s.sendall(b\"/x\\0\\0prog\")\n"
      "except BrokenPipeError: pass  # we may hang up on them before they are done\n"
      "s.close(); print(\"sent\",flush=True)\n");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(read_line(peer), "sent");
  ::pclose(peer);
  ASSERT_TRUE(wait_for([&] { return !ours.seen->notes().empty(); }));
  EXPECT_EQ(ours.seen->notes()[0],
            "single_instance failed to be notified: the connecting process runs as another user");
  // Our own user's launches still come through.
  EXPECT_EQ(launch().app.ended_during_startup(), 0);
  ASSERT_TRUE(wait_for([&] { return ours.seen->count() == 1; }));
  EXPECT_EQ(ours.seen->notes().size(), 1u);
}

}  // namespace
