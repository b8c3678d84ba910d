// The engines of AES-256-IGE (on x86 AES-NI, on the ARMv8 cryptography
// extension, on OpenSSL's AES block functions) against OpenSSL's EVP engine,
// which serves as the oracle: random keys, ivs and lengths, both directions,
// separate and shared input/output buffers. Each engine's cases run where the
// processor has its instructions and are skipped elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_ige.h"
#include "crypto/crypto.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

Bytes run(void (*engine)(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, ige::Dir),
          const Bytes& in, const Bytes& key, const Bytes& iv, ige::Dir dir) {
  Bytes out(in.size());
  engine(in.data(), out.data(), in.size(), key.data(), iv.data(), dir);
  return out;
}

struct Engine {
  const char* name;
  bool (*aes_available)();
  bool (*sha_available)();
  void (*blocks)(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, ige::Dir);
  void (*decrypt_sha256)(const uint8_t*, uint8_t*, size_t, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*);
  void (*sha256)(const std::span<const uint8_t>*, size_t, uint8_t*);
};

const Engine kEngines[] = {
    {"aes-ni", &ige::aesni_available, &ige::aesni_sha_available, &ige::aesni_blocks, &ige::aesni_decrypt_sha256,
     &ige::shani_sha256},
    {"armv8", &ige::armv8_available, &ige::armv8_sha_available, &ige::armv8_blocks, &ige::armv8_decrypt_sha256,
     &ige::armv8_sha256},
    // OpenSSL's block functions without EVP: every processor; no hash of its own.
    {"table", [] { return true; }, [] { return false; }, &ige::table_blocks, nullptr, nullptr},
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class IgeEngine : public testing::TestWithParam<Engine> {};

TEST_P(IgeEngine, MatchesOpenSslOnRandomInputs) {
  const Engine& e = GetParam();
  if (!e.aes_available()) GTEST_SKIP() << "this processor lacks " << e.name;
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    Bytes key = random_bytes(32), iv = random_bytes(32);
    size_t len = 16 * (rng() % 300);
    Bytes data = random_bytes(len);
    for (ige::Dir dir : {ige::Dir::Encrypt, ige::Dir::Decrypt}) {
      Bytes want = run(&ige::openssl_blocks, data, key, iv, dir);
      Bytes got = run(e.blocks, data, key, iv, dir);
      ASSERT_EQ(got, want) << "len " << len << (dir == ige::Dir::Encrypt ? " encrypt" : " decrypt");
      // In place (the message layer encrypts and decrypts that way).
      Bytes inplace = data;
      e.blocks(inplace.data(), inplace.data(), len, key.data(), iv.data(), dir);
      ASSERT_EQ(inplace, want) << "in place, len " << len;
      Bytes inplace_ref = data;
      ige::openssl_blocks(inplace_ref.data(), inplace_ref.data(), len, key.data(), iv.data(), dir);
      ASSERT_EQ(inplace_ref, want) << "OpenSSL engine in place, len " << len;
    }
  }
}

// Decryption with the hash woven in against OpenSSL's decryption followed by
// OpenSSL's SHA-256 of prefix || plaintext. The lengths cover every way the
// hashed total (32 + n) ends against SHA-256's 64-byte blocks, the inputs
// shorter than one SHA block, and messages long enough for the woven loop.
TEST_P(IgeEngine, DecryptionWithItsHashMatchesOpenSsl) {
  const Engine& e = GetParam();
  if (!e.sha_available()) GTEST_SKIP() << e.name << ": no SHA-256 here";
  std::mt19937 rng(777);
  std::vector<size_t> lengths;
  for (size_t blocks = 0; blocks <= 20; ++blocks) lengths.push_back(16 * blocks);
  for (int i = 0; i < 100; ++i) lengths.push_back(16 * (rng() % 3000));
  for (size_t len : lengths) {
    Bytes key = random_bytes(32), iv = random_bytes(32), prefix = random_bytes(32);
    Bytes data = random_bytes(len);
    Bytes want_plain = run(&ige::openssl_blocks, data, key, iv, ige::Dir::Decrypt);
    Sha256 want_hash = sha256({prefix, want_plain});
    Bytes plain(len);
    Sha256 hash{};
    e.decrypt_sha256(data.data(), plain.data(), len, key.data(), iv.data(), prefix.data(), hash.data());
    ASSERT_EQ(plain, want_plain) << "len " << len;
    ASSERT_EQ(hash, want_hash) << "len " << len;
    Bytes inplace = data;
    Sha256 hash2{};
    e.decrypt_sha256(inplace.data(), inplace.data(), len, key.data(), iv.data(), prefix.data(), hash2.data());
    ASSERT_EQ(inplace, want_plain) << "in place, len " << len;
    ASSERT_EQ(hash2, want_hash) << "in place, len " << len;
  }
}

// The hash on the SHA instructions against OpenSSL's: every length around one and two
// blocks' ends, longer ones, and the same bytes cut into parts at random
// places (parts that end mid-block, empty parts, parts longer than a block,
// a part with no address).
TEST_P(IgeEngine, ShaInstructionHashMatchesOpenSsl) {
  const Engine& e = GetParam();
  if (!e.sha_available()) GTEST_SKIP() << e.name << ": no SHA-256 here";
  std::mt19937 rng(4242);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (int i = 0; i < 50; ++i) lengths.push_back(rng() % 20000);
  for (size_t len : lengths) {
    Bytes data = random_bytes(len);
    std::vector<std::span<const uint8_t>> parts;
    size_t at = 0;
    while (at < len || parts.size() < 2) {
      const size_t take = std::min<size_t>(len - at, rng() % 3 == 0 ? 0 : rng() % 150);
      parts.emplace_back(data.data() + at, take);
      at += take;
    }
    // An empty part with no address at all, after bytes that wait for a block.
    parts.insert(parts.begin() + 1, std::span<const uint8_t>());
    const std::span<const uint8_t> whole(data);
    Sha256 want{}, got_whole{}, got_parts{};
    ige::openssl_sha256(&whole, 1, want.data());
    e.sha256(&whole, 1, got_whole.data());
    e.sha256(parts.data(), parts.size(), got_parts.data());
    ASSERT_EQ(got_whole, want) << "len " << len;
    ASSERT_EQ(got_parts, want) << "len " << len << " in " << parts.size() << " parts";
  }
  // The known answer for "abc".
  const uint8_t abc[] = {'a', 'b', 'c'};
  const std::span<const uint8_t> part(abc);
  Sha256 h{};
  e.sha256(&part, 1, h.data());
  EXPECT_EQ(testsupport::to_hex(h), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The public calls use the engine chosen at start-up (AES-NI or OpenSSL);
// whichever it is, they agree with the OpenSSL engine. Telegram's known
// answers for the public calls are in key_exchange_test.cpp.
TEST(AesIgeEngines, EveryEngineRoundTripsAndAgreesWithThePublicCalls) {
  Bytes key(32), iv(32), data(48 * 3);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  Bytes want = run(&ige::openssl_blocks, data, key, iv, ige::Dir::Encrypt);
  EXPECT_EQ(aes_ige_encrypt(data, key, iv), want) << ige::engine_name();
  EXPECT_EQ(aes_ige_decrypt(want, key, iv), data) << ige::engine_name();
  EXPECT_EQ(run(&ige::openssl_blocks, want, key, iv, ige::Dir::Decrypt), data);
  Bytes into(data.size());
  aes_ige_into(into, data, key.data(), iv.data(), true);
  EXPECT_EQ(into, want);
  aes_ige_into(into, into, key.data(), iv.data(), false);
  EXPECT_EQ(into, data);
}

INSTANTIATE_TEST_SUITE_P(AesIgeEngines, IgeEngine, testing::ValuesIn(kEngines),
                         [](const testing::TestParamInfo<Engine>& p) {
                           const std::string n = p.param.name;
                           return n == "aes-ni" ? "AesNi" : n == "armv8" ? "Armv8" : "Table";
                         });

// The engine chosen at start-up is the one the processor calls for: where the
// test run names it (ZOF_EXPECT_ENGINE, set where the same tests run on
// emulated processors with and without the instructions), a silent fall back
// to OpenSSL, or a fast engine on a processor without its instructions, shows
// here and not only in the figures. The fused decryption and the short
// hashes follow the same choice.
TEST(AesIgeEngines, TheEngineChosenIsTheOneTheProcessorCallsFor) {
  const char* want = std::getenv("ZOF_EXPECT_ENGINE");
  if (!want) GTEST_SKIP() << "ZOF_EXPECT_ENGINE is not set; chosen: " << ige::engine_name();
  EXPECT_STREQ(ige::engine_name(), want);
  const bool fast = std::string(want) != "openssl";
  EXPECT_EQ(ige::fused_decrypt_sha256() != nullptr, fast);
  EXPECT_EQ(ige::fast_sha256() != nullptr, fast);
}

}  // namespace
}  // namespace zof::crypto
