// Errors as values. An error is a chain: each wrap puts a phrase in front of
// its cause, and the text reads "outer: inner: cause". Telegram's RPC errors
// and the two context endings keep a tag so callers can test for them after
// any number of wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zof {

// A Telegram RPC error: code 420, type "FLOOD_WAIT", arg 31 for FLOOD_WAIT_31.
struct RpcError {
  int32_t code = 0;
  std::string type;            // the error's type without a trailing number
  std::optional<int32_t> arg;  // the number that followed the type, if any
  std::string message() const; // "FLOOD_WAIT_31" as Telegram sent it
};

enum class ErrorTag : uint8_t { None, Rpc, DeadlineExceeded, Canceled, Eof };

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error msg(std::string text);
  static Error tagged(ErrorTag tag, std::string text);
  // Builds an RPC error from Telegram's code and message ("FLOOD_WAIT_31").
  static Error rpc(int32_t code, std::string_view message);
  static Error deadline_exceeded();  // "context deadline exceeded"
  static Error canceled();           // "context canceled"
  static Error eof();                // "EOF"

  // A new error whose text is phrase + ": " + this error's text.
  Error wrap(std::string phrase) const;

  // An error value may be "no error"; these say which, by name.
  bool is_error() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  std::string text() const;
  // The RPC error at the root of the chain, if the root is one.
  const RpcError* rpc() const;
  ErrorTag root_tag() const;
  bool is_context_end() const {
    auto t = root_tag();
    return t == ErrorTag::DeadlineExceeded || t == ErrorTag::Canceled;
  }

 private:
  struct Node {
    std::string text;  // phrase (when cause is set) or the root text
    std::shared_ptr<const Node> cause;
    ErrorTag tag = ErrorTag::None;
    std::optional<RpcError> rpc;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const Node* root() const;
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() != 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zof
