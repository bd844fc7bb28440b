/*
 * Checks the invoke key: 16 bytes from a random source are encoded as 20 Z85 characters, the key
 * fails when the source fails, and keys are compared byte for byte. It also checks that the system
 * random source fills a large buffer even under signals. 16 bytes make 20 characters because Z85
 * writes each 4 bytes as 5 characters.
 */
#include "shell/invoke_key.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/z85.hpp"

namespace {

constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

TEST(InvokeKey, TwentyZ85CharactersOfSixteenRandomBytes) {
  std::vector<std::uint8_t> given;
  // The given source writes known bytes and records them, so decoding the key must give them back.
  auto key = shell::make_invoke_key([&](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    given.assign(out.begin(), out.end());
    return true;
  });
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(given.size(), 16u);
  EXPECT_EQ(key->size(), 20u);
  auto decoded = support::z85::decode(*key);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, given);
}

TEST(InvokeKey, FromTheSystemSourceEachLaunchDiffers) {
  std::set<std::string> keys;
  for (int i = 0; i < 32; ++i) {
    auto key = shell::make_invoke_key();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->size(), 20u);
    for (char c : *key) EXPECT_NE(kZ85Alphabet.find(c), std::string_view::npos) << *key;
    keys.insert(*key);
  }
  // All 32 keys from the system source must be distinct.
  EXPECT_EQ(keys.size(), 32u);
}

// A signal that arrives while the kernel fills the buffer cuts the call short (a part, or nothing and EINTR):
// the source goes on until every byte is written.
TEST(InvokeKey, TheSystemSourceFillsTheBufferWholeThroughSignals) {
  struct sigaction on_signal {};
  on_signal.sa_handler = [](int) {};  // no SA_RESTART: the call is interrupted
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &on_signal, &before), 0);
  // A 64 MiB buffer keeps the fill running long enough for many signals to land during it.
  std::vector<std::uint8_t> bytes(std::size_t{64} << 20, 0);
  std::atomic<bool> done{false};
  // The signals go to this thread, the one inside system_random.
  const pthread_t filler = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(filler, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool filled = shell::system_random(bytes);
  done = true;
  interrupter.join();
  // The old handler is put back before the assert, because a failed assert returns from the test
  // at once.
  sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(filled);
  std::size_t zero_blocks = 0;
  // A 64-byte block of random bytes is almost never all zero, so such a block marks bytes the
  // source never wrote.
  for (std::size_t at = 0; at < bytes.size(); at += 64) {
    zero_blocks += std::all_of(bytes.begin() + at, bytes.begin() + at + 64, [](auto b) { return b == 0; });
  }
  EXPECT_EQ(zero_blocks, 0u) << "blocks of 64 bytes that were never written";
}

TEST(InvokeKey, NoKeyWhenTheSourceFails) {
  auto key = shell::make_invoke_key([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(key.ok());
}

// Keys must match byte for byte and in length, and two empty keys match. Flipping any one of the
// 160 bits of the 20-byte key must make the keys differ.
TEST(SameKey, ByteExact) {
  EXPECT_TRUE(shell::same_key("abcdefghij0123456789", "abcdefghij0123456789"));
  EXPECT_FALSE(shell::same_key("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(shell::same_key("abcdefghij0123456789", "Abcdefghij0123456789"));
  EXPECT_FALSE(shell::same_key("abcdefghij0123456789", ""));
  EXPECT_TRUE(shell::same_key("", ""));
  // A difference in any byte, in the eight-byte words and in the tail, in any bit.
  const std::string key = "abcdefghij0123456789";
  for (std::size_t at = 0; at < key.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string other = key;
      other[at] = static_cast<char>(other[at] ^ (1 << bit));
      EXPECT_FALSE(shell::same_key(key, other)) << "byte " << at << " bit " << bit;
    }
  }
}

}  // namespace
