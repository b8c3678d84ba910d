// Two-step verification SRP. The fixed vectors were computed with Telethon
// 1.25 (Debian's python3-telethon) for the inputs below and Telegram's DH
// prime with g = 3; the server side is checked against them and against our
// own client.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

using testsupport::hex;
using testsupport::to_hex;

constexpr int32_t kG = 3;
// The last two bytes are the UTF-8 form of an accented e, so the vectors also cover a password
// outside ASCII.
const std::string kPassword = "correct horse \xc3\xa9";
// The salts differ in length, 24 and 16 bytes, so swapping them by mistake changes the hashed
// input.
const Bytes kSalt1 = hex("c6dedc3baee75f9766e7d2652e44ac15876219f407bdd551");
const Bytes kSalt2 = hex("8985ce6bfebec1dc096a1c0f708c5955");
const char* kPh2 = "343a211c3f5edda6792cad54526fb0fe32f72d49eee22d6558e71d57d6138232";
// The verifier that srp_verifier derives from kPh2 and kG. The server side works from this value
// and never needs the password.
const Bytes kV = hex(
    "1c8535dda7e07e1dacbc9a5238b738fed8725804d0c6f2baaad317022d6fc86f958fd98f39d74a1e141eeaa0"
    "6a4982eafd1833bb110abd9d6bf6c361457d6fc081ea0c873c07417ba02e7a4d032f99df82e662ebe216b746"
    "535dc39dd50e1ff47b85fdcfc19f5ea9c728e2d0aa6ebda3f6c552a9c471bc451e5029e58e334c5340385bdf"
    "5d8f2aa89d83dbcbefd50e88e3e41deda76c0c30a75e3659d531ebd75719e270957012f495ccfc0aa6f413d2"
    "754c6899c44d27c77d91aeebbca67d9761e0adc25957dcf225d962d06e9c572c934d6ecaa729dd41e0c10556"
    "45ab5387b581672e5adb3a51987164636aac4ed66eadea39338c2fca3e74c57d898a7bdf");
// The server's secret b and the client's secret a (four copies of a SHA-512).
const Bytes kB = hex(
    "ec7dcb08ea0cb90b42dfedbcfbf7850b9d2fd1edcc2e1d82d51a3d14e21fcb179dea1e3965ff8d56399f50c8"
    "ac87d47bdab1aa681511605237aee8f744e04cf3ec7dcb08ea0cb90b42dfedbcfbf7850b9d2fd1edcc2e1d82"
    "d51a3d14e21fcb179dea1e3965ff8d56399f50c8ac87d47bdab1aa681511605237aee8f744e04cf3ec7dcb08"
    "ea0cb90b42dfedbcfbf7850b9d2fd1edcc2e1d82d51a3d14e21fcb179dea1e3965ff8d56399f50c8ac87d47b"
    "dab1aa681511605237aee8f744e04cf3ec7dcb08ea0cb90b42dfedbcfbf7850b9d2fd1edcc2e1d82d51a3d14"
    "e21fcb179dea1e3965ff8d56399f50c8ac87d47bdab1aa681511605237aee8f744e04cf3");
// The server's public value, derived from kV and kB. Changing either of those, kG or the prime
// makes this constant and kM1 stale.
const Bytes kSrpB = hex(
    "0443ada6dc9d162b778cd29766c1dc8d065cb6e1ab1510c24a08534fc362a307d55bff93b1bab3f74bb1f7f1"
    "c9464129691cb33f55dc889679e00ab7776b1fb7e8cd6076af9976066826db0ad472ff96088a9d84822ba421"
    "6bb797a7c294f05641c883bedf95e8177cd84ac949db12606ff08e0cccfd64e833950c7c6e3cdaf7ed1a4bf3"
    "db8722133fec831e90ea58b5d70626348172c0205971a58db09da7683df86a7468a4d921e7726270eaec5f60"
    "ab7d15b6a16482e25ed10cfc577046fe9b7d0838437db4943b434a9a223892ed8115ca8941782d79f26ccc58"
    "02f2c212602c725214c1e63ca5da6f91ae4a13174a95533817e8974277077e7534ec3122");
// Passed as the optional last argument of srp_client, it replaces the random secret and makes A
// and M1 reproducible.
const Bytes kA = hex(
    "b81d5e72d378b6d7b12fe14482088532ba3ba66a9012ffab3bd2f7a7a6b1bcb756bf2e24dccbd7ddb5f4e2b7"
    "e1d1cd4e2a1c7d62748e2a3b61471f54d21a0373b81d5e72d378b6d7b12fe14482088532ba3ba66a9012ffab"
    "3bd2f7a7a6b1bcb756bf2e24dccbd7ddb5f4e2b7e1d1cd4e2a1c7d62748e2a3b61471f54d21a0373b81d5e72"
    "d378b6d7b12fe14482088532ba3ba66a9012ffab3bd2f7a7a6b1bcb756bf2e24dccbd7ddb5f4e2b7e1d1cd4e"
    "2a1c7d62748e2a3b61471f54d21a0373b81d5e72d378b6d7b12fe14482088532ba3ba66a9012ffab3bd2f7a7"
    "a6b1bcb756bf2e24dccbd7ddb5f4e2b7e1d1cd4e2a1c7d62748e2a3b61471f54d21a0373");
const char* kGA =
    "32e500eccd224e3a6c19cb0afa9c626b0559500f53e6e52e803594410e0c86233dbe8ff66519c5a3b6a8bf62"
    "2539460b54057945a4f39a11d9baf7b34a647e602d45a0a83193f0e43320f6c5d2b624acd3d9693bffaef68f"
    "6043758c025e1c716c195e24f18b0420bcc0394c610fa7e014cdb8a8ea38854e91f6b5a61b1d700459c61f7a"
    "c764bd9f7090eccf2e52044d3eeeefea7daf1aa9e86789ab38ab3e2b87780c4064df4a858acd4a693c24ea87"
    "ac06caf1372f9ed6ba6d3d8126feba651fa1c0230343547435dc184dfe2056267c6af50b7bd98c7392d59d61"
    "8d7f22c1f0eadbb5c8e6e0df20d7f5607093d539d13329a4c574493a3a5da9d84e6d024c";
const char* kM1 = "c4802fb289209933013e7f3975d2e0098172a86401b8b4c726df8097e575e66b";

// Each call builds a fresh set that matches the vectors, so a test can spoil one field without
// affecting the others. srp_id is not an input of srp_server_check.
SrpParams params() {
  SrpParams p;
  p.salt1 = kSalt1;
  p.salt2 = kSalt2;
  p.g = kG;
  p.p = testsupport::telegram_dh_prime();
  p.srp_B = kSrpB;
  p.srp_id = 42;
  return p;
}

// Everything but the proof and the verifier is fixed, so this accepts only answers made for
// params(), that is for kSrpB and the two salts above.
bool server_accepts(const SrpAnswer& a, BytesView v = kV) {
  return srp_server_check(v, kB, kSrpB, kG, testsupport::telegram_dh_prime(), kSalt1, kSalt2, a.A, a.M1);
}

TEST(SrpVectors, ClientMatchesAnIndependentImplementation) {
  // The password hash is compared first, so a failure there can be told apart from one in the
  // exchange that builds on it.
  EXPECT_EQ(to_hex(srp_password_hash(kPassword, kSalt1, kSalt2)), kPh2);
  auto ans = srp_client(kPassword, params(), kA);
  ASSERT_TRUE(ans.ok()) << ans.error().text();
  EXPECT_EQ(to_hex(ans->A), kGA);
  EXPECT_EQ(to_hex(ans->M1), kM1);
}

TEST(SrpVectors, ServerSideMatchesAndAcceptsTheClient) {
  const Bytes& p = testsupport::telegram_dh_prime();
  // The server values form a chain: the password hash gives the verifier, and the verifier with kB
  // gives B.
  EXPECT_EQ(srp_verifier(hex(kPh2), kG, p), kV);
  EXPECT_EQ(srp_server_B(kV, kB, kG, p), kSrpB);
  // The proof comes from the vectors and not from srp_client, so an error shared by our client and
  // server cannot hide here.
  EXPECT_TRUE(server_accepts({hex(kGA), hex(kM1)}));
}

TEST(SrpRoundTrip, RandomSecretIsAccepted) {
  for (int i = 0; i < 3; ++i) {
    // Without a third argument the client draws its own secret, so A and M1 differ on each pass.
    auto ans = srp_client(kPassword, params());
    ASSERT_TRUE(ans.ok()) << ans.error().text();
    EXPECT_EQ(ans->A.size(), 256u);
    EXPECT_EQ(ans->M1.size(), 32u);
    // Guards against a client that falls back to the fixed secret of the vectors.
    EXPECT_NE(to_hex(ans->A), kGA);
    EXPECT_TRUE(server_accepts(*ans));
  }
}

TEST(SrpRoundTrip, FreshServerStateFromAPassword) {
  // What a server does when a password is set: verifier from PH2, a random b.
  const Bytes& p = testsupport::telegram_dh_prime();
  // The first salt is 40 bytes here against 24 in the vectors, so the hash is not tied to one salt
  // length.
  const Bytes s1 = random_bytes(40), s2 = random_bytes(16);
  Bytes v = srp_verifier(srp_password_hash("secret", s1, s2), kG, p);
  Bytes b = random_bytes(256);
  Bytes B = srp_server_B(v, b, kG, p);
  // Filled by position: salt1, salt2, g, p, srp_B, srp_id.
  SrpParams prm{s1, s2, kG, p, B, 7};
  auto good = srp_client("secret", prm);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_TRUE(srp_server_check(v, b, B, kG, p, s1, s2, good->A, good->M1));
  auto bad = srp_client("Secret", prm);
  // The client cannot tell that the password is wrong: it completes normally, and only the
  // server's check of M1 refuses it.
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(srp_server_check(v, b, B, kG, p, s1, s2, bad->A, bad->M1));
}

TEST(SrpServerCheck, RejectsWrongProofs) {
  const Bytes& p = testsupport::telegram_dh_prime();
  const Bytes A = hex(kGA), M1 = hex(kM1);
  Bytes m1_flipped = M1;
  m1_flipped[31] ^= 1;
  Bytes p_minus_1 = p;
  // p is an odd prime, so its last byte is not zero and the subtraction needs no borrow.
  p_minus_1[255] -= 1;
  // The values of A cover the edges of its range. With A = 0 or A = p the server's shared value (A
  // * v^u)^b mod p is zero whatever the verifier is, so such an A must never count as proof of a
  // password.
  const struct { const char* name; Bytes A, M1; } cases[] = {
      {"wrong M1", A, m1_flipped},
      {"short M1", A, Bytes(M1.begin(), M1.end() - 1)},
      {"A = 0", Bytes(256, 0), M1},
      {"A = 1", hex("01"), M1},
      {"A = p - 1", p_minus_1, M1},
      {"A = p", p, M1},
  };
  for (const auto& c : cases) EXPECT_FALSE(server_accepts({c.A, c.M1})) << c.name;
  // A proof made with another password.
  auto other = srp_client("wrong", params(), kA);
  ASSERT_TRUE(other.ok());
  // A is valid here, so the refusal rests on M1 alone.
  EXPECT_FALSE(server_accepts(*other));
}

TEST(SrpClient, RejectsBadServerParameters) {
  SrpParams p = params();
  p.srp_B = Bytes(256, 0);
  EXPECT_FALSE(srp_client(kPassword, p, kA).ok());
  // p is zero modulo p, so it must be refused just like the plain zero above.
  p.srp_B = testsupport::telegram_dh_prime();  // B = p
  EXPECT_FALSE(srp_client(kPassword, p, kA).ok());
  // Restores the good B; otherwise the next case would fail for the old reason and prove nothing
  // about g.
  p = params();
  p.g = 2;  // not a generator of the right subgroup for this prime
  EXPECT_FALSE(srp_client(kPassword, p, kA).ok());
  p = params();
  // Toggling bit 1 keeps the number odd and of the same length, so a parity or size check alone
  // would not catch it.
  p.p[255] ^= 2;  // no longer prime
  EXPECT_FALSE(srp_client(kPassword, p, kA).ok());
  // A secret a whose g^a falls outside the safe range.
  EXPECT_FALSE(srp_client(kPassword, params(), hex("01")).ok());
}

}  // namespace
}  // namespace zof::crypto
