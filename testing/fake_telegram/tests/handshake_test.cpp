// The server side of the key exchange, step by step without sockets: a client
// written from the protocol pages with the crypto layer's client functions
// drives ServerHandshake and checks every answer.
#include <gtest/gtest.h>

#include <functional>

#include "fake_telegram.h"
#include "handshake.h"
#include "internal.h"
#include "tl/tl.h"

namespace zof::fake {
namespace {

// Gives v as big-endian bytes without leading zeros: 15 becomes the one byte 0x0f, 0x0100 becomes
// two. A byte is skipped only while s is still empty, so zeros inside the number stay, and v = 0
// gives an empty string.
std::string be(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i)
    if (!s.empty() || uint8_t(v >> (8 * i))) s += char(uint8_t(v >> (8 * i)));
  return s;
}

std::vector<uint8_t> enc(const tl::Object& o) { return *tl::encode(o); }

tl::ObjPtr dec(const std::vector<uint8_t>& b) {
  auto o = tl::decode_object(b);
  return o ? *o : nullptr;
}

// The client's half of one exchange with the server's handshake.
class HandshakeTest : public ::testing::Test {
 protected:
  static constexpr int32_t kDc = 2;
  static constexpr int64_t kNow = 1700000000;

  const crypto::RsaPrivateKey& key_ = FakeTelegram::test_key();
  uint64_t fp_ = key_.public_key().fingerprint();
  // One handshake object serves a whole test, so its state carries over from step to step; gtest
  // builds a new fixture for each test. It must stay below key_ and fp_, because members are
  // initialised in the order of their declaration.
  ServerHandshake hs_{key_, fp_, kDc};
  std::function<bool(uint64_t)> free_ = [](uint64_t) { return false; };

  // What the client remembers between steps: req_pq() sets the two nonces, p_ and q_, dh_request()
  // draws new_nonce_, and take_dh_params() sets the temporary key and g_a_.
  tl::Int128 nonce_, server_nonce_;
  tl::Int256 new_nonce_;
  uint64_t p_ = 0, q_ = 0;
  crypto::Bytes tmp_key_, tmp_iv_, g_a_;

  // The clock is the constant kNow, which lets take_dh_params() compare server_time with an exact
  // value.
  HandshakeStep step(const tl::Object& o, const std::function<bool(uint64_t)>& taken) {
    return hs_.on_message(enc(o), kNow, taken);
  }

  tl::ObjPtr req_pq() {
    crypto::random_bytes(nonce_.b);
    auto req = tl::Object::make("req_pq_multi");
    req->set("nonce", nonce_);
    auto s = step(*req, free_);
    EXPECT_FALSE(s.close) << s.why;
    auto res = dec(s.reply);
    server_nonce_ = *res->i128("server_nonce");
    uint64_t pq = 0;
    for (unsigned char c : res->str("pq")) pq = pq << 8 | c;
    auto f = crypto::factorize_pq(pq);
    EXPECT_TRUE(f.ok());
    std::tie(p_, q_) = *f;
    return res;
  }

  // req_DH_params for the last resPQ; `edit` spoils one part of it.
  tl::ObjPtr dh_request(int32_t dc = kDc, const std::function<void(tl::Object&, tl::Object&)>& edit = {}) {
    // The temporary AES key comes from this nonce and the server's, so take_dh_params() can only
    // read the answer to the latest request.
    crypto::random_bytes(new_nonce_.b);
    auto inner = tl::Object::make("p_q_inner_data_dc");
    inner->set("pq", be(p_ * q_));
    inner->set("p", be(p_));
    inner->set("q", be(q_));
    inner->set("nonce", nonce_);
    inner->set("server_nonce", server_nonce_);
    inner->set("new_nonce", new_nonce_);
    inner->set("dc", dc);
    auto req = tl::Object::make("req_DH_params");
    req->set("nonce", nonce_);
    req->set("server_nonce", server_nonce_);
    req->set("p", be(p_));
    req->set("q", be(q_));
    req->set("public_key_fingerprint", int64_t(fp_));
    // Runs once both objects are filled in and before the inner one is encrypted, so a change to
    // either reaches the server. An edit of encrypted_data would be lost, as that field is set
    // afterwards.
    if (edit) edit(*req, *inner);
    auto data = crypto::rsa_pad_encrypt(key_.public_key(), enc(*inner));
    req->set("encrypted_data", std::string(data.begin(), data.end()));
    return req;
  }

  // Reads server_DH_params_ok: the temporary key, and g_a.
  void take_dh_params(const HandshakeStep& s) {
    ASSERT_FALSE(s.close) << s.why;
    auto res = dec(s.reply);
    ASSERT_EQ(res->name(), "server_DH_params_ok");
    crypto::Bytes nn(new_nonce_.b.begin(), new_nonce_.b.end());
    auto tmp = crypto::tmp_aes_key_iv(nn, server_nonce_.b);
    tmp_key_.assign(tmp.key.begin(), tmp.key.end());
    tmp_iv_.assign(tmp.iv.begin(), tmp.iv.end());
    const std::string& ea = res->str("encrypted_answer");
    auto answer = crypto::aes_ige_decrypt(crypto::Bytes(ea.begin(), ea.end()), tmp_key_, tmp_iv_);
    size_t used = 0;
    // The answer is a 20-byte SHA-1, the object and then padding. `used` receives the object's
    // length, so that the hash below covers the object and leaves the padding out.
    auto inner = tl::decode_object(std::span<const uint8_t>(answer).subspan(20), nullptr, &used);
    ASSERT_TRUE(inner.ok());
    auto h = crypto::sha1(std::span<const uint8_t>(answer).subspan(20, used));
    ASSERT_TRUE(std::equal(h.begin(), h.end(), answer.begin()));
    EXPECT_EQ((*inner)->i32("server_time"), kNow);
    EXPECT_EQ((*inner)->i32("g"), kDhG);
    const std::string& ga = (*inner)->str("g_a");
    g_a_.assign(ga.begin(), ga.end());
  }

  // Encrypts with the temporary key from take_dh_params(), so the server can read the result only
  // after that call. b stays with the client; the message carries g^b modulo the prime.
  tl::ObjPtr client_dh(const crypto::Bytes& b) {
    auto g_b = crypto::mod_exp(crypto::Bytes{uint8_t(kDhG)}, b, dh_prime());
    auto cdh = tl::Object::make("client_DH_inner_data");
    cdh->set("nonce", nonce_);
    cdh->set("server_nonce", server_nonce_);
    cdh->set("retry_id", int64_t(0));
    cdh->set("g_b", std::string(g_b.begin(), g_b.end()));
    auto body = enc(*cdh);
    auto h = crypto::sha1(body);
    // Hash, object, then zeros up to a multiple of the 16-byte AES block: a body of 100 bytes
    // makes 120 with its hash, and 8 zeros bring it to 128.
    crypto::Bytes with_hash(h.begin(), h.end());
    with_hash.insert(with_hash.end(), body.begin(), body.end());
    while (with_hash.size() % 16) with_hash.push_back(0);
    auto data = crypto::aes_ige_encrypt(with_hash, tmp_key_, tmp_iv_);
    auto set = tl::Object::make("set_client_DH_params");
    set->set("nonce", nonce_);
    set->set("server_nonce", server_nonce_);
    set->set("encrypted_data", std::string(data.begin(), data.end()));
    return set;
  }

  // The client raises g_a to b where the server raises g_b to its own secret. Both give the same
  // number, so this is the key the server must report.
  crypto::AuthKey key_for(const crypto::Bytes& b) {
    auto shared = crypto::mod_exp(g_a_, b, dh_prime());
    crypto::AuthKey k{};
    // Puts the number at the right end of the 256 bytes: a result of 255 bytes starts at index 1,
    // after one zero. At the left end it would be another key.
    std::copy(shared.begin(), shared.end(), k.begin() + (256 - shared.size()));
    return k;
  }
};

TEST_F(HandshakeTest, ReqPqMultiEchoesTheNonceWithAFreshServerNonceAndOurFingerprintLast) {
  auto res = req_pq();
  ASSERT_EQ(res->name(), "resPQ");
  EXPECT_EQ(*res->i128("nonce"), nonce_);
  EXPECT_NE(server_nonce_, tl::Int128{});
  EXPECT_EQ(res->str("pq").size(), 8u);
  EXPECT_EQ(p_, hs_.p());
  EXPECT_EQ(q_, hs_.q());
  // p is the smaller factor, so both lie from 2^30 to below 2^31. Their product is then from 2^60
  // to below 2^62, which always takes the 8 bytes checked above.
  EXPECT_GE(p_, uint64_t(1) << 30);
  EXPECT_LT(q_, uint64_t(1) << 31);
  auto& fps = res->vec("server_public_key_fingerprints");
  ASSERT_EQ(fps.size(), 2u);
  // The first entry is not our key's, so a client has to search the list and can't just take what
  // comes first.
  EXPECT_NE(uint64_t(std::get<int64_t>(fps[0].v)), fp_);
  EXPECT_EQ(uint64_t(std::get<int64_t>(fps[1].v)), fp_);

  // A second req_pq_multi starts over with a new server nonce.
  tl::Int128 first = server_nonce_;
  req_pq();
  EXPECT_NE(server_nonce_, first);
}

TEST_F(HandshakeTest, FullExchangeMakesTheKeyTheClientComputes) {
  req_pq();
  take_dh_params(step(*dh_request(), free_));
  auto b = crypto::random_bytes(256);
  auto s = step(*client_dh(b), free_);
  ASSERT_FALSE(s.close) << s.why;
  auto res = dec(s.reply);
  ASSERT_EQ(res->name(), "dh_gen_ok");
  ASSERT_TRUE(s.made);
  crypto::AuthKey want = key_for(b);
  EXPECT_EQ(s.made->key, want);
  crypto::Bytes nn(new_nonce_.b.begin(), new_nonce_.b.end());
  EXPECT_EQ(s.made->salt, crypto::initial_salt(nn, server_nonce_.b));
  // This hash shows the client that the server holds the same key. The 1 goes with dh_gen_ok, as
  // the 2 in the retry test goes with dh_gen_retry.
  EXPECT_EQ(res->i128("new_nonce_hash1")->b, crypto::new_nonce_hash(nn, 1, want));

  // The exchange is over: its last message again is out of order.
  auto again = step(*client_dh(b), free_);
  EXPECT_TRUE(again.close);
  EXPECT_FALSE(again.made);
}

TEST_F(HandshakeTest, TakenKeyIdGetsRetryAndAnotherBSucceeds) {
  req_pq();
  take_dh_params(step(*dh_request(), free_));
  auto b1 = crypto::random_bytes(256);
  uint64_t taken_id = crypto::auth_key_id(key_for(b1));
  auto taken = [&](uint64_t id) { return id == taken_id; };
  auto s = step(*client_dh(b1), taken);
  ASSERT_FALSE(s.close) << s.why;
  auto res = dec(s.reply);
  ASSERT_EQ(res->name(), "dh_gen_retry");
  EXPECT_FALSE(s.made);
  crypto::Bytes nn(new_nonce_.b.begin(), new_nonce_.b.end());
  EXPECT_EQ(res->i128("new_nonce_hash2")->b, crypto::new_nonce_hash(nn, 2, key_for(b1)));

  auto b2 = crypto::random_bytes(256);
  // A retry leaves the exchange open with the same g_a and temporary key; only b changes. If the
  // server had drawn a new secret of its own, key_for(b2) would not match.
  auto ok = step(*client_dh(b2), taken);
  ASSERT_TRUE(ok.made);
  EXPECT_EQ(ok.made->key, key_for(b2));
}

TEST_F(HandshakeTest, MismatchedReqDhParamsEndsTheExchange) {
  struct Case {
    const char* name;
    int32_t dc;
    std::function<void(tl::Object&, tl::Object&)> edit;
  };
  const Case cases[] = {
      {"wrong server_nonce", kDc, [](tl::Object& r, tl::Object&) { r.set("server_nonce", tl::Int128{}); }},
      {"wrong nonce inside", kDc, [](tl::Object&, tl::Object& in) { in.set("nonce", tl::Int128{}); }},
      {"p and q swapped", kDc, [this](tl::Object& r, tl::Object&) {
         r.set("p", be(q_));
         r.set("q", be(p_));
       }},
      {"unknown fingerprint", kDc, [](tl::Object& r, tl::Object&) { r.set("public_key_fingerprint", int64_t(1)); }},
      {"pq of another exchange", kDc, [](tl::Object&, tl::Object& in) { in.set("pq", be(15)); }},
      {"another data centre", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over on the same hs_, so the exchange that the case before it ended has no
    // effect on this one.
    req_pq();
    auto s = step(*dh_request(c.dc, c.edit), free_);
    EXPECT_TRUE(s.close);
    EXPECT_FALSE(s.why.empty());
    EXPECT_TRUE(s.reply.empty());
  }
}

TEST_F(HandshakeTest, OutOfOrderOrForeignMessagesEndTheExchange) {
  // req_DH_params before any resPQ.
  EXPECT_TRUE(step(*dh_request(), free_).close);
  // set_client_DH_params before server_DH_params_ok.
  req_pq();
  EXPECT_TRUE(step(*client_dh(crypto::random_bytes(256)), free_).close);
  // An encrypted-layer message in the clear, and bytes that are no TL object.
  EXPECT_TRUE(step(*tl::Object::make("help.getConfig"), free_).close);
  EXPECT_TRUE(hs_.on_message(std::vector<uint8_t>{1, 2, 3}, kNow, free_).close);
}

TEST_F(HandshakeTest, GbOutsideTheSafeRangeIsRefused) {
  req_pq();
  take_dh_params(step(*dh_request(), free_));
  // b = 0 gives g_b = 1, which would make the key 1.
  auto s = step(*client_dh(crypto::Bytes{0}), free_);
  EXPECT_TRUE(s.close);
  // The reason has to name g_b, because a failed decryption or hash check would close the exchange
  // too.
  EXPECT_NE(s.why.find("g_b"), std::string::npos);
  EXPECT_FALSE(s.made);
}

TEST(PlainEnvelope, BodyIsFoundOnlyWithinThePacket) {
  auto packet = plain_packet(0x1234, std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_EQ(packet.size(), 24u);
  EXPECT_EQ(get_u64(packet.data() + 8), 0x1234u);
  auto body = plain_body(packet);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), (std::vector<uint8_t>{1, 2, 3, 4}));

  // 19 bytes are one short of the header: 8 of key id, 8 of msg_id and 4 of length.
  EXPECT_FALSE(plain_body(std::span<const uint8_t>(packet).first(19)));
  auto longer = packet;
  longer[16] = 5;  // one byte more than there is
  EXPECT_FALSE(plain_body(longer));
  longer[16] = longer[17] = longer[18] = longer[19] = 0xff;  // a length that wraps when added to
  EXPECT_FALSE(plain_body(longer));
}

}  // namespace
}  // namespace zof::fake
