// Internal: 64-bit modular multiplication and the Pollard–Brent factoring
// behind factorize_pq. Exposed so tests can run the portable path (the one
// 32-bit ARM builds use) on any host.
// https://core.telegram.org/mtproto/auth_key#proof-of-work
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zof::crypto::detail {

// a * b mod m without a 128-bit type: shift-and-add with overflow-safe adds.
uint64_t mulmod_portable(uint64_t a, uint64_t b, uint64_t m);
// a * b mod m with the widest type the host has.
uint64_t mulmod_fast(uint64_t a, uint64_t b, uint64_t m);

using MulMod = uint64_t (*)(uint64_t, uint64_t, uint64_t);

// Deterministic Miller–Rabin for every 64-bit n.
bool is_prime_u64(uint64_t n, MulMod mul);
// {p, q} with p <= q, p * q == n and both prime; nothing otherwise.
std::optional<std::pair<uint64_t, uint64_t>> factorize_u64(uint64_t n, MulMod mul);

}  // namespace zof::crypto::detail
