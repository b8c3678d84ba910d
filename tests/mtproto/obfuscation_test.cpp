// The obfuscated stream and fake-TLS, checked against derivations and
// parsers written here from the protocol's description rather than from the
// code under test: OpenSSL's own AES-256-CTR, SHA-256 and HMAC.
#include "mtproto/obfuscation.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mtproto/transport.h"

namespace zof::mtproto {
namespace {

Bytes ctr(BytesView key, BytesView iv, BytesView in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, in.data(), int(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

Bytes sha256_of(BytesView a, BytesView b) {
  Bytes all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  Bytes out(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(all.data(), all.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

Bytes hmac(BytesView key, BytesView data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes counting(size_t n, uint8_t from = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i * 7);
  return b;
}

// The keys as the transport's description gives them: init is the 64 bytes
// with the tag and the DC written in; the client's key and IV are bytes
// 8..39 and 40..55; the server's come from those 48 bytes reversed; with a
// secret each key is SHA-256(key + secret).
struct Keys {
  Bytes ekey, eiv, dkey, div;
};
Keys derive(const Bytes& init, BytesView secret) {
  Bytes key_iv(init.begin() + 8, init.begin() + 56);
  Bytes rev(key_iv.rbegin(), key_iv.rend());
  Keys k{Bytes(key_iv.begin(), key_iv.begin() + 32), Bytes(key_iv.begin() + 32, key_iv.end()),
         Bytes(rev.begin(), rev.begin() + 32), Bytes(rev.begin() + 32, rev.end())};
  if (!secret.empty()) {
    k.ekey = sha256_of(k.ekey, secret);
    k.dkey = sha256_of(k.dkey, secret);
  }
  return k;
}

TEST(Obfuscated2, HeaderAndBothDirectionsMatchAnIndependentDerivation) {
  const Bytes secret = counting(16, 0x40);
  struct Case {
    uint32_t tag;
    int16_t dc;
    Bytes secret;
  };
  const Case cases[] = {{kTagPaddedIntermediate, 2, {}}, {kTagIntermediate, 4, secret}, {kTagPaddedIntermediate, -3, secret}};
  for (const auto& c : cases) {
    Bytes random = counting(64, 0x11);
    ASSERT_TRUE(obfuscation_header_allowed(random));
    Obfuscated2 o = Obfuscated2::client_from(random, c.tag, c.dc, c.secret);
    Bytes init = random;
    std::memcpy(init.data() + 56, &c.tag, 4);  // little-endian on every target zof builds for
    init[60] = static_cast<uint8_t>(uint16_t(c.dc));
    init[61] = static_cast<uint8_t>(uint16_t(c.dc) >> 8);
    Keys k = derive(init, c.secret);

    // The header: 56 bytes as they are, 8 encrypted.
    Bytes client_stream = init;
    Bytes packet = counting(100, 0x77);
    client_stream.insert(client_stream.end(), packet.begin(), packet.end());
    Bytes enc = ctr(k.ekey, k.eiv, client_stream);
    EXPECT_TRUE(std::equal(o.header.begin(), o.header.begin() + 56, random.begin())) << c.dc;
    EXPECT_TRUE(std::equal(o.header.begin() + 56, o.header.end(), enc.begin() + 56)) << c.dc;

    // What the client sends after the header goes on in the same key stream.
    Bytes mine = packet;
    o.encrypt.apply(mine);
    EXPECT_EQ(mine, Bytes(enc.begin() + 64, enc.end())) << c.dc;

    // What the server sends is read with the reversed key.
    Bytes from_server = counting(70, 0x33);
    Bytes sealed = ctr(k.dkey, k.div, from_server);
    o.decrypt.apply(sealed);
    EXPECT_EQ(sealed, from_server) << c.dc;
  }
}

TEST(Obfuscated2, HeadersThatLookLikeAnotherProtocolAreRefused) {
  auto with = [](std::initializer_list<uint8_t> first) {
    Bytes b = counting(64, 0x21);
    std::copy(first.begin(), first.end(), b.begin());
    return b;
  };
  EXPECT_TRUE(obfuscation_header_allowed(with({})));
  for (const Bytes& b : {with({0xef}), with({'H', 'E', 'A', 'D'}), with({'P', 'O', 'S', 'T'}), with({'G', 'E', 'T', ' '}),
                         with({'O', 'P', 'T', 'I'}), with({0xdd, 0xdd, 0xdd, 0xdd}), with({0xee, 0xee, 0xee, 0xee}),
                         with({0x16, 0x03, 0x01, 0x02}), with({1, 2, 3, 4, 0, 0, 0, 0})})
    EXPECT_FALSE(obfuscation_header_allowed(b)) << int(b[0]);
  // Fresh headers are fresh and allowed.
  auto a = Obfuscated2::client(kTagIntermediate, 2, {});
  auto b = Obfuscated2::client(kTagIntermediate, 2, {});
  EXPECT_NE(a.header, b.header);
  EXPECT_TRUE(obfuscation_header_allowed(a.header));
}

TEST(ObfuscatedStream, PaddedFramesCarryUpToFifteenRandomBytesCountedInTheLength) {
  Bytes random = counting(64, 0x11);
  const Bytes packet = counting(40, 0x99);
  Keys k;
  {
    Bytes init = random;
    const uint32_t tag = kTagPaddedIntermediate;
    std::memcpy(init.data() + 56, &tag, 4);
    init[60] = 2;
    init[61] = 0;
    k = derive(init, {});
  }
  ObfuscatedStream s(Obfuscated2::client_from(random, kTagPaddedIntermediate, 2, {}), true, false);
  Bytes all;
  std::set<size_t> pads;
  for (int i = 0; i < 64; ++i) {
    Bytes frame = IntermediateCodec::frame(packet);
    BytesView wire = s.seal(frame);
    all.insert(all.end(), wire.begin(), wire.end());
  }
  Bytes plain = ctr(k.ekey, k.eiv, all);
  size_t at = 64;
  for (int i = 0; i < 64; ++i) {
    uint32_t len;
    std::memcpy(&len, plain.data() + at, 4);
    ASSERT_GE(len, packet.size());
    ASSERT_LE(len, packet.size() + 15);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), plain.begin() + long(at) + 4));
    pads.insert(len - packet.size());
    at += 4 + len;
  }
  EXPECT_EQ(at, plain.size());
  EXPECT_GT(pads.size(), 4u);  // the padding varies
}

TEST(PaddedIntermediate, TheReaderStripsThePadding) {
  Bytes encrypted = counting(24 + 32, 5);           // auth_key_id non-zero, two blocks
  Bytes plain(8, 0);                                 // auth_key_id 0
  Bytes rest = counting(12, 9);                      // msg_id, then the length
  plain.insert(plain.end(), rest.begin(), rest.begin() + 8);
  const uint32_t body_len = 12;
  plain.insert(plain.end(), {uint8_t(body_len), 0, 0, 0});
  Bytes body = counting(body_len, 3);
  plain.insert(plain.end(), body.begin(), body.end());
  Bytes error{0x6c, 0xfe, 0xff, 0xff};               // -404
  struct Case {
    Bytes packet;
    size_t pad;
  };
  const Case cases[] = {{encrypted, 0}, {encrypted, 15}, {encrypted, 4}, {plain, 0}, {plain, 7}, {plain, 12}, {error, 0},
                        {error, 15}};
  IntermediateCodec codec;
  codec.set_padded(true);
  for (const auto& c : cases) {
    Bytes with = c.packet;
    Bytes pad = counting(c.pad, 0xa0);
    with.insert(with.end(), pad.begin(), pad.end());
    Bytes framed = IntermediateCodec::frame(with);
    codec.feed(framed);
    auto got = codec.next();
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->payload, c.packet) << c.packet.size() << "+" << c.pad;
    EXPECT_EQ((*got)->transport_error.has_value(), c.packet == error);
  }
}

// ---- fake-TLS -----------------------------------------------------------------

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Reads a hello the way an MTProxy does: the record and handshake lengths,
// the random, and the server name among the extensions. Gives the domain.
std::string check_hello(const Bytes& hello, BytesView secret, uint32_t now) {
  EXPECT_GE(hello.size(), 517u);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ(be16(&hello[1]), 0x0301);
  EXPECT_EQ(be16(&hello[3]), hello.size() - 5);
  EXPECT_EQ(hello[5], 0x01);
  EXPECT_EQ(size_t(hello[6]) << 16 | size_t(hello[7]) << 8 | hello[8], hello.size() - 9);
  EXPECT_EQ(be16(&hello[9]), 0x0303);
  Bytes zeroed = hello;
  std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
  Bytes mac = hmac(secret, zeroed);
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 28, hello.begin() + 11));
  uint32_t got_time = 0, mac_time = 0;
  std::memcpy(&got_time, &hello[39], 4);
  std::memcpy(&mac_time, &mac[28], 4);
  EXPECT_EQ(got_time ^ mac_time, now);
  size_t at = 43;
  at += 1 + hello[at];               // session id
  at += 2 + be16(&hello[at]);        // cipher suites
  at += 1 + hello[at];               // compression methods
  size_t ext_end = at + 2 + be16(&hello[at]);
  EXPECT_EQ(ext_end, hello.size());
  at += 2;
  std::string domain;
  while (at + 4 <= ext_end) {
    uint16_t type = be16(&hello[at]), len = be16(&hello[at + 2]);
    if (type == 0) domain.assign(hello.begin() + long(at) + 9, hello.begin() + long(at) + 4 + len);
    at += 4 + len;
  }
  EXPECT_EQ(at, ext_end);
  return domain;
}

TEST(FakeTls, TheHelloIsSignedWithTheSecretAndTheTimeAndFreshEachTime) {
  const Bytes secret = counting(16, 0x51);
  const uint32_t now = 1767225600;
  for (std::string_view domain : {"example.com", "a.very.long.subdomain.of.some.cdn.example.org", "x.io"}) {
    Bytes a = fake_tls_hello(domain, secret, now);
    Bytes b = fake_tls_hello(domain, secret, now);
    EXPECT_EQ(check_hello(a, secret, now), domain);
    EXPECT_EQ(check_hello(b, secret, now), domain);
    EXPECT_NE(a, b);
    auto r = fake_tls_hello_random(a);
    EXPECT_TRUE(std::equal(r.begin(), r.end(), a.begin() + 11));
  }
  // Another secret does not sign it.
  Bytes h = fake_tls_hello("example.com", secret, now);
  Bytes zeroed = h;
  std::fill(zeroed.begin() + 11, zeroed.begin() + 43, 0);
  Bytes other = hmac(counting(16, 0x52), zeroed);
  EXPECT_FALSE(std::equal(other.begin(), other.begin() + 28, h.begin() + 11));
}

// An MTProxy's answer: a handshake record, ChangeCipherSpec and an
// application-data record, its random signed over the client random.
Bytes server_answer(BytesView secret, BytesView client_random) {
  Bytes hs{0x02, 0x00, 0x00, 0x46, 0x03, 0x03};
  hs.insert(hs.end(), 32, 0);
  Bytes more = counting(38, 0x61);
  hs.insert(hs.end(), more.begin(), more.end());
  Bytes a{0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  a.insert(a.end(), hs.begin(), hs.end());
  a.insert(a.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  Bytes data = counting(150, 0x71);
  a.insert(a.end(), {0x17, 0x03, 0x03, 0x00, uint8_t(data.size())});
  a.insert(a.end(), data.begin(), data.end());
  Bytes signed_over(client_random.begin(), client_random.end());
  signed_over.insert(signed_over.end(), a.begin(), a.end());
  Bytes mac = hmac(secret, signed_over);
  std::copy(mac.begin(), mac.end(), a.begin() + 11);
  return a;
}

TEST(FakeTls, TheAnswerIsCheckedAsItArrives) {
  const Bytes secret = counting(16, 0x51);
  const Bytes client_random = counting(32, 0x81);
  Bytes answer = server_answer(secret, client_random);
  Bytes with_stream = answer;
  with_stream.insert(with_stream.end(), {0x17, 0x03, 0x03, 0x00, 0x02, 0xaa, 0xbb});
  for (size_t n = 0; n < answer.size(); ++n) {
    auto r = fake_tls_check_answer(BytesView(answer).first(n), client_random, secret);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().text();
    EXPECT_FALSE(*r) << n;
  }
  auto whole = fake_tls_check_answer(with_stream, client_random, secret);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(**whole, answer.size());

  EXPECT_FALSE(fake_tls_check_answer(answer, client_random, counting(16, 0x52)).ok());  // another secret
  EXPECT_FALSE(fake_tls_check_answer(answer, counting(32, 0x82), secret).ok());         // another hello
  Bytes not_tls{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'};
  EXPECT_FALSE(fake_tls_check_answer(not_tls, client_random, secret).ok());
}

TEST(FakeTls, RecordsWrapAtMostSixteenKibAndUnwrapFromAnyPieces) {
  Bytes data = counting(40000, 3);
  Bytes out;
  tls_wrap_records(data, out, true);
  ASSERT_EQ(out.size(), 6 + 3 * 5 + data.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
  size_t at = 6;
  for (size_t want : {16384u, 16384u, 7232u}) {
    EXPECT_EQ(Bytes(out.begin() + long(at), out.begin() + long(at) + 3), (Bytes{0x17, 0x03, 0x03}));
    EXPECT_EQ(be16(&out[at + 3]), want);
    at += 5 + want;
  }
  Bytes later;
  tls_wrap_records(BytesView(data).first(10), later, false);
  EXPECT_EQ(later.size(), 15u);
  EXPECT_EQ(later[0], 0x17);

  // The reader, fed in pieces of every size from 1 up.
  Bytes stream(out.begin() + 6, out.end());
  for (size_t piece : {1u, 2u, 5u, 7u, 4096u, 20000u}) {
    TlsRecordReader r;
    Bytes got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      Bytes chunk(stream.begin() + long(i), stream.begin() + long(std::min(stream.size(), i + piece)));
      auto n = r.open(chunk);
      ASSERT_TRUE(n.ok()) << n.error().text();
      got.insert(got.end(), chunk.begin(), chunk.begin() + long(*n));
    }
    EXPECT_EQ(got, data) << piece;
  }
  TlsRecordReader r;
  Bytes alert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
  EXPECT_FALSE(r.open(alert).ok());
}

TEST(ObfuscatedStream, FakeTlsPutsTheHeaderInTheFirstRecordAfterChangeCipherSpec) {
  const Bytes secret = counting(16, 0x51);
  Bytes random = counting(64, 0x11);
  Bytes init = random;
  const uint32_t tag = kTagPaddedIntermediate;
  std::memcpy(init.data() + 56, &tag, 4);
  init[60] = 5;
  init[61] = 0;
  Keys k = derive(init, secret);
  // Read what goes out as a server would: skip ChangeCipherSpec, unwrap, decrypt.
  ObfuscatedStream t(Obfuscated2::client_from(random, kTagPaddedIntermediate, 5, secret), true, true);
  Bytes f1 = IntermediateCodec::frame(counting(32, 1));
  BytesView w1 = t.seal(f1);
  Bytes first(w1.begin(), w1.end());
  Bytes f2 = IntermediateCodec::frame(counting(8, 2));
  BytesView w2 = t.seal(f2);
  Bytes second(w2.begin(), w2.end());
  ASSERT_EQ(Bytes(first.begin(), first.begin() + 6), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
  EXPECT_EQ(second[0], 0x17);  // no second ChangeCipherSpec
  Bytes records(first.begin() + 6, first.end());
  records.insert(records.end(), second.begin(), second.end());
  TlsRecordReader r;
  auto n = r.open(records);
  ASSERT_TRUE(n.ok());
  Bytes plain = ctr(k.ekey, k.eiv, BytesView(records).first(*n));
  // The header's first 56 bytes go as they are; from byte 56 on the stream is encrypted.
  EXPECT_TRUE(std::equal(records.begin(), records.begin() + 56, random.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 56, plain.begin() + 64, init.begin() + 56));
  uint32_t len;
  std::memcpy(&len, &plain[64], 4);
  EXPECT_GE(len, 32u);
  EXPECT_LE(len, 47u);

  // The server's records come back decrypted.
  Bytes reply = counting(20, 0x44);
  Bytes sealed = ctr(k.dkey, k.div, reply);
  Bytes in;
  tls_wrap_records(sealed, in, false);
  auto got = t.open(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Bytes(in.begin(), in.begin() + long(*got)), reply);
}

}  // namespace
}  // namespace zof::mtproto
