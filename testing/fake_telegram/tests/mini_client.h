// A deliberately small, blocking MTProto client for the fake server's own
// tests: the key exchange and encrypted calls written straight from
// Telegram's protocol pages with the crypto layer's client-side functions,
// so the server is checked against the protocol and not only against zof's
// client. It throws on any protocol violation (tests only).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client_wire.h"
#include "crypto/crypto.h"
#include "internal.h"
#include "tl/tl.h"

namespace zof::fake::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One decrypted message, whether it came alone or in a container; msg_id and seqno are then its
// own and not the container's.
struct InMsg {
  int64_t msg_id = 0;
  int32_t seqno = 0;
  std::vector<uint8_t> body;
  // The constructor id is the first four bytes of the body. A shorter body gives 0, so a
  // comparison with a known id simply fails.
  uint32_t id() const { return body.size() >= 4 ? get_u32(body.data()) : 0; }
};

// The outcome of a call: the result object, or the RPC error.
struct Reply {
  // Stays null when decode_object() fails on the bytes. A caller who knows the type can decode
  // `raw` instead, as the server tests do for Vector<User>.
  tl::ObjPtr result;             // gzip_packed already unpacked
  std::vector<uint8_t> raw;      // the result bytes (after unpacking)
  bool was_gzipped = false;
  int32_t error_code = 0;
  std::string error_message;
};

class MiniClient {
 public:
  MiniClient() : sock_(io_) {}

  void connect(uint16_t port, const char* host = "127.0.0.1") {
    sock_ = tcp::socket(io_);
    sock_.connect(tcp::endpoint(asio::ip::make_address(host), port));
    obf_.reset();
    tls_ = padded_ = false;
    in_.clear();
    uint8_t tag[4] = {0xee, 0xee, 0xee, 0xee};
    asio::write(sock_, asio::buffer(tag, 4));
  }

  // Connects with obfuscated2 (`tag`: intermediate or padded intermediate),
  // keyed by an MTProxy `secret` (16 bytes; empty for a data centre's port),
  // inside fake-TLS records when `tls_domain` is set. The header names `dc`.
  // A server that refuses says nothing: the first read then fails.
  void connect_obfuscated(uint16_t port, int16_t dc, uint32_t tag, const Bytes& secret = {},
                          const std::string& tls_domain = "") {
    sock_ = tcp::socket(io_);
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    padded_ = tag == kTagPadded;
    tls_ = !tls_domain.empty();
    in_.clear();
    obf_.emplace(ClientObfuscation::make(tag, dc, secret));
    if (!tls_) return void(asio::write(sock_, asio::buffer(obf_->sent)));
    Bytes hello = client_hello(secret, tls_domain, int32_t(std::time(nullptr)));
    asio::write(sock_, asio::buffer(hello));
    Bytes answer;
    size_t whole = 0;
    while (whole == 0) {
      uint8_t b[512];
      size_t n = 0;
      boost::system::error_code ec;
      sock_.async_read_some(asio::buffer(b), [&](boost::system::error_code e, size_t got) {
        ec = e;
        n = got;
      });
      io_.restart();
      if (io_.run_for(std::chrono::seconds(10)) == 0 || ec) throw std::runtime_error("no answer to the hello");
      answer.insert(answer.end(), b, b + n);
      whole = check_server_answer(answer, hello, secret);
    }
    if (whole != answer.size()) throw std::runtime_error("bytes after the answer to the hello");
    Bytes first = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
    Bytes rec = tls_records(obf_->sent);
    first.insert(first.end(), rec.begin(), rec.end());
    asio::write(sock_, asio::buffer(first));
  }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void send_frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    size_t pad = padded_ ? crypto::random_bytes(1)[0] % 16 : 0;
    put_u32(f, uint32_t(payload.size() + pad));
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), pad, 0x5a);
    if (obf_) obf_->enc->apply(f);
    if (tls_) f = tls_records(f);
    asio::write(sock_, asio::buffer(f));
  }

  // Reads one frame; a 4-byte frame is a transport error, given as is.
  std::vector<uint8_t> recv_frame() {
    std::vector<uint8_t> head = read_stream(4);
    std::vector<uint8_t> p = read_stream(get_u32(head.data()));
    if (padded_) {
      // 0..15 random bytes follow the packet: an unencrypted one states its
      // length, an encrypted one is 24 + 16k bytes, an error code 4.
      size_t keep = p.size() < 24 ? 4
                    : get_u64(p.data()) == 0 ? 20 + get_u32(p.data() + 16)
                                             : 24 + (p.size() - 24) / 16 * 16;
      if (keep > p.size()) throw std::runtime_error("bad padded frame");
      p.resize(keep);
    }
    return p;
  }

  // True when the server has closed the connection (reads EOF).
  bool closed_by_server() {
    uint8_t b;
    // A byte that does arrive is used up and gives false, so this fits only where no further frame
    // is wanted. Silence is no answer either: read_exact() throws after 10 s.
    auto ec = read_exact(asio::buffer(&b, 1));
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  int64_t new_msg_id() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    // Unix seconds in the upper 32 bits and the fraction of the second, scaled to 2^32, in the
    // lower: half a second gives 500000000 * 2^32 / 1000000000 = 0x80000000.
    int64_t id = (ns / 1000000000) << 32 | int64_t((uint64_t(ns % 1000000000) << 32) / 1000000000);
    id &= ~int64_t(3);
    // Two calls within one tick of the clock, or a clock set back, would repeat or lower the id.
    // Stepping by 4 keeps ids rising and still divisible by 4, as client ids must be.
    if (id <= last_msg_id_) id = last_msg_id_ + 4;
    last_msg_id_ = id;
    return id;
  }

  // ---- key exchange -------------------------------------------------------------

  tl::ObjPtr plain_call(const tl::Object& o) {
    auto body = must(tl::encode(o));
    std::vector<uint8_t> p;
    // A key id of 0 marks an unencrypted message. With the msg_id and the length after it, the
    // body starts at byte 20, and the answer is read by the same layout.
    put_u64(p, 0);
    put_u64(p, uint64_t(new_msg_id()));
    put_u32(p, uint32_t(body.size()));
    p.insert(p.end(), body.begin(), body.end());
    send_frame(p);
    auto r = recv_frame();
    if (r.size() < 20 || get_u64(r.data()) != 0) throw std::runtime_error("bad unencrypted answer");
    int64_t mid = int64_t(get_u64(r.data() + 8));
    if (mid % 4 != 1) throw std::runtime_error("server msg_id of an answer must be 1 mod 4");
    return must(tl::decode_object(std::span<const uint8_t>(r).subspan(20, get_u32(r.data() + 16))));
  }

  // Makes three plain calls in a fixed order, tied together by the two nonces; a failed check
  // throws. At the end key, salt and session_id are set, and send() and recv() need all three.
  void handshake(int32_t dc, const crypto::RsaPublicKey& server_key) {
    tl::Int128 nonce;
    crypto::random_bytes(nonce.b);
    auto req = tl::Object::make("req_pq_multi");
    req->set("nonce", nonce);
    auto res = plain_call(*req);
    expect(res->name() == "resPQ" && *res->i128("nonce") == nonce, "resPQ");
    tl::Int128 server_nonce = *res->i128("server_nonce");
    bool known = false;
    for (auto& v : res->vec("server_public_key_fingerprints"))
      known = known || uint64_t(std::get<int64_t>(v.v)) == server_key.fingerprint();
    expect(known, "our key's fingerprint in resPQ");
    const std::string& pq_s = res->str("pq");
    uint64_t pq = 0;
    for (unsigned char c : pq_s) pq = pq << 8 | c;
    auto [p, q] = must(crypto::factorize_pq(pq));
    // The smaller factor has to be p: the server refuses a request with the two swapped.
    expect(p * q == pq && p < q, "pq factors");
    auto be = [](uint64_t v) {
      std::string s;
      for (int i = 7; i >= 0; --i)
        if (!s.empty() || uint8_t(v >> (8 * i))) s += char(uint8_t(v >> (8 * i)));
      return s;
    };
    tl::Int256 new_nonce;
    crypto::random_bytes(new_nonce.b);
    auto inner = tl::Object::make("p_q_inner_data_dc");
    inner->set("pq", pq_s);
    inner->set("p", be(p));
    inner->set("q", be(q));
    inner->set("nonce", nonce);
    inner->set("server_nonce", server_nonce);
    inner->set("new_nonce", new_nonce);
    inner->set("dc", dc);
    auto inner_bytes = must(tl::encode(*inner));
    auto enc = crypto::rsa_pad_encrypt(server_key, inner_bytes);
    auto dhreq = tl::Object::make("req_DH_params");
    dhreq->set("nonce", nonce);
    dhreq->set("server_nonce", server_nonce);
    dhreq->set("p", be(p));
    dhreq->set("q", be(q));
    dhreq->set("public_key_fingerprint", int64_t(server_key.fingerprint()));
    dhreq->set("encrypted_data", std::string(enc.begin(), enc.end()));
    auto dh = plain_call(*dhreq);
    expect(dh->name() == "server_DH_params_ok", "server_DH_params_ok");
    crypto::Bytes nn(new_nonce.b.begin(), new_nonce.b.end());
    auto tmp = crypto::tmp_aes_key_iv(nn, server_nonce.b);
    const std::string& ea = dh->str("encrypted_answer");
    auto answer = crypto::aes_ige_decrypt(crypto::Bytes(ea.begin(), ea.end()), tmp.key, tmp.iv);
    size_t used = 0;
    auto sdh = must(tl::decode_object(std::span<const uint8_t>(answer).subspan(20), nullptr, &used));
    auto h = crypto::sha1(std::span<const uint8_t>(answer).subspan(20, used));
    // Whatever follows the object may only be padding to the 16-byte AES block, so 0 to 15 bytes.
    expect(std::equal(h.begin(), h.end(), answer.begin()) && answer.size() - 20 - used < 16, "answer hash");
    expect(sdh->name() == "server_DH_inner_data", "server_DH_inner_data");
    const std::string& prime_s = sdh->str("dh_prime");
    crypto::Bytes prime(prime_s.begin(), prime_s.end());
    int32_t g = sdh->i32("g");
    expect(crypto::check_dh_params(prime, g).ok(), "DH params");
    const std::string& ga_s = sdh->str("g_a");
    crypto::Bytes g_a(ga_s.begin(), ga_s.end());
    // A g_a of 1 would make the shared key 1 whatever b is, so the range is checked before b comes
    // into play.
    expect(crypto::check_dh_value(g_a, prime).ok(), "g_a range");
    server_time_ = sdh->i32("server_time");

    auto b = crypto::random_bytes(256);
    auto g_b = crypto::mod_exp(crypto::Bytes{uint8_t(g)}, b, prime);
    auto cdh = tl::Object::make("client_DH_inner_data");
    cdh->set("nonce", nonce);
    cdh->set("server_nonce", server_nonce);
    cdh->set("retry_id", int64_t(0));
    cdh->set("g_b", std::string(g_b.begin(), g_b.end()));
    auto cdh_bytes = must(tl::encode(*cdh));
    auto ch = crypto::sha1(cdh_bytes);
    crypto::Bytes with_hash(ch.begin(), ch.end());
    with_hash.insert(with_hash.end(), cdh_bytes.begin(), cdh_bytes.end());
    while (with_hash.size() % 16) with_hash.push_back(0);
    auto enc2 = crypto::aes_ige_encrypt(with_hash, tmp.key, tmp.iv);
    auto set = tl::Object::make("set_client_DH_params");
    set->set("nonce", nonce);
    set->set("server_nonce", server_nonce);
    set->set("encrypted_data", std::string(enc2.begin(), enc2.end()));
    auto gen = plain_call(*set);
    expect(gen->name() == "dh_gen_ok", "dh_gen_ok");
    auto shared = crypto::mod_exp(g_a, b, prime);
    std::copy(shared.begin(), shared.end(), key.begin());
    // Compares the server's hash with one made from our own key, so a difference between the two
    // keys shows here and not at the first encrypted message.
    auto want = crypto::new_nonce_hash(nn, 1, key);
    expect(std::equal(want.begin(), want.end(), gen->i128("new_nonce_hash1")->b.begin()), "new_nonce_hash1");
    // Both sides derive the first salt from the nonces, so it is never sent. recv() replaces it
    // when the server refuses it.
    salt = crypto::initial_salt(nn, server_nonce.b);
    auto sid = crypto::random_bytes(8);
    session_id = int64_t(get_u64(sid.data()));
  }

  // ---- encrypted messages -----------------------------------------------------------

  int64_t send(const std::vector<uint8_t>& body, bool content = true, int64_t msg_id = 0) {
    // Tests pass their own msg_id to send one that is old, repeated or off the clock; such an id
    // does not move last_msg_id_.
    if (!msg_id) msg_id = new_msg_id();
    std::vector<uint8_t> plain;
    put_u64(plain, uint64_t(salt));
    put_u64(plain, uint64_t(session_id));
    put_u64(plain, uint64_t(msg_id));
    // Content messages get odd numbers and are counted, others get even ones and are not: after
    // two content messages with 1 and 3, a container gets 4.
    put_u32(plain, uint32_t(content ? seq_++ * 2 + 1 : seq_ * 2));
    put_u32(plain, uint32_t(body.size()));
    plain.insert(plain.end(), body.begin(), body.end());
    send_frame(crypto::encrypt_message(key, plain, crypto::Direction::ClientToServer));
    return msg_id;
  }

  // Receives one packet and gives its messages (containers unpacked).
  std::vector<InMsg> recv() {
    auto p = recv_frame();
    if (p.size() == 4) throw std::runtime_error("transport error " + std::to_string(int32_t(get_u32(p.data()))));
    auto plain = must(crypto::decrypt_message(key, p, crypto::Direction::ServerToClient));
    // The header is salt at 0, session id at 8, msg_id at 16, seqno at 24 and length at 28, so the
    // body starts at 32.
    expect(plain.size() >= 32, "plaintext length");
    expect(int64_t(get_u64(plain.data() + 8)) == session_id, "session id of the answer");
    int64_t mid = int64_t(get_u64(plain.data() + 16));
    expect(mid % 4 == 1 || mid % 4 == 3, "server msg_id parity");
    expect(mid > last_server_msg_id_, "server msg_ids increase");
    last_server_msg_id_ = mid;
    int32_t seqno = int32_t(get_u32(plain.data() + 24));
    uint32_t len = get_u32(plain.data() + 28);
    // Between 12 and 1024 bytes of padding must follow the body: with a body of 20 bytes the
    // plaintext has 64 to 1076 bytes.
    expect(len + 32 <= plain.size() && plain.size() - 32 - len >= 12 && plain.size() - 32 - len <= 1024, "padding");
    std::vector<uint8_t> body(plain.begin() + 32, plain.begin() + 32 + len);
    std::vector<InMsg> out;
    // A container holds its count at byte 4 and its entries from byte 8, each with 16 bytes of
    // msg_id, seqno and length before the body.
    if (get_u32(body.data()) == 0x73f1f8dc) {
      expect(seqno % 2 == 0, "container seqno even");
      uint32_t n = get_u32(body.data() + 4);
      size_t pos = 8;
      for (uint32_t i = 0; i < n; ++i) {
        InMsg m;
        m.msg_id = int64_t(get_u64(body.data() + pos));
        m.seqno = int32_t(get_u32(body.data() + pos + 8));
        uint32_t bl = get_u32(body.data() + pos + 12);
        expect(m.msg_id < mid, "contained msg_id below the container's");
        m.body.assign(body.begin() + pos + 16, body.begin() + pos + 16 + bl);
        pos += 16 + bl;
        out.push_back(std::move(m));
      }
    } else {
      out.push_back(InMsg{mid, seqno, std::move(body)});
    }
    // Runs over single and contained messages alike, and before they are returned, so the new salt
    // is in place when call_raw() sees the refusal and sends again.
    for (auto& m : out) {
      if (m.id() == 0x9ec20908) ++sessions_created;
      if (m.id() == 0xedab447b) {  // bad_server_salt: take the new salt
        ++bad_salts;
        // The constructor, the refused msg_id, its seqno and the error code take 4 + 8 + 4 + 4 =
        // 20 bytes before the new salt.
        salt = int64_t(get_u64(m.body.data() + 20));
      }
    }
    return out;
  }

  // Sends `query` (already wrapped as wanted) and waits for its rpc_result,
  // resending after bad_server_salt. Other messages go to `other`.
  Reply call_raw(const std::vector<uint8_t>& query, std::vector<InMsg>* other = nullptr) {
    int64_t id = send(query);
    for (;;) {
      for (auto& m : recv()) {
        if (m.id() == 0xedab447b && int64_t(get_u64(m.body.data() + 4)) == id) {
          // The resent query gets a new msg_id, so `id` has to follow it, or the answer would
          // never match.
          id = send(query);
          continue;
        }
        if (m.id() == 0xf35c6d01 && int64_t(get_u64(m.body.data() + 4)) == id) return reply_of(m);
        if (other) other->push_back(std::move(m));
      }
    }
  }

  // As a client must, the first call of each session goes inside
  // invokeWithLayer and initConnection.
  Reply call(const tl::Object& q, std::vector<InMsg>* other = nullptr) {
    std::vector<uint8_t> body = must(tl::encode(q));
    if (inited_session_ != session_id) {
      body = with_init(body);
      inited_session_ = session_id;
    }
    return call_raw(body, other);
  }

  // `query` inside invokeWithLayer(initConnection(...)).
  static std::vector<uint8_t> with_init(const std::vector<uint8_t>& query) {
    auto init = tl::Object::make("initConnection");
    init->set("api_id", int32_t(12345));
    for (const char* f : {"device_model", "system_version", "app_version", "system_lang_code", "lang_pack", "lang_code"})
      init->set(f, std::string("mini"));
    init->set("query", tl::ObjPtr(tl::Object::make("help.getConfig")));
    auto layer = tl::Object::make("invokeWithLayer");
    layer->set("layer", tl::kLayer);
    layer->set("query", tl::ObjPtr(init));
    std::vector<uint8_t> b = must(tl::encode(*layer));
    b.resize(b.size() - 4);  // the placeholder query gives way to `query`
    b.insert(b.end(), query.begin(), query.end());
    return b;
  }

  static Reply reply_of(const InMsg& m) {
    Reply r;
    // Skips the constructor of rpc_result and the 8-byte msg_id of the call it answers.
    std::vector<uint8_t> res(m.body.begin() + 12, m.body.end());
    if (get_u32(res.data()) == 0x2144ca19) {
      r.error_code = int32_t(get_u32(res.data() + 4));
      size_t pos = 8;
      // Reads the short form of a TL string, one length byte and then the text, which holds for
      // messages under 254 bytes.
      size_t len = res[pos];
      r.error_message.assign(reinterpret_cast<const char*>(res.data() + pos + 1), len);
      return r;
    }
    if (get_u32(res.data()) == 0x3072cfa1) {
      // A first byte below 254 is itself the length. Otherwise three little-endian bytes follow
      // it: fe 00 01 00 means 256, with a head of 4 bytes.
      size_t len = res[4] < 254 ? res[4] : size_t(res[5]) | size_t(res[6]) << 8 | size_t(res[7]) << 16;
      size_t head = res[4] < 254 ? 1 : 4;
      res = must(gunzip_bytes(std::span<const uint8_t>(res).subspan(4 + head, len)));
      r.was_gzipped = true;
    }
    r.raw = res;
    auto obj = tl::decode_object(res);
    if (obj) r.result = *obj;
    return r;
  }

  crypto::AuthKey key{};
  int64_t salt = 0;
  int64_t session_id = 0;
  // recv() adds to both counters over the client's whole life, across connections and sessions.
  int sessions_created = 0;
  int bad_salts = 0;

 private:
  // `n` bytes of the stream, through the obfuscation and the TLS records.
  std::vector<uint8_t> read_stream(size_t n) {
    if (!obf_) {
      std::vector<uint8_t> b(n);
      if (auto ec = read_exact(asio::buffer(b))) throw boost::system::system_error(ec);
      return b;
    }
    while (in_.size() < n) {
      std::vector<uint8_t> b;
      if (tls_) {
        uint8_t h[5];
        if (auto ec = read_exact(asio::buffer(h, 5))) throw boost::system::system_error(ec);
        if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) throw std::runtime_error("not an application-data record");
        b.resize(size_t(h[3]) << 8 | h[4]);
      } else {
        b.resize(n - in_.size());
      }
      if (auto ec = read_exact(asio::buffer(b))) throw boost::system::system_error(ec);
      obf_->dec->apply(b);
      in_.insert(in_.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out(in_.begin(), in_.begin() + long(n));
    in_.erase(in_.begin(), in_.begin() + long(n));
    return out;
  }

  // Reads exactly the buffer's size; a server that stays silent for 10 s
  // fails the test instead of hanging it.
  boost::system::error_code read_exact(asio::mutable_buffer buf) {
    boost::system::error_code ec;
    // Tells a finished read from one that ran out of time, since run_for() returns in both cases.
    bool done = false;
    asio::async_read(sock_, buf, [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // The run before left the context stopped, and without a restart run_for() would return at
    // once.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!done) {
      // The handler writes to ec and done on this stack frame, so the cancelled read has to finish
      // before the throw takes them away.
      sock_.cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("no answer from the server within 10 s");
    }
    return ec;
  }

  template <class T>
  static T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
  static void expect(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("protocol check failed: ") + what);
  }

  asio::io_context io_;
  tcp::socket sock_;
  std::optional<ClientObfuscation> obf_;
  bool tls_ = false, padded_ = false;
  std::vector<uint8_t> in_;  // stream bytes read and decrypted, not yet taken
  int64_t last_msg_id_ = 0;
  int64_t last_server_msg_id_ = 0;
  int64_t inited_session_ = 0;  // the session whose first call carried initConnection
  int32_t seq_ = 0;
  int32_t server_time_ = 0;
};

}  // namespace zof::fake::testing
