// Result<T, E>: the value of an operation that can fail, or the reason it failed.
//
// Errors are values in this code base: nothing the outside world can cause is signalled by an
// exception across a module boundary. A function returns Result<T> (error text by default) or
// Result<T, SomeError>, callers test it, and QB_TRY hands an error straight up:
//
//   Result<Config> load(const fs::path& p) {
//     auto bytes = QB_TRY(read_file(p));   // returns the error of read_file to our caller
//     return parse(bytes);
//   }
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qb {

template <class E>
struct Failure {
  E error;
};

// fail(e) converts to any Result<T, E> whose error type can be built from e.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Failure<std::string> fail(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Result(Failure<G> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Failure<G> f) : err_(E(std::move(f.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return err_; }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

namespace detail {
template <class R>
decltype(auto) take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace qb

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value. (A GNU statement expression: both g++ and clang++ accept it.)
#define QB_TRY(expr)                                                   \
  ({                                                                   \
    auto&& qb_try_result_ = (expr);                                    \
    if (!qb_try_result_.has_value())                                   \
      return ::qb::fail(std::move(qb_try_result_).error());            \
    ::qb::detail::take_value(std::move(qb_try_result_));               \
  })
