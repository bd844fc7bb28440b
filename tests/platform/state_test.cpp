#include "platform/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/waiting.hpp"

namespace {

using platform::State;
using platform::StateRegistry;

struct OpenThings {
  std::map<std::string, std::string> entries;
};
struct Counter {
  long value = 0;
};

TEST(StateRegistry, OneEntryPerTypeAndASecondRegistrationIsRefused) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<OpenThings>(), nullptr);
  ASSERT_TRUE(registry.manage<OpenThings>());
  ASSERT_TRUE(registry.manage<Counter>(Counter{5}));
  registry.get<OpenThings>().lock()->entries["a"] = "1";

  EXPECT_FALSE(registry.manage<Counter>(Counter{99}));
  EXPECT_FALSE(registry.manage<OpenThings>());
  EXPECT_EQ(registry.get<Counter>().lock()->value, 5) << "the refused registration left the first value";
  EXPECT_EQ(registry.get<OpenThings>().lock()->entries.at("a"), "1");
  EXPECT_TRUE(registry.contains<Counter>());
}

TEST(State, PoisoningIsSeenByTheNextHolder) {
  State<OpenThings> state;
  state.lock()->entries["call-1"] = "/calls/1";
  EXPECT_FALSE(state.poisoned());

  platform::poison_for_testing(state);

  EXPECT_TRUE(state.poisoned());
  {
    auto guard = state.lock();
    EXPECT_TRUE(guard.poisoned());
    // The content stays reachable, for callers that treat a poisoned state as they see fit.
    EXPECT_EQ(guard->entries.size(), 1u);
  }
  // The helpers skip a poisoned state: reads see nothing, writes do not happen.
  auto read = state.with([](OpenThings& t) { return t.entries.size(); });
  EXPECT_FALSE(read.has_value());
  bool wrote = state.with([](OpenThings& t) { t.entries["call-2"] = "/calls/2"; });
  EXPECT_FALSE(wrote);
  EXPECT_EQ(state.lock()->entries.count("call-2"), 0u);
}

TEST(State, AHolderThatFailsInsideTheLockPoisonsItAndTheFailureGoesOn) {
  State<Counter> state;
  EXPECT_THROW(state.with([](Counter& c) {
    c.value = 1;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(state.poisoned());

  // A failure after the guard is gone does not poison.
  State<Counter> other;
  try {
    { auto guard = other.lock(); }
    throw std::runtime_error("outside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(other.poisoned());
  EXPECT_EQ(other.with([](Counter& c) { return ++c.value; }), std::optional<long>(1));
}

TEST(State, HoldersOnManyThreadsAreSerialised) {
  StateRegistry registry;
  ASSERT_TRUE(registry.manage<Counter>());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(registry.get<Counter>().with([](Counter& c) { ++c.value; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry.get<Counter>().lock()->value, kThreads * kEach);
}

TEST(StateRegistry, ARegistrationWhoseContentFailsToBuildLeavesNoEntry) {
  struct Loaded {
    explicit Loaded(bool fail) {
      if (fail) throw std::runtime_error("unreadable");
    }
  };
  StateRegistry registry;
  EXPECT_THROW(registry.manage<Loaded>(true), std::runtime_error);
  EXPECT_EQ(registry.try_get<Loaded>(), nullptr);
  EXPECT_FALSE(registry.contains<Loaded>());
  EXPECT_TRUE(registry.manage<Loaded>(false)) << "the type is still free";
  EXPECT_NE(registry.try_get<Loaded>(), nullptr);
}

TEST(StateRegistry, ContentMayLookAtTheRegistryWhileItIsBuilt) {
  platform_test::Watchdog watchdog("a state built while the registry is locked");
  struct Derived {
    explicit Derived(const StateRegistry& registry) : counter_known(registry.contains<Counter>()) {}
    bool counter_known;
  };
  StateRegistry registry;
  ASSERT_TRUE(registry.manage<Counter>());
  ASSERT_TRUE(registry.manage<Derived>(registry));
  EXPECT_TRUE(registry.get<Derived>().lock()->counter_known);
}

}  // namespace
