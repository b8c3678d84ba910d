// Inflating gzip_packed data (gzip or zlib format) with a bound on the output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace zof::mtproto {

constexpr size_t kMaxInflated = 32 << 20;

Result<std::vector<uint8_t>> gunzip(std::span<const uint8_t> packed, size_t max_out = kMaxInflated);

}  // namespace zof::mtproto
