// Base64, RFC 4648 standard alphabet with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zof::base64 {

std::string encode(std::string_view data);
std::string encode(std::span<const uint8_t> data);

// Strict decoding: padding required, CR and LF ignored anywhere, any other
// byte outside the alphabet is an error "illegal base64 data at input byte N"
// (N: zero-based offset into the input). Unused low bits of the last
// character before the padding need not be zero.
Result<std::string> decode(std::string_view text);

}  // namespace zof::base64
