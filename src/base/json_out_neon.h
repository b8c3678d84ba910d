// The JSON string writer's sixteen-byte scan on NEON, for json_out.cpp (on
// processors where NEON is part of the baseline) and json_out_neon.cpp (a
// 32-bit build for ARMv7 that uses it only where the kernel reports NEON).
// Include only where __ARM_NEON is defined.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace zof::json::neon {

// 0xff for each of the sixteen bytes at `at` that is not written as it is:
// below 0x20, 0x80 and above, or one of " \ < > &; 0 for the others.
inline uint8x16_t special_bytes(const char* at) {
  const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(at));
  // As signed bytes, 0x80 and above are negative: one compare finds them
  // with the control bytes. " (0x22) and & (0x26) differ in one bit, as
  // < (0x3c) and > (0x3e) do: with that bit set, one compare finds each pair.
  uint8x16_t m = vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(0x20));
  m = vorrq_u8(m, vceqq_u8(v, vdupq_n_u8('\\')));
  m = vorrq_u8(m, vceqq_u8(vorrq_u8(v, vdupq_n_u8(0x04)), vdupq_n_u8(0x26)));
  return vorrq_u8(m, vceqq_u8(vorrq_u8(v, vdupq_n_u8(0x02)), vdupq_n_u8(0x3e)));
}

// Four bits for each byte of a mask from special_bytes, all set where it is.
inline uint64_t nibbles(uint8x16_t m) {
  // NEON has no byte mask move: shifting each 16-bit lane right by four and
  // keeping its low byte leaves a nibble per byte, byte k at bits 4k..4k+3.
  const uint8x8_t packed = vshrn_n_u16(vreinterpretq_u16_u8(m), 4);
  return vget_lane_u64(vreinterpret_u64_u8(packed), 0);
}

// The index of the first byte of s[i, n) that is not written as it is, or
// n; needs n >= 16.
inline size_t skip_plain(const char* s, size_t i, size_t n) {
  auto first = [](uint64_t bits) { return static_cast<size_t>(__builtin_ctzll(bits)) / 4; };
  // Thirty-two bytes a step while they are plain: one narrowing and one
  // move to the core registers for both blocks.
  for (; n - i >= 32; i += 32) {
    const uint8x16_t a = special_bytes(s + i), b = special_bytes(s + i + 16);
    if (nibbles(vorrq_u8(a, b)) == 0) continue;
    if (const uint64_t bits = nibbles(a)) return i + first(bits);
    return i + 16 + first(nibbles(b));
  }
  if (n - i >= 16) {
    if (const uint64_t bits = nibbles(special_bytes(s + i))) return i + first(bits);
    i += 16;
  }
  if (i == n) return n;
  // The last sixteen bytes of the string, overlapping those already passed:
  // their nibbles are dropped.
  const size_t back = 16 - (n - i);
  const uint64_t bits = nibbles(special_bytes(s + n - 16)) >> (4 * back);
  return bits ? i + first(bits) : n;
}

// The same, compiled out of line with NEON enabled (json_out_neon.cpp) for a
// 32-bit build whose baseline has no NEON; call only where the processor has it.
size_t skip_plain_outlined(const char* s, size_t i, size_t n);

}  // namespace zof::json::neon
