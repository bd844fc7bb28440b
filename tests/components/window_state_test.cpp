// The remembered window placement: the file's reader and writer (read back by python3's json reader),
// and the keeper on the headless backend as a window is restored, moved, resized, closed and the
// application ends.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/window_state/window_state.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless.hpp"

namespace {

namespace fs = std::filesystem;
using window_state::StateMap;
using window_state::WindowRecord;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kRecord =
    R"({"width":800,"height":600,"x":100,"y":50,"prev_x":10,"prev_y":20,"maximized":false,"visible":true,"decorated":false,"fullscreen":false})";
const WindowRecord kParsed{800, 600, 100, 50, 10, 20, false, true, false, false};

TEST(WindowStateFile, ReadsBothRecordFormsAndIgnoresOtherMembers) {
  struct Case {
    std::string name;
    std::string text;
    StateMap map;
  } cases[] = {
      {"object", R"({"main":)" + kRecord + "}", {{"main", kParsed}}},
      {"array", R"({"main":[800,600,100,50,10,20,false,true,false,false]})", {{"main", kParsed}}},
      {"members in another order, others ignored, however deep",
       R"( { "main" : {"fullscreen":false,"extra":{"a":[1,{"b":null}],"width":-1},"decorated":false,"visible":true,)"
       R"("maximized":false,"prev_y":20,"prev_x":10,"y":50,"x":100,"height":600,"width":800,"z":"s"} } )",
       {{"main", kParsed}}},
      {"no record", "{}", {}},
      {"every label",
       R"({"main":)" + kRecord + R"(,"call-1":[1,2,-3,-4,5,6,true,false,true,true]})",
       {{"main", kParsed}, {"call-1", {1, 2, -3, -4, 5, 6, true, false, true, true}}}},
      {"a label named twice keeps its last record",
       R"({"main":[1,1,1,1,1,1,false,true,true,false],"main":)" + kRecord + "}",
       {{"main", kParsed}}},
      {"the ends of each range",
       R"({"m":[4294967295,0,-2147483648,2147483647,-1,0,true,true,true,true]})",
       {{"m",
         {4294967295u, 0, std::numeric_limits<std::int32_t>::min(), 2147483647, -1, 0, true, true, true,
          true}}}},
  };
  for (const auto& c : cases) {
    auto map = window_state::parse(c.text);
    ASSERT_TRUE(map.ok()) << c.name << ": " << map.error();
    EXPECT_EQ(*map, c.map) << c.name;
  }
}

TEST(WindowStateFile, RefusesEveryMalformedFile) {
  auto without = [](std::string member) {
    std::string r = kRecord;
    auto at = r.find("\"" + member + "\"");
    auto end = r.find_first_of(",}", at);
    r.erase(at, end - at + (r[end] == ',' ? 1 : 0));
    if (r[r.size() - 2] == ',') r.erase(r.size() - 2, 1);
    return R"({"main":)" + r + "}";
  };
  auto with = [](std::string member, std::string value) {
    std::string r = kRecord;
    auto at = r.find("\"" + member + "\":") + member.size() + 3;
    r.replace(at, r.find_first_of(",}", at) - at, value);
    return R"({"main":)" + r + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing fullscreen", without("fullscreen")},
      {"missing width", without("width")},
      {"a member named twice", R"({"main":)" + kRecord.substr(0, kRecord.size() - 1) + R"(,"x":1})"},
      {"width past u32", with("width", "4294967296")},
      {"negative height", with("height", "-1")},
      {"x past i32", with("x", "2147483648")},
      {"y below i32", with("y", "-2147483649")},
      {"a fraction", with("width", "800.0")},
      {"an exponent", with("width", "8e2")},
      {"null", with("prev_x", "null")},
      {"a string", with("x", "\"100\"")},
      {"a number for a flag", with("visible", "1")},
      {"an object for a number", with("height", "{}")},
      {"nine elements", R"({"main":[800,600,100,50,10,20,false,true,false]})"},
      {"eleven elements", R"({"main":[800,600,100,50,10,20,false,true,false,false,0]})"},
      {"nested in the array", R"({"main":[[800],600,100,50,10,20,false,true,false,false]})"},
      {"a record that is a number", R"({"main":3})"},
      {"a record that is null", R"({"main":null})"},
      {"the document is an array", "[" + kRecord + "]"},
      {"the document is a number", "1"},
      {"text after the object", R"({"main":)" + kRecord + "} x"},
      {"a second object", R"({"main":)" + kRecord + "}{}"},
      {"truncated", (R"({"main":)" + kRecord).substr(0, 40)},
      {"empty", ""},
      {"invalid UTF-8 in a label", "{\"m\xff\":" + kRecord + "}"},
      {"a byte-order mark is not white space", "\xef\xbb\xbf{}x"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(window_state::parse(text).ok()) << name;
}

TEST(WindowStateFile, WritesThePrettyLayoutAndReadsItBack) {
  const StateMap map = {{"main", {1280, 820, -5, 40, 0, 0, true, false, true, false}},
                        {"b", {1, 2, 3, 4, 5, 6, false, true, true, true}}};
  const std::string text = window_state::serialize(map);
  EXPECT_EQ(
      text,
      "{\n"
      "  \"b\": {\n"
      "    \"width\": 1,\n    \"height\": 2,\n    \"x\": 3,\n    \"y\": 4,\n    \"prev_x\": 5,\n"
      "    \"prev_y\": 6,\n    \"maximized\": false,\n    \"visible\": true,\n    \"decorated\": true,\n"
      "    \"fullscreen\": true\n"
      "  },\n"
      "  \"main\": {\n"
      "    \"width\": 1280,\n    \"height\": 820,\n    \"x\": -5,\n    \"y\": 40,\n    \"prev_x\": 0,\n"
      "    \"prev_y\": 0,\n    \"maximized\": true,\n    \"visible\": false,\n    \"decorated\": true,\n"
      "    \"fullscreen\": false\n"
      "  }\n"
      "}");
  EXPECT_EQ(window_state::parse(text).value(), map);
  EXPECT_EQ(window_state::serialize({}), "{}");
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vm-window-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir;
};

TEST_F(Folder, AFileThatCannotBeReadGivesNoRecords) {
  EXPECT_TRUE(window_state::read_file(dir / "missing.json").empty());
  fs::create_directory(dir / "folder.json");
  EXPECT_TRUE(window_state::read_file(dir / "folder.json").empty()) << "a folder in the file's place";
  spit(dir / "deep.json", R"({"main":)" + kRecord.substr(0, kRecord.size() - 1) + R"(,"x":)" +
                              std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}}");
  EXPECT_TRUE(window_state::read_file(dir / "deep.json").empty())
      << "nesting a million deep, then a duplicate";
}

TEST_F(Folder, AHundredMegabyteFileIsReadWhole) {
  // A valid file whose ignored member is 100 MiB long.
  spit(dir / "big.json",
       R"({"main":{"pad":")" + std::string(100u << 20, 'p') + "\"," + kRecord.substr(1) + "}");
  EXPECT_EQ(window_state::read_file(dir / "big.json"), (StateMap{{"main", kParsed}}));
}

TEST_F(Folder, WritingCreatesTheFoldersAndReplacesTheFile) {
  const fs::path file = dir / "a" / "b" / ".window-state.json";
  ASSERT_TRUE(window_state::write_file(file, {{"main", kParsed}}).ok());
  EXPECT_EQ(window_state::read_file(file), (StateMap{{"main", kParsed}}));
  ASSERT_TRUE(window_state::write_file(file, {{"other", {}}}).ok());
  EXPECT_EQ(window_state::read_file(file), (StateMap{{"other", {}}}));
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path().filename(), ".window-state.json")
      << "nothing else is left in the folder";
}

TEST_F(Folder, AWriteThatFailsLeavesTheEarlierFileAsItWas) {
  const fs::path file = dir / ".window-state.json";
  spit(file, "earlier");
  StateMap big;
  for (int i = 0; i < 200; ++i) big["label-" + std::to_string(i)] = kParsed;

  // The file-size limit stops the write halfway through (root may write anywhere, so permissions would not).
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = window_state::write_file(file, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written.ok());
  EXPECT_EQ(slurp(file), "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{".window-state.json"}) << "no partial file is left behind";

  // A folder in the file's place, and a file in the folder's place.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(window_state::write_file(file, big).ok());
  EXPECT_TRUE(fs::is_directory(file));
  spit(dir / "plain", "a file");
  EXPECT_FALSE(window_state::write_file(dir / "plain" / "x" / ".window-state.json", big).ok());
  EXPECT_EQ(slurp(dir / "plain"), "a file");
}

TEST(WindowStateFile, ItsFolderFollowsThisPlatformsConfigurationHome) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_config = old_config ? old_config : "", saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(window_state::default_folder("com.velmiron.app"), fs::path("/cfg/com.velmiron.app"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(window_state::default_folder("com.velmiron.app"), fs::path("/home/u/.config/com.velmiron.app"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(window_state::default_folder("com.velmiron.app"), fs::path("/home/u/.config/com.velmiron.app"));
  old_config ? ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

// ---- the keeper ----

using platform::PhysicalPosition;
using platform::PhysicalSize;

class Keeper : public Folder {
 protected:
  fs::path file() { return dir / ".window-state.json"; }
  void save(const StateMap& map) { ASSERT_TRUE(window_state::write_file(file(), map).ok()); }

  // An application with the keeper (admitting `main` only) and one window built in the setup step, as the
  // program builds its main window.
  void start(std::string label = "main", bool visible = true, std::vector<platform::Monitor> monitors = {},
             std::function<void(platform::headless::Driver&)> before = {}) {
    window_state::Settings settings;
    settings.filter = [](std::string_view l) { return l == "main"; };
    settings.folder = [d = dir](const platform::AppHandle&) { return std::optional<fs::path>(d); };
    platform::AppBuilder builder;
    builder.component(window_state::component(std::move(settings)));
    builder.setup([label, visible, max = max_size](const platform::AppHandle& app) -> support::Result<void> {
      platform::WindowSettings s;
      s.label = label;
      s.url = platform::ExternalUrl{support::Url::parse("https://work.example/").value()};
      s.width = 1280;
      s.height = 820;
      s.x = 40;
      s.y = 30;
      s.visible = visible;
      if (max) {
        s.max_width = max->first;
        s.max_height = max->second;
      }
      auto built = platform::WindowBuilder::from_settings(s).build(app);
      if (!built) return support::Error(built.error());
      return support::ok();
    });
    platform::headless::Options options;
    options.monitors = std::move(monitors);
    auto h = platform::headless::create(std::move(options));
    if (before) before(h.driver);
    auto app = std::move(builder).build(std::move(h.backend));
    ASSERT_TRUE(app.ok()) << app.error();
    driver.emplace(h.driver);
    running.emplace(std::move(*app));
    ASSERT_TRUE(driver->run_until_idle());
  }
  platform::Window window(std::string_view label = "main") { return *running->handle().get_window(label); }
  const platform::headless::WindowRecord& seen(std::string_view label = "main") {
    return *driver->window(label);
  }
  std::vector<std::string> requests_after_create(std::string_view label = "main") {
    std::vector<std::string> names;
    bool created = false;
    for (const auto& r : driver->requests()) {
      if (r.name == "create_window" && r.target == label)
        created = true;
      else if (created && (r.target == label || r.name == "monitors") && r.name != "snapshot")
        names.push_back(r.name);
    }
    return names;
  }
  StateMap quit() {
    running->handle().exit(0);
    EXPECT_TRUE(driver->loop_ended());
    return window_state::read_file(file());
  }

  std::optional<platform::headless::Driver> driver;
  std::optional<platform::App> running;
  std::optional<std::pair<double, double>> max_size;  // of the window the setup step builds
};

TEST_F(Keeper, FirstRunShowsTheWindowAsCreatedAndWritesItsRecordAtExit) {
  start("main", /*visible=*/false);
  EXPECT_TRUE(seen().visible);
  EXPECT_TRUE(seen().focused);
  EXPECT_EQ(requests_after_create(), (std::vector<std::string>{"show", "set_focus"}));
  auto map = quit();
  ASSERT_EQ(map.count("main"), 1u);
  EXPECT_EQ(map["main"], (WindowRecord{1280, 820, 40, 30, 0, 0, false, true, true, false}));
  EXPECT_EQ(slurp(file()).back(), '}') << "no final line break";
}

TEST_F(Keeper, ASavedRecordIsAppliedInItsOrder) {
  save({{"main", kParsed}});
  start("main", /*visible=*/false);
  EXPECT_EQ(requests_after_create(),
            (std::vector<std::string>{"set_decorations", "monitors", "set_position", "set_size",
                                      "set_fullscreen", "show", "set_focus"}));
  EXPECT_EQ(seen().position, (PhysicalPosition{100, 50}));
  EXPECT_EQ(seen().size, (PhysicalSize{800, 600}));
  EXPECT_FALSE(seen().decorated);
  EXPECT_TRUE(seen().visible);
  EXPECT_TRUE(seen().focused);
  // The moves and resizes that applying it caused are not taken for the user's.
  EXPECT_EQ(quit()["main"], (WindowRecord{800, 600, 100, 50, 10, 20, false, true, false, false}));
}

TEST_F(Keeper, AMaximizedRecordPlacesTheWindowAtItsEarlierPositionThenMaximizes) {
  save({{"main", {900, 700, 0, 0, 300, 200, true, true, true, false}}});
  start();
  EXPECT_EQ(requests_after_create(),
            (std::vector<std::string>{"set_decorations", "monitors", "set_position", "set_size", "maximize",
                                      "set_fullscreen", "show", "set_focus"}));
  EXPECT_TRUE(seen().maximized);
  // Unmaximized, the window goes back to the saved place and size.
  ASSERT_TRUE(window().unmaximize().ok());
  EXPECT_EQ(seen().position, (PhysicalPosition{300, 200}));
  EXPECT_EQ(seen().size, (PhysicalSize{900, 700}));
}

TEST_F(Keeper, ThePositionIsAppliedOnlyWhenACornerLiesOnAMonitor) {
  const platform::Monitor left{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
  const platform::Monitor right{"right", {1920, 0}, {1280, 1024}, {{1920, 0}, {1280, 1024}}, 1.0};
  struct Case {
    std::string name;
    std::int32_t x, y;
    std::uint32_t width, height;
    bool applied;
  } cases[] = {
      {"top left on it", 100, 100, 800, 600, true},
      {"only the bottom-right corner on it", -700, -500, 800, 600, true},
      {"only the top-right corner on it", -700, 1000, 800, 600, true},
      {"on the second monitor", 2000, 100, 800, 600, true},
      {"the right edge on the monitor's left edge", -800, 100, 800, 600, true},
      {"one pixel further left", -801, 100, 800, 600, false},
      {"below every monitor", 100, 1100, 800, 600, false},
      {"far away", 5000, 5000, 800, 600, false},
      {"past the 32-bit range", 2147483000, 2147483000, 4294967295u, 4294967295u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save({{"main", {c.width, c.height, c.x, c.y, 0, 0, false, true, true, false}}});
    start("main", true, {left, right});
    EXPECT_EQ(seen().position, (c.applied ? PhysicalPosition{c.x, c.y} : PhysicalPosition{40, 30}));
    EXPECT_EQ(seen().size, (PhysicalSize{c.width, c.height})) << "the size is applied either way";
    running.reset();
  }
}

TEST_F(Keeper, RecordsThatAreNotAppliedOrNotKept) {
  // The default record counts as none: the window is recorded and shown as created.
  save({{"main", WindowRecord{}}});
  start("main", false);
  EXPECT_EQ(requests_after_create(), (std::vector<std::string>{"show", "set_focus"}));
  running.reset();

  // Saved hidden: the keeper does not show the window itself.
  save({{"main", {800, 600, 100, 50, 0, 0, false, false, true, false}}});
  start("main", false);
  EXPECT_FALSE(seen().visible);
  EXPECT_EQ(quit()["main"].visible, false);

  // Another label: its window is left alone; records of windows that are not open are written back
  // unchanged.
  const WindowRecord gone{640, 480, 1, 2, 3, 4, false, true, true, true};
  save({{"call-1", kParsed}, {"main", kParsed}, {"gone", gone}});
  start("call-1");
  EXPECT_EQ(requests_after_create("call-1"), std::vector<std::string>{});
  auto map = quit();
  EXPECT_EQ(map["main"], kParsed);
  EXPECT_EQ(map["gone"], gone);
}

TEST_F(Keeper, ReportsAreNotRecordedUntilTheWindowShowsTheRecordOrTheWaitIsOver) {
  // The window cannot take the saved size, so it never shows the record.
  max_size = {700, 500};
  save({{"main", {800, 600, 100, 50, 10, 20, false, true, true, false}}});
  start();
  ASSERT_EQ(seen().size, (PhysicalSize{700, 500}));
  // Still the restoring's: the window manager's late reports.
  ASSERT_TRUE(driver->move_window("main", {120, 70}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  ASSERT_TRUE(driver->run_until_idle());
  // The wait is over: the user's move is recorded, after the place the record had.
  ASSERT_TRUE(driver->move_window("main", {300, 200}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  EXPECT_EQ(quit()["main"], (WindowRecord{700, 500, 300, 200, 100, 50, false, true, true, false}));
}

TEST_F(Keeper, TheFirstRequestThatFailsEndsTheRestOfTheRecord) {
  save({{"main", kParsed}});
  start("main", false, {}, [](platform::headless::Driver& d) { d.fail("set_position", "refused"); });
  EXPECT_EQ(requests_after_create(),
            (std::vector<std::string>{"set_decorations", "monitors", "set_position"}));
  EXPECT_FALSE(seen().visible);
}

TEST_F(Keeper, FollowsTheUsersMovesAndResizes) {
  start();
  ASSERT_TRUE(driver->move_window("main", {200, 150}).ok());
  ASSERT_TRUE(driver->resize_window("main", {1000, 700}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  // Minimised: neither a move nor a resize is recorded.
  ASSERT_TRUE(window().minimize().ok());
  ASSERT_TRUE(driver->move_window("main", {-32000, -32000}).ok());
  ASSERT_TRUE(driver->resize_window("main", {10, 10}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  ASSERT_TRUE(window().unminimize().ok());
  ASSERT_TRUE(driver->move_window("main", {200, 150}).ok());
  ASSERT_TRUE(driver->resize_window("main", {1000, 700}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  // Maximized: the move is recorded (the earlier place goes to prev_x/prev_y), the new size is not.
  ASSERT_TRUE(window().maximize().ok());
  ASSERT_TRUE(driver->run_until_idle());
  // A window manager that reports the maximize as more than one move (the border goes first) does not
  // make a place the window never had on its own the earlier one.
  ASSERT_TRUE(driver->move_window("main", {-1, -1}).ok());
  ASSERT_TRUE(driver->move_window("main", {0, 0}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  EXPECT_EQ(quit()["main"], (WindowRecord{1000, 700, 0, 0, 200, 150, true, true, true, false}));
}

TEST_F(Keeper, AMaximizeReportedAfterARecordWasAppliedKeepsItsEarlierPlace) {
  save({{"main", {900, 700, 0, 0, 300, 200, true, true, true, false}}});
  start();
  // The window system reports the maximized place once the restoring is over.
  ASSERT_TRUE(driver->move_window("main", {0, 1}).ok());
  ASSERT_TRUE(driver->move_window("main", {0, 0}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  EXPECT_EQ(quit()["main"], (WindowRecord{900, 700, 0, 0, 300, 200, true, true, true, false}));
  // Unmaximized and maximized again, the place it had in between is the earlier one.
  running.reset();
  start();
  ASSERT_TRUE(window().unmaximize().ok());
  ASSERT_TRUE(driver->move_window("main", {310, 210}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  ASSERT_TRUE(window().maximize().ok());
  ASSERT_TRUE(driver->run_until_idle());
  EXPECT_EQ(quit()["main"], (WindowRecord{900, 700, 0, 0, 310, 210, true, true, true, false}));
}

TEST_F(Keeper, AMaximizedWindowWithoutAFrameHasItsResizesRecorded) {
  start();
  ASSERT_TRUE(window().set_decorations(false).ok());
  ASSERT_TRUE(window().maximize().ok());
  ASSERT_TRUE(driver->run_until_idle());
  running->handle().exit(0);
  const auto r = window_state::read_file(file())["main"];
  EXPECT_TRUE(r.maximized);
  EXPECT_EQ(r.width, 1920u) << "the maximized width";
}

TEST_F(Keeper, WhereTheWindowSystemKeepsPlacesToItselfTheRecordKeepsTheOneItHad) {
  auto unknown = [](platform::headless::Driver& d) { d.set_positions_known(false); };
  // A record made there has no place of the window's; the size is still the window's.
  start("main", true, {}, unknown);
  ASSERT_TRUE(driver->move_window("main", {500, 400}).ok());
  EXPECT_EQ(quit()["main"], (WindowRecord{1280, 820, 0, 0, 0, 0, false, true, true, false}));
  running.reset();
  // An earlier record keeps its place and earlier place through moves it cannot see; resizes are kept.
  save({{"main", {800, 600, 100, 50, 10, 20, false, true, true, false}}});
  start("main", true, {}, unknown);
  ASSERT_TRUE(driver->move_window("main", {500, 400}).ok());
  ASSERT_TRUE(driver->resize_window("main", {900, 650}).ok());
  ASSERT_TRUE(driver->run_until_idle());
  EXPECT_EQ(quit()["main"], (WindowRecord{900, 650, 100, 50, 10, 20, false, true, true, false}));
}

TEST_F(Keeper, ACloseRequestRefreshesTheRecordOfAWindowThatIsThenGone) {
  start();
  // Nothing reports a change of frame; the close request reads it.
  ASSERT_TRUE(window().set_decorations(false).ok());
  ASSERT_TRUE(driver->press_close_button("main").ok());
  ASSERT_TRUE(driver->run_until_idle());
  ASSERT_FALSE(running->handle().get_window("main").has_value());
  EXPECT_EQ(quit()["main"], (WindowRecord{1280, 820, 40, 30, 0, 0, false, true, false, false}));
}

}  // namespace
