#include "mtproto/session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/container/small_vector.hpp>

#include "base/scope_exit.h"
#include "mtproto/gzip.h"
#include "mtproto/wire.h"
#include "tl/ids.h"

namespace zof::mtproto {

namespace {

constexpr uint32_t kVector = tl::id::vector;
constexpr uint32_t kMsgContainer = tl::id::msg_container;
constexpr uint32_t kGzipPacked = tl::id::gzip_packed;
constexpr uint32_t kRpcResult = tl::id::rpc_result;
constexpr uint32_t kRpcError = tl::id::rpc_error;
constexpr uint32_t kNewSessionCreated = tl::id::new_session_created;
constexpr uint32_t kBadServerSalt = tl::id::bad_server_salt;
constexpr uint32_t kBadMsgNotification = tl::id::bad_msg_notification;
constexpr uint32_t kPong = tl::id::pong;
constexpr uint32_t kMsgsAck = tl::id::msgs_ack;
constexpr uint32_t kMsgDetailedInfo = tl::id::msg_detailed_info;
constexpr uint32_t kMsgNewDetailedInfo = tl::id::msg_new_detailed_info;
constexpr uint32_t kMsgResendReq = tl::id::msg_resend_req;
constexpr uint32_t kPingDelayDisconnect = tl::id::ping_delay_disconnect;
constexpr uint32_t kRpcDropAnswer = tl::id::rpc_drop_answer;

constexpr size_t kSeenWindow = 4096;
constexpr size_t kContainerWindow = 1024;

uint64_t random_u64() {
  uint64_t v = 0;
  while (v == 0) {
    std::array<uint8_t, 8> b;
    crypto::random_bytes(b);
    v = wire::get_u64(b.data());
  }
  return v;
}

// `body` becomes ctor + Vector<long> of the ids.
void put_vector_of_longs(std::vector<uint8_t>& body, uint32_t ctor, std::span<const int64_t> ids) {
  body.clear();
  body.reserve(12 + ids.size() * 8);
  wire::put_u32(body, ctor);
  wire::put_u32(body, kVector);
  wire::put_u32(body, static_cast<uint32_t>(ids.size()));
  for (int64_t id : ids) wire::put_i64(body, id);
}

// Room kept for the next packet's service bodies; a burst of
// acknowledgements gives the rest back.
constexpr size_t kKeptServiceBody = 4096;

}  // namespace

std::string_view drop_name(Drop d) {
  switch (d) {
    case Drop::AuthKeyId: return "auth_key_id mismatch";
    case Drop::MsgKey: return "msg_key mismatch";
    case Drop::SessionId: return "session_id mismatch";
    case Drop::Length: return "bad length";
    case Drop::Padding: return "bad padding";
    case Drop::MsgIdParity: return "even msg_id";
    case Drop::Duplicate: return "duplicate msg_id";
    case Drop::Stale: return "msg_id outside the time window";
    case Drop::Malformed: return "malformed message";
    case Drop::UnknownAnswer: return "answer to unknown query";
    case Drop::Count: break;
  }
  return "?";
}

Session::Session(Params p)
    : key_(p.key),
      key_id_bytes_(crypto::auth_key_id_bytes(p.key)),
      key_id_(wire::get_u64(key_id_bytes_.data())),
      salt_(p.salt),
      time_offset_ns_(p.time_offset_ns),
      session_id_(p.session_id ? p.session_id : random_u64()),
      clock_(p.clock ? std::move(p.clock) : Clock(system_clock_ns)),
      sent_service_(kContainerWindow),
      containers_(kContainerWindow),
      time_synced_(p.time_synced),
      init_prefix_(std::move(p.init_prefix)),
      need_init_(!init_prefix_.empty()) {}

uint64_t Session::dropped_total() const {
  uint64_t n = 0;
  for (auto c : drops_) n += c;
  return n;
}

void Session::drop(Drop d) {
  ++drops_[static_cast<size_t>(d)];
  if (on_drop) on_drop(d);
}

Session::RequestId Session::add(Kind kind, Body body) {
  RequestId id = next_id_++;
  Request r;
  r.kind = kind;
  r.body = std::move(body);
  reqs_.emplace(id, std::move(r));
  queue_.push_back(id);
  return id;
}

Session::RequestId Session::send(Body body, bool with_init) {
  RequestId id = add(Kind::Call, std::move(body));
  if (with_init && !init_prefix_.empty()) reqs_[id].want_init = true;
  return id;
}

Session::RequestId Session::send(Bytes body, bool with_init) {
  return send(std::make_shared<const Bytes>(std::move(body)), with_init);
}

void Session::ping(int64_t ping_id, int32_t disconnect_delay_s) {
  Bytes body;
  wire::put_u32(body, kPingDelayDisconnect);
  wire::put_i64(body, ping_id);
  wire::put_i32(body, disconnect_delay_s);
  add(Kind::Ping, std::make_shared<const Bytes>(std::move(body)));
}

void Session::cancel(RequestId id) {
  auto it = reqs_.find(id);
  if (it == reqs_.end() || it->second.kind != Kind::Call) return;
  uint64_t msg_id = it->second.msg_id;
  reqs_.erase(it);  // a queued entry for it is skipped by flush()
  if (msg_id == 0) return;
  by_msg_id_.erase(msg_id);
  Bytes body;
  wire::put_u32(body, kRpcDropAnswer);
  wire::put_u64(body, msg_id);
  add(Kind::DropAnswer, std::make_shared<const Bytes>(std::move(body)));
}

bool Session::has_output() const { return !acks_.empty() || has_queries(); }

bool Session::has_queries() const {
  if (!resend_reqs_.empty()) return true;
  for (RequestId id : queue_) {
    auto it = reqs_.find(id);
    if (it != reqs_.end() && it->second.msg_id == 0) return true;
  }
  return false;
}

uint64_t Session::next_msg_id() {
  uint64_t id = msg_id_at(clock_() + time_offset_ns_);
  if (id <= last_msg_id_) id = last_msg_id_ + 4;
  last_msg_id_ = id;
  return id;
}

uint32_t Session::next_seq_no(bool content) {
  if (!content) return content_count_ * 2;
  return content_count_++ * 2 + 1;
}

std::optional<Session::Bytes> Session::flush() {
  Bytes out;
  if (!flush_into(out)) return std::nullopt;
  return out;
}

bool Session::flush_into(Bytes& out) {
  // Acknowledgement and resend-request bodies are built here; query bodies
  // are written straight from their requests.
  struct Msg {
    uint64_t msg_id;
    uint32_t seq_no;
    std::span<const uint8_t> body;
    std::span<const uint8_t> head = {};  // the connection set-up in front of it, when it carries it
    size_t size() const { return head.size() + body.size(); }
  };
  // A packet mostly carries a query and the acknowledgements that ride
  // with it: room for a few of each without allocating.
  boost::container::small_vector<Msg, 4> msgs;
  size_t services = 0;
  size_t total = 0;
  // Moves the first ids of `from` (at most kMaxAckIds) into the next service
  // body, and remembers them under the msg_id that carries them.
  auto add_service = [&](std::vector<int64_t>& from, uint32_t ctor, bool resend_req) {
    const auto n = static_cast<std::ptrdiff_t>(std::min(from.size(), kMaxAckIds));
    if (services == service_bodies_.size()) service_bodies_.emplace_back();
    Bytes& body = service_bodies_[services++];
    put_vector_of_longs(body, ctor, std::span<const int64_t>(from.data(), static_cast<size_t>(n)));
    total += body.size();
    uint64_t msg_id = next_msg_id();
    sent_service_.add(msg_id, resend_req).assign(from.begin(), from.begin() + n);
    from.erase(from.begin(), from.begin() + n);
    msgs.push_back(Msg{msg_id, next_seq_no(resend_req), {}});
  };
  while (!acks_.empty() && msgs.size() < kMaxContainerMessages) add_service(acks_, kMsgsAck, false);
  if (!resend_reqs_.empty() && msgs.size() < kMaxContainerMessages) add_service(resend_reqs_, kMsgResendReq, true);
  // The service bodies no longer move: messages point at them.
  for (size_t i = 0; i < services; ++i) msgs[i].body = service_bodies_[i];
  // Given back once the packet is encrypted (its bodies are copied into it).
  ScopeExit trim_bodies([&] {
    for (size_t i = 0; i < services; ++i)
      if (service_bodies_[i].capacity() > kKeptServiceBody) Bytes().swap(service_bodies_[i]);
  });
  while (!queue_.empty() && msgs.size() < kMaxContainerMessages) {
    RequestId id = queue_.front();
    auto it = reqs_.find(id);
    if (it == reqs_.end() || it->second.msg_id != 0) {
      queue_.pop_front();
      continue;
    }
    Request& req = it->second;
    // The first query of a session carries the connection set-up, and so
    // does one that asked for it.
    // A query that has carried it once keeps it in front when resent.
    const bool init = req.kind == Kind::Call && (need_init_ || req.want_init);
    const size_t size = req.body->size() + (init || req.has_init ? init_prefix_.size() : 0);
    if (!msgs.empty() && total + size > kMaxContainerBytes) break;
    queue_.pop_front();
    if (init) {
      req.has_init = true;
      need_init_ = false;
    }
    uint64_t msg_id = next_msg_id();
    if (req.has_init) init_msg_id_ = msg_id;
    req.msg_id = msg_id;
    by_msg_id_[msg_id] = id;
    total += size;
    msgs.push_back(Msg{msg_id, next_seq_no(true), *req.body, req.has_init ? BytesView(init_prefix_) : BytesView()});
  }
  if (msgs.empty()) return false;

  // The packet: room for auth_key_id and msg_key, the plaintext header, the
  // body; the padding is added when it is encrypted where it lies.
  const size_t at = out.size();
  const bool container = msgs.size() > 1;
  const size_t body_size = container ? 8 + total + msgs.size() * 16 : total;
  out.reserve(at + 24 + 32 + body_size + 1024);
  out.resize(at + 24);
  uint64_t msg_id;
  uint32_t seq_no;
  if (!container) {
    msg_id = msgs[0].msg_id;
    seq_no = msgs[0].seq_no;
  } else {
    // The container's msg_id is above those of the messages in it.
    msg_id = next_msg_id();
    seq_no = next_seq_no(false);
  }
  wire::put_i64(out, salt_);
  wire::put_u64(out, session_id_);
  wire::put_u64(out, msg_id);
  wire::put_u32(out, seq_no);
  wire::put_u32(out, static_cast<uint32_t>(body_size));
  if (!container) {
    wire::put_raw(out, msgs[0].head);
    wire::put_raw(out, msgs[0].body);
  } else {
    wire::put_u32(out, kMsgContainer);
    wire::put_u32(out, static_cast<uint32_t>(msgs.size()));
    std::vector<uint64_t>& ids = containers_.add(msg_id, false);
    for (const auto& m : msgs) {
      wire::put_u64(out, m.msg_id);
      wire::put_u32(out, m.seq_no);
      wire::put_u32(out, static_cast<uint32_t>(m.size()));
      wire::put_raw(out, m.head);
      wire::put_raw(out, m.body);
      ids.push_back(m.msg_id);
    }
  }
  crypto::encrypt_message_in_place(key_, key_id_bytes_, out, at, crypto::Direction::ClientToServer);
  return true;
}

void Session::remember(uint64_t msg_id) {
  if (seen_.capacity() == 0) seen_.set_capacity(kSeenWindow + 1);
  if (seen_.empty() || msg_id > seen_.back()) {
    seen_.push_back(msg_id);  // the usual case: the newest so far goes at the end
  } else {
    auto at = std::lower_bound(seen_.begin(), seen_.end(), msg_id);
    if (at != seen_.end() && *at == msg_id) return;
    seen_.insert(at, msg_id);
  }
  if (seen_.size() > kSeenWindow) seen_.pop_front();
}

bool Session::seen(uint64_t msg_id) const {
  if (seen_.empty() || msg_id > seen_.back()) return false;  // newer than all: the usual case
  return std::binary_search(seen_.begin(), seen_.end(), msg_id);
}

bool Session::known_msg_id(uint64_t msg_id) const {
  return seen(msg_id) || (!seen_.empty() && msg_id < seen_.front());
}

bool Session::answers_ours(std::span<const uint8_t> body) const {
  wire::Reader r(body);
  uint32_t ctor = r.u32();
  uint64_t ours = r.u64();
  if (r.failed()) return false;
  switch (ctor) {
    case kRpcResult:
      return by_msg_id_.count(ours) > 0;
    case kPong: {
      auto it = by_msg_id_.find(ours);
      return it != by_msg_id_.end() && reqs_.at(it->second).kind == Kind::Ping;
    }
    case kBadMsgNotification:
    case kBadServerSalt:
      return by_msg_id_.count(ours) || containers_.find(ours) || sent_service_.find(ours);
    default:
      return false;
  }
}

bool Session::admit(uint64_t msg_id, std::span<const uint8_t> body) {
  if (known_msg_id(msg_id)) {
    drop(Drop::Duplicate);
    return false;
  }
  constexpr int64_t kBehind = 300LL * 1000000000;
  constexpr int64_t kAhead = 30LL * 1000000000;
  int64_t local = clock_();
  int64_t now = local + time_offset_ns_;
  int64_t at = msg_id_time_ns(msg_id);
  bool in_window = at >= now - kBehind && at <= now + kAhead;
  if (answers_ours(body)) {
    // It cannot be older than the message of ours it names, so its msg_id
    // tells the server's time.
    if (!in_window) time_offset_ns_ = at - local;
    time_synced_ = true;
  } else if (time_synced_ && !in_window) {
    drop(Drop::Stale);
    return false;
  }
  remember(msg_id);
  return true;
}

Result<Session::Bytes> Session::inflate(std::span<const uint8_t> packed) {
  // Every byte inflated counts, a member that fails included: once the
  // packet's bound is spent its other members are not read at all, so one
  // packet costs at most about one bound of work.
  if (inflate_budget_ == 0)
    return Error::msg("gzip: inflated data of this packet larger than " + std::to_string(kMaxInflated) + " bytes");
  size_t work = 0;
  auto out = gunzip(packed, inflate_budget_, &work);
  inflate_budget_ -= std::min(work, inflate_budget_);
  return out;
}

Session::Events Session::on_packet(std::span<const uint8_t> packet) {
  std::shared_ptr<uint8_t[]> copy = std::make_shared_for_overwrite<uint8_t[]>(packet.size());
  if (!packet.empty()) std::memcpy(copy.get(), packet.data(), packet.size());
  return on_packet_in_place(std::span<uint8_t>(copy.get(), packet.size()), copy);
}

Session::Events Session::on_packet_in_place(std::span<uint8_t> packet, std::shared_ptr<const uint8_t[]> block) {
  block_ = std::move(block);
  ScopeExit forget([this] { block_ = nullptr; });
  Events ev;
  inflate_budget_ = kMaxInflated;
  in_gzip_ = false;
  if (packet.size() < 8 || wire::get_u64(packet.data()) != key_id_) {
    drop(Drop::AuthKeyId);
    return ev;
  }
  auto dec = crypto::decrypt_message_in_place(key_, key_id_bytes_, packet, crypto::Direction::ServerToClient);
  if (!dec) {
    drop(Drop::MsgKey);
    return ev;
  }
  std::span<const uint8_t> plain = *dec;
  if (plain.size() < 32) {
    drop(Drop::Length);
    return ev;
  }
  wire::Reader r(plain);
  r.i64();  // salt: the server's own, not checked
  uint64_t session_id = r.u64();
  uint64_t msg_id = r.u64();
  uint32_t seq_no = r.u32();
  uint32_t len = r.u32();
  if (session_id != session_id_) {
    drop(Drop::SessionId);
    return ev;
  }
  if (len % 4 != 0 || len > plain.size() - 32) {
    drop(Drop::Length);
    return ev;
  }
  size_t padding = plain.size() - 32 - len;
  if (padding < 12 || padding > 1024) {
    drop(Drop::Padding);
    return ev;
  }
  if (msg_id % 2 == 0) {
    drop(Drop::MsgIdParity);
    return ev;
  }
  auto body = r.raw(len);
  if (body.size() >= 4 && wire::get_u32(body.data()) == kMsgContainer) {
    // The messages inside are checked one by one; the container's own msg_id
    // is kept after them, being the highest.
    if (known_msg_id(msg_id)) {
      drop(Drop::Duplicate);
      return ev;
    }
    process(msg_id, seq_no, body, false, ev);
    remember(msg_id);
    return ev;
  }
  if (!admit(msg_id, body)) return ev;
  process(msg_id, seq_no, body, false, ev);
  return ev;
}

void Session::process(uint64_t msg_id, uint32_t seq_no, std::span<const uint8_t> body, bool in_container,
                      Events& ev) {
  wire::Reader r(body);
  uint32_t ctor = r.u32();
  if (r.failed()) {
    drop(Drop::Malformed);
    return;
  }
  // Content-related messages (odd seq_no) are acknowledged.
  if (seq_no & 1) acks_.push_back(static_cast<int64_t>(msg_id));

  switch (ctor) {
    case kMsgContainer: {
      uint32_t count = r.u32();
      if (in_container || r.failed() || count > r.remaining() / 16) {
        drop(Drop::Malformed);
        return;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t inner_id = r.u64();
        uint32_t inner_seq = r.u32();
        uint32_t inner_len = r.u32();
        auto inner = r.raw(inner_len);
        if (r.failed()) {
          drop(Drop::Malformed);
          return;
        }
        if (inner_id % 2 == 0) {
          drop(Drop::MsgIdParity);
          continue;
        }
        if (!admit(inner_id, inner)) continue;
        process(inner_id, inner_seq, inner, true, ev);
      }
      return;
    }
    case kGzipPacked: {
      auto packed = r.bytes();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      // Telegram packs one level; a packed message inside a packed one is refused
      // rather than unpacked again, and all inflating of a packet shares one bound.
      if (in_gzip_) {
        drop(Drop::Malformed);
        return;
      }
      auto data = inflate(packed);
      if (!data || (data->size() >= 4 && wire::get_u32(data->data()) == kGzipPacked)) {
        drop(Drop::Malformed);
        return;
      }
      in_gzip_ = true;
      process(msg_id, seq_no & ~1u, *data, in_container, ev);  // already acknowledged
      in_gzip_ = false;
      return;
    }
    case kRpcResult: {
      uint64_t req = r.u64();
      if (r.failed() || r.remaining() < 4) {
        drop(Drop::Malformed);
        return;
      }
      handle_result(req, r.rest(), ev);
      return;
    }
    case kNewSessionCreated: {
      uint64_t first_msg_id = r.u64();
      r.u64();  // unique_id
      int64_t salt = r.i64();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      salt_ = salt;
      ++ev.new_sessions;
      // A session the server starts after the message that set the
      // connection up knows nothing of it: the next query sets it up again.
      if (!init_prefix_.empty() && init_msg_id_ < first_msg_id) need_init_ = true;
      forgotten_before(first_msg_id);
      return;
    }
    case kBadServerSalt: {
      uint64_t bad_msg_id = r.u64();
      r.u32();  // bad_msg_seqno
      int32_t code = r.i32();
      int64_t salt = r.i64();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      salt_ = salt;
      resend(bad_msg_id, code, ev);
      return;
    }
    case kBadMsgNotification: {
      uint64_t bad_msg_id = r.u64();
      r.u32();  // bad_msg_seqno
      int32_t code = r.i32();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      handle_bad_msg(msg_id, bad_msg_id, code, ev);
      return;
    }
    case kPong: {
      uint64_t ping_msg_id = r.u64();
      int64_t ping_id = r.i64();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      auto it = by_msg_id_.find(ping_msg_id);
      if (it != by_msg_id_.end()) {
        // A pong answers a ping only: one naming a query leaves it waiting.
        if (reqs_.at(it->second).kind != Kind::Ping) {
          drop(Drop::UnknownAnswer);
          return;
        }
        reqs_.erase(it->second);
        by_msg_id_.erase(it);
      }
      ev.pongs.push_back(ping_id);
      return;
    }
    case kMsgDetailedInfo:
    case kMsgNewDetailedInfo: {
      if (ctor == kMsgDetailedInfo) r.u64();  // msg_id of our query
      uint64_t answer = r.u64();
      if (r.failed()) {
        drop(Drop::Malformed);
        return;
      }
      // An answer we already have is acknowledged; one we never got is asked for again.
      if (seen(answer))
        acks_.push_back(static_cast<int64_t>(answer));
      else
        resend_reqs_.push_back(static_cast<int64_t>(answer));
      return;
    }
    case kMsgsAck:
    default:
      // Acknowledgements, future salts, session destruction results and
      // updates need nothing more than the acknowledgement above.
      return;
  }
}

void Session::forgotten_before(uint64_t first_msg_id) {
  // The server's new session knows nothing of messages sent before
  // first_msg_id: what still waits for an answer is sent again, in the order
  // it was asked; a request to drop an answer has nothing left to drop.
  for (auto it = reqs_.begin(); it != reqs_.end();) {
    Request& req = it->second;
    if (req.msg_id == 0 || req.msg_id >= first_msg_id) {
      ++it;
      continue;
    }
    by_msg_id_.erase(req.msg_id);
    if (req.kind == Kind::DropAnswer) {
      it = reqs_.erase(it);
      continue;
    }
    req.msg_id = 0;
    queue_.push_back(it->first);
    ++it;
  }
}

void Session::handle_result(uint64_t req_msg_id, std::span<const uint8_t> data, Events& ev) {
  auto it = by_msg_id_.find(req_msg_id);
  if (it == by_msg_id_.end()) {
    drop(Drop::UnknownAnswer);
    return;
  }
  RequestId id = it->second;
  Bytes storage;
  if (wire::get_u32(data.data()) == kGzipPacked) {
    wire::Reader r(data.subspan(4));
    auto packed = r.bytes();
    if (r.failed()) {
      finish(id, Error::msg("malformed gzip_packed result"), ev);
      return;
    }
    auto un = inflate(packed);
    if (!un) {
      finish(id, un.error(), ev);
      return;
    }
    storage = std::move(*un);
    data = storage;
    if (data.size() < 4 || wire::get_u32(data.data()) == kGzipPacked) {
      finish(id, Error::msg("malformed gzip_packed result"), ev);
      return;
    }
  }
  if (wire::get_u32(data.data()) == kRpcError) {
    wire::Reader r(data.subspan(4));
    int32_t code = r.i32();
    auto msg = r.bytes();
    if (r.failed()) {
      finish(id, Error::msg("malformed rpc_error"), ev);
      return;
    }
    finish(id, Error::rpc(code, std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())), ev);
    return;
  }
  if (!storage.empty()) {
    finish(id, SharedBytes(std::move(storage)), ev);
  } else if (block_ && data.size() >= kShareFrom) {
    finish(id, SharedBytes(block_, data), ev);
  } else {
    finish(id, SharedBytes(Bytes(data.begin(), data.end())), ev);
  }
}

void Session::finish(RequestId id, Result<SharedBytes> result, Events& ev) {
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return;
  Kind kind = it->second.kind;
  if (it->second.msg_id) by_msg_id_.erase(it->second.msg_id);
  reqs_.erase(it);
  if (kind == Kind::Call) ev.outcomes.push_back(Outcome{id, std::move(result)});
}

void Session::handle_bad_msg(uint64_t server_msg_id, uint64_t bad_msg_id, int32_t code, Events& ev) {
  switch (code) {
    case 16:  // msg_id too low
    case 17:  // msg_id too high
      // The notice's own msg_id carries the server's time.
      time_offset_ns_ = msg_id_time_ns(server_msg_id) - clock_();
      time_synced_ = true;
      resend(bad_msg_id, code, ev);
      // msg_ids must grow within a session. When the corrected clock lies
      // below ids already sent (our clock was ahead), the ids cannot come down
      // to it here: a new session starts, numbered from the corrected clock.
      if (msg_id_at(clock_() + time_offset_ns_) <= last_msg_id_) reset_session(ev);
      return;
    case 20:  // too old: send again with a fresh msg_id
      resend(bad_msg_id, code, ev);
      return;
    case 32:  // seq_no too low
    case 33:  // seq_no too high
      reset_session(ev);
      return;
    default:
      fail(bad_msg_id, Error::msg("bad_msg_notification code " + std::to_string(code)), ev);
      return;
  }
}

void Session::resend(uint64_t bad_msg_id, int32_t code, Events& ev) {
  if (auto* c = containers_.find(bad_msg_id)) {
    std::vector<uint64_t> ids = std::move(c->ids);
    SentLog::forget(*c);
    for (uint64_t id : ids) resend_one(id, code, ev);
    return;
  }
  resend_one(bad_msg_id, code, ev);
}

void Session::resend_one(uint64_t msg_id, int32_t code, Events& ev) {
  if (auto* s = sent_service_.find(msg_id)) {
    // The server did not take these acknowledgements or resend requests.
    auto& to = s->resend_req ? resend_reqs_ : acks_;
    for (uint64_t id : s->ids) to.push_back(static_cast<int64_t>(id));
    SentLog::forget(*s);
    return;
  }
  auto it = by_msg_id_.find(msg_id);
  if (it == by_msg_id_.end()) return;  // already answered
  RequestId id = it->second;
  by_msg_id_.erase(it);
  auto& req = reqs_.at(id);
  req.msg_id = 0;
  if (++req.resends > kMaxResends) {
    finish(id, Error::msg("bad_msg_notification code " + std::to_string(code) + ": too many resends"), ev);
    return;
  }
  queue_.push_back(id);
}

void Session::fail(uint64_t bad_msg_id, Error err, Events& ev) {
  std::vector<uint64_t> ids;
  if (auto* c = containers_.find(bad_msg_id)) {
    ids = std::move(c->ids);
    SentLog::forget(*c);
  } else {
    ids.push_back(bad_msg_id);
  }
  for (uint64_t msg_id : ids) {
    auto it = by_msg_id_.find(msg_id);
    if (it != by_msg_id_.end()) finish(it->second, err, ev);
  }
}

void Session::reset_session(Events& ev) {
  session_id_ = random_u64();
  content_count_ = 0;
  last_msg_id_ = 0;  // a new session numbers its messages afresh
  acks_.clear();  // they name messages of the old session
  resend_reqs_.clear();
  sent_service_.clear();
  containers_.clear();
  by_msg_id_.clear();
  queue_.clear();
  for (auto& [id, req] : reqs_) {
    req.msg_id = 0;
    queue_.push_back(id);
  }
  // The server has never heard of the new session: its first query sets the
  // connection up as on a new connection.
  need_init_ = !init_prefix_.empty();
  init_msg_id_ = 0;
  ev.session_reset = true;
}

}  // namespace zof::mtproto
