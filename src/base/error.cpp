/*
 * Makes and reads immutable error chains. Each wrap adds a node pointing to the one it wraps, so
 * wraps and copies share nodes; text() walks the chain from the outermost phrase inwards, while
 * rpc() and root_tag() look only at its last node.
 */
#include "base/error.h"

#include <charconv>

namespace zof {

std::string RpcError::message() const {
  if (!arg) return type;
  return type + "_" + std::to_string(*arg);
}

Error Error::msg(std::string text) { return tagged(ErrorTag::None, std::move(text)); }

Error Error::tagged(ErrorTag tag, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->tag = tag;
  return Error(std::move(n));
}

// With code 420, FLOOD_WAIT_31 splits at index 10 into type FLOOD_WAIT and arg 31, and the text
// becomes "rpc error code 420: FLOOD_WAIT (31)".
Error Error::rpc(int32_t code, std::string_view message) {
  RpcError r;
  r.code = code;
  r.type = std::string(message);
  // A trailing "_<digits>" is the error's argument: FLOOD_WAIT_31.
  auto us = message.rfind('_');
  if (us != std::string_view::npos && us + 1 < message.size()) {
    auto digits = message.substr(us + 1);
    int32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number must fill the whole tail, fit int32_t and carry no sign (from_chars accepts a
    // minus); otherwise, as with the tail "WAIT" of FLOOD_WAIT, the whole message stays the type.
    if (ec == std::errc() && p == digits.data() + digits.size() && digits[0] != '-' && digits[0] != '+') {
      r.type = std::string(message.substr(0, us));
      r.arg = v;
    }
  }
  std::string text = "rpc error code " + std::to_string(code) + ": " + r.type;
  if (r.arg) text += " (" + std::to_string(*r.arg) + ")";
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->tag = ErrorTag::Rpc;
  n->rpc = std::move(r);
  return Error(std::move(n));
}

// Every context that ends makes one of these two; errors never change once
// made, so each is built once and shared.
Error Error::deadline_exceeded() {
  static const Error e = tagged(ErrorTag::DeadlineExceeded, "context deadline exceeded");
  return e;
}
Error Error::canceled() {
  static const Error e = tagged(ErrorTag::Canceled, "context canceled");
  return e;
}
Error Error::eof() { return tagged(ErrorTag::Eof, "EOF"); }

Error Error::wrap(std::string phrase) const {
  auto n = std::make_shared<Node>();
  n->text = std::move(phrase);
  // Wrapping "no error" leaves the cause null, which gives an error whose text is the phrase
  // alone.
  n->cause = node_;
  return Error(std::move(n));
}

const Error::Node* Error::root() const {
  const Node* n = node_.get();
  while (n && n->cause) n = n->cause.get();
  return n;
}

std::string Error::text() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    out += n->text;
    if (n->cause) {
      out.push_back(':');
      out.push_back(' ');
    }
  }
  return out;
}

const RpcError* Error::rpc() const {
  const Node* r = root();
  // Points into the root node, so it is valid only while some Error still holds the chain.
  return r && r->rpc ? &*r->rpc : nullptr;
}

ErrorTag Error::root_tag() const {
  const Node* r = root();
  return r ? r->tag : ErrorTag::None;
}

}  // namespace zof
