// The byte buffers every layer passes around: an owned buffer and a read-only
// view of one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zof {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

}  // namespace zof
