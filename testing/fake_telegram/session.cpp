// The encrypted session: a packet is decrypted and checked, then the rules
// on msg_id, salt and containers decide whether its messages are processed;
// what is queued in answer leaves in containers.
#include "session.h"

#include <algorithm>

#include "tl/ids.h"

namespace zof::fake {

namespace {

constexpr size_t kMaxContainer = 1000;  // Telegram allows 1024 messages per container
constexpr size_t kMaxContainerBytes = 1 << 20;

int64_t random_i64() {
  auto b = crypto::random_bytes(8);
  return int64_t(get_u64(b.data()));
}

}  // namespace

int64_t MsgIds::next(bool response) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  int64_t id = (ns / 1000000000) << 32 | int64_t((uint64_t(ns % 1000000000) << 32) / 1000000000);
  id &= ~int64_t(3);
  if (id <= last_) id = last_ + 4;
  last_ = id;
  return id | (response ? 1 : 3);
}

KeyState* ServerSession::key_state() {
  auto k = keys_.find(key_id_);
  return k == keys_.end() ? nullptr : &k->second;
}

Received ServerSession::on_packet(std::span<const uint8_t> packet, const SessionFaults& faults, int64_t now) {
  uint64_t kid = get_u64(packet.data());
  auto k = keys_.find(kid);
  if (k == keys_.end()) return Received::UnknownKey;
  KeyState& ks = k->second;
  auto plain = crypto::decrypt_message(ks.key, packet, crypto::Direction::ClientToServer);
  if (!plain) {
    ev_.log("dropping a message that does not decrypt: " + plain.error().text());
    return Received::UnknownKey;
  }
  const crypto::Bytes& m = *plain;
  if (m.size() < 32) return Received::Close;
  int64_t sid = int64_t(get_u64(m.data() + 8));
  uint32_t len = get_u32(m.data() + 28);
  size_t padding = m.size() - 32 - std::min<size_t>(len, m.size() - 32);
  if (len % 4 || len > m.size() - 32 || padding < 12 || padding > 1024) {
    ev_.log("dropping a message with a bad length or padding");
    return Received::Close;
  }
  if (faults.drop_after > 0 && ++received_ >= faults.drop_after) {
    ev_.log("dropping the connection after " + std::to_string(received_) + " messages (fault)");
    return Received::Close;
  }
  if (bound_ && (kid != key_id_ || sid != session_id_)) flush();
  bound_ = true;
  key_id_ = kid;
  session_id_ = sid;
  return checked(m, ks, faults, now);
}

// The rules for a decrypted message of the bound session, in order: msg_id
// form and age, salt, the container's layout, msg_ids that must grow; then
// new_session_created for a new session and each message in turn.
Received ServerSession::checked(std::span<const uint8_t> m, KeyState& ks, const SessionFaults& faults, int64_t now) {
  int64_t salt = int64_t(get_u64(m.data()));
  int64_t msg_id = int64_t(get_u64(m.data() + 16));
  int32_t seqno = int32_t(get_u32(m.data() + 24));
  std::span<const uint8_t> body = m.subspan(32, get_u32(m.data() + 28));

  int64_t when = msg_id >> 32;
  if (msg_id % 4 != 0) return bad_msg(msg_id, seqno, 18), Received::Processed;
  if (when < now - 300) return bad_msg(msg_id, seqno, 16), Received::Processed;
  if (when > now + 30) return bad_msg(msg_id, seqno, 17), Received::Processed;
  if (salt != ks.salt) return bad_salt(msg_id, seqno, ks.salt), Received::Processed;
  SessionState& sess = state();
  if (!sess.announced && faults.bad_salt_first && !sess.salt_fault_done) {
    // A new salt, so that a client that does not take it fails again.
    sess.salt_fault_done = true;
    ks.salt = random_i64();
    return bad_salt(msg_id, seqno, ks.salt), Received::Processed;
  }

  // The messages of this packet: the container's contents, or the message itself.
  struct In {
    int64_t msg_id;
    int32_t seqno;
    std::span<const uint8_t> body;
  };
  std::vector<In> msgs;
  if (body.size() >= 4 && get_u32(body.data()) == tl::id::msg_container) {
    if (seqno % 2) return bad_msg(msg_id, seqno, 34), Received::Processed;
    if (body.size() < 8) return bad_msg(msg_id, seqno, 64), Received::Processed;
    uint32_t n = get_u32(body.data() + 4);
    size_t pos = 8;
    for (uint32_t i = 0; i < n; ++i) {
      if (pos + 16 > body.size()) return bad_msg(msg_id, seqno, 64), Received::Processed;
      int64_t id = int64_t(get_u64(body.data() + pos));
      int32_t sq = int32_t(get_u32(body.data() + pos + 8));
      uint32_t bl = get_u32(body.data() + pos + 12);
      if (bl % 4 || bl > body.size() - pos - 16 || id >= msg_id) return bad_msg(msg_id, seqno, 64), Received::Processed;
      msgs.push_back({id, sq, body.subspan(pos + 16, bl)});
      pos += 16 + bl;
    }
    if (pos != body.size()) return bad_msg(msg_id, seqno, 64), Received::Processed;
  } else {
    msgs.push_back({msg_id, seqno, body});
  }
  // Client msg_ids must grow within a session: one not above every msg_id
  // taken before is refused as too low, and nothing of it is processed.
  for (auto& x : msgs)
    if (x.msg_id <= sess.last_client_msg_id) return bad_msg(msg_id, seqno, 16), Received::Processed;
  sess.last_client_msg_id = msg_id;

  if (!sess.announced) {
    sess.announced = true;
    sess.unique_id = random_i64();
    int64_t first = msg_id;
    for (auto& x : msgs) first = std::min(first, x.msg_id);
    std::vector<uint8_t> b;
    put_u32(b, tl::id::new_session_created);
    put_u64(b, uint64_t(first));
    put_u64(b, uint64_t(sess.unique_id));
    put_u64(b, uint64_t(ks.salt));
    queue(std::move(b), true, false);
  }
  for (auto& x : msgs) on_message(x.msg_id, x.seqno, x.body, now);
  return Received::Processed;
}

void ServerSession::bad_msg(int64_t msg_id, int32_t seqno, int32_t code) {
  std::vector<uint8_t> b;
  put_u32(b, tl::id::bad_msg_notification);
  put_u64(b, uint64_t(msg_id));
  put_u32(b, uint32_t(seqno));
  put_u32(b, uint32_t(code));
  queue(std::move(b), false, false);
}

void ServerSession::bad_salt(int64_t msg_id, int32_t seqno, int64_t salt) {
  std::vector<uint8_t> b;
  put_u32(b, tl::id::bad_server_salt);
  put_u64(b, uint64_t(msg_id));
  put_u32(b, uint32_t(seqno));
  put_u32(b, 48);
  put_u64(b, uint64_t(salt));
  queue(std::move(b), false, false);
}

void ServerSession::flush() {
  if (!bound_) return;
  KeyState* ks = key_state();
  if (!ks) return;
  if (!acks_.empty()) {
    std::vector<uint8_t> b;
    put_u32(b, tl::id::msgs_ack);
    put_u32(b, tl::id::vector);
    put_u32(b, uint32_t(acks_.size()));
    for (int64_t id : acks_) put_u64(b, uint64_t(id));
    acks_.clear();
    out_.insert(out_.begin(), Out{std::move(b), false, false});
  }
  SessionState& sess = state();
  auto seq = [&](bool content) { return content ? sess.content_sent++ * 2 + 1 : sess.content_sent * 2; };
  auto id_of = [&](const Out& m) {
    int64_t id = ids_.next(m.response);
    if (m.push) ev_.sent_unasked(id);
    return id;
  };
  size_t i = 0;
  while (i < out_.size()) {
    size_t j = i, bytes = 0;
    while (j < out_.size() && j - i < kMaxContainer &&
           (j == i || bytes + out_[j].body.size() + 16 <= kMaxContainerBytes)) {
      bytes += out_[j].body.size() + 16;
      ++j;
    }
    if (j - i == 1) {
      Out& m = out_[i];
      int64_t id = id_of(m);
      send_encrypted(*ks, id, seq(m.content), m.body);
    } else {
      std::vector<uint8_t> c;
      c.reserve(bytes + 8);
      put_u32(c, tl::id::msg_container);
      put_u32(c, uint32_t(j - i));
      bool any_response = false;
      for (size_t k = i; k < j; ++k) {
        put_u64(c, uint64_t(id_of(out_[k])));
        put_u32(c, uint32_t(seq(out_[k].content)));
        put_u32(c, uint32_t(out_[k].body.size()));
        c.insert(c.end(), out_[k].body.begin(), out_[k].body.end());
        any_response = any_response || out_[k].response;
      }
      send_encrypted(*ks, ids_.next(any_response), seq(false), c);
    }
    i = j;
  }
  out_.clear();
}

void ServerSession::send_encrypted(const KeyState& ks, int64_t msg_id, int32_t seqno, std::span<const uint8_t> body) {
  std::vector<uint8_t> plain;
  plain.reserve(body.size() + 32);
  put_u64(plain, uint64_t(ks.salt));
  put_u64(plain, uint64_t(session_id_));
  put_u64(plain, uint64_t(msg_id));
  put_u32(plain, uint32_t(seqno));
  put_u32(plain, uint32_t(body.size()));
  plain.insert(plain.end(), body.begin(), body.end());
  frames_.push_back(crypto::encrypt_message(ks.key, plain, crypto::Direction::ServerToClient));
}

}  // namespace zof::fake
