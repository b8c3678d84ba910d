// AES-256-IGE on OpenSSL's AES block functions, for 32-bit ARM processors
// without AES instructions: OpenSSL's table-based AES in assembly, the same
// code its EVP layer runs there, called once per block straight, without
// EVP's dispatch on every block (which cost about 6 % of a one-channel
// search on an ARMv7 processor, counted in instructions).
//
// The block functions are marked deprecated in OpenSSL 3 in favour of EVP;
// they stay exported and supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "crypto/aes_ige.h"

namespace zof::crypto::ige {
namespace {

// A 16-byte block as four words, XORed word by word.
struct Block {
  uint32_t w[4];
  void load(const uint8_t* p) { std::memcpy(w, p, 16); }
  void store(uint8_t* p) const { std::memcpy(p, w, 16); }
  void operator^=(const Block& o) {
    for (int i = 0; i < 4; ++i) w[i] ^= o.w[i];
  }
};

}  // namespace

void table_blocks(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32], const uint8_t iv[32], Dir dir) {
  AES_KEY k;
  const bool enc = dir == Dir::Encrypt;
  if ((enc ? AES_set_encrypt_key(key, 256, &k) : AES_set_decrypt_key(key, 256, &k)) != 0) {
    fatal("crypto: AES key set-up failed");
  }
  // out_i = F(in_i ^ before) ^ after, then before = out_i and after = in_i;
  // the iv's first half is c_0's predecessor, its second p_0's.
  Block before, after, x, cur;
  before.load(enc ? iv : iv + 16);
  after.load(enc ? iv + 16 : iv);
  for (size_t off = 0; off < n; off += 16) {
    cur.load(in + off);  // read before out, which may be the same bytes, is written
    x = cur;
    x ^= before;
    uint8_t b[16];
    x.store(b);
    if (enc) {
      AES_encrypt(b, b, &k);
    } else {
      AES_decrypt(b, b, &k);
    }
    x.load(b);
    x ^= after;
    x.store(out + off);
    before = x;
    after = cur;
    OPENSSL_cleanse(b, sizeof b);
  }
  OPENSSL_cleanse(&k, sizeof k);
  OPENSSL_cleanse(&before, sizeof before);
  OPENSSL_cleanse(&after, sizeof after);
  OPENSSL_cleanse(&x, sizeof x);
  OPENSSL_cleanse(&cur, sizeof cur);
}

}  // namespace zof::crypto::ige
