// Inflating gzip_packed data (gzip or zlib format) with a bound on the output.
// https://core.telegram.org/mtproto/service_messages#packed-object
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace zof::mtproto {

constexpr size_t kMaxInflated = 32 << 20;

// `work`, when given, is increased by the bytes inflated on the way, whether
// the member then inflates whole or fails (past `max_out`, damaged,
// truncated): what a caller with a bound over several members charges
// against it.
Result<std::vector<uint8_t>> gunzip(std::span<const uint8_t> packed, size_t max_out = kMaxInflated,
                                    size_t* work = nullptr);

}  // namespace zof::mtproto
