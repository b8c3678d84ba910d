// Hashes, AES-256-IGE round trips and auth_key_id. The AES-IGE known answers
// from Telegram's worked example are in key_exchange_test.cpp.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

using testsupport::hex;
using testsupport::to_hex;

BytesView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Hashes, KnownDigestsAndPartsEqualTheWhole) {
  EXPECT_EQ(to_hex(sha1(text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha1(text(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1({text("a"), text(""), text("bc")}), sha1(text("abc")));
  EXPECT_EQ(sha256({text("ab"), text("c")}), sha256(text("abc")));
}

TEST(Random, FillsAndDiffers) {
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(AesIge, RoundTripsAndChainsEveryBlock) {
  Bytes key = random_bytes(32), iv = random_bytes(32);
  for (size_t len : {0, 16, 32, 48, 1024, 4096}) {
    Bytes plain = random_bytes(len);
    Bytes cipher = aes_ige_encrypt(plain, key, iv);
    ASSERT_EQ(cipher.size(), len);
    if (len > 0) {
      EXPECT_NE(cipher, plain);
    }
    EXPECT_EQ(aes_ige_decrypt(cipher, key, iv), plain) << len;
  }
  // Equal plaintext blocks give different ciphertext blocks (unlike ECB), and
  // a change in the first block reaches the last one.
  Bytes plain(64, 0x5a);
  Bytes c1 = aes_ige_encrypt(plain, key, iv);
  EXPECT_NE(Bytes(c1.begin(), c1.begin() + 16), Bytes(c1.begin() + 16, c1.begin() + 32));
  plain[0] ^= 1;
  Bytes c2 = aes_ige_encrypt(plain, key, iv);
  EXPECT_NE(Bytes(c1.end() - 16, c1.end()), Bytes(c2.end() - 16, c2.end()));
  // Both halves of the iv matter.
  Bytes iv2 = iv;
  iv2[31] ^= 1;
  EXPECT_NE(aes_ige_encrypt(plain, key, iv2), c2);
}

TEST(AesIge, RejectsBadLengths) {
  Bytes key(32, 1), iv(32, 2);
  EXPECT_TRUE(aes_ige_encrypt(Bytes(15), key, iv).empty());
  EXPECT_TRUE(aes_ige_decrypt(Bytes(17), key, iv).empty());
  EXPECT_TRUE(aes_ige_encrypt(Bytes(16), Bytes(16), iv).empty());
  EXPECT_TRUE(aes_ige_encrypt(Bytes(16), key, Bytes(16)).empty());
}

TEST(AuthKeyId, LowSixtyFourBitsOfSha1) {
  // The same key and id as in message_test.cpp (computed with Telethon).
  Bytes key = hex(
      "821473401fc4233b234572e211254a8918afe4b1d4b93e1bfc271da06d919dbd8c26f3ab7214bd763ace8af6"
      "378537beb92ffc21594b44bbafd582f5b9a4196cdab387d851147c173277955dc1ac1ad5112117c5333f33e6"
      "018ccb2167aa37badfe8a0305fba640ec596160349f92e1fd6c2df4e4c45b86049c6f434bf92ad3522ff3520"
      "4e8a55fda2eb1d1d23781c029a7de7793f4c53519abc23af4f4654d0d73dfbf8aba6e828795ad1c3743b7b7a"
      "b43db4fd8af9708540ef00309f90e51685ad4ccb7d65b32ceed32f02740979160ff326c2c7bc47cab96ee561"
      "4f143961c448d8da9ec05f8d8448939e7dc860b68b4d640347ce0dc123f694823a09f058");
  EXPECT_EQ(auth_key_id(key), 0xd664f26e984f74b8ULL);
  EXPECT_EQ(to_hex(auth_key_id_bytes(key)), "b8744f986ef264d6");
}

}  // namespace
}  // namespace zof::crypto
