#include "mtproto/handshake.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mtproto/wire.h"
#include "tl/ids.h"

namespace zof::mtproto {

namespace {

constexpr uint32_t kReqPqMulti = tl::id::req_pq_multi;
constexpr uint32_t kResPQ = tl::id::resPQ;
constexpr uint32_t kVector = tl::id::vector;
constexpr uint32_t kPQInnerDataDc = tl::id::p_q_inner_data_dc;
constexpr uint32_t kReqDHParams = tl::id::req_DH_params;
constexpr uint32_t kServerDHParamsOk = tl::id::server_DH_params_ok;
constexpr uint32_t kServerDHParamsFail = 0x79cb045d;  // not in the shipped schema (deprecated)
constexpr uint32_t kServerDHInnerData = tl::id::server_DH_inner_data;
constexpr uint32_t kClientDHInnerData = tl::id::client_DH_inner_data;
constexpr uint32_t kSetClientDHParams = tl::id::set_client_DH_params;
constexpr uint32_t kDhGenOk = tl::id::dh_gen_ok;
constexpr uint32_t kDhGenRetry = tl::id::dh_gen_retry;
constexpr uint32_t kDhGenFail = tl::id::dh_gen_fail;

bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A big-endian number without leading zero bytes (at least one byte).
std::vector<uint8_t> be_bytes(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 7; i >= 0; --i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    if (b || !out.empty()) out.push_back(b);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// Left-pads a big-endian number to 256 bytes.
crypto::AuthKey to_key(const std::vector<uint8_t>& v) {
  crypto::AuthKey k{};
  size_t n = std::min(v.size(), k.size());
  std::memcpy(k.data() + (k.size() - n), v.data() + (v.size() - n), n);
  return k;
}

}  // namespace

Handshake::Handshake(Params p) : p_(std::move(p)) {}

Error Handshake::fail(Error e, bool permanent) {
  state_ = State::Failed;
  permanent_ = permanent;
  // A permanent failure ends the client's run, and its text stands alone.
  return permanent ? e : e.wrap("key exchange");
}

std::vector<uint8_t> Handshake::plain_message(std::span<const uint8_t> body) {
  uint64_t id = msg_id_at(p_.clock() + time_offset_ns_);
  if (id <= last_msg_id_) id = last_msg_id_ + 4;
  last_msg_id_ = id;
  std::vector<uint8_t> out;
  out.reserve(20 + body.size());
  wire::put_u64(out, 0);
  wire::put_u64(out, id);
  wire::put_u32(out, static_cast<uint32_t>(body.size()));
  wire::put_raw(out, body);
  return out;
}

std::vector<uint8_t> Handshake::start() {
  p_.random(nonce_);
  std::vector<uint8_t> body;
  wire::put_u32(body, kReqPqMulti);
  wire::put_raw(body, nonce_);
  state_ = State::WaitResPQ;
  return plain_message(body);
}

Result<Handshake::Step> Handshake::on_packet(std::span<const uint8_t> packet) {
  if (state_ == State::Done || state_ == State::Failed || state_ == State::Init)
    return Error::msg("key exchange: unexpected message");
  wire::Reader r(packet);
  uint64_t key_id = r.u64();
  r.u64();  // msg_id
  uint32_t len = r.u32();
  if (r.failed() || key_id != 0 || len > r.remaining() || len < 4)
    return fail(Error::msg("malformed unencrypted message"));
  auto body = r.raw(len);
  switch (state_) {
    case State::WaitResPQ: return on_res_pq(body);
    case State::WaitDH: return on_server_dh(body);
    case State::WaitAnswer: return on_dh_answer(body);
    default: return fail(Error::msg("unexpected message"));
  }
}

Result<Handshake::Step> Handshake::on_res_pq(std::span<const uint8_t> body) {
  wire::Reader r(body);
  if (r.u32() != kResPQ) return fail(Error::msg("expected resPQ"));
  auto nonce = r.raw(16);
  auto server_nonce = r.raw(16);
  auto pq = r.bytes();
  uint32_t vec = r.u32();
  uint32_t count = r.u32();
  if (r.failed() || vec != kVector || count > r.remaining() / 8) return fail(Error::msg("malformed resPQ"));
  if (!equal(nonce, nonce_)) return fail(Error::msg("resPQ nonce mismatch"));
  std::copy(server_nonce.begin(), server_nonce.end(), server_nonce_.begin());

  const crypto::RsaPublicKey* key = nullptr;
  uint64_t fingerprint = 0;
  for (uint32_t i = 0; i < count && !key; ++i) {
    uint64_t fp = r.u64();
    for (const auto& k : p_.server_keys) {
      if (k.fingerprint() == fp) {
        key = &k;
        fingerprint = fp;
        break;
      }
    }
  }
  if (!key) return fail(Error::msg("key fingerprint not found"), true);

  if (pq.empty() || pq.size() > 8) return fail(Error::msg("bad pq"));
  uint64_t pq_value = 0;
  for (uint8_t b : pq) pq_value = pq_value << 8 | b;
  if (pq_value >> 63) return fail(Error::msg("bad pq"));
  auto factors = crypto::factorize_pq(pq_value);
  if (!factors) return fail(factors.error().wrap("factorize pq"));
  auto p = be_bytes(factors->first);
  auto q = be_bytes(factors->second);

  p_.random(new_nonce_);
  std::vector<uint8_t> inner;
  wire::put_u32(inner, kPQInnerDataDc);
  // pq came in TL bytes and p, q are shorter: every one has a TL form.
  if (!wire::put_bytes(inner, pq) || !wire::put_bytes(inner, p) || !wire::put_bytes(inner, q))
    return fail(Error::msg("p_q_inner_data: a number too long"));
  wire::put_raw(inner, nonce_);
  wire::put_raw(inner, server_nonce_);
  wire::put_raw(inner, new_nonce_);
  wire::put_i32(inner, p_.dc);
  auto encrypted = crypto::rsa_pad_encrypt(*key, inner);

  std::vector<uint8_t> req;
  wire::put_u32(req, kReqDHParams);
  wire::put_raw(req, nonce_);
  wire::put_raw(req, server_nonce_);
  if (!wire::put_bytes(req, p) || !wire::put_bytes(req, q)) return fail(Error::msg("req_DH_params: a number too long"));
  wire::put_u64(req, fingerprint);
  if (!wire::put_bytes(req, encrypted)) return fail(Error::msg("req_DH_params: encrypted data too long"));
  state_ = State::WaitDH;
  return Step{plain_message(req), std::nullopt};
}

Result<Handshake::Step> Handshake::on_server_dh(std::span<const uint8_t> body) {
  wire::Reader r(body);
  uint32_t id = r.u32();
  auto nonce = r.raw(16);
  auto server_nonce = r.raw(16);
  if (r.failed()) return fail(Error::msg("malformed server_DH_params"));
  if (!equal(nonce, nonce_)) return fail(Error::msg("server_DH_params nonce mismatch"));
  if (!equal(server_nonce, server_nonce_)) return fail(Error::msg("server_DH_params server_nonce mismatch"));
  if (id == kServerDHParamsFail) return fail(Error::msg("server_DH_params_fail"));
  if (id != kServerDHParamsOk) return fail(Error::msg("expected server_DH_params"));
  auto encrypted = r.bytes();
  if (r.failed() || encrypted.empty() || encrypted.size() % 16 != 0)
    return fail(Error::msg("malformed server_DH_params_ok"));

  tmp_ = crypto::tmp_aes_key_iv(new_nonce_, server_nonce_);
  auto plain = crypto::aes_ige_decrypt(encrypted, tmp_.key, tmp_.iv);
  if (plain.size() < 20 + 4) return fail(Error::msg("server_DH_inner_data too short"));

  std::span<const uint8_t> answer(plain.data() + 20, plain.size() - 20);
  wire::Reader a(answer);
  uint32_t aid = a.u32();
  auto anonce = a.raw(16);
  auto aserver_nonce = a.raw(16);
  int32_t g = a.i32();
  auto dh_prime = a.bytes();
  auto g_a = a.bytes();
  int32_t server_time = a.i32();
  if (a.failed() || aid != kServerDHInnerData) return fail(Error::msg("malformed server_DH_inner_data"));
  size_t answer_len = a.pos();
  // SHA1(answer) + answer + 0..15 bytes of padding.
  if (plain.size() - 20 - answer_len >= 16) return fail(Error::msg("server_DH_inner_data padding too long"));
  auto hash = crypto::sha1(answer.first(answer_len));
  if (!std::equal(hash.begin(), hash.end(), plain.begin())) return fail(Error::msg("server_DH_inner_data hash mismatch"));
  if (!equal(anonce, nonce_) || !equal(aserver_nonce, server_nonce_))
    return fail(Error::msg("server_DH_inner_data nonce mismatch"));
  if (auto e = crypto::check_dh_params(dh_prime, g); e.is_error()) return fail(e.wrap("dh params"));
  if (auto e = crypto::check_dh_value(g_a, dh_prime); e.is_error()) return fail(e.wrap("g_a"));

  g_ = g;
  dh_prime_.assign(dh_prime.begin(), dh_prime.end());
  g_a_.assign(g_a.begin(), g_a.end());
  time_offset_ns_ = int64_t(server_time) * 1000000000 - p_.clock();
  retry_id_ = 0;
  state_ = State::WaitAnswer;
  return client_dh_step();
}

Result<Handshake::Step> Handshake::client_dh_step() {
  auto m = client_dh_message();
  if (!m) return fail(m.error());
  return Step{std::move(*m), std::nullopt};
}

Result<std::vector<uint8_t>> Handshake::client_dh_message() {
  std::vector<uint8_t> b(256);
  std::vector<uint8_t> g_b;
  for (int attempt = 0; attempt < 16; ++attempt) {
    p_.random(b);
    std::vector<uint8_t> g_bytes = be_bytes(static_cast<uint64_t>(g_));
    g_b = crypto::mod_exp(g_bytes, b, dh_prime_);
    if (crypto::check_dh_value(g_b, dh_prime_).ok()) break;
  }
  auth_key_ = to_key(crypto::mod_exp(g_a_, b, dh_prime_));

  std::vector<uint8_t> inner;
  wire::put_u32(inner, kClientDHInnerData);
  wire::put_raw(inner, nonce_);
  wire::put_raw(inner, server_nonce_);
  wire::put_i64(inner, retry_id_);
  // g_b is below the prime and the data a few hundred bytes: both have a TL form.
  if (!wire::put_bytes(inner, g_b)) return Error::msg("client_DH_inner_data: g_b too long");
  auto hash = crypto::sha1(inner);
  std::vector<uint8_t> data(hash.begin(), hash.end());
  wire::put_raw(data, inner);
  size_t pad = (16 - data.size() % 16) % 16;
  std::vector<uint8_t> padding(pad);
  if (pad) p_.random(padding);
  wire::put_raw(data, padding);
  auto encrypted = crypto::aes_ige_encrypt(data, tmp_.key, tmp_.iv);

  std::vector<uint8_t> req;
  wire::put_u32(req, kSetClientDHParams);
  wire::put_raw(req, nonce_);
  wire::put_raw(req, server_nonce_);
  if (!wire::put_bytes(req, encrypted)) return Error::msg("set_client_DH_params: encrypted data too long");
  return plain_message(req);
}

Result<Handshake::Step> Handshake::on_dh_answer(std::span<const uint8_t> body) {
  wire::Reader r(body);
  uint32_t id = r.u32();
  auto nonce = r.raw(16);
  auto server_nonce = r.raw(16);
  auto hash = r.raw(16);
  if (r.failed()) return fail(Error::msg("malformed set_client_DH_params answer"));
  if (!equal(nonce, nonce_) || !equal(server_nonce, server_nonce_))
    return fail(Error::msg("set_client_DH_params answer nonce mismatch"));
  uint8_t n = id == kDhGenOk ? 1 : id == kDhGenRetry ? 2 : id == kDhGenFail ? 3 : 0;
  if (n == 0) return fail(Error::msg("expected dh_gen_ok, dh_gen_retry or dh_gen_fail"));
  auto expected = crypto::new_nonce_hash(new_nonce_, n, auth_key_);
  if (!equal(hash, expected)) return fail(Error::msg("new_nonce_hash mismatch"));
  if (n == 3) return fail(Error::msg("dh_gen_fail"));
  if (n == 2) {
    if (++retries_ > p_.max_retries) return fail(Error::msg("too many dh_gen_retry"));
    // retry_id: auth_key_aux_hash, the first 64 bits of SHA1(auth_key).
    auto h = crypto::sha1(auth_key_);
    retry_id_ = static_cast<int64_t>(wire::get_u64(h.data()));
    return client_dh_step();
  }
  NewAuthKey k;
  k.key = auth_key_;
  k.salt = crypto::initial_salt(new_nonce_, server_nonce_);
  k.time_offset_ns = time_offset_ns_;
  state_ = State::Done;
  return Step{{}, k};
}

}  // namespace zof::mtproto
