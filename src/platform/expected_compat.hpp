/*
 * Provides std::unexpected and std::expected as a variant that holds the value at index 0 and the
 * error at index 1, with a void specialisation that holds std::monostate instead. fail() builds an
 * unexpected<Error>, which converts into any Result or Status through the unexpected constructors.
 * Callers test the result with operator bool and read it with operator*, operator-> or error().
 */
#pragma once
// std::expected for toolchains whose standard library hides it (clang 14 with libstdc++ 12,
// used for the fuzz builds). Only what the project uses; gcc builds never include this.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // Both constructors are explicit, so an error value never becomes an unexpected by accident; a
  // bare E must be wrapped first.
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // The explicit default constructor keeps {} from converting to unexpect_t, so a braced argument
  // is never mistaken for the tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

class bad_expected_access_base : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};
template <class E>
class bad_expected_access : public bad_expected_access_base {
 public:
  // It holds its own copy of the error, so the error stays valid after the expected that threw is
  // gone.
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // Only value types with a default constructor get this constructor, and it value-initialises T,
  // so expected<int, E>() holds 0.
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Excluding expected itself and in_place_t keeps this forwarding constructor from taking over
  // copies, moves and the tagged constructor; anything T can be built from becomes a value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G need only convert to E, so an unexpected<Error> from fail() fills a Result of any value
  // type.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error())) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // value() checks and throws bad_expected_access carrying the error, while operator* and
  // operator-> do not check; on an error, std::get throws std::bad_variant_access there, as
  // error() does on a held value.
  constexpr T& value() & { check(); return std::get<0>(v_); }
  constexpr const T& value() const& { check(); return std::get<0>(v_); }
  constexpr T&& value() && { check(); return std::move(std::get<0>(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::move(std::get<0>(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::move(std::get<1>(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(d)); }
  template <class U>
  constexpr T value_or(U&& d) && { return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d)); }
  template <class... A>
  T& emplace(A&&... a) { return v_.template emplace<0>(std::forward<A>(a)...); }

  template <class F>
  constexpr auto and_then(F&& f) & { using R = std::invoke_result_t<F, T&>; return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error()); }
  template <class F>
  constexpr auto and_then(F&& f) const& { using R = std::invoke_result_t<F, const T&>; return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error()); }
  template <class F>
  constexpr auto and_then(F&& f) && { using R = std::invoke_result_t<F, T&&>; return has_value() ? std::invoke(std::forward<F>(f), std::move(**this)) : R(unexpect, std::move(error())); }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cv_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    // A void-returning f still yields a value, expected<void, E>, so transform can run a step only
    // for its effect.
    if constexpr (std::is_void_v<U>) { std::invoke(std::forward<F>(f), **this); return expected<U, E>(); }
    else return expected<U, E>(std::in_place, std::invoke(std::forward<F>(f), **this));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& { return has_value() ? expected(**this) : std::invoke(std::forward<F>(f), error()); }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cv_t<std::invoke_result_t<F, const E&>>;
    // The value is copied across unchanged and only the error is mapped, for example to add a
    // prefix with Error::wrapped.
    return has_value() ? expected<T, G>(std::in_place, **this) : expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  // Compares the variants: a value never equals an error, and two values or two errors are
  // compared with their own operator==.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  void check() const { if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_)); }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : v_(std::in_place_index<0>) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, E(u.error())) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}
  constexpr explicit expected(std::in_place_t) noexcept : v_(std::in_place_index<0>) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const { if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_)); }
  // Dereferencing yields nothing and never checks, even when an error is held.
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::move(std::get<1>(v_)); }
  void emplace() noexcept { v_.template emplace<0>(); }

  template <class F>
  constexpr auto and_then(F&& f) const { using R = std::invoke_result_t<F>; return has_value() ? std::invoke(std::forward<F>(f)) : R(unexpect, error()); }
  template <class F>
  constexpr auto transform(F&& f) const {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (std::is_void_v<U>) { std::invoke(std::forward<F>(f)); return expected<U, E>(); }
    else return expected<U, E>(std::in_place, std::invoke(std::forward<F>(f)));
  }
  // A held success is returned as a fresh expected(); otherwise f receives the error and must
  // return this same type.
  template <class F>
  constexpr auto or_else(F&& f) const { return has_value() ? expected() : std::invoke(std::forward<F>(f), error()); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace std
