// Managed state: one process-wide registry with one entry per type, each entry a mutex around its content.
// When a holder fails while holding the lock (an exception leaves the critical section), the entry is marked
// poisoned for the rest of the process; later holders can tell, and each caller decides what a poisoned
// state means for it (read as empty, skip the write, refuse).
#pragma once

#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace platform {

template <class T>
class State {
 public:
  template <class... Args>
  explicit State(Args&&... args) : value_(std::forward<Args>(args)...) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Holds the lock for its lifetime. A guard destroyed while an exception unwinds marks the state poisoned.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    }
    // Whether an earlier holder failed while holding the lock. The content stays reachable either way.
    bool poisoned() const noexcept { return poisoned_at_lock_; }
    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    friend class State;
    explicit Guard(State& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner.poisoned_.load(std::memory_order_acquire)) {}
    State* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_at_lock_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // Runs fn(content) under the lock unless the state is poisoned. Gives fn's result, or nullopt (false
  // for a void fn) when poisoned and fn did not run. An exception from fn poisons the state and propagates.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F&, T&>;
    auto guard = lock();
    if constexpr (std::is_void_v<R>) {
      if (guard.poisoned()) return false;
      fn(*guard);
      return true;
    } else {
      if (guard.poisoned()) return std::optional<R>{};
      return std::optional<R>(fn(*guard));
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// For tests: makes a holder fail while holding the lock, exactly as a failing operation would.
template <class T>
void poison_for_testing(State<T>& state) {
  struct HolderFailed {};
  try {
    auto guard = state.lock();
    throw HolderFailed{};
  } catch (const HolderFailed&) {
  }
}

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers the state of type T built from args. False (and nothing changes) when T is registered already.
  // An exception from T's constructor propagates and registers nothing.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    const std::type_index key(typeid(T));
    {
      std::shared_lock lock(mutex_);
      if (slots_.count(key)) return false;
    }
    // Built without the lock, so that a constructor may consult the registry. Of two threads registering
    // the same type at once, one wins; the other's value is dropped.
    auto slot = std::make_unique<Slot<T>>(std::forward<Args>(args)...);
    std::unique_lock lock(mutex_);
    return slots_.try_emplace(key, std::move(slot)).second;
  }

  // The state of type T, or nullptr when none is registered. Entries live as long as the registry.
  template <class T>
  State<T>* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return nullptr;
    return &static_cast<Slot<T>*>(it->second.get())->state;
  }

  // The state of type T, which must be registered.
  template <class T>
  State<T>& get() const {
    State<T>* state = try_get<T>();
    assert(state && "managed state type not registered");
    return *state;
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  struct SlotBase {
    virtual ~SlotBase() = default;
  };
  template <class T>
  struct Slot final : SlotBase {
    template <class... Args>
    explicit Slot(Args&&... args) : state(std::forward<Args>(args)...) {}
    State<T> state;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::unique_ptr<SlotBase>> slots_;
};

}  // namespace platform
