#include "support/move_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace {

using support::MoveFunction;

// Counts the live copies of a callable, so that a wrapper that loses or doubles one shows.
struct Counted {
  explicit Counted(int* count) : live(count) { ++*live; }
  Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
  Counted(const Counted&) = delete;
  ~Counted() { --*live; }
  int* live;
};

TEST(MoveFunction, SmallAndLargeCallablesAreCalledMovedAndDestroyedOnce) {
  for (bool large : {false, true}) {
    int live = 0;
    int calls = 0;
    {
      auto owned = std::make_unique<int>(7);
      std::array<char, 2 * MoveFunction<int(int)>::kInline> padding{};
      MoveFunction<int(int)> f;
      if (large) {
        f = [c = Counted(&live), owned = std::move(owned), padding, &calls](int x) {
          ++calls;
          return x + *owned + padding[0];
        };
      } else {
        f = [c = Counted(&live), owned = std::move(owned), &calls](int x) {
          ++calls;
          return x + *owned;
        };
      }
      EXPECT_EQ(live, 1) << large;
      MoveFunction<int(int)> g = std::move(f);
      EXPECT_FALSE(f) << large;
      EXPECT_EQ(live, 1) << large;
      EXPECT_EQ(g(1), 8) << large;
      MoveFunction<int(int)> h;
      h = std::move(g);
      EXPECT_EQ(h(2), 9) << large;
      EXPECT_EQ(live, 1) << large;
      h = nullptr;
      EXPECT_EQ(live, 0) << large;
      EXPECT_FALSE(h) << large;
    }
    EXPECT_EQ(live, 0) << large;
    EXPECT_EQ(calls, 2) << large;
  }
}

TEST(MoveFunction, EmptyOnesStayEmptyAndThrowWhenCalled) {
  MoveFunction<void()> none;
  MoveFunction<void()> from_null = std::function<void()>();
  void (*no_pointer)() = nullptr;
  MoveFunction<void()> from_pointer = no_pointer;
  for (auto* f : {&none, &from_null, &from_pointer}) {
    EXPECT_FALSE(*f);
    EXPECT_THROW((*f)(), std::bad_function_call);
  }
  // Arguments are handed over as given: a moved-in string arrives whole.
  std::string got;
  MoveFunction<void(std::string)> take = [&got](std::string s) { got = std::move(s); };
  take(std::string(100, 'x'));
  EXPECT_EQ(got, std::string(100, 'x'));
}

}  // namespace
