// The MTProto side of the fake server: listening sockets (one per data
// centre), the intermediate transport, the key exchange, the encrypted
// session with its service messages, fault injection and call recording.
//
// Everything runs on the executor given to FakeTelegram (one thread). The
// faults, the call log and the record file are guarded by a mutex because
// tests read and change them from their own thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fake_telegram.h"
#include "internal.h"
#include "tl/ids.h"

namespace zof::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Constructor ids of the MTProto service layer and the wrappers.
constexpr uint32_t kMsgContainer = tl::id::msg_container;
constexpr uint32_t kMsgsAck = tl::id::msgs_ack;
constexpr uint32_t kPing = tl::id::ping;
constexpr uint32_t kPingDelayDisconnect = tl::id::ping_delay_disconnect;
constexpr uint32_t kPong = tl::id::pong;
constexpr uint32_t kRpcDropAnswer = tl::id::rpc_drop_answer;
constexpr uint32_t kRpcAnswerUnknown = tl::id::rpc_answer_unknown;
constexpr uint32_t kRpcAnswerDroppedRunning = tl::id::rpc_answer_dropped_running;
constexpr uint32_t kGetFutureSalts = tl::id::get_future_salts;
constexpr uint32_t kFutureSalts = tl::id::future_salts;
constexpr uint32_t kFutureSalt = tl::id::future_salt;
constexpr uint32_t kDestroySession = tl::id::destroy_session;
constexpr uint32_t kDestroySessionOk = tl::id::destroy_session_ok;
constexpr uint32_t kDestroySessionNone = tl::id::destroy_session_none;
constexpr uint32_t kMsgsStateReq = tl::id::msgs_state_req;
constexpr uint32_t kMsgsStateInfo = tl::id::msgs_state_info;
constexpr uint32_t kMsgResendReq = tl::id::msg_resend_req;
constexpr uint32_t kGzipPacked = tl::id::gzip_packed;
constexpr uint32_t kRpcResult = tl::id::rpc_result;
constexpr uint32_t kRpcError = tl::id::rpc_error;
constexpr uint32_t kNewSessionCreated = tl::id::new_session_created;
constexpr uint32_t kBadMsgNotification = tl::id::bad_msg_notification;
constexpr uint32_t kBadServerSalt = tl::id::bad_server_salt;
constexpr uint32_t kVector = tl::id::vector;
constexpr uint32_t kInvokeWithoutUpdates = tl::id::invokeWithoutUpdates;
constexpr uint32_t kInvokeWithLayer = tl::id::invokeWithLayer;
constexpr uint32_t kInvokeAfterMsg = tl::id::invokeAfterMsg;
constexpr uint32_t kInitConnection = tl::id::initConnection;
constexpr uint32_t kInputClientProxy = tl::id::inputClientProxy;

constexpr size_t kMaxPacket = 16 << 20;
constexpr size_t kMaxContainer = 1000;         // Telegram allows 1024 messages per container
constexpr size_t kMaxContainerBytes = 1 << 20;

void put_tl_bytes(std::vector<uint8_t>& b, std::span<const uint8_t> data) {
  size_t start = b.size();
  if (data.size() < 254) {
    b.push_back(uint8_t(data.size()));
  } else {
    b.push_back(254);
    b.push_back(uint8_t(data.size()));
    b.push_back(uint8_t(data.size() >> 8));
    b.push_back(uint8_t(data.size() >> 16));
  }
  b.insert(b.end(), data.begin(), data.end());
  while ((b.size() - start) % 4) b.push_back(0);
}

// Reads a TL string at `pos`; advances it. False when truncated.
bool read_tl_bytes(std::span<const uint8_t> in, size_t& pos, std::string* out) {
  if (pos >= in.size()) return false;
  size_t len, head;
  if (in[pos] < 254) {
    len = in[pos];
    head = 1;
  } else {
    if (pos + 4 > in.size()) return false;
    len = size_t(in[pos + 1]) | size_t(in[pos + 2]) << 8 | size_t(in[pos + 3]) << 16;
    head = 4;
  }
  size_t total = (head + len + 3) & ~size_t(3);
  if (pos + total > in.size()) return false;
  if (out) out->assign(reinterpret_cast<const char*>(in.data() + pos + head), len);
  pos += total;
  return true;
}

tl::Int128 to_i128(const std::array<uint8_t, 16>& a) {
  tl::Int128 r;
  r.b = a;
  return r;
}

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

// Only used below 2^32, where a product of two residues fits in 64 bits
// (no 128-bit type on 32-bit targets).
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return a % m * (b % m) % m; }
uint64_t powmod(uint64_t a, uint64_t e, uint64_t m) {
  uint64_t r = 1;
  a %= m;
  while (e) {
    if (e & 1) r = mulmod(r, a, m);
    a = mulmod(a, a, m);
    e >>= 1;
  }
  return r;
}
// Deterministic Miller-Rabin for 32-bit numbers (bases 2, 7, 61).
bool is_prime32(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t p : {2u, 3u, 5u, 7u, 11u, 13u})
    if (n % p == 0) return n == p;
  uint64_t d = n - 1;
  int s = 0;
  while (!(d & 1)) d >>= 1, ++s;
  for (uint64_t a : {2u, 7u, 61u}) {
    uint64_t x = powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mulmod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}
// A random prime in [2^30, 2^31), so that pq stays below 2^62 like Telegram's.
uint64_t random_prime() {
  for (;;) {
    auto b = crypto::random_bytes(4);
    uint64_t x = (uint64_t(get_u32(b.data())) & 0x3fffffff) | 0x40000001;
    if (is_prime32(x)) return x;
  }
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Field values that must not end up in a log file: the application's secret
// hash, the login code and the password proof.
bool secret_field(std::string_view name) {
  return name == "api_hash" || name == "phone_code" || name == "A" || name == "M1";
}

nlohmann::json to_json(const tl::Value& v);

nlohmann::json object_json(const tl::Object& o, bool with_name) {
  nlohmann::json j = nlohmann::json::object();
  if (with_name) j["_"] = std::string(o.name());
  const auto& fields = o.combinator().fields;
  for (size_t i = 0; i < fields.size() && i < o.fields().size(); ++i) {
    const auto& f = fields[i];
    const tl::Value& v = o.fields()[i];
    if (f.type_text == "#" || v.absent()) continue;
    if (secret_field(f.name)) {
      j[f.name] = "<redacted>";
      continue;
    }
    j[f.name] = to_json(v);
  }
  return j;
}

nlohmann::json to_json(const tl::Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                           std::is_same_v<T, double>)
          return x;
        else if constexpr (std::is_same_v<T, tl::Int128> || std::is_same_v<T, tl::Int256>)
          return hex_of(std::string_view(reinterpret_cast<const char*>(x.b.data()), x.b.size()));
        else if constexpr (std::is_same_v<T, std::string>)
          return valid_utf8(x) ? nlohmann::json(x) : nlohmann::json(hex_of(x));
        else if constexpr (std::is_same_v<T, tl::Vector>) {
          auto a = nlohmann::json::array();
          for (auto& e : x) a.push_back(to_json(e));
          return a;
        } else {
          return x ? object_json(*x, true) : nlohmann::json(nullptr);
        }
      },
      v.v);
}

struct KeyState {
  crypto::AuthKey key{};
  int64_t salt = 0;
};

struct SessionState {
  int64_t unique_id = 0;
  int32_t content_sent = 0;  // content-related messages sent, for seq_no
  bool announced = false;    // new_session_created sent
  bool salt_fault_done = false;
  int64_t last_client_msg_id = 0;  // the highest msg_id accepted from the client
};

struct OutMsg {
  std::vector<uint8_t> body;
  bool content = false;
  bool response = false;
  bool push = false;  // sent unasked (updates, service notices): its ack is counted
};

int64_t random_i64() {
  auto b = crypto::random_bytes(8);
  return int64_t(get_u64(b.data()));
}

}  // namespace

struct Conn;

struct Server : std::enable_shared_from_this<Server> {
  Server(asio::any_io_executor e, std::shared_ptr<Fixture> f, crypto::RsaPrivateKey k)
      : ex(e), fx(f), key(std::move(k)), fingerprint(key.public_key().fingerprint()), api(f) {
    latency = fx->faults.latency_ms;
    fails = fx->faults.fail;
    drop_after_n = fx->faults.drop_after;
    bad_salt = fx->faults.bad_salt_first;
    gzip_min = fx->faults.gzip_above;
    rotate_ms = fx->faults.rotate_salt_every_ms;
    push_ms = fx->faults.updates_every_ms;
    forget_ms = fx->faults.forget_sessions_every_ms;
  }

  asio::any_io_executor ex;
  std::shared_ptr<Fixture> fx;
  crypto::RsaPrivateKey key;
  uint64_t fingerprint;
  Api api;
  std::string host;
  std::map<int32_t, std::shared_ptr<tcp::acceptor>> acceptors;
  std::map<int32_t, uint16_t> ports;
  std::atomic<bool> stopped{false};

  // Executor-only state. Connections are owned by their coroutines; the
  // server only knows them, so that nothing keeps a cycle alive when the
  // io_context goes away without stop() having run on it.
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  std::map<int32_t, std::map<uint64_t, KeyState>> keys;  // dc -> auth_key_id -> key
  std::map<std::tuple<int32_t, uint64_t, int64_t>, SessionState> sessions;
  int64_t last_msg_id = 0;
  uint64_t epoch = 0;  // bumped when every session is forgotten
  int push_turn = 0;   // which kind of message push_all() sends next
  int rotate_ms = 0, push_ms = 0, forget_ms = 0;  // periodic faults (0: off)
  std::string state_file;  // where keys and logins are kept across restarts

  // Shared with the test's thread.
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, int> latency;
  std::vector<FxFail> fails;
  int drop_after_n = 0;
  bool bad_salt = false;
  size_t gzip_min = 0;
  std::FILE* record = nullptr;
  std::map<int64_t, bool> pushed;  // msg_id of a message sent unasked -> acknowledged

  ~Server() {
    if (record) std::fclose(record);
  }

  int64_t next_msg_id(bool response) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    int64_t id = (ns / 1000000000) << 32 | int64_t((uint64_t(ns % 1000000000) << 32) / 1000000000);
    id &= ~int64_t(3);
    if (id <= last_msg_id) id = last_msg_id + 4;
    last_msg_id = id;
    return id | (response ? 1 : 3);
  }

  // Logs a call; `init` holds the fields of an enclosing initConnection.
  void record_call(Call c, const nlohmann::json& params, const nlohmann::json& init = nullptr) {
    std::lock_guard lock(mu);
    if (record) {
      nlohmann::json line{{"dc", c.dc}, {"method", c.method}, {"params", params}};
      if (!init.is_null()) line["init_connection"] = init;
      std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      std::fwrite(s.data(), 1, s.size(), record);
      std::fflush(record);
    }
    calls.push_back(std::move(c));
  }

  // Takes the fault for `method`, if one is armed: the exact name first, then "*".
  std::optional<FxFail> take_fault(const std::string& method) {
    std::lock_guard lock(mu);
    for (const std::string& name : {method, std::string("*")}) {
      for (auto it = fails.begin(); it != fails.end(); ++it) {
        if (it->method != name) continue;
        FxFail f = *it;
        if (--it->times <= 0) fails.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  int latency_of(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = latency.find(method);
    if (it != latency.end()) return it->second;
    it = latency.find("*");
    return it == latency.end() ? 0 : it->second;
  }

  void close_all();
  // Run-time faults; executor only.
  void rotate_salts();
  void forget_sessions();
  void push_all(int kind);  // kind < 0: the next in turn
  void save_state();
  Error load_state(const std::string& path);
  awaitable<void> every(int ms, int what);
};

namespace {

struct Handshake {
  int state = 0;  // 0: none, 1: resPQ sent, 2: server_DH_params sent
  tl::Int128 nonce, server_nonce;
  crypto::Bytes new_nonce;
  uint64_t p = 0, q = 0;
  crypto::Bytes a;
};

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server> s, tcp::socket so, int32_t d)
      : srv(std::move(s)), sock(std::move(so)), dc(d), wake(sock.get_executor()), ping_timer(sock.get_executor()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }

  std::shared_ptr<Server> srv;
  tcp::socket sock;
  int32_t dc;
  asio::steady_timer wake;        // wakes the writer
  asio::steady_timer ping_timer;  // ping_delay_disconnect
  std::deque<std::vector<uint8_t>> wq;
  bool closing = false;  // close once the write queue is drained
  bool closed = false;

  Handshake hs;

  // Encrypted session of the last message received.
  bool bound = false;
  uint64_t key_id = 0;
  int64_t session_id = 0;
  int received = 0;
  std::vector<OutMsg> out;
  std::vector<int64_t> acks;
  bool flush_posted = false;
  std::map<int64_t, bool> running;  // delayed calls: msg_id -> answer dropped

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    wake.cancel();
    ping_timer.cancel();
    srv->conns.erase(this);
  }

  void write_frame(std::span<const uint8_t> payload) {
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 4);
    put_u32(f, uint32_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    wq.push_back(std::move(f));
    wake.cancel();
  }

  void transport_error(int32_t code) {
    std::vector<uint8_t> p;
    put_u32(p, uint32_t(code));
    write_frame(p);
    closing = true;
    wake.cancel();
  }

  static awaitable<void> writer(std::shared_ptr<Conn> self) {
    for (;;) {
      while (!self->wq.empty() && !self->closed) {
        boost::system::error_code ec;
        co_await asio::async_write(self->sock, asio::buffer(self->wq.front()), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          self->close();
          co_return;
        }
        self->wq.pop_front();
      }
      if (self->closed) co_return;
      if (self->closing) {
        self->close();
        co_return;
      }
      boost::system::error_code ec;
      co_await self->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  static awaitable<void> reader(std::shared_ptr<Conn> self) {
    boost::system::error_code ec;
    uint8_t head[4];
    co_await asio::async_read(self->sock, asio::buffer(head, 4), asio::redirect_error(use_awaitable, ec));
    if (ec || get_u32(head) != 0xeeeeeeee) {  // only the intermediate transport is spoken
      self->close();
      co_return;
    }
    std::vector<uint8_t> packet;
    while (!self->closed && !self->closing) {
      co_await asio::async_read(self->sock, asio::buffer(head, 4), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      uint32_t len = get_u32(head) & 0x7fffffff;  // the top bit asks for a quick ack
      if (len < 8 || len > kMaxPacket) break;
      packet.resize(len);
      co_await asio::async_read(self->sock, asio::buffer(packet), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      self->on_packet(packet);
    }
    if (!self->closing) self->close();
  }

  void on_packet(std::span<const uint8_t> p) {
    uint64_t kid = get_u64(p.data());
    if (kid == 0) on_plain(p);
    else on_encrypted(kid, p);
  }

  // ---- key exchange --------------------------------------------------------------

  void send_plain(const tl::Object& o) {
    auto body = tl::encode(o);
    if (!body) {
      std::fprintf(stderr, "fake_telegram: cannot encode %s: %s\n", std::string(o.name()).c_str(),
                   body.error().text().c_str());
      close();
      return;
    }
    std::vector<uint8_t> p;
    put_u64(p, 0);
    put_u64(p, uint64_t(srv->next_msg_id(true)));
    put_u32(p, uint32_t(body->size()));
    p.insert(p.end(), body->begin(), body->end());
    write_frame(p);
  }

  void on_plain(std::span<const uint8_t> p) {
    if (p.size() < 20) return close();
    uint32_t len = get_u32(p.data() + 16);
    if (len > p.size() - 20) return close();  // no `len + 20`: it wraps where size_t is 32 bits
    auto obj = tl::decode_object(p.subspan(20, len));
    if (!obj) return close();
    const tl::Object& o = **obj;
    if (o.name() == "req_pq_multi") return req_pq(o);
    if (o.name() == "req_DH_params") return req_dh_params(o);
    if (o.name() == "set_client_DH_params") return set_client_dh_params(o);
    close();
  }

  void req_pq(const tl::Object& o) {
    hs = Handshake{};
    hs.nonce = *o.i128("nonce");
    crypto::random_bytes(hs.server_nonce.b);
    hs.p = random_prime();
    do hs.q = random_prime();
    while (hs.q == hs.p);
    if (hs.p > hs.q) std::swap(hs.p, hs.q);
    auto res = tl::Object::make("resPQ");
    res->set("nonce", hs.nonce);
    res->set("server_nonce", hs.server_nonce);
    res->set("pq", std::string(reinterpret_cast<const char*>(big_endian(hs.p * hs.q).data()), 8));
    // A fingerprint the client does not know comes first, as with Telegram's
    // several keys: the client must pick the one it trusts.
    auto bogus = crypto::random_bytes(8);
    res->set("server_public_key_fingerprints",
             tl::Vector{int64_t(get_u64(bogus.data())), int64_t(srv->fingerprint)});
    hs.state = 1;
    send_plain(*res);
  }

  void req_dh_params(const tl::Object& o) {
    auto bytes_eq = [](const std::string& s, const crypto::Bytes& b) {
      return s.size() == b.size() && std::equal(s.begin(), s.end(), b.begin(),
                                                [](char x, uint8_t y) { return uint8_t(x) == y; });
    };
    if (hs.state != 1 || *o.i128("nonce") != hs.nonce || *o.i128("server_nonce") != hs.server_nonce ||
        !bytes_eq(o.str("p"), big_endian(hs.p)) || !bytes_eq(o.str("q"), big_endian(hs.q)) ||
        uint64_t(o.i64("public_key_fingerprint")) != srv->fingerprint) {
      log("req_DH_params does not match resPQ");
      return close();
    }
    const std::string& enc = o.str("encrypted_data");
    auto data = crypto::rsa_pad_decrypt(srv->key, crypto::BytesView(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
    if (!data) {
      log("RSA_PAD: " + data.error().text());
      return close();
    }
    auto inner = tl::decode_object(*data);
    if (!inner || (*inner)->name() != "p_q_inner_data_dc") {
      log("encrypted_data does not hold p_q_inner_data_dc");
      return close();
    }
    const tl::Object& in = **inner;
    if (!bytes_eq(in.str("pq"), big_endian(hs.p * hs.q)) || !bytes_eq(in.str("p"), big_endian(hs.p)) ||
        !bytes_eq(in.str("q"), big_endian(hs.q)) || *in.i128("nonce") != hs.nonce ||
        *in.i128("server_nonce") != hs.server_nonce) {
      log("p_q_inner_data_dc does not match resPQ");
      return close();
    }
    if (in.i32("dc") != dc) {
      log("p_q_inner_data_dc names DC " + std::to_string(in.i32("dc")) + " on DC " + std::to_string(dc));
      return close();
    }
    const tl::Int256* nn = in.i256("new_nonce");
    hs.new_nonce.assign(nn->b.begin(), nn->b.end());

    const crypto::Bytes& prime = dh_prime();
    crypto::Bytes g_a;
    for (;;) {
      hs.a = crypto::random_bytes(256);
      g_a = pad_left(crypto::mod_exp(crypto::Bytes{uint8_t(kDhG)}, hs.a, prime), 256);
      if (!crypto::check_dh_value(g_a, prime)) break;
    }
    auto dh = tl::Object::make("server_DH_inner_data");
    dh->set("nonce", hs.nonce);
    dh->set("server_nonce", hs.server_nonce);
    dh->set("g", kDhG);
    dh->set("dh_prime", std::string(prime.begin(), prime.end()));
    dh->set("g_a", std::string(g_a.begin(), g_a.end()));
    dh->set("server_time", int32_t(unix_now()));
    auto answer = tl::encode(*dh);
    if (!answer) return close();
    auto hash = crypto::sha1(*answer);
    crypto::Bytes with_hash(hash.begin(), hash.end());
    with_hash.insert(with_hash.end(), answer->begin(), answer->end());
    auto pad = crypto::random_bytes((16 - with_hash.size() % 16) % 16);
    with_hash.insert(with_hash.end(), pad.begin(), pad.end());
    auto tmp = crypto::tmp_aes_key_iv(hs.new_nonce, hs.server_nonce.b);
    auto enc_answer = crypto::aes_ige_encrypt(with_hash, tmp.key, tmp.iv);

    auto res = tl::Object::make("server_DH_params_ok");
    res->set("nonce", hs.nonce);
    res->set("server_nonce", hs.server_nonce);
    res->set("encrypted_answer", std::string(enc_answer.begin(), enc_answer.end()));
    hs.state = 2;
    send_plain(*res);
  }

  void set_client_dh_params(const tl::Object& o) {
    if (hs.state != 2 || *o.i128("nonce") != hs.nonce || *o.i128("server_nonce") != hs.server_nonce) {
      log("set_client_DH_params out of order or with wrong nonces");
      return close();
    }
    const std::string& enc = o.str("encrypted_data");
    if (enc.empty() || enc.size() % 16) return close();
    auto tmp = crypto::tmp_aes_key_iv(hs.new_nonce, hs.server_nonce.b);
    auto plain = crypto::aes_ige_decrypt(crypto::BytesView(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()),
                                         tmp.key, tmp.iv);
    size_t used = 0;
    if (plain.size() < 20) return close();
    auto inner = tl::decode_object(crypto::BytesView(plain).subspan(20), nullptr, &used);
    if (!inner || (*inner)->name() != "client_DH_inner_data") {
      log("set_client_DH_params does not hold client_DH_inner_data");
      return close();
    }
    auto hash = crypto::sha1(crypto::BytesView(plain).subspan(20, used));
    if (!std::equal(hash.begin(), hash.end(), plain.begin()) || plain.size() - 20 - used >= 16) {
      log("client_DH_inner_data: bad hash or padding");
      return close();
    }
    const tl::Object& in = **inner;
    if (*in.i128("nonce") != hs.nonce || *in.i128("server_nonce") != hs.server_nonce) {
      log("client_DH_inner_data: wrong nonces");
      return close();
    }
    const std::string& gb = in.str("g_b");
    crypto::Bytes g_b(gb.begin(), gb.end());
    if (Error e = crypto::check_dh_value(g_b, dh_prime())) {
      log("g_b rejected: " + e.text());
      return close();
    }
    auto shared = pad_left(crypto::mod_exp(g_b, hs.a, dh_prime()), 256);
    crypto::AuthKey auth_key{};
    std::copy(shared.begin(), shared.end(), auth_key.begin());
    uint64_t id = crypto::auth_key_id(auth_key);
    auto& dckeys = srv->keys[dc];
    if (dckeys.count(id)) {  // an id already taken: the client must try another b
      auto res = tl::Object::make("dh_gen_retry");
      res->set("nonce", hs.nonce);
      res->set("server_nonce", hs.server_nonce);
      res->set("new_nonce_hash2", to_i128(crypto::new_nonce_hash(hs.new_nonce, 2, auth_key)));
      return send_plain(*res);
    }
    KeyState ks;
    ks.key = auth_key;
    ks.salt = crypto::initial_salt(hs.new_nonce, hs.server_nonce.b);
    dckeys[id] = ks;
    srv->save_state();
    auto res = tl::Object::make("dh_gen_ok");
    res->set("nonce", hs.nonce);
    res->set("server_nonce", hs.server_nonce);
    res->set("new_nonce_hash1", to_i128(crypto::new_nonce_hash(hs.new_nonce, 1, auth_key)));
    hs = Handshake{};
    send_plain(*res);
  }

  void log(const std::string& what) { std::fprintf(stderr, "fake_telegram: DC %d: %s\n", dc, what.c_str()); }

  // ---- encrypted session ------------------------------------------------------------

  KeyState* key_state() {
    auto d = srv->keys.find(dc);
    if (d == srv->keys.end()) return nullptr;
    auto k = d->second.find(key_id);
    return k == d->second.end() ? nullptr : &k->second;
  }

  SessionState& session() { return srv->sessions[{dc, key_id, session_id}]; }

  void on_encrypted(uint64_t kid, std::span<const uint8_t> p) {
    auto d = srv->keys.find(dc);
    if (d == srv->keys.end() || !d->second.count(kid)) {
      transport_error(-404);  // unknown auth key
      return;
    }
    KeyState& ks = d->second[kid];
    auto plain = crypto::decrypt_message(ks.key, p, crypto::Direction::ClientToServer);
    if (!plain) {
      log("dropping a message that does not decrypt: " + plain.error().text());
      transport_error(-404);
      return;
    }
    const crypto::Bytes& m = *plain;
    if (m.size() < 32) return close();
    int64_t salt = int64_t(get_u64(m.data()));
    int64_t sid = int64_t(get_u64(m.data() + 8));
    int64_t msg_id = int64_t(get_u64(m.data() + 16));
    int32_t seqno = int32_t(get_u32(m.data() + 24));
    uint32_t len = get_u32(m.data() + 28);
    size_t padding = m.size() - 32 - std::min<size_t>(len, m.size() - 32);
    if (len % 4 || len > m.size() - 32 || padding < 12 || padding > 1024) {
      log("dropping a message with a bad length or padding");
      return close();
    }
    {
      int limit;
      {
        std::lock_guard lock(srv->mu);
        limit = srv->drop_after_n;
      }
      if (limit > 0 && ++received >= limit) {
        log("dropping the connection after " + std::to_string(received) + " messages (fault)");
        return close();
      }
    }
    if (bound && (kid != key_id || sid != session_id)) flush();
    bound = true;
    key_id = kid;
    session_id = sid;
    std::span<const uint8_t> body(m.data() + 32, len);

    int64_t now = unix_now();
    int64_t when = msg_id >> 32;
    if (msg_id % 4 != 0) return bad_msg(msg_id, seqno, 18);
    if (when < now - 300) return bad_msg(msg_id, seqno, 16);
    if (when > now + 30) return bad_msg(msg_id, seqno, 17);
    if (salt != ks.salt) return bad_salt(msg_id, seqno, ks.salt);
    SessionState& sess = session();
    if (!sess.announced) {
      bool fault;
      {
        std::lock_guard lock(srv->mu);
        fault = srv->bad_salt;
      }
      if (fault && !sess.salt_fault_done) {
        // A new salt, so that a client that does not take it fails again.
        sess.salt_fault_done = true;
        ks.salt = random_i64();
        return bad_salt(msg_id, seqno, ks.salt);
      }
    }

    // The messages of this packet: the container's contents, or the message itself.
    struct In {
      int64_t msg_id;
      int32_t seqno;
      std::span<const uint8_t> body;
    };
    std::vector<In> msgs;
    if (body.size() >= 4 && get_u32(body.data()) == kMsgContainer) {
      if (seqno % 2) return bad_msg(msg_id, seqno, 34);
      if (body.size() < 8) return bad_msg(msg_id, seqno, 64);
      uint32_t n = get_u32(body.data() + 4);
      size_t pos = 8;
      for (uint32_t i = 0; i < n; ++i) {
        if (pos + 16 > body.size()) return bad_msg(msg_id, seqno, 64);
        int64_t id = int64_t(get_u64(body.data() + pos));
        int32_t sq = int32_t(get_u32(body.data() + pos + 8));
        uint32_t bl = get_u32(body.data() + pos + 12);
        if (bl % 4 || bl > body.size() - pos - 16 || id >= msg_id) return bad_msg(msg_id, seqno, 64);
        msgs.push_back({id, sq, body.subspan(pos + 16, bl)});
        pos += 16 + bl;
      }
      if (pos != body.size()) return bad_msg(msg_id, seqno, 64);
    } else {
      msgs.push_back({msg_id, seqno, body});
    }
    // Client msg_ids must grow within a session: one not above every msg_id
    // taken before is refused as too low, and nothing of it is processed.
    for (auto& x : msgs)
      if (x.msg_id <= sess.last_client_msg_id) return bad_msg(msg_id, seqno, 16);
    sess.last_client_msg_id = msg_id;

    if (!sess.announced) {
      sess.announced = true;
      auto uid = crypto::random_bytes(8);
      sess.unique_id = int64_t(get_u64(uid.data()));
      int64_t first = msg_id;
      for (auto& x : msgs) first = std::min(first, x.msg_id);
      std::vector<uint8_t> b;
      put_u32(b, kNewSessionCreated);
      put_u64(b, uint64_t(first));
      put_u64(b, uint64_t(sess.unique_id));
      put_u64(b, uint64_t(ks.salt));
      queue(std::move(b), true, false);
    }
    for (auto& x : msgs) on_message(x.msg_id, x.seqno, x.body);
    schedule_flush();
  }

  void bad_msg(int64_t msg_id, int32_t seqno, int32_t code) {
    std::vector<uint8_t> b;
    put_u32(b, kBadMsgNotification);
    put_u64(b, uint64_t(msg_id));
    put_u32(b, uint32_t(seqno));
    put_u32(b, uint32_t(code));
    queue(std::move(b), false, false);
    schedule_flush();
  }

  void bad_salt(int64_t msg_id, int32_t seqno, int64_t salt) {
    std::vector<uint8_t> b;
    put_u32(b, kBadServerSalt);
    put_u64(b, uint64_t(msg_id));
    put_u32(b, uint32_t(seqno));
    put_u32(b, 48);
    put_u64(b, uint64_t(salt));
    queue(std::move(b), false, false);
    schedule_flush();
  }

  void on_message(int64_t msg_id, int32_t seqno, std::span<const uint8_t> body) {
    if (body.size() < 4) return;
    uint32_t id = get_u32(body.data());
    bool content = seqno % 2 != 0;
    switch (id) {
      case kMsgsAck:
        if (content) return bad_msg(msg_id, seqno, 34);
        if (body.size() >= 12 && get_u32(body.data() + 4) == kVector) {
          uint32_t n = get_u32(body.data() + 8);
          if (n > (body.size() - 12) / 8) return;
          std::lock_guard lock(srv->mu);
          for (uint32_t i = 0; i < n; ++i) {
            auto it = srv->pushed.find(int64_t(get_u64(body.data() + 12 + 8 * i)));
            if (it != srv->pushed.end()) it->second = true;
          }
        }
        return;
      case kMsgContainer:
        return bad_msg(msg_id, seqno, 64);  // containers do not nest
      case kGzipPacked: {
        size_t pos = 4;
        std::string packed;
        if (!read_tl_bytes(body, pos, &packed)) return;
        auto unpacked = gunzip_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packed.data()), packed.size()));
        if (!unpacked) return log("dropping a gzip_packed message: " + unpacked.error().text());
        std::vector<uint8_t> copy = std::move(*unpacked);
        on_message(msg_id, seqno, copy);
        return;
      }
      default:
        break;
    }
    if (content) acks.push_back(msg_id);
    switch (id) {
      case kPing:
      case kPingDelayDisconnect: {
        if (body.size() < 12) return;
        std::vector<uint8_t> b;
        put_u32(b, kPong);
        put_u64(b, uint64_t(msg_id));
        b.insert(b.end(), body.begin() + 4, body.begin() + 12);
        queue(std::move(b), false, true);
        if (id == kPingDelayDisconnect && body.size() >= 16) {
          int32_t delay = int32_t(get_u32(body.data() + 12));
          ping_timer.expires_after(std::chrono::seconds(std::max(delay, 0)));
          ping_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
            if (auto self = w.lock(); self && !ec) self->close();
          });
        }
        return;
      }
      case kRpcDropAnswer: {
        if (body.size() < 12) return;
        int64_t req = int64_t(get_u64(body.data() + 4));
        auto obj = tl::decode_object(body);
        Call c;
        c.dc = dc;
        c.method = "rpc_drop_answer";
        if (obj) c.request = *obj;
        srv->record_call(std::move(c), nlohmann::json{{"req_msg_id", req}});
        std::vector<uint8_t> result;
        auto it = running.find(req);
        if (it != running.end()) {
          it->second = true;
          put_u32(result, kRpcAnswerDroppedRunning);
        } else {
          put_u32(result, kRpcAnswerUnknown);
        }
        send_result(msg_id, result);
        return;
      }
      case kGetFutureSalts: {
        KeyState* ks = key_state();
        if (!ks || body.size() < 8) return;
        int32_t num = std::clamp(int32_t(get_u32(body.data() + 4)), 1, 64);
        int64_t now = unix_now();
        std::vector<uint8_t> b;
        put_u32(b, kFutureSalts);
        put_u64(b, uint64_t(msg_id));
        put_u32(b, uint32_t(now));
        put_u32(b, uint32_t(num));
        for (int32_t i = 0; i < num; ++i) {  // one salt serves for all periods
          put_u32(b, kFutureSalt);
          put_u32(b, uint32_t(now - 60 + i * 3600));
          put_u32(b, uint32_t(now + (i + 1) * 3600));
          put_u64(b, uint64_t(ks->salt));
        }
        queue(std::move(b), false, true);
        return;
      }
      case kDestroySession: {
        if (body.size() < 12) return;
        int64_t sid = int64_t(get_u64(body.data() + 4));
        std::vector<uint8_t> result;
        bool known = sid != session_id && srv->sessions.erase({dc, key_id, sid}) > 0;
        put_u32(result, known ? kDestroySessionOk : kDestroySessionNone);
        put_u64(result, uint64_t(sid));
        send_result(msg_id, result);
        return;
      }
      case kMsgsStateReq:
      case kMsgResendReq: {
        // Nothing is kept of past messages: every id is unknown.
        if (body.size() < 12 || get_u32(body.data() + 4) != kVector) return;
        uint32_t n = get_u32(body.data() + 8);
        if (n > (body.size() - 12) / 8) return;  // n * 8 would wrap where size_t is 32 bits
        std::vector<uint8_t> b;
        put_u32(b, kMsgsStateInfo);
        put_u64(b, uint64_t(msg_id));
        put_tl_bytes(b, std::vector<uint8_t>(n, 1));
        queue(std::move(b), false, true);
        return;
      }
      default:
        break;
    }
    if (!content) return bad_msg(msg_id, seqno, 35);  // a query must carry an odd seq_no
    on_query(msg_id, body);
  }

  // Unwraps invokeWithoutUpdates / invokeWithLayer / initConnection and runs
  // the API call inside.
  void on_query(int64_t msg_id, std::span<const uint8_t> body) {
    size_t pos = 0;
    int32_t layer = 0;
    bool without_updates = false;
    std::shared_ptr<tl::Object> init;
    for (;;) {
      if (pos + 4 > body.size()) return send_error(msg_id, 400, "INPUT_REQUEST_INVALID");
      uint32_t id = get_u32(body.data() + pos);
      if (id == kInvokeWithoutUpdates) {
        without_updates = true;
        pos += 4;
      } else if (id == kInvokeWithLayer) {
        if (pos + 8 > body.size()) return send_error(msg_id, 400, "INPUT_REQUEST_INVALID");
        layer = int32_t(get_u32(body.data() + pos + 4));
        pos += 8;
      } else if (id == kInvokeAfterMsg) {
        pos += 12;
      } else if (id == kInitConnection) {
        init = parse_init_connection(body, pos);
        if (!init) return send_error(msg_id, 400, "INPUT_REQUEST_INVALID");
      } else {
        break;
      }
    }
    auto inner = body.subspan(pos);
    auto obj = tl::decode_object(inner);
    uint32_t id = get_u32(inner.data());
    const tl::Combinator* comb = tl::Schema::get().by_id(id);
    Call c;
    c.dc = dc;
    c.layer = layer;
    c.without_updates = without_updates;
    c.init_connection = init;
    nlohmann::json extra;
    if (init) {
      extra = object_json(*init, false);
      extra["layer"] = layer;
    }
    if (!obj || !comb || !comb->is_function) {
      char name[16];
      std::snprintf(name, sizeof name, "0x%08x", id);
      c.method = comb ? comb->name : name;
      srv->record_call(std::move(c), nlohmann::json::object(), extra);
      if (!comb || !comb->is_function) return send_error(msg_id, 400, "INPUT_METHOD_INVALID");
      return send_error(msg_id, 400, "INPUT_REQUEST_INVALID");
    }
    c.method = comb->name;
    c.request = *obj;
    std::string method = c.method;
    srv->record_call(std::move(c), object_json(**obj, false), extra);

    auto fault = srv->take_fault(method);
    int delay = std::max(srv->latency_of(method), srv->api.channel_latency_ms(**obj));
    if (delay <= 0) {
      if (fault) return send_error(msg_id, fault->code, fault->message);
      answer(msg_id, srv->api.handle(dc, key_id, **obj));
      if (method.starts_with("auth.")) srv->save_state();
      return;
    }
    running[msg_id] = false;
    asio::co_spawn(sock.get_executor(), delayed(shared_from_this(), key_id, msg_id, *obj, fault, delay, srv->epoch),
                   asio::detached);
  }

  static awaitable<void> delayed(std::shared_ptr<Conn> self, uint64_t kid, int64_t msg_id, tl::ObjPtr q,
                                 std::optional<FxFail> fault, int delay_ms, uint64_t epoch) {
    asio::steady_timer t(self->sock.get_executor(), std::chrono::milliseconds(delay_ms));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (self->closed) co_return;
    if (self->srv->epoch != epoch) {  // its session was forgotten: never answered
      self->running.erase(msg_id);
      co_return;
    }
    bool dropped = self->running[msg_id];
    self->running.erase(msg_id);
    Answer a = fault ? Answer::error(fault->code, fault->message) : self->srv->api.handle(self->dc, kid, *q);
    if (dropped) {
      std::vector<uint8_t> r;
      put_u32(r, kRpcAnswerDroppedRunning);
      self->send_result(msg_id, r);
    } else {
      self->answer(msg_id, a);
    }
    if (q->name().starts_with("auth.")) self->srv->save_state();
    self->schedule_flush();
  }

  std::shared_ptr<tl::Object> parse_init_connection(std::span<const uint8_t> body, size_t& pos) {
    size_t p = pos + 4;
    if (p + 8 > body.size()) return nullptr;
    uint32_t flags = get_u32(body.data() + p);
    int32_t api_id = int32_t(get_u32(body.data() + p + 4));
    p += 8;
    auto o = tl::Object::make("initConnection");
    o->set("api_id", api_id);
    for (const char* f : {"device_model", "system_version", "app_version", "system_lang_code", "lang_pack", "lang_code"}) {
      std::string s;
      if (!read_tl_bytes(body, p, &s)) return nullptr;
      o->set(f, std::move(s));
    }
    if (flags & 1) {
      if (p + 4 > body.size() || get_u32(body.data() + p) != kInputClientProxy) return nullptr;
      p += 4;
      std::string addr;
      if (!read_tl_bytes(body, p, &addr) || p + 4 > body.size()) return nullptr;
      auto proxy = tl::Object::make("inputClientProxy");
      proxy->set("address", std::move(addr));
      proxy->set("port", int32_t(get_u32(body.data() + p)));
      p += 4;
      o->set("proxy", tl::ObjPtr(proxy));
    }
    if (flags & 2) {
      size_t used = 0;
      auto v = tl::decode(body.subspan(p), "JSONValue", nullptr, &used);
      if (!v) return nullptr;
      o->set("params", std::move(*v));
      p += used;
    }
    pos = p;
    return o;
  }

  void send_error(int64_t msg_id, int32_t code, const std::string& message) {
    answer(msg_id, Answer::error(code, message));
  }

  void answer(int64_t msg_id, const Answer& a) {
    std::vector<uint8_t> r;
    if (a.is_error()) {
      put_u32(r, kRpcError);
      put_u32(r, uint32_t(a.error_code));
      put_tl_bytes(r, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.error_message.data()),
                                               a.error_message.size()));
      return send_result(msg_id, r);
    }
    size_t gz;
    {
      std::lock_guard lock(srv->mu);
      gz = srv->gzip_min;
    }
    if (gz > 0 && a.result.size() > gz) {
      put_u32(r, kGzipPacked);
      put_tl_bytes(r, gzip_bytes(a.result));
      return send_result(msg_id, r);
    }
    send_result(msg_id, a.result);
  }

  void send_result(int64_t req_msg_id, std::span<const uint8_t> result) {
    std::vector<uint8_t> b;
    b.reserve(result.size() + 12);
    put_u32(b, kRpcResult);
    put_u64(b, uint64_t(req_msg_id));
    b.insert(b.end(), result.begin(), result.end());
    queue(std::move(b), true, true);
  }

  void queue(std::vector<uint8_t> body, bool content, bool response, bool push = false) {
    out.push_back(OutMsg{std::move(body), content, response, push});
  }

  // Sends one message unasked on this connection's session.
  void push(int kind) {
    if (closed || !bound || !key_state()) return;
    int32_t now = int32_t(unix_now());
    std::vector<uint8_t> b;
    bool content = true;
    switch (kind) {
      case 0:  // updates with nothing in them
        put_u32(b, tl::id::updates);
        for (int i = 0; i < 3; ++i) {
          put_u32(b, kVector);
          put_u32(b, 0);
        }
        put_u32(b, uint32_t(now));
        put_u32(b, 0);
        break;
      case 1:  // updateShort
        put_u32(b, tl::id::updateShort);
        put_u32(b, tl::id::updateConfig);
        put_u32(b, uint32_t(now));
        break;
      case 2:  // msgs_state_req about the client's last message
        put_u32(b, kMsgsStateReq);
        put_u32(b, kVector);
        put_u32(b, 1);
        put_u64(b, uint64_t(session().last_client_msg_id));
        break;
      default: {  // future_salts nobody asked for
        content = false;
        put_u32(b, kFutureSalts);
        put_u64(b, 0);
        put_u32(b, uint32_t(now));
        put_u32(b, 1);
        put_u32(b, kFutureSalt);
        put_u32(b, uint32_t(now - 60));
        put_u32(b, uint32_t(now + 3600));
        put_u64(b, uint64_t(key_state()->salt));
        break;
      }
    }
    queue(std::move(b), content, false, content);
    schedule_flush();
  }

  void schedule_flush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(sock.get_executor(), [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush();
    });
  }

  // Sends what is queued: one message alone, several in containers.
  void flush() {
    if (closed || !bound) return;
    KeyState* ks = key_state();
    if (!ks) return;
    if (!acks.empty()) {
      std::vector<uint8_t> b;
      put_u32(b, kMsgsAck);
      put_u32(b, kVector);
      put_u32(b, uint32_t(acks.size()));
      for (int64_t id : acks) put_u64(b, uint64_t(id));
      acks.clear();
      out.insert(out.begin(), OutMsg{std::move(b), false, false});
    }
    SessionState& sess = session();
    size_t i = 0;
    while (i < out.size()) {
      size_t j = i, bytes = 0;
      while (j < out.size() && j - i < kMaxContainer && (j == i || bytes + out[j].body.size() + 16 <= kMaxContainerBytes)) {
        bytes += out[j].body.size() + 16;
        ++j;
      }
      auto seq = [&](bool content) { return content ? sess.content_sent++ * 2 + 1 : sess.content_sent * 2; };
      auto note = [&](const OutMsg& m, int64_t id) {
        if (!m.push) return;
        std::lock_guard lock(srv->mu);
        srv->pushed[id] = false;
      };
      if (j - i == 1) {
        OutMsg& m = out[i];
        int64_t id = srv->next_msg_id(m.response);
        note(m, id);
        send_encrypted(*ks, id, seq(m.content), m.body);
      } else {
        std::vector<uint8_t> c;
        c.reserve(bytes + 8);
        put_u32(c, kMsgContainer);
        put_u32(c, uint32_t(j - i));
        bool any_response = false;
        for (size_t k = i; k < j; ++k) {
          int64_t id = srv->next_msg_id(out[k].response);
          note(out[k], id);
          put_u64(c, uint64_t(id));
          put_u32(c, uint32_t(seq(out[k].content)));
          put_u32(c, uint32_t(out[k].body.size()));
          c.insert(c.end(), out[k].body.begin(), out[k].body.end());
          any_response = any_response || out[k].response;
        }
        send_encrypted(*ks, srv->next_msg_id(any_response), seq(false), c);
      }
      i = j;
    }
    out.clear();
  }

  void send_encrypted(const KeyState& ks, int64_t msg_id, int32_t seqno, std::span<const uint8_t> body) {
    std::vector<uint8_t> plain;
    plain.reserve(body.size() + 32);
    put_u64(plain, uint64_t(ks.salt));
    put_u64(plain, uint64_t(session_id));
    put_u64(plain, uint64_t(msg_id));
    put_u32(plain, uint32_t(seqno));
    put_u32(plain, uint32_t(body.size()));
    plain.insert(plain.end(), body.begin(), body.end());
    write_frame(crypto::encrypt_message(ks.key, plain, crypto::Direction::ServerToClient));
  }
};

void Server::rotate_salts() {
  for (auto& [dc, dckeys] : keys)
    for (auto& [id, ks] : dckeys) ks.salt = random_i64();
  save_state();
}

void Server::forget_sessions() {
  // Every session is forgotten: its next packet starts a new one, and calls
  // still running in it are never answered.
  sessions.clear();
  ++epoch;
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock()) {
      c->out.clear();
      c->acks.clear();
    }
}

void Server::push_all(int kind) {
  if (kind < 0) kind = push_turn++ % 4;
  for (auto& [raw, weak] : conns)
    if (auto c = weak.lock()) c->push(kind);
}

awaitable<void> Server::every(int ms, int what) {
  auto self = shared_from_this();
  asio::steady_timer t(ex);
  while (!stopped) {
    t.expires_after(std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (stopped) break;
    if (what == 0) rotate_salts();
    else if (what == 1) push_all(-1);
    else forget_sessions();
  }
}

// The state file: the auth keys (with their salts) and the logins, so that a
// restarted server knows the keys and accounts it knew before, as Telegram
// does. Written whole and renamed into place.
void Server::save_state() {
  if (state_file.empty()) return;
  nlohmann::json j{{"keys", nlohmann::json::array()}, {"logins", nlohmann::json::array()}};
  for (auto& [dc, dckeys] : keys)
    for (auto& [id, ks] : dckeys)
      j["keys"].push_back({{"dc", dc},
                           {"key", hex_of(std::string_view(reinterpret_cast<const char*>(ks.key.data()), ks.key.size()))},
                           {"salt", ks.salt}});
  for (auto& l : api.logins())
    j["logins"].push_back({{"dc", l.dc}, {"key_id", std::to_string(l.key_id)}, {"user_id", l.user_id}});
  std::string tmp = state_file + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "fake_telegram: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  std::string text = j.dump(1) + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), state_file.c_str()) != 0)
    std::fprintf(stderr, "fake_telegram: cannot write %s: %s\n", state_file.c_str(), std::strerror(errno));
}

Error Server::load_state(const std::string& path) {
  state_file = path;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return errno == ENOENT ? Error{} : Error::msg("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  try {
    auto j = nlohmann::json::parse(text);
    for (auto& k : j.at("keys")) {
      std::string hex = k.at("key").get<std::string>();
      KeyState ks;
      if (hex.size() != ks.key.size() * 2) return Error::msg(path + ": a key is not 256 bytes");
      for (size_t i = 0; i < ks.key.size(); ++i) ks.key[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      ks.salt = k.at("salt").get<int64_t>();
      keys[k.at("dc").get<int32_t>()][crypto::auth_key_id(ks.key)] = ks;
    }
    for (auto& l : j.at("logins"))
      api.restore_login(Api::LoginEntry{l.at("dc").get<int32_t>(), std::stoull(l.at("key_id").get<std::string>()),
                                        l.at("user_id").get<int64_t>()});
  } catch (const std::exception& e) {
    return Error::msg(path + ": " + e.what());
  }
  return {};
}

void Server::close_all() {
  for (auto& [dc, a] : acceptors) {
    boost::system::error_code ec;
    a->close(ec);
  }
  auto copy = conns;
  for (auto& [raw, weak] : copy)
    if (auto c = weak.lock()) c->close();
  conns.clear();
}

namespace {

awaitable<void> accept_loop(std::shared_ptr<Server> srv, std::shared_ptr<tcp::acceptor> acc, int32_t dc) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
    if (srv->stopped || !acc->is_open()) co_return;
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(srv, std::move(sock), dc);
    srv->conns[conn.get()] = conn;
    asio::co_spawn(srv->ex, Conn::writer(conn), asio::detached);
    asio::co_spawn(srv->ex, Conn::reader(conn), asio::detached);
  }
}

}  // namespace

// ---- FakeTelegram -------------------------------------------------------------------

struct FakeTelegram::Impl : Server {
  using Server::Server;
};

FakeTelegram::FakeTelegram(asio::any_io_executor ex, std::shared_ptr<Fixture> fixture, crypto::RsaPrivateKey key)
    : impl_(std::make_shared<Impl>(ex, std::move(fixture), std::move(key))) {}

FakeTelegram::~FakeTelegram() { stop(); }

const crypto::RsaPrivateKey& FakeTelegram::test_key() {
  static const crypto::RsaPrivateKey key = [] {
    auto k = crypto::RsaPrivateKey::generate(2048);
    if (!k) {
      std::fprintf(stderr, "fake_telegram: cannot generate an RSA key: %s\n", k.error().text().c_str());
      std::abort();
    }
    return std::move(*k);
  }();
  return key;
}

Error FakeTelegram::start(const std::string& host, std::map<int32_t, uint16_t> ports) {
  auto& s = *impl_;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::msg("fake telegram: bad listen address " + host + ": " + ec.message());
  s.host = host;
  std::vector<DcAddress> addrs;
  for (int32_t dc : s.fx->dcs) {
    auto acc = std::make_shared<tcp::acceptor>(s.ex);
    tcp::endpoint ep(addr, ports.count(dc) ? ports[dc] : 0);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      s.close_all();
      return Error::msg("fake telegram: listen on " + host + ":" + std::to_string(ep.port()) + " for DC " +
                        std::to_string(dc) + ": " + ec.message());
    }
    s.ports[dc] = acc->local_endpoint().port();
    s.acceptors[dc] = acc;
    addrs.push_back(DcAddress{dc, host, s.ports[dc]});
  }
  s.api.set_addresses(std::move(addrs));
  for (auto& [dc, acc] : s.acceptors) asio::co_spawn(s.ex, accept_loop(impl_, acc, dc), asio::detached);
  int periods[3] = {s.rotate_ms, s.push_ms, s.forget_ms};
  for (int what = 0; what < 3; ++what)
    if (periods[what] > 0) asio::co_spawn(s.ex, s.every(periods[what], what), asio::detached);
  return {};
}

void FakeTelegram::stop() {
  if (impl_->stopped.exchange(true)) return;
  auto run_here = [&] {
    auto* io = impl_->ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  };
  if (run_here()) impl_->close_all();
  else asio::post(impl_->ex, [s = impl_] { s->close_all(); });
}

uint16_t FakeTelegram::port(int32_t dc) const {
  auto it = impl_->ports.find(dc);
  return it == impl_->ports.end() ? 0 : it->second;
}

std::string FakeTelegram::addr_setting() const {
  std::string out;
  for (auto& [dc, port] : impl_->ports) {
    if (!out.empty()) out += ",";
    std::string host = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
    out += std::to_string(dc) + "=" + host + ":" + std::to_string(port);
  }
  return out;
}

std::vector<Call> FakeTelegram::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeTelegram::count(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->calls) n += c.method == method;
  return n;
}

void FakeTelegram::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

void FakeTelegram::set_latency(const std::string& method, std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mu);
  impl_->latency[method] = int(latency.count());
}

void FakeTelegram::fail_next(const std::string& method, int32_t code, const std::string& message, int times) {
  std::lock_guard lock(impl_->mu);
  if (times <= 0) return;
  impl_->fails.push_back(FxFail{method, code, message, times});
}

void FakeTelegram::drop_after(int messages) {
  std::lock_guard lock(impl_->mu);
  impl_->drop_after_n = std::max(messages, 0);
}

void FakeTelegram::bad_salt_first(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->bad_salt = on;
}

void FakeTelegram::gzip_above(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->gzip_min = bytes;
}

Error FakeTelegram::record_to(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return Error::msg("open record file " + path + ": " + std::strerror(errno));
  std::lock_guard lock(impl_->mu);
  if (impl_->record) std::fclose(impl_->record);
  impl_->record = f;
  return {};
}

int64_t FakeTelegram::authorized_user(int32_t dc, uint64_t auth_key_id) const {
  return impl_->api.authorized_user(dc, auth_key_id);
}

void FakeTelegram::rotate_salts() {
  asio::post(impl_->ex, [s = impl_] { s->rotate_salts(); });
}

void FakeTelegram::forget_sessions() {
  asio::post(impl_->ex, [s = impl_] { s->forget_sessions(); });
}

void FakeTelegram::push(Push what) {
  asio::post(impl_->ex, [s = impl_, what] { s->push_all(int(what)); });
}

FakeTelegram::PushStats FakeTelegram::push_stats() const {
  std::lock_guard lock(impl_->mu);
  PushStats st;
  st.sent = impl_->pushed.size();
  for (auto& [id, acked] : impl_->pushed) st.acked += acked;
  return st;
}

void FakeTelegram::rotate_salts_every(int ms) { impl_->rotate_ms = std::max(ms, 0); }
void FakeTelegram::push_every(int ms) { impl_->push_ms = std::max(ms, 0); }
void FakeTelegram::forget_sessions_every(int ms) { impl_->forget_ms = std::max(ms, 0); }

Error FakeTelegram::keep_state_in(const std::string& path) { return impl_->load_state(path); }

}  // namespace zof::fake
