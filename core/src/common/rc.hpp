#pragma once
/// A small intrusive, non-atomic reference-counted handle. Objects shared this
/// way are bound to one thread: the count is a plain integer.

#include <cstdint>
#include <utility>

namespace tessra {

/// Base of every object held through `Rc`.
class RcCounted {
 public:
  RcCounted() = default;
  RcCounted(const RcCounted&) : refs_(0) {}
  RcCounted& operator=(const RcCounted&) { return *this; }

  [[nodiscard]] std::uint32_t ref_count() const noexcept { return refs_; }

 private:
  template <class T>
  friend class Rc;
  mutable std::uint32_t refs_ = 0;
};

template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  /// Takes a new reference to an object that may already be shared.
  explicit Rc(T* p) noexcept : p_(p) { acquire(); }
  Rc(const Rc& o) noexcept : p_(o.p_) { acquire(); }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Rc(const Rc<U>& o) noexcept : p_(o.get()) {
    acquire();
  }
  ~Rc() { release(); }

  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }

  template <class... Args>
  [[nodiscard]] static Rc make(Args&&... args) {
    return Rc(new T(std::forward<Args>(args)...));
  }

  /// Gives up ownership without releasing; pairs with `from_raw`.
  [[nodiscard]] T* into_raw() noexcept { return std::exchange(p_, nullptr); }
  /// Adopts a reference previously given up by `into_raw`.
  [[nodiscard]] static Rc from_raw(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }
  void reset() noexcept { Rc().swap(*this); }

 private:
  void acquire() noexcept {
    if (p_) ++p_->refs_;
  }
  void release() noexcept {
    if (p_ && --p_->refs_ == 0) delete p_;
  }
  T* p_ = nullptr;
};

}  // namespace tessra
