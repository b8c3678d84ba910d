// MTProto 2.0 message encryption. The fixed vectors were computed with
// Telethon 1.25 (Debian's python3-telethon) for the same key, plaintext and
// padding; the rest are round trips through both directions.
#include <gtest/gtest.h>

#include <set>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

using testsupport::cat;
using testsupport::hex;
using testsupport::to_hex;

// The input must not be longer than AuthKey, because the copy does not check. A shorter one would
// leave zeros at the end.
AuthKey make_key(BytesView b) {
  AuthKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Shared by the tests below and never modified; a test that needs a different key changes a copy.
// Both packets in the table start with b8744f986ef264d6, the id of this key.
const AuthKey kKey = make_key(hex(
    "821473401fc4233b234572e211254a8918afe4b1d4b93e1bfc271da06d919dbd8c26f3ab7214bd763ace8af6"
    "378537beb92ffc21594b44bbafd582f5b9a4196cdab387d851147c173277955dc1ac1ad5112117c5333f33e6"
    "018ccb2167aa37badfe8a0305fba640ec596160349f92e1fd6c2df4e4c45b86049c6f434bf92ad3522ff3520"
    "4e8a55fda2eb1d1d23781c029a7de7793f4c53519abc23af4f4654d0d73dfbf8aba6e828795ad1c3743b7b7a"
    "b43db4fd8af9708540ef00309f90e51685ad4ccb7d65b32ceed32f02740979160ff326c2c7bc47cab96ee561"
    "4f143961c448d8da9ec05f8d8448939e7dc860b68b4d640347ce0dc123f694823a09f058"));

// One message with each intermediate value of its encryption, all in hex. msg_key, aes_key, aes_iv
// and packet are compared directly with to_hex output, so their letter case must match it. A
// packet is the 8-byte key id, the 16-byte msg_key and the ciphertext.
struct Vector {
  const char* name;
  Direction dir;
  const char* plaintext;
  const char* padding;
  const char* msg_key;
  const char* aes_key;
  const char* aes_iv;
  const char* packet;
};

// Plaintext and padding together fill whole blocks: 56 + 24 = 80 bytes in the first row, 52 + 60 =
// 112 in the second. With the 24-byte header the packets are 104 and 136 bytes long.
const Vector kVectors[] = {
    {"client to server", Direction::ClientToServer,
     "efcdab89674523018877665544332211202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
     "3c3d3e3f4041424344454647",
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7",
     "b94d24a547cbfd793d7a2660960f794e",
     "596bb96310199e26891ba013d613de81388d6a78f8a6c8dbe4ec5ef043d980ba",
     "e741754c9b918ddc003b4e1b57712405a344acff2397e57b966f9379c6da523e",
     "b8744f986ef264d6b94d24a547cbfd793d7a2660960f794e99030c145e0b01042ee467212c855f22d7a62349"
     "d5616304541978f24ee1d5598952a2cdce341236002128f7297b2d03861bdfcdd7622a69116da47e741714de"
     "f1b4355c2394e28672e0a9439b5e9b58"},
    {"server to client", Direction::ServerToClient,
     "052a4f7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c"
     "6186abd0f51a3f64",
     "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b"
     "5c5d5e5f606162636465666768696a6b",
     "82d4e7d4bcfa242ba8eb6e64d656cc3d",
     "d19e46d0a830ee7cb316415b1fe62153d3b9ee4267c5ab571c6ca6b13278a125",
     "cc2bd9cc588f0618be6ee022e923b5244c09ada15c7bb3412f4e226197869352",
     "b8744f986ef264d682d4e7d4bcfa242ba8eb6e64d656cc3dd5ec5053f40a8d7718ac123781e2adc933e9f317"
     "cc5a0e7816d2c360d4dd9c54235a38adcab0536fbe8b6e1e00d7881db61790709c09c9920224a59bdfd854b7"
     "cf3cbcc6ae6afa573318e0925e94420b30e3229997a2a653775905dc7602c70610160b2530871a6696809ee6"
     "76eb9a27"},
};

TEST(MessageVectors, MatchAnIndependentImplementation) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    Bytes plain = hex(v.plaintext), pad = hex(v.padding);
    Bytes body = cat({plain, pad});
    // msg_key is computed over the padding as well as the plaintext, so the joined body is passed.
    EXPECT_EQ(to_hex(msg_key(kKey, body, v.dir)), v.msg_key);
    // Starts from the expected msg_key rather than the computed one, so an error in the previous
    // step does not show up here as a second failure.
    AesKeyIv ki = message_key_iv(kKey, hex(v.msg_key), v.dir);
    EXPECT_EQ(to_hex(ki.key), v.aes_key);
    EXPECT_EQ(to_hex(ki.iv), v.aes_iv);
    EXPECT_EQ(to_hex(encrypt_message_with_padding(kKey, plain, pad, v.dir)), v.packet);
    auto dec = decrypt_message(kKey, hex(v.packet), v.dir);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    // Decryption returns the padding along with the plaintext; finding where the message ends is
    // left to the caller.
    EXPECT_EQ(*dec, body);
  }
}

TEST(MessageVectors, DirectionsDoNotMix) {
  for (const Vector& v : kVectors) {
    Direction other = v.dir == Direction::ClientToServer ? Direction::ServerToClient
                                                         : Direction::ClientToServer;
    // The key id does not depend on the direction and still matches. The direction does change the
    // derived AES key, so the text decrypts to garbage and the msg_key comparison is what fails.
    auto dec = decrypt_message(kKey, hex(v.packet), other);
    ASSERT_FALSE(dec.ok()) << v.name;
    EXPECT_NE(dec.error().text().find("msg_key"), std::string::npos);
  }
}

TEST(MessageRoundTrip, RandomPaddingStaysInBoundsBothWays) {
  std::set<size_t> paddings;
  for (Direction d : {Direction::ClientToServer, Direction::ServerToClient}) {
    // Lengths from 32 to 192 in steps of 4 cover each remainder modulo 16 that a multiple of 4 can
    // have.
    for (size_t len = 32; len <= 32 + 4 * 40; len += 4) {
      Bytes plain = random_bytes(len);
      Bytes packet = encrypt_message(kKey, plain, d);
      ASSERT_EQ((packet.size() - 24) % 16, 0u);
      const size_t pad = packet.size() - 24 - len;
      EXPECT_GE(pad, 12u);
      EXPECT_LE(pad, 1024u);
      paddings.insert(pad);
      auto dec = decrypt_message(kKey, packet, d);
      ASSERT_TRUE(dec.ok()) << dec.error().text();
      EXPECT_EQ(Bytes(dec->begin(), dec->begin() + static_cast<std::ptrdiff_t>(len)), plain);
    }
  }
  // The smallest valid padding would take just four values here, 12, 16, 20 and 24, depending on
  // the length modulo 16. More than ten different ones show that extra blocks are added at random.
  EXPECT_GT(paddings.size(), 10u);  // the length is not always the minimum
}

// Padding bytes are drawn from a pool refilled now and then: across many
// messages (several refills) no padding repeats another, in whole or in its
// first twelve bytes, and none is all zeros.
TEST(MessageRoundTrip, PaddingBytesAreNeverHandedOutTwice) {
  const Bytes plain(36, 0x42);  // 36 + 12 = 48: the minimum padding aligns
  // Whole paddings of different lengths can never be equal, so reused bytes could go unnoticed in
  // the first set. The second set compares the first 12 bytes, which every padding has.
  std::set<Bytes> seen, heads;
  for (int i = 0; i < 1000; ++i) {
    Bytes packet = encrypt_message(kKey, plain, Direction::ClientToServer);
    auto dec = decrypt_message(kKey, packet, Direction::ClientToServer);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    Bytes pad(dec->begin() + static_cast<std::ptrdiff_t>(plain.size()), dec->end());
    ASSERT_GE(pad.size(), 12u);
    EXPECT_NE(pad, Bytes(pad.size(), 0)) << "message " << i;
    EXPECT_TRUE(heads.insert(Bytes(pad.begin(), pad.begin() + 12)).second) << "message " << i;
    // insert reports false in second when the value was already there. Moving pad empties it, so
    // this has to be its last use.
    EXPECT_TRUE(seen.insert(std::move(pad)).second) << "message " << i;
  }
}

TEST(MessageRoundTrip, TamperingAndMalformedPacketsAreRejected) {
  Bytes plain = random_bytes(64);
  // 64 bytes of plaintext and 16 of padding give a body of 80, and the fixed padding keeps the
  // offsets below valid.
  const Bytes packet = encrypt_message_with_padding(kKey, plain, Bytes(16, 7), Direction::ServerToClient);
  ASSERT_EQ(packet.size(), 24u + 80u);

  const struct { const char* name; size_t pos; const char* error; } flips[] = {
      {"auth_key_id", 0, "auth_key_id"},
      {"msg_key", 10, "msg_key"},
      {"first block", 24, "msg_key"},
      {"last byte", 24 + 79, "msg_key"},
  };
  // The id occupies bytes 0 to 7, msg_key 8 to 23 and the ciphertext the rest. The last byte
  // belongs to the padding, so its row shows that the padding is protected too. The expected text
  // tells which check must refuse the packet.
  for (const auto& f : flips) {
    Bytes t = packet;
    t[f.pos] ^= 0x80;
    auto r = decrypt_message(kKey, t, Direction::ServerToClient);
    ASSERT_FALSE(r.ok()) << f.name;
    EXPECT_NE(r.error().text().find(f.error), std::string::npos) << r.error().text();
  }

  AuthKey other = kKey;
  // One flipped bit deep inside the key is enough for a refusal.
  other[200] ^= 1;
  EXPECT_FALSE(decrypt_message(other, packet, Direction::ServerToClient).ok());

  const struct { const char* name; Bytes p; } bad[] = {
      {"empty", {}},
      {"header only", Bytes(packet.begin(), packet.begin() + 24)},
      {"not a block multiple", Bytes(packet.begin(), packet.end() - 1)},
      {"too short", Bytes(packet.begin(), packet.begin() + 24 + 32)},
  };
  // The third packet has 79 bytes of ciphertext. The fourth has 32, which is two whole blocks, so
  // the block rule alone would let it pass.
  for (const auto& b : bad) {
    EXPECT_FALSE(decrypt_message(kKey, b.p, Direction::ServerToClient).ok()) << b.name;
  }
}

TEST(MessageRoundTrip, FixedPaddingMustBeValid) {
  Bytes plain(36);
  // Invalid padding is reported as an empty packet. 11 is below the minimum of 12, and 36 + 13 =
  // 49 is not a multiple of 16.
  EXPECT_TRUE(encrypt_message_with_padding(kKey, plain, Bytes(11), Direction::ClientToServer).empty());
  EXPECT_TRUE(encrypt_message_with_padding(kKey, plain, Bytes(13), Direction::ClientToServer).empty());
  // 4 + 1036 = 1040 is a multiple of 16, so this breaks nothing but the upper limit of 1024. The
  // two accepted cases that follow sit exactly on the limits 12 and 1024.
  EXPECT_TRUE(encrypt_message_with_padding(kKey, Bytes(4), Bytes(1036), Direction::ClientToServer).empty());
  EXPECT_FALSE(encrypt_message_with_padding(kKey, plain, Bytes(12), Direction::ClientToServer).empty());
  EXPECT_FALSE(encrypt_message_with_padding(kKey, Bytes(0), Bytes(1024), Direction::ClientToServer).empty());
}

// The in-place forms agree with the copying ones: encryption after a prefix
// the caller keeps (a transport header), decryption where the packet lies,
// and a tampered packet refused either way.
TEST(MessageRoundTrip, InPlaceFormsAgreeWithTheCopyingOnes) {
  const std::array<uint8_t, 8> id = auth_key_id_bytes(kKey);
  for (size_t len : {size_t(32), size_t(100), size_t(46 << 10)}) {
    // Rounds down to a multiple of 4, so a length added to the list later still gives whole 4-byte
    // words.
    Bytes plain = random_bytes(len / 4 * 4);
    Bytes out = {1, 2, 3, 4};  // a prefix that stays as it is
    // Leaves 24 bytes between the prefix and the plaintext, where the call writes the key id and
    // msg_key. The offset 4 passed to it says where the packet begins.
    out.resize(4 + 24);
    out.insert(out.end(), plain.begin(), plain.end());
    encrypt_message_in_place(kKey, id, out, 4, Direction::ClientToServer);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{1, 2, 3, 4}));
    // Taken after the encryption because adding the padding makes the vector grow and may move its
    // storage; a view taken earlier could dangle.
    BytesView packet(out.data() + 4, out.size() - 4);
    auto copied = decrypt_message(kKey, packet, Direction::ClientToServer);
    ASSERT_TRUE(copied.ok()) << copied.error().text();
    EXPECT_EQ(Bytes(copied->begin(), copied->begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);

    // In-place decryption overwrites its input, so each attempt below works on its own copy and
    // packet stays intact.
    Bytes in_place(packet.begin(), packet.end());
    auto view = decrypt_message_in_place(kKey, id, in_place, Direction::ClientToServer);
    ASSERT_TRUE(view.ok()) << view.error().text();
    // The result is a view into the same buffer, just past the 24-byte header, so it is valid only
    // as long as in_place is neither destroyed nor resized.
    EXPECT_EQ(view->data(), in_place.data() + 24);
    EXPECT_TRUE(Bytes(view->begin(), view->end()) == *copied);

    Bytes tampered(packet.begin(), packet.end());
    tampered[tampered.size() - 3] ^= 1;
    EXPECT_FALSE(decrypt_message_in_place(kKey, id, tampered, Direction::ClientToServer).ok());
    Bytes other_way(packet.begin(), packet.end());
    EXPECT_FALSE(decrypt_message_in_place(kKey, id, other_way, Direction::ServerToClient).ok());
  }
}

}  // namespace
}  // namespace zof::crypto
