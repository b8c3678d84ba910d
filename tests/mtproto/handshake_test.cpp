// The key exchange against a minimal server side written here from the
// crypto layer's server helpers, so that each answer can be tampered with.
#include "mtproto/handshake.h"

#include <gtest/gtest.h>

#include "mtproto/wire.h"
#include "support/hex.h"

namespace zof::mtproto {
namespace {

namespace w = wire;

// Nanoseconds since the epoch, while kServerTime is in seconds. The server is 100 seconds ahead,
// so the client should find an offset of 100000000000 ns.
constexpr int64_t kNow = 1700000000LL * 1000000000LL;
constexpr int32_t kServerTime = 1700000100;

// Generated on first use and then shared, because make_client() must hand out the public half of
// the same key that MiniServer decrypts with.
const crypto::RsaPrivateKey& server_key() {
  static const crypto::RsaPrivateKey k = *crypto::RsaPrivateKey::generate(2048);
  return k;
}

std::span<const uint8_t> view(w::Reader& r, size_t n) { return r.raw(n); }

// What a test may change in the server's answers.
struct Faults {
  // With the defaults the server answers honestly. Each test sets one field, so a failure can be
  // traced to a single change.
  bool res_pq_nonce = false;
  bool unknown_fingerprint = false;
  bool dh_nonce = false;
  bool answer_hash = false;
  std::optional<int32_t> g;
  std::optional<Bytes> g_a;
  bool new_nonce_hash = false;
  int retries = 0;  // dh_gen_retry answers before dh_gen_ok
  bool gen_fail = false;
};

class MiniServer {
 public:
  // Takes the first generator from 2 to 7 that check_dh_params accepts for the prime, then draws
  // the server's secret exponent, used for both g_a and the shared key.
  explicit MiniServer(Faults f) : f_(std::move(f)), prime_(testsupport::telegram_dh_prime()) {
    for (int32_t g = 2; g <= 7; ++g) {
      if (crypto::check_dh_params(prime_, g).ok()) {
        g_ = g;
        break;
      }
    }
    a_ = crypto::random_bytes(256);
  }

  // What the server saw or derived, left public for the tests to compare with the client's result.
  int32_t seen_dc = 0;
  std::vector<int64_t> retry_ids;
  crypto::AuthKey auth_key{};
  Bytes new_nonce, server_nonce;

  // Unwraps an unencrypted message: a zero key id, a message id that must be divisible by 4
  // because it comes from a client, then the length and the body.
  static Bytes body_of(const Bytes& packet) {
    w::Reader r(packet);
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_EQ(r.u64() % 4, 0u);
    uint32_t len = r.u32();
    auto b = r.raw(len);
    EXPECT_FALSE(r.failed());
    return Bytes(b.begin(), b.end());
  }
  static Bytes plain(const Bytes& body) {
    Bytes p;
    w::put_u64(p, 0);
    // Setting the low bit makes the id odd, as ids from a server are; the client's own are
    // multiples of 4.
    w::put_u64(p, msg_id_at(kNow) | 1);
    w::put_u32(p, uint32_t(body.size()));
    w::put_raw(p, body);
    return p;
  }

  // Picks the reply by the request's constructor. The requests must come in the order shown, since
  // each handler uses nonces stored by the ones before it.
  Bytes answer(const Bytes& packet) {
    Bytes body = body_of(packet);
    uint32_t id = w::get_u32(body.data());
    if (id == 0xbe7e8ef1) return res_pq(body);
    if (id == 0xd712e4be) return server_dh(body);
    if (id == 0xf5045f1f) return dh_gen(body);
    ADD_FAILURE() << "unexpected request " << std::hex << id;
    return {};
  }

 private:
  Bytes res_pq(const Bytes& body) {
    w::Reader r(body);
    r.u32();
    auto n = view(r, 16);
    nonce_.assign(n.begin(), n.end());
    server_nonce = crypto::random_bytes(16);
    Bytes out;
    w::put_u32(out, 0x05162463);
    Bytes sent_nonce = nonce_;
    if (f_.res_pq_nonce) sent_nonce[3] ^= 1;
    w::put_raw(out, sent_nonce);
    w::put_raw(out, server_nonce);
    EXPECT_TRUE(w::put_bytes(out, Bytes{0x17, 0xED, 0x48, 0x94, 0x1A, 0x08, 0xF9, 0x81}));
    w::put_u32(out, 0x1cb5c415);
    w::put_u32(out, 2);
    w::put_u64(out, 0x1234567890abcdefull);  // a key the client does not know
    w::put_u64(out, f_.unknown_fingerprint ? 0x0fedcba987654321ull : server_key().public_key().fingerprint());
    return plain(out);
  }

  Bytes server_dh(const Bytes& body) {
    w::Reader r(body);
    r.u32();
    r.raw(32);
    auto p = r.bytes();
    auto q = r.bytes();
    EXPECT_EQ(Bytes(p.begin(), p.end()), (Bytes{0x49, 0x4C, 0x55, 0x3B}));
    EXPECT_EQ(Bytes(q.begin(), q.end()), (Bytes{0x53, 0x91, 0x10, 0x73}));
    EXPECT_EQ(r.u64(), server_key().public_key().fingerprint());
    auto enc = r.bytes();
    auto data = crypto::rsa_pad_decrypt(server_key(), enc);
    EXPECT_TRUE(data.ok());
    w::Reader in(*data);
    EXPECT_EQ(in.u32(), 0xa9f55f95u);
    in.bytes();
    in.bytes();
    in.bytes();
    in.raw(32);
    auto nn = in.raw(32);
    new_nonce.assign(nn.begin(), nn.end());
    seen_dc = in.i32();

    int32_t g = f_.g.value_or(g_);
    Bytes g_a = f_.g_a.value_or(crypto::mod_exp(Bytes{uint8_t(g_)}, a_, prime_));
    Bytes answer;
    w::put_u32(answer, 0xb5890dba);
    w::put_raw(answer, nonce_);
    w::put_raw(answer, server_nonce);
    w::put_i32(answer, g);
    EXPECT_TRUE(w::put_bytes(answer, prime_));
    EXPECT_TRUE(w::put_bytes(answer, g_a));
    w::put_i32(answer, kServerTime);
    auto hash = crypto::sha1(answer);
    if (f_.answer_hash) answer.back() ^= 1;  // server_time
    Bytes with_hash(hash.begin(), hash.end());
    w::put_raw(with_hash, answer);
    while (with_hash.size() % 16) with_hash.push_back(0);
    auto tmp = crypto::tmp_aes_key_iv(new_nonce, server_nonce);
    Bytes out;
    w::put_u32(out, 0xd0e8075c);
    Bytes n = nonce_;
    if (f_.dh_nonce) n[0] ^= 1;
    w::put_raw(out, n);
    w::put_raw(out, server_nonce);
    EXPECT_TRUE(w::put_bytes(out, crypto::aes_ige_encrypt(with_hash, tmp.key, tmp.iv)));
    return plain(out);
  }

  Bytes dh_gen(const Bytes& body) {
    w::Reader r(body);
    r.u32();
    r.raw(32);
    auto enc = r.bytes();
    auto tmp = crypto::tmp_aes_key_iv(new_nonce, server_nonce);
    auto dec = crypto::aes_ige_decrypt(enc, tmp.key, tmp.iv);
    // The first 20 bytes are the SHA-1 hash, which is skipped here without being compared.
    w::Reader in(std::span<const uint8_t>(dec).subspan(20));
    EXPECT_EQ(in.u32(), 0x6643b654u);
    in.raw(32);
    retry_ids.push_back(in.i64());
    auto g_b = in.bytes();
    EXPECT_FALSE(in.failed());
    auto shared = crypto::mod_exp(g_b, a_, prime_);
    // Aligned to the right, as the number is big-endian: a 255-byte result would start at index 1.
    std::copy(shared.begin(), shared.end(), auth_key.begin() + (256 - shared.size()));
    uint32_t ctor = 0x3bcbf734;
    uint8_t n = 1;
    if (f_.gen_fail) {
      ctor = 0xa69dae02;
      n = 3;
    } else if (int(retry_ids.size()) <= f_.retries) {
      ctor = 0x46dc1fb9;
      n = 2;
    }
    // The number n goes into the hash and differs for ok, retry and fail, so the hash also vouches
    // for the kind of answer.
    auto h = crypto::new_nonce_hash(new_nonce, n, auth_key);
    if (f_.new_nonce_hash) h[0] ^= 1;
    Bytes out;
    w::put_u32(out, ctor);
    w::put_raw(out, nonce_);
    w::put_raw(out, server_nonce);
    w::put_raw(out, h);
    return plain(out);
  }

  Faults f_;
  Bytes prime_;
  int32_t g_ = 0;
  Bytes a_;
  Bytes nonce_;
};

// The client knows two keys, and the server's is the second, so it must match by fingerprint. The
// clock stands still, which makes the time offset exact.
Handshake make_client(int32_t dc = 4) {
  Handshake::Params p;
  p.server_keys = {crypto::RsaPublicKey::telegram_production(), server_key().public_key()};
  p.dc = dc;
  p.clock = [] { return kNow; };
  return Handshake(std::move(p));
}

// Runs the exchange to its end: the new key or the error.
Result<NewAuthKey> exchange(Handshake& hs, MiniServer& srv) {
  Bytes msg = hs.start();
  // A clean exchange takes three answers. The bound stops a client that would retry forever, and
  // the different error text then fails the endless retries case.
  for (int i = 0; i < 16; ++i) {
    auto step = hs.on_packet(srv.answer(msg));
    if (!step) return step.error();
    if (step->done) return *step->done;
    msg = step->send;
  }
  return Error::msg("exchange did not end");
}

TEST(Handshake, CreatesTheSameKeyAsTheServer) {
  MiniServer srv({});
  auto hs = make_client(4);
  auto k = exchange(hs, srv);
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->key, srv.auth_key);
  EXPECT_EQ(srv.seen_dc, 4);
  EXPECT_EQ(k->salt, crypto::initial_salt(srv.new_nonce, srv.server_nonce));
  EXPECT_EQ(k->time_offset_ns, (int64_t(kServerTime) * 1000000000LL) - kNow);
  // One request was enough, and a first attempt carries a retry id of zero.
  EXPECT_EQ(srv.retry_ids, (std::vector<int64_t>{0}));
}

TEST(Handshake, DhGenRetrySendsTheAuxHashAndGoesOn) {
  Faults f;
  f.retries = 1;
  MiniServer srv(f);
  auto hs = make_client();
  auto k = exchange(hs, srv);
  ASSERT_TRUE(k.ok()) << k.error().text();
  ASSERT_EQ(srv.retry_ids.size(), 2u);
  EXPECT_NE(srv.retry_ids[1], 0);
  EXPECT_EQ(k->key, srv.auth_key);
}

TEST(Handshake, UnknownFingerprintIsPermanent) {
  Faults f;
  f.unknown_fingerprint = true;
  MiniServer srv(f);
  auto hs = make_client();
  auto k = exchange(hs, srv);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), "key fingerprint not found");
  // The opposite of the tampering cases below, where permanent() must stay false.
  EXPECT_TRUE(hs.permanent());
}

TEST(Handshake, TamperedAnswersFail) {
  struct Case {
    const char* name;
    Faults f;
    const char* text;
  } cases[] = {
      {"resPQ nonce", Faults{.res_pq_nonce = true}, "resPQ nonce mismatch"},
      {"server_DH nonce", Faults{.dh_nonce = true}, "server_DH_params nonce mismatch"},
      {"answer hash", Faults{.answer_hash = true}, "hash mismatch"},
      {"g out of range", Faults{.g = 8}, "dh params"},
      {"g_a of 1", Faults{.g_a = Bytes{1}}, "g_a"},
      {"new_nonce_hash", Faults{.new_nonce_hash = true}, "new_nonce_hash mismatch"},
      {"dh_gen_fail", Faults{.gen_fail = true}, "dh_gen_fail"},
      {"endless retries", Faults{.retries = 100}, "too many dh_gen_retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer srv(c.f);
    auto hs = make_client();
    auto k = exchange(hs, srv);
    ASSERT_FALSE(k.ok());
    // The text need only occur somewhere in the message, while the rfind at position 0 below
    // demands that the message begin with the prefix.
    EXPECT_NE(k.error().text().find(c.text), std::string::npos) << k.error().text();
    EXPECT_EQ(k.error().text().rfind("key exchange: ", 0), 0u) << k.error().text();
    EXPECT_FALSE(hs.permanent());
  }
}

TEST(Handshake, RejectsMessagesOutOfTurn) {
  auto hs = make_client();
  EXPECT_FALSE(hs.on_packet(MiniServer::plain(Bytes{1, 2, 3, 4})).ok());  // before start()
  hs.start();
  // The first eight bytes are not zero, so the packet does not carry the zero key id of an
  // unencrypted message.
  Bytes encrypted(40, 0x11);  // not an unencrypted message
  EXPECT_FALSE(hs.on_packet(encrypted).ok());
}

}  // namespace
}  // namespace zof::mtproto
