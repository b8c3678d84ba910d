// The transports of the fake server's ports fed bytes without sockets: the
// obfuscated2 key derivation, the framings a data centre accepts, an MTProxy
// front's secrets and its fake-TLS hello, answer and records, replays.
// The client side is tests/client_wire.h, written apart from transport.cpp.
#include "transport.h"

#include <gtest/gtest.h>

#include "client_wire.h"
#include "internal.h"

namespace zof::fake {
namespace {

using testing::ClientObfuscation;
using testing::kTagAbridged;
using testing::kTagIntermediate;
using testing::kTagPadded;

int64_t now() { return int64_t(std::time(nullptr)); }

Bytes seq(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

// An encrypted-looking packet (a key id, then 16 + 32 bytes) and an
// unencrypted one (zero key id, msg_id, length 12, 12 bytes).
Bytes encrypted_packet() {
  Bytes p = seq(56, 1);
  return p;
}
Bytes plain_packet12() {
  Bytes p(8, 0);
  auto id = seq(8, 0x40);
  p.insert(p.end(), id.begin(), id.end());
  p.insert(p.end(), {12, 0, 0, 0});
  auto body = seq(12, 0x80);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A frame as a client sends it: length, packet, `pad` bytes of padding.
Bytes client_frame(const Bytes& packet, size_t pad = 0) {
  Bytes f;
  put_u32(f, uint32_t(packet.size() + pad));
  f.insert(f.end(), packet.begin(), packet.end());
  auto r = crypto::random_bytes(pad);
  f.insert(f.end(), r.begin(), r.end());
  return f;
}

// Feeds `bytes` one at a time, as the slowest network would deliver them.
ServerTransport::Status feed_bytewise(ServerTransport& t, const Bytes& bytes, std::vector<Bytes>& out) {
  for (uint8_t b : bytes)
    if (t.feed(BytesView(&b, 1), now(), out) == ServerTransport::Status::Refused) return ServerTransport::Status::Refused;
  return ServerTransport::Status::More;
}

// Reads what the server framed back: strips the client cipher and the length,
// and checks the padding is 0..15 bytes when `padded`.
Bytes client_reads(Bytes wire, ClientObfuscation* o, size_t packet_size, bool padded) {
  if (o) o->dec->apply(wire);
  EXPECT_GE(wire.size(), 4u);
  uint32_t len = get_u32(wire.data());
  EXPECT_EQ(len + 4, wire.size());
  if (padded) {
    EXPECT_GE(len, packet_size);
    EXPECT_LE(len, packet_size + 15);
  } else {
    EXPECT_EQ(len, packet_size);
  }
  return Bytes(wire.begin() + 4, wire.begin() + 4 + long(packet_size));
}

TEST(ObfuscatedKeys, ServerKeysAreTheClientHeaderAndItsReverse) {
  Bytes h = seq(64);
  auto k = obfuscated_keys(h, {});
  // The server reads with the client's key (bytes 8..39) and IV (40..55) and
  // writes with those 48 bytes reversed: key = bytes 55..24, IV = bytes 23..8.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(k.read_key[i], 8 + i);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(k.read_iv[i], 40 + i);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(k.write_key[i], 55 - i);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(k.write_iv[i], 23 - i);

  Bytes secret = seq(16, 0xa0);
  auto ks = obfuscated_keys(h, secret);
  Bytes in(h.begin() + 8, h.begin() + 40);
  in.insert(in.end(), secret.begin(), secret.end());
  auto want = crypto::sha256(in);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ks.read_key.begin()));
  EXPECT_EQ(ks.read_iv, k.read_iv);  // IVs are not hashed
  EXPECT_NE(ks.write_key, k.write_key);
}

TEST(ObfuscatedKeys, AgreeWithTheClientCiphersOnAKnownHeader) {
  // A fixed header through the test client and the server: each side's
  // decryption undoes the other's encryption.
  Bytes h = seq(64, 0x10);
  for (Bytes secret : {Bytes{}, seq(16, 0x33)}) {
    auto c = ClientObfuscation::make(kTagPadded, 2, secret, h);
    auto k = obfuscated_keys(c.sent, secret);
    AesCtr read(k.read_key, k.read_iv), write(k.write_key, k.write_iv);
    Bytes head = c.sent;
    read.apply(head);
    EXPECT_EQ(get_u32(head.data() + 56), kTagPadded);
    EXPECT_EQ(head[60], 2);
    EXPECT_EQ(head[61], 0);
    Bytes msg = seq(40, 7), copy = msg;
    c.enc->apply(copy);
    read.apply(copy);
    EXPECT_EQ(copy, msg);
    write.apply(copy);
    c.dec->apply(copy);
    EXPECT_EQ(copy, msg);
  }
}

TEST(DataCentrePort, SpeaksEachTransportBytewiseBothWays) {
  struct Case {
    const char* name;
    bool obfuscated;
    uint32_t tag;
  } cases[] = {
      {"intermediate", false, kTagIntermediate},
      {"padded intermediate", false, kTagPadded},
      {"obfuscated2 intermediate", true, kTagIntermediate},
      {"obfuscated2 padded intermediate", true, kTagPadded},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool padded = c.tag == kTagPadded;
    ServerTransport t;
    std::optional<ClientObfuscation> o;
    Bytes wire;
    if (c.obfuscated) {
      o = ClientObfuscation::make(c.tag, 4, {});
      wire = o->sent;
    } else {
      put_u32(wire, c.tag);
    }
    Bytes frames = client_frame(plain_packet12(), padded ? 7 : 0);
    Bytes second = client_frame(encrypted_packet(), padded ? 15 : 0);
    frames.insert(frames.end(), second.begin(), second.end());
    if (o) o->enc->apply(frames);
    wire.insert(wire.end(), frames.begin(), frames.end());

    std::vector<Bytes> got;
    ASSERT_EQ(feed_bytewise(t, wire, got), ServerTransport::Status::More) << t.why();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], plain_packet12());  // the padding is stripped
    EXPECT_EQ(got[1], encrypted_packet());
    EXPECT_TRUE(t.open());
    EXPECT_EQ(t.padded(), padded);
    EXPECT_EQ(t.obfuscated(), c.obfuscated);
    EXPECT_EQ(t.header_dc(), c.obfuscated ? 4 : 0);
    EXPECT_TRUE(t.take_output().empty());

    for (int i = 0; i < 20; ++i)  // the padding is random: look at several
      EXPECT_EQ(client_reads(t.frame(encrypted_packet()), o ? &*o : nullptr, 56, padded), encrypted_packet());
  }
}

TEST(DataCentrePort, RefusesWhatItDoesNotSpeak) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"abridged", {0xef, 0x01, 0x02, 0x03}},
      {"obfuscated2 with the abridged tag", ClientObfuscation::make(kTagAbridged, 2, {}).sent},
      {"a zero length", [] {
         Bytes b;
         put_u32(b, kTagIntermediate);
         put_u32(b, 0);
         return b;
       }()},
      {"a length over 16 MiB", [] {
         Bytes b;
         put_u32(b, kTagIntermediate);
         put_u32(b, (16u << 20) + 4);
         return b;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerTransport t;
    std::vector<Bytes> got;
    EXPECT_EQ(t.feed(c.wire, now(), got), ServerTransport::Status::Refused);
    EXPECT_FALSE(t.why().empty());
    EXPECT_TRUE(got.empty());
    uint8_t more = 0;
    EXPECT_EQ(t.feed(BytesView(&more, 1), now(), got), ServerTransport::Status::Refused);
  }
}

TEST(ProxySecretParse, TakesTheThreeKindsOnly) {
  auto classic = parse_proxy_secret("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(classic);
  EXPECT_EQ(classic->kind, ProxySecret::Kind::Classic);
  EXPECT_EQ(classic->key[0], 0x00);
  EXPECT_EQ(classic->key[15], 0xff);
  auto dd = parse_proxy_secret("DD00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->kind, ProxySecret::Kind::Padded);
  EXPECT_EQ(dd->key[15], 0xff);
  auto ee = parse_proxy_secret("ee00112233445566778899aabbccddeeff" "6578616d706c652e636f6d");
  ASSERT_TRUE(ee);
  EXPECT_EQ(ee->kind, ProxySecret::Kind::FakeTls);
  EXPECT_EQ(ee->domain, "example.com");
  for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeff00", "dd00112233445566778899aabbccdd", "dd00112233445566778899aabbccddeeff00",
                          "ee00112233445566778899aabbccddeeff", "zz112233445566778899aabbccddeeff",
                          "0112233445566778899aabbccddeeff"})
    EXPECT_FALSE(parse_proxy_secret(bad)) << bad;
}

ProxySecret secret_of(const char* hex) { return *parse_proxy_secret(hex); }
Bytes key_of(const ProxySecret& s) { return Bytes(s.key.begin(), s.key.end()); }

TEST(MtproxyFront, ObfuscatedSecretsAndTheirTransports) {
  const char* classic = "00112233445566778899aabbccddeeff";
  const char* dd = "dd00112233445566778899aabbccddeeff";
  Bytes right = key_of(secret_of(classic)), wrong = seq(16, 0x55);
  struct Case {
    const char* name;
    const char* secret;
    Bytes client_key;
    uint32_t tag;
    int16_t dc;
    bool served;
  } cases[] = {
      {"classic, intermediate", classic, right, kTagIntermediate, 2, true},
      {"classic, padded", classic, right, kTagPadded, -4, true},
      {"classic, a test DC's number", classic, right, kTagIntermediate, 10003, true},
      {"classic, wrong secret", classic, wrong, kTagIntermediate, 2, false},
      {"classic, no secret", classic, {}, kTagIntermediate, 2, false},
      {"dd, padded", dd, right, kTagPadded, 2, true},
      {"dd, intermediate", dd, right, kTagIntermediate, 2, false},
      {"dd, wrong secret", dd, wrong, kTagPadded, 2, false},
      {"classic, abridged", classic, right, kTagAbridged, 2, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard replay;
    ServerTransport t(secret_of(c.secret), &replay);
    auto o = ClientObfuscation::make(c.tag, c.dc, c.client_key);
    Bytes wire = o.sent, f = client_frame(encrypted_packet(), c.tag == kTagPadded ? 3 : 0);
    o.enc->apply(f);
    wire.insert(wire.end(), f.begin(), f.end());
    std::vector<Bytes> got;
    auto st = t.feed(wire, now(), got);
    if (!c.served) {
      EXPECT_EQ(st, ServerTransport::Status::Refused);
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(st, ServerTransport::Status::More) << t.why();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], encrypted_packet());
    EXPECT_EQ(t.header_dc(), c.dc);
    EXPECT_EQ(client_reads(t.frame(plain_packet12()), &o, 32, t.padded()), plain_packet12());
  }
}

TEST(MtproxyFront, ARepeatedHeaderIsAReplay) {
  ReplayGuard replay;
  auto secret = secret_of("dd00112233445566778899aabbccddeeff");
  auto o = ClientObfuscation::make(kTagPadded, 2, key_of(secret));
  std::vector<Bytes> got;
  ServerTransport first(secret, &replay), again(secret, &replay);
  EXPECT_EQ(first.feed(o.sent, now(), got), ServerTransport::Status::More);
  EXPECT_TRUE(first.open());
  EXPECT_EQ(again.feed(o.sent, now(), got), ServerTransport::Status::Refused);
  EXPECT_NE(again.why().find("replay"), std::string::npos);
}

constexpr const char* kEe = "ee00112233445566778899aabbccddeeff" "6578616d706c652e636f6d";  // example.com

TEST(FakeTls, HelloAnswerThenRecordsBothWays) {
  ReplayGuard replay;
  auto secret = secret_of(kEe);
  Bytes key = key_of(secret);
  ServerTransport t(secret, &replay);
  Bytes hello = testing::client_hello(key, "example.com", int32_t(now()));
  std::vector<Bytes> got;
  // The hello in two pieces: nothing is answered before the whole of it.
  ASSERT_EQ(t.feed(BytesView(hello).first(100), now(), got), ServerTransport::Status::More);
  EXPECT_TRUE(t.take_output().empty());
  ASSERT_EQ(t.feed(BytesView(hello).subspan(100), now(), got), ServerTransport::Status::More) << t.why();
  Bytes answer = t.take_output();
  ASSERT_EQ(testing::check_server_answer(answer, hello, key), answer.size());
  EXPECT_EQ(t.tls_hello_size(), 517u);

  // change_cipher_spec, then the obfuscated2 stream in records: the header
  // and the start of a frame in the first, the rest in records of 40 bytes.
  auto o = ClientObfuscation::make(kTagPadded, 2, key);
  Bytes stream = o.sent, f = client_frame(encrypted_packet(), 9), g = client_frame(plain_packet12(), 0);
  f.insert(f.end(), g.begin(), g.end());
  o.enc->apply(f);
  stream.insert(stream.end(), f.begin(), f.end());
  Bytes wire = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  Bytes first = testing::tls_records(Bytes(stream.begin(), stream.begin() + 70));
  Bytes rest = testing::tls_records(Bytes(stream.begin() + 70, stream.end()), 40);
  wire.insert(wire.end(), first.begin(), first.end());
  wire.insert(wire.end(), rest.begin(), rest.end());
  ASSERT_EQ(feed_bytewise(t, wire, got), ServerTransport::Status::More) << t.why();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], encrypted_packet());
  EXPECT_EQ(got[1], plain_packet12());
  EXPECT_EQ(t.describe(), "fake-tls/obfuscated2/padded_intermediate");

  // The server's frames come in application-data records.
  Bytes big = seq(40000);
  Bytes out = t.frame(big), inner;
  size_t pos = 0, records_seen = 0;
  while (pos < out.size()) {
    ASSERT_GE(out.size() - pos, 5u);
    EXPECT_EQ(out[pos], 0x17);
    EXPECT_EQ(out[pos + 1], 0x03);
    EXPECT_EQ(out[pos + 2], 0x03);
    size_t len = size_t(out[pos + 3]) << 8 | out[pos + 4];
    EXPECT_LE(len, 16384u);
    inner.insert(inner.end(), out.begin() + long(pos) + 5, out.begin() + long(pos + 5 + len));
    pos += 5 + len;
    ++records_seen;
  }
  EXPECT_EQ(records_seen, 3u);
  EXPECT_EQ(client_reads(inner, &o, big.size(), true), big);
}

TEST(FakeTls, HellosTakenAndRefused) {
  auto secret = secret_of(kEe);
  Bytes key = key_of(secret);
  int32_t t0 = int32_t(now());
  struct Case {
    const char* name;
    Bytes wire;
    bool taken;
  } cases[] = {
      {"now", testing::client_hello(key, "example.com", t0), true},
      {"five minutes old", testing::client_hello(key, "example.com", t0 - 300), true},
      {"a record of 512 bytes", testing::client_hello(key, "example.com", t0, 517), true},
      {"a record of 767 bytes", testing::client_hello(key, "example.com", t0, 772), true},
      {"another secret", testing::client_hello(seq(16, 9), "example.com", t0), false},
      {"another domain", testing::client_hello(key, "example.org", t0), false},
      {"eleven minutes old", testing::client_hello(key, "example.com", t0 - 660), false},
      {"ten seconds ahead", testing::client_hello(key, "example.com", t0 + 10), false},
      {"a record of 511 bytes", testing::client_hello(key, "example.com", t0, 516), false},
      {"a record of 768 bytes", testing::client_hello(key, "example.com", t0, 773), false},
      {"the hello and more at once", [&] {
         Bytes b = testing::client_hello(key, "example.com", t0);
         b.insert(b.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
         return b;
       }(), false},
      {"not TLS", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, false},
      {"a bare obfuscated2 header", ClientObfuscation::make(kTagPadded, 2, key).sent, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard replay;
    ServerTransport t(secret, &replay);
    std::vector<Bytes> got;
    auto st = t.feed(c.wire, now(), got);
    Bytes answer = t.take_output();
    if (c.taken) {
      ASSERT_EQ(st, ServerTransport::Status::More) << t.why();
      EXPECT_EQ(testing::check_server_answer(answer, c.wire, key), answer.size());
    } else {
      EXPECT_EQ(st, ServerTransport::Status::Refused);
      EXPECT_TRUE(answer.empty());  // silence: not a byte is answered
    }
  }
}

TEST(FakeTls, ReplaysAndWhatMustFollowTheHello) {
  auto secret = secret_of(kEe);
  Bytes key = key_of(secret);
  int32_t t0 = int32_t(now());
  // The same hello twice: the second is a replay and gets silence.
  ReplayGuard replay;
  Bytes hello = testing::client_hello(key, "example.com", t0);
  ServerTransport first(secret, &replay), again(secret, &replay);
  std::vector<Bytes> got;
  EXPECT_EQ(first.feed(hello, now(), got), ServerTransport::Status::More);
  EXPECT_FALSE(first.take_output().empty());
  EXPECT_EQ(again.feed(hello, now(), got), ServerTransport::Status::Refused);
  EXPECT_TRUE(again.take_output().empty());

  // What may follow an accepted hello: change_cipher_spec, then a first
  // record holding the whole header, of the padded intermediate transport.
  Bytes ccs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  auto padded = ClientObfuscation::make(kTagPadded, 2, key);
  auto with_ccs = [&](Bytes records) {
    records.insert(records.begin(), ccs.begin(), ccs.end());
    return records;
  };
  struct After {
    const char* name;
    Bytes wire;
  } afters[] = {
      {"no change_cipher_spec", testing::tls_records(padded.sent)},
      {"the header across two records", with_ccs(testing::tls_records(padded.sent, 40))},
      {"a handshake record instead of data", with_ccs({0x16, 0x03, 0x03, 0x00, 0x40})},
      {"the intermediate transport inside", with_ccs(testing::tls_records(
                                                ClientObfuscation::make(kTagIntermediate, 2, key).sent))},
  };
  for (auto& a : afters) {
    SCOPED_TRACE(a.name);
    ServerTransport t(secret, &replay);
    ASSERT_EQ(t.feed(testing::client_hello(key, "example.com", t0), now(), got), ServerTransport::Status::More);
    EXPECT_FALSE(t.take_output().empty());
    EXPECT_EQ(t.feed(a.wire, now(), got), ServerTransport::Status::Refused);
  }
}

TEST(StripPadding, KeepsWhatThePacketSaysItIs) {
  Bytes plain = plain_packet12(), enc = encrypted_packet();
  for (size_t pad = 0; pad < 16; ++pad) {
    Bytes p = plain, e = enc;
    auto r = crypto::random_bytes(pad);
    p.insert(p.end(), r.begin(), r.end());
    e.insert(e.end(), r.begin(), r.end());
    EXPECT_EQ(Bytes(strip_padding(p).begin(), strip_padding(p).end()), plain) << pad;
    EXPECT_EQ(Bytes(strip_padding(e).begin(), strip_padding(e).end()), enc) << pad;
  }
}

}  // namespace
}  // namespace zof::fake
