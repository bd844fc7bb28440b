// The tray on the headless backend: the page's content as the command reads it, the menu the status item
// shows, what its items and its icon do, and the unread count in the tooltip and on the badge.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/autostart/autostart.hpp"
#include "harness.hpp"
#include "src/badge.hpp"
#include "src/commands.hpp"
#include "src/tray.hpp"
#include "src/updates.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::CheckMenuItem;
using platform::Menu;
using platform::MenuItem;
using platform::MenuSeparator;
using platform::Submenu;

constexpr const char* kLabels =
    R"({"open":"O","goTo":"G","recentProjects":"R","status":"S","startAtLogin":"L","checkForUpdates":"C",)"
    R"("restartToUpdate":"U","quit":"Q"})";

std::string with_labels(const std::string& rest = "") {
  return std::string(R"({"labels":)") + kLabels + rest + "}";
}

// ---- the content reader ----

struct ReadCase {
  std::string text;
  std::string error;  // empty: read
};

TEST(TrayContent, MalformedContentGivesTheReadersMessage) {
  const std::string eight = R"(["a","b","c","d","e","f","g","h"])";
  const std::vector<ReadCase> cases = {
      {"{}", "missing field `labels`"},
      {"null", "invalid type: null, expected struct TrayMenuContent"},
      {"true", "invalid type: boolean `true`, expected struct TrayMenuContent"},
      {"-3", "invalid type: integer `-3`, expected struct TrayMenuContent"},
      {"2.5", "invalid type: floating point `2.5`, expected struct TrayMenuContent"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct TrayMenuContent)"},
      {with_labels(R"(,"pages":null)"), "invalid type: null, expected a sequence"},
      {with_labels(R"(,"projects":{})"), "invalid type: map, expected a sequence"},
      {with_labels(R"(,"statuses":"x")"), R"(invalid type: string "x", expected a sequence)"},
      // A present member fails before an absent one, and members come in byte order of their names.
      {R"({"pages":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"statuses":1,"labels":2})", "invalid type: integer `2`, expected struct TrayLabels"},
      {R"({"labels":{"quit":"q"}})", "missing field `open`"},
      {R"({"labels":{"open":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"labels":{"open":"o","goTo":"g","GoTo":"x"}})", "missing field `recentProjects`"},
      {R"({"Labels":{}})", "missing field `labels`"},
      {R"({"labels":null})", "invalid type: null, expected struct TrayLabels"},
      {R"({"labels":[]})", "invalid length 0, expected struct TrayLabels with 8 elements"},
      {R"({"labels":["a","b","c","d","e","f","g"]})",
       "invalid length 7, expected struct TrayLabels with 8 elements"},
      {R"({"labels":["a","b","c","d","e","f","g","h","i"]})",
       "invalid length 9, expected fewer elements in array"},
      {R"({"labels":["a",2]})", "invalid type: integer `2`, expected a string"},
      {with_labels(R"(,"pages":[{"label":"x"}])"), "missing field `id`"},
      {with_labels(R"(,"pages":[{"id":"x"}])"), "missing field `label`"},
      {with_labels(R"(,"pages":[{"id":1}])"), "invalid type: integer `1`, expected a string"},
      {with_labels(R"(,"pages":[{"id":"a","label":"b"},7])"),
       "invalid type: integer `7`, expected struct TrayEntry"},
      {with_labels(R"(,"pages":[["only"]])"), "invalid length 1, expected struct TrayEntry with 2 elements"},
      {with_labels(R"(,"pages":[[]])"), "invalid length 0, expected struct TrayEntry with 2 elements"},
      {with_labels(R"(,"pages":[["a","b","c"]])"), "invalid length 3, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct TrayMenuContent with 4 elements"},
      {"[" + eight + ",[],[],[],[]]", "invalid length 5, expected fewer elements in array"},
      {"[" + eight + ",[],[],7,[]]", "invalid type: integer `7`, expected a sequence"},
      {"[" + eight + ",null]", "invalid type: null, expected a sequence"},
      // Accepted forms.
      {with_labels(), ""},
      {"[" + eight + "]", ""},
      {"[" + eight + R"(,[["/a","A"]],[],[{"id":"1","label":"P"}]])", ""},
      {with_labels(R"(,"pages":[{"id":"a","label":"b","extra":[1,{"x":null}]}],"other":{"deep":[[[]]]})"),
       ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = tray::TrayMenuContent::from_json(json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(TrayContent, FieldsArriveAsSentInBothForms) {
  auto object = tray::TrayMenuContent::from_json(json::parse(
      with_labels(R"(,"pages":[{"id":"/x","label":""}],"projects":[["p:1/2","Pro"],["p:1/2","Pro"]],)"
                  R"("statuses":[{"label":"Away","id":"away"}])")));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->labels, (tray::TrayLabels{"O", "G", "R", "S", "L", "C", "U", "Q"}));
  EXPECT_EQ(object->pages, (std::vector<tray::TrayEntry>{{"/x", ""}}));
  EXPECT_EQ(object->projects, (std::vector<tray::TrayEntry>{{"p:1/2", "Pro"}, {"p:1/2", "Pro"}}));
  EXPECT_EQ(object->statuses, (std::vector<tray::TrayEntry>{{"away", "Away"}}));

  auto array = tray::TrayMenuContent::from_json(json::parse(R"([["O","G","R","S","L","C","U","Q"]])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->labels, object->labels);
  EXPECT_TRUE(array->pages.empty() && array->projects.empty() && array->statuses.empty());

  // Of a repeated name the page's text keeps the last value.
  auto twice = tray::content_from_text(R"({"labels":{"quit":"q"},"labels":)" + std::string(kLabels) + "}");
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->labels.quit, "Q");
}

TEST(TrayContent, HostileSizesAndCharactersAreTakenAsTheyAre) {
  json value = json::parse(with_labels());
  value["projects"] = json::array();
  for (int i = 0; i < 100000; ++i) value["projects"].push_back({{"id", std::to_string(i)}, {"label", "p"}});
  const std::string mebibyte(1 << 20, 'x');
  value["labels"]["open"] = mebibyte;
  value["pages"] = json::array({{{"id", std::string("a\0b", 3)}, {"label", "\xE2\x80\xAE rtl"}}});
  auto read = tray::TrayMenuContent::from_json(value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->projects.size(), 100000u);
  EXPECT_EQ(read->projects.back().id, "99999");
  EXPECT_EQ(read->labels.open.size(), mebibyte.size());
  EXPECT_EQ(read->pages[0].id, std::string("a\0b", 3));

  // An element that is malformed late still refuses the whole content.
  value["projects"][99999] = json::array({"only"});
  EXPECT_EQ(tray::TrayMenuContent::from_json(value).error(),
            "invalid length 1, expected struct TrayEntry with 2 elements");
}

TEST(TrayContent, TextNestedPastTheLimitIsRefusedBeforeItIsRead) {
  auto nested = [](std::size_t depth) {
    return with_labels(R"(,"x":)" + std::string(depth, '[') + std::string(depth, ']'));
  };
  // The labels object and the content sit at depths 1 and 2; the skipped member adds its own arrays.
  EXPECT_TRUE(tray::content_from_text(nested(tray::kMaxContentDepth - 1)).ok());
  EXPECT_EQ(tray::content_from_text(nested(tray::kMaxContentDepth + 1)).error(), "recursion limit exceeded");
  EXPECT_EQ(tray::content_from_text(nested(100000)).error(), "recursion limit exceeded");
  EXPECT_EQ(tray::content_from_text("{\"labels\":\"\xff\"}").error(), "invalid JSON text");
  EXPECT_EQ(tray::content_from_text("").error(), "invalid JSON text");
}

// ---- the running application ----

// Keeps the login item and everything else of the test inside a folder of its own.
class TrayApp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vm-tray-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    fs::create_directories(home / ".config");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(home / ".config", fs::perms::owner_all, ignored);
    fs::remove_all(home, ignored);
  }

  // Starts the application as the program does; `edit` changes the configuration record first.
  void start(harness::ContextEdit edit = {}) {
    auto headless = platform::headless::create();
    auto s = harness::startup(std::move(headless.backend), std::move(edit));
    platform::Component probe;
    probe.name = "exit-probe";
    probe.on_exit = [log = exits](const platform::AppHandle&) { log->push_back("exit hook"); };
    s.components.push_back(std::move(probe));
    run = std::make_unique<harness::Running>(
        harness::Running{headless.driver, velmiron_desktop::start(std::move(s))});
    ASSERT_TRUE(driver().run_until_idle());
  }
  platform::headless::Driver& driver() { return run->driver; }
  platform::AppHandle app() { return run->handle(); }
  const platform::headless::TrayRecord& item() {
    const auto* record = driver().tray("main-tray");
    EXPECT_NE(record, nullptr);
    return *record;
  }
  const Menu& menu() { return *item().menu; }
  fs::path login_item() {
    return home / ".config/autostart" / (app().context<config::AppContext>().config.identifier + ".desktop");
  }

  // A page command served by the dispatcher, answered at once: the reply's JSON (an error as a string).
  struct Reply {
    bool ok;
    json value;
  };
  Reply command(const std::string& name, platform::InvokeBody args) {
    auto got = std::make_shared<std::optional<Reply>>();
    platform::Invoke call{name,
                          std::move(args),
                          {},
                          app().get_window("main")->webview(),
                          platform::InvokeResolver([got](platform::InvokeResponse r) {
                            *got = Reply{r.ok, std::get<json>(r.value)};
                          }),
                          {}};
    EXPECT_TRUE(velmiron_desktop::dispatch_command(call));
    EXPECT_TRUE(got->has_value());
    return got->value_or(Reply{false, nullptr});
  }

  fs::path home;
  std::shared_ptr<std::vector<std::string>> exits = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<harness::Running> run;
};

Menu expected_default_menu(bool check, bool updates, std::optional<std::string> staged = std::nullopt) {
  Menu m;
  m.append(MenuItem{"open", "Open Velmiron", true, {}});
  m.append(MenuSeparator{});
  m.append(Submenu{
      "go",
      "Go to",
      true,
      {MenuItem{"page:/workspace", "Dashboard", true, {}}, MenuItem{"page:/projects", "Projects", true, {}},
       MenuItem{"page:/messages", "Messages", true, {}}, MenuItem{"page:/calendar", "Calendar", true, {}},
       MenuItem{"page:/desk", "Desk", true, {}}, MenuItem{"page:/time", "Time tracking", true, {}}}});
  m.append(MenuSeparator{});
  m.append(CheckMenuItem{"autostart", "Start at login", true, check, {}});
  if (updates) {
    m.append(MenuItem{"check-updates", "Check for updates", true, {}});
    m.append(staged ? MenuItem{"restart-update", "Restart to update (" + *staged + ")", true, {}}
                    : MenuItem{"restart-update", "Restart to update", false, {}});
  }
  m.append(MenuSeparator{});
  m.append(MenuItem{"quit", "Quit", true, {}});
  return m;
}

TEST_F(TrayApp, StatusItemAsBuiltInTheSetupStep) {
  start();
  const auto& record = item();
  EXPECT_EQ(record.tooltip, "Velmiron");
  EXPECT_FALSE(record.show_menu_on_left_click);
  EXPECT_FALSE(record.title.has_value());
  EXPECT_FALSE(record.icon_as_template);
  ASSERT_TRUE(record.icon.has_value());
  const config::RgbaIcon icon = config::built_in_window_icon();
  EXPECT_EQ(record.icon->width, 32u);
  EXPECT_EQ(record.icon->height, 32u);
  EXPECT_TRUE(
      std::equal(icon.rgba.begin(), icon.rgba.end(), record.icon->rgba.begin(), record.icon->rgba.end()));
  // Updater configured, nothing staged, start at login off.
  EXPECT_EQ(menu(), expected_default_menu(false, true));
  EXPECT_NE(app().try_state<updates::PendingUpdate>(), nullptr);
}

TEST_F(TrayApp, WithoutAnIconOrAnUpdaterSection) {
  start([](config::AppContext& c) {
    c.default_window_icon.reset();
    c.config.plugins.erase("updater");
  });
  EXPECT_FALSE(item().icon.has_value());
  EXPECT_EQ(menu(), expected_default_menu(false, false));
  EXPECT_EQ(app().try_state<updates::PendingUpdate>(), nullptr);
  EXPECT_FALSE(updates::pending_version(app()).has_value());
}

TEST_F(TrayApp, AnUpdaterSectionOfAnyValueCountsAsConfigured) {
  for (const json& value : {json(nullptr), json::object()}) {
    config::AppContext context = config::build_app_context({}, harness::test_settings()).value();
    context.config.plugins["updater"] = value;
    EXPECT_TRUE(updates::is_configured(context));
    context.config.plugins.clear();
    EXPECT_FALSE(updates::is_configured(context));
  }
}

TEST_F(TrayApp, AFailingStatusItemEndsTheSetupStep) {
  auto headless = platform::headless::create();
  headless.driver.fail("create_tray", "no tray here");
  harness::Running failing{headless.driver,
                           velmiron_desktop::start(harness::startup(std::move(headless.backend)))};
  testing::internal::CaptureStderr();
  failing.driver.run_until_idle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failing.driver.exit_status(), 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: no tray here"),
            std::string::npos)
      << err;
}

TEST_F(TrayApp, PageContentBecomesTheMenu) {
  start();
  auto reply =
      command("set_tray_menu",
              json{{"content", json::parse(with_labels(R"(,"projects":[{"id":"42","label":"Relaunch"}],)"
                                                       R"("statuses":[{"id":"a:b/c","label":"Away"}])"))}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  Menu m;
  m.append(MenuItem{"open", "O", true, {}});
  m.append(MenuSeparator{});
  Submenu go = tray::submenu("go", "G", tray::default_pages(), "page:");  // an empty list: the default pages
  m.append(go);
  m.append(Submenu{"projects", "R", true, {MenuItem{"project:42", "Relaunch", true, {}}}});
  m.append(Submenu{"status", "S", true, {MenuItem{"status:a:b/c", "Away", true, {}}}});
  m.append(MenuSeparator{});
  m.append(CheckMenuItem{"autostart", "L", true, false, {}});
  m.append(MenuItem{"check-updates", "C", true, {}});
  m.append(MenuItem{"restart-update", "U", false, {}});
  m.append(MenuSeparator{});
  m.append(MenuItem{"quit", "Q", true, {}});
  EXPECT_EQ(menu(), m);

  // The page's own pages replace the defaults; the empty lists leave their submenus out.
  command("set_tray_menu",
          json{{"content", json::parse(with_labels(R"(,"pages":[["/x","X"],["/x","X"]])"))}});
  const auto& items = menu().items;
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(
      std::get<Submenu>(items[2].value),
      (Submenu{"go", "G", true, {MenuItem{"page:/x", "X", true, {}}, MenuItem{"page:/x", "X", true, {}}}}));
}

TEST_F(TrayApp, RefusedContentLeavesStoreAndMenuAsTheyWere) {
  start();
  command("set_tray_menu", json{{"content", json::parse(with_labels())}});
  const Menu before = menu();
  const std::size_t requests = driver().requests().size();
  const std::vector<std::pair<platform::InvokeBody, std::string>> refused = {
      {json::object(),
       "invalid args `content` for command `set_tray_menu`: command set_tray_menu missing required key "
       "content"},
      {json{{"content", json::object()}},
       "invalid args `content` for command `set_tray_menu`: missing field `labels`"},
      {json{{"content", json::parse(with_labels(R"(,"pages":[{"label":"x"}])"))}},
       "invalid args `content` for command `set_tray_menu`: missing field `id`"},
      {json{{"content", "text"}},
       R"(invalid args `content` for command `set_tray_menu`: invalid type: string "text", expected struct TrayMenuContent)"},
      {std::vector<std::uint8_t>{'{', '}'},
       "invalid args `content` for command `set_tray_menu`: command set_tray_menu expected a value for key "
       "content "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& [args, error] : refused) {
    auto reply = command("set_tray_menu", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error);
  }
  EXPECT_EQ(driver().requests().size(), requests);  // not even rebuilt
  EXPECT_EQ(menu(), before);
  EXPECT_EQ(app().state<tray::TrayMenu>().lock()->content->labels.open, "O");
}

TEST_F(TrayApp, APoisonedContentLockShowsTheDefaultsAndStoresNothing) {
  start();
  command("set_tray_menu", json{{"content", json::parse(with_labels())}});
  platform::poison_for_testing(app().state<tray::TrayMenu>());
  tray::refresh(app());
  EXPECT_EQ(menu(), expected_default_menu(false, true));
  tray::set_tray_menu(app(), tray::TrayMenuContent{{"X", "X", "X", "X", "X", "X", "X", "X"}, {}, {}, {}});
  EXPECT_EQ(menu(), expected_default_menu(false, true));
  EXPECT_EQ(app().state<tray::TrayMenu>().lock()->content->labels.open, "O");
}

TEST_F(TrayApp, StagedVersionEnablesTheRestartItem) {
  start();
  auto& pending = app().state<updates::PendingUpdate>();
  updater::UpdateRecord record;
  record.version = "1.2.0";
  pending.lock()->staged = updates::StagedUpdate{record, {1, 2, 3}};
  EXPECT_EQ(updates::pending_version(app()), "1.2.0");
  tray::refresh(app());
  EXPECT_EQ(menu(), expected_default_menu(false, true, "1.2.0"));
  platform::poison_for_testing(pending);
  EXPECT_FALSE(updates::pending_version(app()).has_value());
  tray::refresh(app());
  EXPECT_EQ(menu(), expected_default_menu(false, true));
}

TEST_F(TrayApp, AFailedMenuReplacementKeepsTheWholeMenuItHad) {
  start();
  const Menu before = menu();
  driver().fail("tray_set_menu", "gone");
  command("set_tray_menu", json{{"content", json::parse(with_labels())}});
  EXPECT_EQ(menu(), before);
  driver().clear_failures();
  tray::refresh(app());
  EXPECT_EQ(std::get<MenuItem>(menu().items[0].value).text, "O");
}

// ---- the actions ----

TEST_F(TrayApp, MenuIdsMatchPrefixesFirstThenTheWholeId) {
  struct Case {
    std::string id;
    tray::Action action;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {"page:", tray::Action::kPage, ""},
      {"page:/x", tray::Action::kPage, "/x"},
      {"page:project:1", tray::Action::kPage, "project:1"},
      {"project:", tray::Action::kProject, ""},
      {"project:42", tray::Action::kProject, "42"},
      {"status:", tray::Action::kStatus, ""},
      {"status:page:x", tray::Action::kStatus, "page:x"},
      {"open", tray::Action::kOpen, ""},
      {"quit", tray::Action::kQuit, ""},
      {"autostart", tray::Action::kAutostart, ""},
      {"check-updates", tray::Action::kCheckUpdates, ""},
      {"restart-update", tray::Action::kRestartUpdate, ""},
  };
  for (const auto& c : cases) {
    auto got = tray::action_of(c.id);
    EXPECT_EQ(got.action, c.action) << c.id;
    EXPECT_EQ(got.argument, c.argument) << c.id;
  }
  for (const std::string& id :
       std::vector<std::string>{"Open", "open ", "QUIT", "page", "Page:/x", "projects", "go", "status", "",
                                "autostart!", std::string("open\0", 5)}) {
    EXPECT_EQ(tray::action_of(id).action, tray::Action::kNone) << id;
  }
}

TEST_F(TrayApp, PageProjectAndStatusItemsReachTheMainPage) {
  start();
  harness::EventLog navigate(app(), "desktop://navigate");
  harness::EventLog status(app(), "desktop://set-status");
  struct Case {
    std::string id;
    std::vector<std::string> navigate;
    std::vector<std::string> status;
  };
  const std::vector<Case> cases = {
      {"page:/messages", {R"({"path":"/messages"})"}, {}},
      {"page:", {}, {}},
      {"page:messages", {}, {}},
      {"page://evil", {}, {}},
      {"project:42", {R"({"path":"/projects/42/board"})"}, {}},
      {"project:", {R"({"path":"/projects//board"})"}, {}},
      {"project:a\\b", {}, {}},
      {"status:away", {}, {R"({"status":"away"})"}},
      {"status:", {}, {R"({"status":""})"}},
      {"status:\"q\"", {}, {R"({"status":"\"q\""})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    const auto nav_before = navigate.payloads().size();
    const auto status_before = status.payloads().size();
    tray::on_menu_event(app(), c.id);
    driver().run_until_idle();
    auto nav = navigate.payloads();
    nav.erase(nav.begin(), nav.begin() + static_cast<long>(nav_before));
    auto st = status.payloads();
    st.erase(st.begin(), st.begin() + static_cast<long>(status_before));
    EXPECT_EQ(nav, c.navigate);
    EXPECT_EQ(st, c.status);
    // Page and project items show the main window, whatever they route to; a status does not.
    EXPECT_EQ(driver().window("main")->visible, c.status.empty());
  }
}

TEST_F(TrayApp, OpenAndTheLeftClickOnReleaseShowTheMainWindow) {
  start();
  auto hidden = [&] {
    EXPECT_TRUE(app().get_window("main")->minimize().ok());
    EXPECT_TRUE(app().get_window("main")->hide().ok());
  };
  hidden();
  ASSERT_TRUE(driver().choose_menu_item("open").ok());
  EXPECT_TRUE(driver().window("main")->visible);
  EXPECT_FALSE(driver().window("main")->minimized);
  EXPECT_TRUE(driver().window("main")->focused);

  hidden();
  using platform::MouseButton;
  using platform::MouseButtonState;
  for (auto [button, state] : {std::pair{MouseButton::kLeft, MouseButtonState::kDown},
                               std::pair{MouseButton::kRight, MouseButtonState::kDown},
                               std::pair{MouseButton::kRight, MouseButtonState::kUp},
                               std::pair{MouseButton::kMiddle, MouseButtonState::kUp}}) {
    ASSERT_TRUE(driver().click_tray("main-tray", button, state).ok());
  }
  ASSERT_TRUE(driver().tray_event("main-tray", platform::tray_event::Enter{{1, 1}}).ok());
  ASSERT_TRUE(
      driver().tray_event("main-tray", platform::tray_event::DoubleClick{MouseButton::kLeft, {1, 1}}).ok());
  EXPECT_FALSE(driver().window("main")->visible);
  ASSERT_TRUE(driver().click_tray("main-tray", MouseButton::kLeft, MouseButtonState::kUp).ok());
  EXPECT_TRUE(driver().window("main")->visible);
  EXPECT_EQ(item().menu_opened, 1);  // the right click's, never the left's
}

TEST_F(TrayApp, QuitEndsWithStatusZeroThroughTheExitHooks) {
  start();
  tray::on_menu_event(app(), "Quit");
  driver().run_until_idle();
  EXPECT_FALSE(driver().loop_ended());
  ASSERT_TRUE(driver().choose_menu_item("quit").ok());
  driver().run_until_idle();
  EXPECT_TRUE(driver().loop_ended());
  EXPECT_EQ(driver().exit_status(), 0);
  EXPECT_EQ(*exits, std::vector<std::string>{"exit hook"});
}

TEST_F(TrayApp, OtherIdsDoNothing) {
  start();
  ASSERT_TRUE(app().get_window("main")->hide().ok());
  const std::size_t requests = driver().requests().size();
  for (std::string id : {"go", "projects", "status", "Open", "quit ", "restart-update"}) {
    tray::on_menu_event(app(), id);
  }
  driver().run_until_idle();
  EXPECT_EQ(driver().requests().size(), requests);
  EXPECT_FALSE(driver().loop_ended());
  EXPECT_FALSE(driver().window("main")->visible);
}

TEST_F(TrayApp, StartAtLoginTogglesTheLoginItemAndRebuilds) {
  start();
  ASSERT_FALSE(fs::exists(login_item()));
  ASSERT_TRUE(driver().choose_menu_item("autostart").ok());
  EXPECT_TRUE(fs::exists(login_item()));
  EXPECT_EQ(menu(), expected_default_menu(true, true));
  ASSERT_TRUE(driver().choose_menu_item("autostart").ok());
  EXPECT_FALSE(fs::exists(login_item()));
  EXPECT_EQ(menu(), expected_default_menu(false, true));

  // Turned on outside the application: shown at the next rebuild, and the toggle turns it off.
  fs::create_directories(login_item().parent_path());
  std::ofstream(login_item()) << "x";
  tray::refresh(app());
  EXPECT_EQ(menu(), expected_default_menu(true, true));
  ASSERT_TRUE(driver().choose_menu_item("autostart").ok());
  EXPECT_FALSE(fs::exists(login_item()));
}

TEST_F(TrayApp, AFailedEnableChangesNothingAndShowsNoMark) {
  start();
  fs::remove_all(home / ".config");
  std::ofstream(home / ".config") << "a file where the folder should be";
  ASSERT_TRUE(driver().choose_menu_item("autostart").ok());
  EXPECT_EQ(menu(), expected_default_menu(false, true));
  EXPECT_TRUE(fs::is_regular_file(home / ".config"));
}

// ---- the unread count ----

TEST_F(TrayApp, UnreadCountReachesTooltipAndBadge) {
  start();
  struct Case {
    std::uint32_t count;
    std::string tooltip;
    std::optional<std::string> badge;
  };
  const std::vector<Case> cases = {
      {1, "Velmiron (1 unread)", "1"},
      {99, "Velmiron (99 unread)", "99"},
      {100, "Velmiron (100 unread)", "99+"},
      {150, "Velmiron (150 unread)", "99+"},
      {4294967295u, "Velmiron (4294967295 unread)", "99+"},
      {5, "Velmiron (5 unread)", "5"},
      {0, "Velmiron", std::nullopt},
  };
  ASSERT_TRUE(app().get_window("main")->hide().ok());  // the badge is the application's
  for (const auto& c : cases) {
    auto reply = command("set_unread_count", json{{"count", c.count}, {"other", true}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(item().tooltip, c.tooltip);
    EXPECT_EQ(driver().badge_label(), c.badge);
  }
  EXPECT_FALSE(driver().window("main")->visible);

  command("set_unread_count", json{{"count", 7}});
  for (json bad : {json::object(), json{{"count", -1}}, json{{"count", 4294967296}}, json{{"count", 2.5}},
                   json{{"count", "3"}}}) {
    auto reply = command("set_unread_count", bad);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(
        reply.value.get<std::string>().starts_with("invalid args `count` for command `set_unread_count`: "))
        << reply.value;
  }
  EXPECT_EQ(item().tooltip, "Velmiron (7 unread)");
  EXPECT_EQ(driver().badge_label(), "7");
}

TEST_F(TrayApp, TooltipAndBadgeAreSetIndependently) {
  start();
  driver().fail("tray_set_tooltip", "refused");
  badge::set_unread_count(app(), 3);
  EXPECT_EQ(driver().badge_label(), "3");
  driver().clear_failures();
  driver().fail("set_badge_label", "refused");
  badge::set_unread_count(app(), 4);
  EXPECT_EQ(item().tooltip, "Velmiron (4 unread)");
  EXPECT_EQ(driver().badge_label(), "3");
}

}  // namespace
