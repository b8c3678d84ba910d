// RSA keys, raw RSA and RSA_PAD through a generated private key.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

using testsupport::cat;
using testsupport::hex;
using testsupport::to_hex;

// The SubjectPublicKeyInfo wrapping ("BEGIN PUBLIC KEY") of the key that telegram_production()
// returns. ReadsSpkiFormToo holds the two together by fingerprint and n, so this text has to
// change whenever that built-in key does.
const char* kProductionSpki =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA6LszBcC1LGzyr992NzE0\n"
    "ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9k\n"
    "rM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO62cECs5HKhT5DZ98K33vmWiLowc621dQ\n"
    "uwKWSQKjWf50XYFw42h21P2KXUGyp2y/+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5\n"
    "gpYc397aYp438fsJoHIgJ2lgMv5h7WY9t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRU\n"
    "hebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP\n"
    "8wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// p_q_inner_data_dc and its padding from Telegram's worked example (see
// key_exchange_test.cpp for the pinned page).
const Bytes kPageData = hex(
    "955FF5A9081503491A5532EFE1000000043ED3340300000004559F914B00000037D3746B7F006B2C54257AF5"
    "763139A51A320B7B03E28A32871E3E5EE3861063F05B0B293472632655CF5D74D7A20CB87D7DF1915A950EAA"
    "3401043ABC93284202000000");
// 92 bytes, which fill the 100 bytes of kPageData up to the 192 that rsa_pad_decrypt returns. A
// change in the length of one has to be balanced in the other.
const Bytes kPagePadding = hex(
    "D46DD3A0F3F23299F44E54691F638AA6C4C10B47D8308871F78B2506087CD32319E78A0EF392261E5FD3AAEC"
    "03920DB340B8C0AF35C59D958E969FF4B4EA82EA83BD2C1F125272FF6A825A34090CEBA7C177C171D242B73A"
    "3BE324F2");

TEST(RsaPublicKey, ProductionKeyFingerprint) {
  const RsaPublicKey& k = RsaPublicKey::telegram_production();
  EXPECT_EQ(k.fingerprint(), 0xd09d1d85de64fd85ULL);
  EXPECT_EQ(k.n().size(), 256u);
  // The exponent 65537 as big-endian bytes without leading zeros.
  EXPECT_EQ(to_hex(k.e()), "010001");
}

TEST(RsaPublicKey, ReadsSpkiFormToo) {
  auto k = RsaPublicKey::from_pem(kProductionSpki);
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->fingerprint(), 0xd09d1d85de64fd85ULL);
  EXPECT_EQ(k->n(), RsaPublicKey::telegram_production().n());
}

TEST(RsaPublicKey, RejectsWhatIsNotAKey) {
  // The last case has correct PEM framing, but its base64 body decodes to three zero bytes, which
  // hold no key structure.
  for (const char* pem : {"", "hello", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"}) {
    EXPECT_FALSE(RsaPublicKey::from_pem(pem).ok()) << pem;
  }
}

// Generating a 2048-bit key is slow, so the suite makes one and its tests share it. They only read
// it, which keeps them independent of their order.
class RsaWithPrivateKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = RsaPrivateKey::generate(2048);
    ASSERT_TRUE(k.ok()) << k.error().text();
    // The key is moved out of the result onto the heap, where the fixture owns it until
    // TearDownTestSuite deletes it.
    key_ = new RsaPrivateKey(std::move(k).value());
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static RsaPrivateKey* key_;
};
RsaPrivateKey* RsaWithPrivateKey::key_ = nullptr;

TEST_F(RsaWithPrivateKey, PemFormsRoundTrip) {
  std::string pub = key_->public_pem();
  // rfind with position 0 can match only at the start, so this is a prefix test. The header is the
  // PKCS#1 one, unlike that of kProductionSpki.
  EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u) << pub;
  auto parsed = RsaPublicKey::from_pem(pub);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->n(), key_->public_key().n());
  EXPECT_EQ(parsed->fingerprint(), key_->public_key().fingerprint());
  EXPECT_EQ(parsed->n().size(), 256u);

  auto again = RsaPrivateKey::from_pem(key_->to_pem());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->public_key().fingerprint(), key_->public_key().fingerprint());
  // A public PEM carries no private exponent, so the private reader has to refuse it.
  EXPECT_FALSE(RsaPrivateKey::from_pem(pub).ok());
}

TEST_F(RsaWithPrivateKey, RawRsaRoundTrip) {
  const RsaPublicKey pub = key_->public_key();
  // The first message is the number zero, which raw RSA maps to zero: both directions must still
  // give 256 bytes. The second gets 56 zero bytes in front, which also keeps it below n.
  for (Bytes m : {hex("00"), random_bytes(200)}) {
    Bytes m256 = cat({Bytes(256 - m.size(), 0), m});  // leading zeros kept
    Bytes c = rsa_encrypt_raw(pub, m256);
    ASSERT_EQ(c.size(), 256u);
    auto back = key_->decrypt_raw(c);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, m256);
  }
  EXPECT_FALSE(key_->decrypt_raw(Bytes(255, 1)).ok());
  // 256 bytes of 0xff are 2^2048 - 1, at least as large as any 2048-bit modulus.
  EXPECT_FALSE(key_->decrypt_raw(Bytes(256, 0xff)).ok());  // not below n
}

TEST_F(RsaWithPrivateKey, RsaPadRoundTrip) {
  const RsaPublicKey pub = key_->public_key();
  // 144 bytes is the longest input accepted here; 145 is refused below with an empty result.
  for (size_t len : {0, 1, 100, 144}) {
    Bytes data = random_bytes(len);
    Bytes enc = rsa_pad_encrypt(pub, data);
    ASSERT_EQ(enc.size(), 256u) << len;
    auto dec = rsa_pad_decrypt(*key_, enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    ASSERT_EQ(dec->size(), 192u);
    // The result is the data plus its padding, with no length in it, so only the first len bytes
    // can be compared.
    EXPECT_EQ(Bytes(dec->begin(), dec->begin() + static_cast<std::ptrdiff_t>(len)), data);
  }
  EXPECT_TRUE(rsa_pad_encrypt(pub, Bytes(145)).empty());
  // Only 2048-bit keys.
  EXPECT_TRUE(rsa_pad_encrypt(RsaPublicKey::from_n_e(hex("C3"), hex("03")), Bytes(10)).empty());
}

TEST_F(RsaWithPrivateKey, FixedSourceGivesTheWorkedExamplesPaddedData) {
  const RsaPublicKey pub = key_->public_key();
  // The source is used in order: 92 bytes of padding, then 32-byte temp keys. Eight of them are
  // supplied because a key whose result is not below n is passed over for the next.
  Bytes enc = rsa_pad_encrypt_with(pub, kPageData, cat({kPagePadding, random_bytes(32 * 8)}));
  ASSERT_EQ(enc.size(), 256u);
  auto dec = rsa_pad_decrypt(*key_, enc);
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(to_hex(*dec), to_hex(cat({kPageData, kPagePadding})));
  // Deterministic for a fixed source.
  Bytes source = cat({kPagePadding, random_bytes(32 * 8)});
  EXPECT_EQ(rsa_pad_encrypt_with(pub, kPageData, source), rsa_pad_encrypt_with(pub, kPageData, source));
  EXPECT_TRUE(rsa_pad_encrypt_with(pub, kPageData, kPagePadding).empty());  // no temp key
}

TEST_F(RsaWithPrivateKey, RetriesWithTheNextTempKeyWhenAboveTheModulus) {
  const RsaPublicKey pub = key_->public_key();
  // Find a temp key whose key_aes_encrypted is >= n: alone it gives nothing.
  Bytes bad;
  // A random key fails with a chance of about (2^2048 - n) / 2^2048, which depends on the
  // generated modulus, so the search is repeated but bounded.
  for (int i = 0; i < 2000 && bad.empty(); ++i) {
    Bytes k = random_bytes(32);
    if (rsa_pad_encrypt_with(pub, kPageData, cat({kPagePadding, k})).empty()) bad = k;
  }
  ASSERT_FALSE(bad.empty()) << "no temp key above the modulus found";
  Bytes good;
  for (int i = 0; i < 2000 && good.empty(); ++i) {
    Bytes k = random_bytes(32);
    if (!rsa_pad_encrypt_with(pub, kPageData, cat({kPagePadding, k})).empty()) good = k;
  }
  Bytes enc = rsa_pad_encrypt_with(pub, kPageData, cat({kPagePadding, bad, good}));
  // Equal output shows that the rejected key leaves no trace: the padding is kept and only the
  // temp key is replaced.
  EXPECT_EQ(enc, rsa_pad_encrypt_with(pub, kPageData, cat({kPagePadding, good})));
  auto dec = rsa_pad_decrypt(*key_, enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, cat({kPageData, kPagePadding}));
}

TEST_F(RsaWithPrivateKey, TamperedOrForeignDataIsRejected) {
  const RsaPublicKey pub = key_->public_key();
  Bytes enc = rsa_pad_encrypt(pub, kPageData);
  ASSERT_EQ(enc.size(), 256u);
  // One flipped bit changes the whole decrypted number or lifts it to n or above, so the first, a
  // middle and the last byte must all be refused.
  for (size_t pos : {0, 100, 255}) {
    Bytes t = enc;
    t[pos] ^= 0x01;
    EXPECT_FALSE(rsa_pad_decrypt(*key_, t).ok()) << pos;
  }
  // A well-formed value that was never RSA_PAD: raw RSA of random bytes.
  Bytes m = cat({hex("00"), random_bytes(255)});
  // The leading 00 keeps m below n, so the RSA step itself succeeds and the refusal has to come
  // from the checks on the RSA_PAD contents.
  EXPECT_FALSE(rsa_pad_decrypt(*key_, rsa_encrypt_raw(pub, m)).ok());
  EXPECT_FALSE(rsa_pad_decrypt(*key_, Bytes(100)).ok());
  // Encrypted for the production key, not ours.
  EXPECT_FALSE(rsa_pad_decrypt(*key_, rsa_pad_encrypt(RsaPublicKey::telegram_production(), kPageData)).ok());
}

}  // namespace
}  // namespace zof::crypto
