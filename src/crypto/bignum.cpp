/*
 * Wraps OpenSSL big numbers: owned values are built from bytes or words, written back as bytes,
 * and range-checked for Diffie-Hellman. Failed allocations and arithmetic end the process through
 * bn_fail, so the handles returned are never null.
 */
#include "crypto/bignum.h"

#include <string>

#include "base/log.h"

namespace zof::crypto::detail {

void bn_fail(const char* what) { fatal(std::string("crypto: ") + what + " failed"); }

Bn bn_new() {
  Bn b(BN_new());
  if (!b) bn_fail("BN_new");
  return b;
}

Bn bn_from(BytesView big_endian) {
  static const uint8_t zero = 0;
  // An empty view may carry a null pointer; the dummy byte replaces it, and with length 0 the
  // result is zero.
  const uint8_t* data = big_endian.empty() ? &zero : big_endian.data();
  Bn b(BN_bin2bn(data, static_cast<int>(big_endian.size()), nullptr));
  if (!b) bn_fail("BN_bin2bn");
  return b;
}

Bn bn_from_word(unsigned long w) {
  Bn b = bn_new();
  if (!BN_set_word(b.get(), w)) bn_fail("BN_set_word");
  return b;
}

BnCtx bn_ctx() {
  BnCtx c(BN_CTX_new());
  if (!c) bn_fail("BN_CTX_new");
  return c;
}

Bytes bn_to_bytes(const BIGNUM* v, size_t len) {
  // Tested first because BN_bn2binpad returns -1 for a value too wide, which would end the process
  // below.
  if (static_cast<size_t>(BN_num_bytes(v)) > len) return bn_to_bytes(v);
  Bytes out(len);
  if (len > 0 && BN_bn2binpad(v, out.data(), static_cast<int>(len)) < 0) bn_fail("BN_bn2binpad");
  return out;
}

Bytes bn_to_bytes(const BIGNUM* v) {
  Bytes out(static_cast<size_t>(BN_num_bytes(v)));
  if (!out.empty()) BN_bn2bin(v, out.data());
  return out;
}

bool dh_value_in_range(const BIGNUM* value, const BIGNUM* p) {
  Bn low = bn_new();
  // Setting bit 1984 of a fresh zero gives 2^1984.
  if (!BN_set_bit(low.get(), 2048 - 64)) bn_fail("BN_set_bit");
  Bn high = bn_new();
  if (!BN_sub(high.get(), p, low.get())) bn_fail("BN_sub");
  // 1 < value < p - 1 holds whenever the tighter range holds, as long as
  // p - 2^1984 < p - 1; both are checked to keep the rule explicit.
  Bn one = bn_from_word(1);
  Bn p_minus_1 = bn_new();
  if (!BN_sub(p_minus_1.get(), p, one.get())) bn_fail("BN_sub");
  if (BN_cmp(value, one.get()) <= 0 || BN_cmp(value, p_minus_1.get()) >= 0) return false;
  // Both ends are inclusive; if p < 2^1985, high is below low and every value is refused.
  return BN_cmp(value, low.get()) >= 0 && BN_cmp(value, high.get()) <= 0;
}

}  // namespace zof::crypto::detail
