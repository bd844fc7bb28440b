// A function wrapper for callables that may only be moved (one that owns a responder, a request, a unique
// pointer). Callables up to kInline bytes that move without throwing are kept inside the wrapper, so
// handing one over allocates nothing; larger ones go to the heap. A wrapper whose callables hold another
// wrapper (a reply that owns the responder it answers through) is given room for it with `Inline`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace support {

template <class Signature, std::size_t Inline = 6 * sizeof(void*)>
class MoveFunction;

template <class R, class... Args, std::size_t Inline>
class MoveFunction<R(Args...), Inline> {
 public:
  static constexpr std::size_t kInline = Inline;

  MoveFunction() noexcept = default;
  MoveFunction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <
      class F, class D = std::decay_t<F>,
      class = std::enable_if_t<!std::is_same_v<D, MoveFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  MoveFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || is_std_function<D>::value) {
      if (f == nullptr) return;
    }
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &inline_ops<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &heap_ops<D>;
    }
  }

  MoveFunction(MoveFunction&& other) noexcept { take(other); }
  MoveFunction& operator=(MoveFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  MoveFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  MoveFunction(const MoveFunction&) = delete;
  MoveFunction& operator=(const MoveFunction&) = delete;
  ~MoveFunction() { reset(); }

  // Whether a callable of type F is kept inside the wrapper (no allocation).
  template <class F>
  static constexpr bool stores_inline() {
    return fits_inline<std::decay_t<F>>();
  }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  friend bool operator==(const MoveFunction& f, std::nullptr_t) noexcept { return !f; }

  // Calling an empty wrapper throws std::bad_function_call, as with std::function.
  R operator()(Args... args) {
    if (!ops_) throw std::bad_function_call();
    return ops_->invoke(storage_, std::forward<Args>(args)...);
  }

 private:
  template <class T>
  struct is_std_function : std::false_type {};
  template <class S>
  struct is_std_function<std::function<S>> : std::true_type {};

  struct Ops {
    R (*invoke)(void* storage, Args&&... args);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* storage) noexcept;
  };

  template <class D>
  static constexpr bool fits_inline() {
    return sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops inline_ops{
      [](void* s, Args&&... args) -> R {
        return std::invoke(*std::launder(static_cast<D*>(s)), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept {
        D* f = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
  };

  template <class D>
  static constexpr Ops heap_ops{
      [](void* s, Args&&... args) -> R {
        return std::invoke(**static_cast<D**>(s), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* s) noexcept { delete *static_cast<D**>(s); },
  };

  void take(MoveFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void reset() noexcept {
    if (!ops_) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace support
