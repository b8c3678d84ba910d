// The server side of the key exchange: resPQ with a fresh pq, the
// Diffie-Hellman parameters under the temporary AES key, and the check of the
// client's g_b, each a step from one message to the next.
#include "handshake.h"

#include <algorithm>

#include "crypto/pq.h"
#include "internal.h"

namespace zof::fake {

namespace {

// Plays the server's half of Telegram's key exchange, one client message at a time, with state_
// deciding which message may come next. A new pq request wipes what an earlier exchange left and
// moves to state 1; the Diffie-Hellman request needs state 1 and leaves 2; the client's g_b needs
// 2. Both nonces are compared again at the two later steps, and new_nonce_ and a_ from the second
// step are what the third derives the key from. Refusals close the connection without a reply. The
// envelope helpers stand apart and use no exchange state.
tl::Int128 to_i128(const std::array<uint8_t, 16>& a) {
  tl::Int128 r;
  r.b = a;
  return r;
}

// Leading zero bytes are dropped, so 0x0102 gives two bytes and 0 gives none.
crypto::Bytes big_endian(uint64_t v) {
  crypto::Bytes b;
  for (int i = 7; i >= 0; --i)
    if (!b.empty() || uint8_t(v >> (8 * i)) != 0) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

crypto::Bytes pad_left(crypto::Bytes b, size_t n) {
  if (b.size() < n) b.insert(b.begin(), n - b.size(), 0);
  return b;
}

// The lengths must agree too, so a number sent with a leading zero byte does not match its
// big_endian form. The cast matters where char is signed: 0x80 would otherwise compare as -128.
bool bytes_eq(const std::string& s, const crypto::Bytes& b) {
  return s.size() == b.size() &&
         std::equal(s.begin(), s.end(), b.begin(), [](char x, uint8_t y) { return uint8_t(x) == y; });
}

// A random prime in [2^30, 2^31), so that pq stays below 2^62 like Telegram's.
uint64_t random_prime() {
  for (;;) {
    auto b = crypto::random_bytes(4);
    // The mask keeps the low 30 bits, then bit 30 is set for the lower bound and bit 0 to make the
    // number odd. Random bytes of all zeros give 0x40000001.
    uint64_t x = (uint64_t(get_u32(b.data())) & 0x3fffffff) | 0x40000001;
    if (crypto::detail::is_prime_u64(x, crypto::detail::mulmod_portable)) return x;
  }
}

HandshakeStep refuse(std::string why = {}) {
  HandshakeStep s;
  s.close = true;
  s.why = std::move(why);
  return s;
}

// An object that cannot be encoded becomes a hang-up with a reason, so callers can return this
// result as it is.
HandshakeStep reply(const tl::Object& o) {
  auto body = tl::encode(o);
  if (!body) return refuse("cannot encode " + std::string(o.name()) + ": " + body.error().text());
  HandshakeStep s;
  s.reply = std::move(*body);
  return s;
}

}  // namespace

std::optional<std::span<const uint8_t>> plain_body(std::span<const uint8_t> packet) {
  // The envelope takes 8 + 8 + 4 bytes, and this test also keeps the subtraction below from
  // wrapping. A 40-byte packet may announce at most 20 body bytes; bytes after the announced
  // length are left out.
  if (packet.size() < 20) return std::nullopt;
  uint32_t len = get_u32(packet.data() + 16);
  if (len > packet.size() - 20) return std::nullopt;  // no `len + 20`: it wraps where size_t is 32 bits
  return packet.subspan(20, len);
}

std::vector<uint8_t> plain_packet(int64_t msg_id, std::span<const uint8_t> body) {
  std::vector<uint8_t> p;
  p.reserve(body.size() + 20);
  put_u64(p, 0);
  put_u64(p, uint64_t(msg_id));
  put_u32(p, uint32_t(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

void ServerHandshake::reset() {
  state_ = 0;
  nonce_ = {};
  server_nonce_ = {};
  new_nonce_.clear();
  p_ = q_ = 0;
  a_.clear();
}

HandshakeStep ServerHandshake::on_message(std::span<const uint8_t> body, int64_t now,
                                          const std::function<bool(uint64_t)>& key_taken) {
  auto obj = tl::decode_object(body);
  if (!obj) return refuse();
  const tl::Object& o = **obj;
  // This one is taken in every state, so a client may start over on the same connection; the other
  // two check state_ themselves.
  if (o.name() == "req_pq_multi") return req_pq(o);
  if (o.name() == "req_DH_params") return req_dh_params(o, now);
  if (o.name() == "set_client_DH_params") return set_client_dh_params(o, key_taken);
  return refuse();
}

HandshakeStep ServerHandshake::req_pq(const tl::Object& o) {
  reset();
  nonce_ = *o.i128("nonce");
  crypto::random_bytes(server_nonce_.b);
  p_ = random_prime();
  do q_ = random_prime();
  while (q_ == p_);
  // The client's p and q are compared by position later, so the smaller one has to be p_.
  if (p_ > q_) std::swap(p_, q_);
  auto res = tl::Object::make("resPQ");
  res->set("nonce", nonce_);
  res->set("server_nonce", server_nonce_);
  // Both primes are at least 2^30, so the product is at least 2^60 and big_endian gives exactly
  // the 8 bytes read here.
  res->set("pq", std::string(reinterpret_cast<const char*>(big_endian(p_ * q_).data()), 8));
  // A fingerprint the client does not know comes first, as with Telegram's
  // several keys: the client must pick the one it trusts.
  auto bogus = crypto::random_bytes(8);
  res->set("server_public_key_fingerprints", tl::Vector{int64_t(get_u64(bogus.data())), int64_t(fingerprint_)});
  state_ = 1;
  return reply(*res);
}

HandshakeStep ServerHandshake::req_dh_params(const tl::Object& o, int64_t now) {
  // The state test comes first, so a repeated or early request is refused whatever it holds.
  // Choosing the random fingerprint from resPQ fails the last comparison.
  if (state_ != 1 || *o.i128("nonce") != nonce_ || *o.i128("server_nonce") != server_nonce_ ||
      !bytes_eq(o.str("p"), big_endian(p_)) || !bytes_eq(o.str("q"), big_endian(q_)) ||
      uint64_t(o.i64("public_key_fingerprint")) != fingerprint_)
    return refuse("req_DH_params does not match resPQ");
  const std::string& enc = o.str("encrypted_data");
  auto data = crypto::rsa_pad_decrypt(key_, crypto::BytesView(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
  if (!data) return refuse("RSA_PAD: " + data.error().text());
  auto inner = tl::decode_object(*data);
  if (!inner || (*inner)->name() != "p_q_inner_data_dc") return refuse("encrypted_data does not hold p_q_inner_data_dc");
  const tl::Object& in = **inner;
  // The decrypted part repeats the numbers and nonces sent in the clear, and has to agree with the
  // same resPQ.
  if (!bytes_eq(in.str("pq"), big_endian(p_ * q_)) || !bytes_eq(in.str("p"), big_endian(p_)) ||
      !bytes_eq(in.str("q"), big_endian(q_)) || *in.i128("nonce") != nonce_ || *in.i128("server_nonce") != server_nonce_)
    return refuse("p_q_inner_data_dc does not match resPQ");
  if (in.i32("dc") != dc_)
    return refuse("p_q_inner_data_dc names DC " + std::to_string(in.i32("dc")) + " on DC " + std::to_string(dc_));
  const tl::Int256* nn = in.i256("new_nonce");
  // Kept for the next step too: the temporary AES key, the salt and the new_nonce hashes are all
  // computed from it.
  new_nonce_.assign(nn->b.begin(), nn->b.end());

  const crypto::Bytes& prime = dh_prime();
  crypto::Bytes g_a;
  // Draws a new secret until its g_a passes the range check. The exponent that passed stays in a_
  // for the shared key, and g_a gets zeros in front up to 256 bytes.
  for (;;) {
    a_ = crypto::random_bytes(256);
    g_a = pad_left(crypto::mod_exp(crypto::Bytes{uint8_t(kDhG)}, a_, prime), 256);
    if (crypto::check_dh_value(g_a, prime).ok()) break;
  }
  auto dh = tl::Object::make("server_DH_inner_data");
  dh->set("nonce", nonce_);
  dh->set("server_nonce", server_nonce_);
  dh->set("g", kDhG);
  dh->set("dh_prime", std::string(prime.begin(), prime.end()));
  dh->set("g_a", std::string(g_a.begin(), g_a.end()));
  dh->set("server_time", int32_t(now));
  auto answer = tl::encode(*dh);
  if (!answer) return refuse("cannot encode server_DH_inner_data: " + answer.error().text());
  auto hash = crypto::sha1(*answer);
  crypto::Bytes with_hash(hash.begin(), hash.end());
  with_hash.insert(with_hash.end(), answer->begin(), answer->end());
  // AES-IGE takes whole 16-byte blocks. With the 20-byte hash in front, 584 bytes leave a
  // remainder of 8 and get 8 more; the outer modulo gives 0 instead of 16 when the length already
  // fits.
  auto pad = crypto::random_bytes((16 - with_hash.size() % 16) % 16);
  with_hash.insert(with_hash.end(), pad.begin(), pad.end());
  auto tmp = crypto::tmp_aes_key_iv(new_nonce_, server_nonce_.b);
  auto enc_answer = crypto::aes_ige_encrypt(with_hash, tmp.key, tmp.iv);

  auto res = tl::Object::make("server_DH_params_ok");
  res->set("nonce", nonce_);
  res->set("server_nonce", server_nonce_);
  res->set("encrypted_answer", std::string(enc_answer.begin(), enc_answer.end()));
  state_ = 2;
  return reply(*res);
}

HandshakeStep ServerHandshake::set_client_dh_params(const tl::Object& o,
                                                    const std::function<bool(uint64_t)>& key_taken) {
  if (state_ != 2 || *o.i128("nonce") != nonce_ || *o.i128("server_nonce") != server_nonce_)
    return refuse("set_client_DH_params out of order or with wrong nonces");
  const std::string& enc = o.str("encrypted_data");
  if (enc.empty() || enc.size() % 16) return refuse();
  auto tmp = crypto::tmp_aes_key_iv(new_nonce_, server_nonce_.b);
  auto plain =
      crypto::aes_ige_decrypt(crypto::BytesView(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()), tmp.key, tmp.iv);
  if (plain.size() < 20) return refuse();
  size_t used = 0;
  // The padding length is not sent, so the decoder reports in `used` where the object ends; the
  // hash is then taken over those bytes alone.
  auto inner = tl::decode_object(crypto::BytesView(plain).subspan(20), nullptr, &used);
  if (!inner || (*inner)->name() != "client_DH_inner_data")
    return refuse("set_client_DH_params does not hold client_DH_inner_data");
  auto hash = crypto::sha1(crypto::BytesView(plain).subspan(20, used));
  // Padding of 0 to 15 bytes is accepted. An object of 304 bytes makes 324 with the hash and 336
  // encrypted, which leaves 12.
  if (!std::equal(hash.begin(), hash.end(), plain.begin()) || plain.size() - 20 - used >= 16)
    return refuse("client_DH_inner_data: bad hash or padding");
  const tl::Object& in = **inner;
  if (*in.i128("nonce") != nonce_ || *in.i128("server_nonce") != server_nonce_)
    return refuse("client_DH_inner_data: wrong nonces");
  const std::string& gb = in.str("g_b");
  crypto::Bytes g_b(gb.begin(), gb.end());
  if (Error e = crypto::check_dh_value(g_b, dh_prime()); e.is_error()) return refuse("g_b rejected: " + e.text());
  // Without the zeros in front, a short result would be copied to the start of auth_key and give a
  // different key than the client's.
  auto shared = pad_left(crypto::mod_exp(g_b, a_, dh_prime()), 256);
  crypto::AuthKey auth_key{};
  std::copy(shared.begin(), shared.end(), auth_key.begin());
  if (key_taken(crypto::auth_key_id(auth_key))) {  // an id already taken: the client must try another b
    auto res = tl::Object::make("dh_gen_retry");
    res->set("nonce", nonce_);
    res->set("server_nonce", server_nonce_);
    res->set("new_nonce_hash2", to_i128(crypto::new_nonce_hash(new_nonce_, 2, auth_key)));
    // No reset here: state_ stays 2 and the nonces and a_ stay valid, so the client can send
    // set_client_DH_params again with another g_b.
    return reply(*res);
  }
  KeyState ks;
  ks.key = auth_key;
  ks.salt = crypto::initial_salt(new_nonce_, server_nonce_.b);
  auto res = tl::Object::make("dh_gen_ok");
  res->set("nonce", nonce_);
  res->set("server_nonce", server_nonce_);
  res->set("new_nonce_hash1", to_i128(crypto::new_nonce_hash(new_nonce_, 1, auth_key)));
  // The salt and the answer had to be built first, since this clears the nonces. A second
  // set_client_DH_params is now refused.
  reset();
  HandshakeStep step = reply(*res);
  // The key is handed over only along with an answer that could be encoded.
  if (!step.close) step.made = ks;
  return step;
}

}  // namespace zof::fake
