/*
 * Carries either a value or an error message out of a function that can fail. Both convert
 * implicitly, so a function can return its value or err(...) directly. Reading the side that is
 * not there throws std::logic_error, except through take_error(), so callers test ok() first.
 */
#pragma once
// Result<T>: a value, or an error that is a complete sentence meant for a person.

#include <cassert>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace rorer_edazuri::base {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(data_); }
  const T& value() const& { check(); return std::get<0>(data_); }
  T&& value() && { check(); return std::get<0>(std::move(data_)); }
  // Copies the stored value even from a temporary; only value() on an rvalue moves it out.
  T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    if (ok()) throw std::logic_error("Result::error() called on a value");
    return std::get<1>(data_).message;
  }
  // On a value, std::get throws std::bad_variant_access here. After the move the result still
  // counts as failed.
  Error take_error() && { return std::get<1>(std::move(data_)); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("Result::value() called on an error: " + std::get<1>(data_).message);
  }
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    if (!failed_) throw std::logic_error("Result::error() called on success");
    return error_;
  }
  // Unlike the general template, this does not throw on success but gives an empty message.
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  // Kept apart from the text, so an error with an empty message is still a failure.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace rorer_edazuri::base
