// The byte buffers every layer passes around: an owned buffer, a read-only
// view of one, and bytes that may lie inside a larger block shared with
// others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zof {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Read-only bytes that either own their storage or lie inside a block that
// others hold too: an answer where it arrived, inside the packet buffer, so
// that it is handed on without a copy. The block stays alive as long as any
// SharedBytes viewing it.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Implicit, as its bytes are the caller's bytes: code that made a Bytes
  // hands it on as it is.
  SharedBytes(Bytes owned) : own_(std::move(owned)) {}
  // `view` lies inside `block`.
  SharedBytes(std::shared_ptr<const uint8_t[]> block, BytesView view) : block_(std::move(block)), view_(view) {}

  const uint8_t* data() const { return block_ ? view_.data() : own_.data(); }
  size_t size() const { return block_ ? view_.size() : own_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  // Read wherever a view is asked for (the decoders take views).
  operator BytesView() const { return {data(), size()}; }
  // Whether the bytes lie in a shared block rather than storage of their own.
  bool shares_block() const { return block_ != nullptr; }

  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  Bytes own_;
  std::shared_ptr<const uint8_t[]> block_;
  BytesView view_;
};

}  // namespace zof
