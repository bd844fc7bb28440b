// The page command `notify` and the notification component on the headless backend: what the user does
// with a notification decides what the main window does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "components/notification/notification.hpp"
#include "harness.hpp"
#include "src/commands.hpp"

namespace {

using nlohmann::json;
using platform::NotificationOutcome;
using Kind = platform::NotificationOutcome::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run.driver.run_until_idle());
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    ASSERT_TRUE(run.driver.run_until_idle());
  }

  platform::AppHandle app() const { return run.handle(); }
  const platform::headless::WindowRecord& main() const { return *run.driver.window("main"); }

  // The page calls the command; gives the reply, which comes before the notification is handed over.
  platform::InvokeResponse call(std::string command, json args) {
    std::optional<platform::InvokeResponse> reply;
    platform::Invoke c{
        std::move(command),
        std::move(args),
        {},
        app().get_window("main")->webview(),
        platform::InvokeResolver([&reply](platform::InvokeResponse r) { reply = std::move(r); }),
        {}};
    EXPECT_TRUE(velmiron_desktop::dispatch_command(c));
    EXPECT_TRUE(reply.has_value()) << "answered at once";
    return reply.value_or(platform::InvokeResponse::failure("no reply"));
  }
  // `notify`, then the loop until the notification was handed to the system; gives its id.
  std::string notify(json args) {
    const std::size_t before = run.driver.notifications().size();
    auto reply = call("notify", std::move(args));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(std::get<json>(reply.value), json(nullptr));
    EXPECT_TRUE(run.driver.run_until([&] { return run.driver.notifications().size() > before; }));
    EXPECT_TRUE(run.driver.run_until_idle());
    return run.driver.notifications().empty() ? "" : run.driver.notifications().back().notification.id;
  }

  harness::Running run = harness::start();
  harness::EventLog navigate{run.handle(), "desktop://navigate"};
};

// Every outcome the user can give, and what the main window does for each.
TEST_F(Notify, OnlyAClickBringsTheMainWindowForwardAndOnlyAWorkspacePathRoutesThePage) {
  struct Case {
    const char* name;
    json args;
    NotificationOutcome outcome;
    bool shown;
    std::vector<std::string> navigated;
  };
  const json with_path = {{"title", "New message"}, {"body", "Hi"}, {"path", "/messages"}};
  const std::vector<Case> cases = {
      {"click with a path", with_path, {Kind::kClick, ""}, true, {R"({"path":"/messages"})"}},
      {"click without a path", {{"title", "t"}, {"body", "b"}}, {Kind::kClick, ""}, true, {}},
      {"click with a null path",
       {{"title", "t"}, {"body", "b"}, {"path", nullptr}},
       {Kind::kClick, ""},
       true,
       {}},
      {"click with a relative path",
       {{"title", "t"}, {"body", "b"}, {"path", "messages"}},
       {Kind::kClick, ""},
       true,
       {}},
      {"action button", with_path, {Kind::kActionButton, "Reply later"}, false, {}},
      {"reply", with_path, {Kind::kReply, "on my way"}, false, {}},
      {"close button", with_path, {Kind::kCloseButton, "Close"}, false, {}},
      {"other activation", with_path, {Kind::kNone, ""}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    const std::size_t events_before = navigate.payloads().size();
    const std::size_t from = run.driver.requests().size();
    std::string id = notify(c.args);
    EXPECT_FALSE(main().visible) << "shown before the user acted";
    EXPECT_EQ(notification::in_flight(app()), 1u);
    ASSERT_TRUE(run.driver.give_notification_outcome(id, c.outcome).ok());
    ASSERT_TRUE(run.driver.run_until_idle());
    EXPECT_EQ(main().visible, c.shown);
    EXPECT_EQ(notification::in_flight(app()), 0u);
    std::vector<std::string> requests;
    for (std::size_t i = from; i < run.driver.requests().size(); ++i) {
      if (run.driver.requests()[i].target == "main") requests.push_back(run.driver.requests()[i].name);
    }
    const std::vector<std::string> bring_forward = {"unminimize", "show", "set_focus"};
    EXPECT_EQ(requests, c.shown ? bring_forward : std::vector<std::string>());
    auto events = navigate.payloads();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(events_before), events.end()),
              c.navigated);
    // An activation takes the notification out of the system's list.
    EXPECT_EQ(run.driver.notifications().back().removed_by_app, c.outcome.kind != Kind::kNone);
  }
}

TEST_F(Notify, TheNotificationCarriesTitleBodyAFreshIdentifierAndTheIdentitySetOnce) {
  std::string first = notify({{"title", "New message"}, {"body", "Hi"}});
  std::string second = notify({{"title", "Call"}, {"body", ""}});
  const auto& shown = run.driver.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].notification.title, "New message");
  EXPECT_EQ(shown[0].notification.body, "Hi");
  EXPECT_EQ(shown[0].notification.sound, std::nullopt);
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid_v4)) << second;
  EXPECT_NE(first, second);

  const std::string identifier = app().context<config::AppContext>().config.identifier;
  EXPECT_EQ(run.driver.notification_identity(), identifier);
  int identity_requests = 0;
  for (const auto& r : run.driver.requests()) identity_requests += r.name == "set_notification_identity";
  EXPECT_EQ(identity_requests, 1) << "the first setting decides";
  auto again = notification::set_identity(app(), "com.example.other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), notification::kAlreadySet);
  EXPECT_EQ(run.driver.notification_identity(), identifier);
}

TEST_F(Notify, ThePageIsAnsweredBeforeTheNotificationIsHandedOver) {
  auto reply = call("notify", {{"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(run.driver.notifications().empty());
  ASSERT_TRUE(run.driver.run_until([&] { return !run.driver.notifications().empty(); }));
}

TEST_F(Notify, AClickReachesOnlyItsOwnNotification) {
  std::string first = notify({{"title", "a"}, {"body", "1"}, {"path", "/first"}});
  std::string second = notify({{"title", "b"}, {"body", "2"}, {"path", "/second"}});
  ASSERT_TRUE(run.driver.give_notification_outcome(second, {Kind::kClick, ""}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(navigate.payloads(), std::vector<std::string>{R"({"path":"/second"})"});
  EXPECT_EQ(notification::in_flight(app()), 1u) << "the first keeps waiting";
  ASSERT_TRUE(run.driver.give_notification_outcome(first, {Kind::kClick, ""}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(navigate.payloads(), (std::vector<std::string>{R"({"path":"/second"})", R"({"path":"/first"})"}));
}

// A notification the user removes from the list, and one the system never confirms, end without an
// outcome: the first at the next look (half a second), the second at the first look after two seconds.
TEST_F(Notify, RemovedOrNeverDeliveredNotificationsEndWithoutAction) {
  std::string removed = notify({{"title", "t"}, {"body", "b"}, {"path", "/x"}});
  ASSERT_TRUE(run.driver.remove_notification_from_list(removed).ok());
  auto start = Clock::now();
  ASSERT_TRUE(run.driver.run_until([&] { return notification::in_flight(app()) == 0; }, 3s));
  EXPECT_LT(Clock::now() - start, 1200ms);

  run.driver.set_auto_deliver_notifications(false);
  start = Clock::now();
  std::string silent = notify({{"title", "t"}, {"body", "b"}, {"path", "/x"}});
  EXPECT_EQ(notification::in_flight(app()), 1u);
  ASSERT_TRUE(run.driver.run_until([&] { return notification::in_flight(app()) == 0; }, 5s));
  auto took = Clock::now() - start;
  EXPECT_GT(took, 2000ms);
  EXPECT_LT(took, 3500ms);
  // Confirmed too late: the user's click on it changes nothing any more.
  ASSERT_TRUE(run.driver.deliver_notification(silent).ok());
  ASSERT_TRUE(run.driver.give_notification_outcome(silent, {Kind::kClick, ""}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_FALSE(main().visible);
  EXPECT_TRUE(navigate.payloads().empty());
}

TEST_F(Notify, AFailedSendDoesNothingAndForgetsTheNotification) {
  run.driver.fail("deliver_notification", "no notification service", std::nullopt, 1);
  auto reply = call("notify", {{"title", "t"}, {"body", "b"}, {"path", "/x"}});
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_TRUE(run.driver.notifications().empty());
  EXPECT_EQ(notification::in_flight(app()), 0u);
  EXPECT_FALSE(main().visible);
}

TEST_F(Notify, AMebibyteOfTitleAndBodyIsShownAsItCame) {
  const std::string big(1 << 20, 'x');
  std::string id = notify({{"title", big}, {"body", big}});
  EXPECT_EQ(run.driver.notifications().back().notification.title.size(), big.size());
  ASSERT_TRUE(run.driver.give_notification_outcome(id, {Kind::kClick, ""}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_TRUE(main().visible);
}

// A thousand notifications that nobody touches hold no thread each, and the page is still answered.
TEST_F(Notify, AThousandWaitingNotificationsHoldNoThreads) {
  const std::size_t threads_before = thread_count();
  for (int i = 0; i < 1000; ++i) {
    auto reply = call("notify", {{"title", "t" + std::to_string(i)}, {"body", "b"}, {"path", "/x"}});
    ASSERT_TRUE(reply.ok);
  }
  ASSERT_TRUE(run.driver.run_until([&] { return run.driver.notifications().size() == 1000; }));
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_EQ(notification::in_flight(app()), 1000u);
  EXPECT_EQ(thread_count(), threads_before);
  // Several rounds of looks later, they all still wait, and other calls are answered at once.
  auto until = Clock::now() + 1200ms;
  Clock::duration slowest{};
  int answered = 0;
  while (Clock::now() < until) {
    auto start = Clock::now();
    auto reply = call("show_main_window", json::object());
    EXPECT_TRUE(reply.ok);
    answered += reply.ok;
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_TRUE(run.driver.run_until_idle());
  }
  EXPECT_GT(answered, 0);
  std::printf("show_main_window with 1000 notifications waiting: %d calls, slowest %.3f ms\n", answered,
              std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_EQ(notification::in_flight(app()), 1000u);
  EXPECT_EQ(thread_count(), threads_before);
  // The looks at them wake the main thread once a period for all of them, not once for each.
  const std::uint64_t wakes_before = run.driver.loop_wakes();
  std::this_thread::sleep_for(4 * notification::kCheckPeriod + notification::kCheckPeriod / 2);
  ASSERT_TRUE(run.driver.run_until_idle());
  // About one a period (4 or 5 in an optimised build; up to 14 were seen under ThreadSanitizer on a loaded
  // machine), where one wake per notification would be thousands.
  EXPECT_LE(run.driver.loop_wakes() - wakes_before, 25u);
  EXPECT_EQ(notification::in_flight(app()), 1000u);
  ASSERT_TRUE(
      run.driver
          .give_notification_outcome(run.driver.notifications()[500].notification.id, {Kind::kClick, ""})
          .ok());
  EXPECT_EQ(notification::in_flight(app()), 999u);
}

// The component's page commands, as the page's Notification sends them.
TEST_F(Notify, ThePagesNotificationsAreShownWithoutWaitingAndTheProductNameStandsInForNoTitle) {
  auto component_call = [&](std::string command, json args) {
    std::optional<platform::InvokeResponse> reply;
    platform::Invoke c{
        std::move(command),
        std::move(args),
        {},
        app().get_window("main")->webview(),
        platform::InvokeResolver([&reply](platform::InvokeResponse r) { reply = std::move(r); }),
        {}};
    EXPECT_EQ(app().call_component("notification", c), platform::ComponentCall::kTaken);
    return reply.value_or(platform::InvokeResponse::failure("no reply"));
  };
  EXPECT_EQ(std::get<json>(component_call("request_permission", nullptr).value), json("granted"));
  EXPECT_EQ(std::get<json>(component_call("is_permission_granted", nullptr).value), json(true));

  auto shown = component_call(
      "notify",
      {{"options", {{"title", "Hello"}, {"body", "From the page"}, {"sound", "Ping"}, {"icon", "x"}}}});
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(std::get<json>(shown.value), json(nullptr));
  ASSERT_TRUE(component_call("notify", {{"options", {{"body", "untitled"}}}}).ok);
  ASSERT_TRUE(run.driver.run_until([&] { return run.driver.notifications().size() == 2; }));
  ASSERT_TRUE(run.driver.run_until_idle());
  // Each is handed over by a worker of its own, in either order.
  std::vector<platform::headless::NotificationRecord> n = run.driver.notifications();
  if (n[0].notification.title != "Hello") std::swap(n[0], n[1]);
  EXPECT_EQ(n[0].notification.title, "Hello");
  EXPECT_EQ(n[0].notification.body, "From the page");
  EXPECT_EQ(n[0].notification.sound, "Ping");
  const auto& context = app().context<config::AppContext>();
  EXPECT_EQ(n[1].notification.title, context.config.product_name.value_or(context.package.name));
  EXPECT_EQ(n[1].notification.body, "untitled");
  EXPECT_EQ(run.driver.notification_identity(), context.config.identifier);
  EXPECT_EQ(notification::in_flight(app()), 0u) << "nobody waits for the user";
  // A click on one takes it out of the list and does nothing else.
  ASSERT_TRUE(run.driver.give_notification_outcome(n[0].notification.id, {Kind::kClick, ""}).ok());
  ASSERT_TRUE(run.driver.run_until_idle());
  EXPECT_TRUE(std::any_of(run.driver.notifications().begin(), run.driver.notifications().end(),
                          [](const auto& r) { return r.removed_by_app; }));
  EXPECT_FALSE(main().visible);

  for (const json& bad : {json::object(), json{{"options", "Hello"}}, json{{"options", {{"title", 5}}}}}) {
    auto refused = component_call("notify", bad);
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(std::get<json>(refused.value).get<std::string>().starts_with("invalid args `")) << bad;
  }
  EXPECT_EQ(run.driver.notifications().size(), 2u);
}

}  // namespace
