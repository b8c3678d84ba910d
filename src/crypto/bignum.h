// Internal helpers of the crypto layer: owning wrappers around OpenSSL's
// BIGNUM and a few conversions. Not part of the layer's interface.
#pragma once

#include <openssl/bn.h>

#include <memory>

#include "crypto/crypto.h"

namespace zof::crypto::detail {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bn_new();
Bn bn_from(BytesView big_endian);
Bn bn_from_word(unsigned long w);
BnCtx bn_ctx();
// Big-endian bytes, left-padded with zeros to `len`. A value that does not
// fit gives its minimal form (callers size `len` so this does not happen).
Bytes bn_to_bytes(const BIGNUM* v, size_t len);
// Minimal big-endian form (empty for zero).
Bytes bn_to_bytes(const BIGNUM* v);
// Ends the process: OpenSSL failed at something that only fails when memory
// runs out.
[[noreturn]] void bn_fail(const char* what);

// p is a 2048-bit safe prime: p and (p-1)/2 both prime. The full check,
// without the cache check_dh_params keeps.
bool is_safe_prime_2048(BytesView p);

// 2^(2048-64) <= value <= p - 2^(2048-64), which also implies 1 < value < p-1.
bool dh_value_in_range(const BIGNUM* value, const BIGNUM* p);

}  // namespace zof::crypto::detail
