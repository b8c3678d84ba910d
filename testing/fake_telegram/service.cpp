// The messages of a checked packet, one by one: the service messages the
// session answers itself (acks, pings, salts, session and state requests,
// gzip_packed), the calls it hands up, the answers it is given, and the
// messages it sends unasked.
#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "session.h"
#include "tl/ids.h"
#include "tl/reader.h"

namespace zof::fake {

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void ServerSession::on_message(int64_t msg_id, int32_t seqno, std::span<const uint8_t> body, int64_t now) {
  if (body.size() < 4) return;
  uint32_t id = get_u32(body.data());
  bool content = seqno % 2 != 0;
  switch (id) {
    case tl::id::msgs_ack:
      if (content) return bad_msg(msg_id, seqno, 34);
      if (body.size() >= 12 && get_u32(body.data() + 4) == tl::id::vector) {
        uint32_t n = get_u32(body.data() + 8);
        if (n > (body.size() - 12) / 8) return;
        for (uint32_t i = 0; i < n; ++i) ev_.acknowledged(int64_t(get_u64(body.data() + 12 + 8 * i)));
      }
      return;
    case tl::id::msg_container:
      return bad_msg(msg_id, seqno, 64);  // containers do not nest
    case tl::id::gzip_packed: {
      tl::Reader r(body.subspan(4));
      std::string_view packed = r.string();
      if (!r.ok()) return;
      auto unpacked = gunzip_bytes({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
      if (!unpacked) return ev_.log("dropping a gzip_packed message: " + unpacked.error().text());
      std::vector<uint8_t> copy = std::move(*unpacked);
      return on_message(msg_id, seqno, copy, now);
    }
    default:
      break;
  }
  if (content) acks_.push_back(msg_id);
  if (on_service(id, msg_id, body, now)) return;
  if (!content) return bad_msg(msg_id, seqno, 35);  // a query must carry an odd seq_no
  ev_.query(msg_id, body);
}

// Answers a service message the client may send; false for anything else.
bool ServerSession::on_service(uint32_t id, int64_t msg_id, std::span<const uint8_t> body, int64_t now) {
  switch (id) {
    case tl::id::ping:
    case tl::id::ping_delay_disconnect: {
      if (body.size() < 12) return true;
      std::vector<uint8_t> b;
      put_u32(b, tl::id::pong);
      put_u64(b, uint64_t(msg_id));
      b.insert(b.end(), body.begin() + 4, body.begin() + 12);
      queue(std::move(b), false, true);
      if (id == tl::id::ping_delay_disconnect && body.size() >= 16)
        ev_.close_after(std::max(int32_t(get_u32(body.data() + 12)), 0));
      return true;
    }
    case tl::id::rpc_drop_answer: {
      if (body.size() < 12) return true;
      int64_t req = int64_t(get_u64(body.data() + 4));
      auto obj = tl::decode_object(body);
      ev_.drop_answer(req, obj ? *obj : nullptr);
      std::vector<uint8_t> result;
      auto it = running_.find(req);
      if (it != running_.end()) {
        it->second = true;
        put_u32(result, tl::id::rpc_answer_dropped_running);
      } else {
        put_u32(result, tl::id::rpc_answer_unknown);
      }
      send_result(msg_id, result);
      return true;
    }
    case tl::id::get_future_salts: {
      KeyState* ks = key_state();
      if (!ks || body.size() < 8) return true;
      int32_t num = std::clamp(int32_t(get_u32(body.data() + 4)), 1, 64);
      std::vector<uint8_t> b;
      put_u32(b, tl::id::future_salts);
      put_u64(b, uint64_t(msg_id));
      put_u32(b, uint32_t(now));
      put_u32(b, uint32_t(num));
      for (int32_t i = 0; i < num; ++i) {  // one salt serves for all periods
        put_u32(b, tl::id::future_salt);
        put_u32(b, uint32_t(now - 60 + i * 3600));
        put_u32(b, uint32_t(now + (i + 1) * 3600));
        put_u64(b, uint64_t(ks->salt));
      }
      queue(std::move(b), false, true);
      return true;
    }
    case tl::id::destroy_session: {
      if (body.size() < 12) return true;
      int64_t sid = int64_t(get_u64(body.data() + 4));
      std::vector<uint8_t> result;
      bool known = sid != session_id_ && sessions_.erase({dc_, key_id_, sid}) > 0;
      put_u32(result, known ? tl::id::destroy_session_ok : tl::id::destroy_session_none);
      put_u64(result, uint64_t(sid));
      send_result(msg_id, result);
      return true;
    }
    case tl::id::msgs_state_req:
    case tl::id::msg_resend_req: {
      // Nothing is kept of past messages: every id is unknown.
      if (body.size() < 12 || get_u32(body.data() + 4) != tl::id::vector) return true;
      uint32_t n = get_u32(body.data() + 8);
      if (n > (body.size() - 12) / 8) return true;  // n * 8 would wrap where size_t is 32 bits
      std::vector<uint8_t> b;
      put_u32(b, tl::id::msgs_state_info);
      put_u64(b, uint64_t(msg_id));
      if (!put_bytes(b, std::vector<uint8_t>(n, 1))) return true;  // more ids than TL bytes hold: no answer
      queue(std::move(b), false, true);
      return true;
    }
    default:
      return false;
  }
}

bool ServerSession::finish_running(int64_t msg_id) {
  auto it = running_.find(msg_id);
  bool dropped = it != running_.end() && it->second;
  if (it != running_.end()) running_.erase(it);
  return dropped;
}

namespace {

// gzip_bytes of a result, kept for the results that come again: the same
// search answer deflated afresh for every request would cost a load test
// more CPU than the client under test spends on it. Found by a hash of the
// bytes and checked against them; a few dozen kept per thread, all dropped
// when full.
const std::vector<uint8_t>& deflated(const std::vector<uint8_t>& result) {
  constexpr size_t kKept = 64;
  struct Kept {
    std::vector<uint8_t> plain, packed;
  };
  thread_local std::unordered_map<size_t, Kept> kept;
  const size_t h =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(result.data()), result.size()));
  if (auto it = kept.find(h); it != kept.end() && it->second.plain == result) return it->second.packed;
  if (kept.size() >= kKept) kept.clear();
  Kept& k = kept[h];
  k.plain = result;
  k.packed = gzip_bytes(result);
  return k.packed;
}

}  // namespace

void ServerSession::answer(int64_t msg_id, const Answer& a, size_t gzip_above) {
  std::vector<uint8_t> r;
  if (a.is_error()) {
    put_u32(r, tl::id::rpc_error);
    put_u32(r, uint32_t(a.error_code));
    // Error texts are the fixture's own, a few bytes long.
    if (!put_bytes(r, bytes_of(a.error_message))) put_u32(r, 0);  // else an empty text
    return send_result(msg_id, r);
  }
  if (gzip_above > 0 && a.result.size() > gzip_above) {
    put_u32(r, tl::id::gzip_packed);
    // A deflated result too long for TL bytes goes out as it is.
    if (put_bytes(r, deflated(a.result))) return send_result(msg_id, r);
  }
  send_result(msg_id, a.result);
}

void ServerSession::answer_dropped(int64_t msg_id) {
  std::vector<uint8_t> r;
  put_u32(r, tl::id::rpc_answer_dropped_running);
  send_result(msg_id, r);
}

void ServerSession::send_result(int64_t req_msg_id, std::span<const uint8_t> result) {
  std::vector<uint8_t> b;
  b.reserve(result.size() + 12);
  put_u32(b, tl::id::rpc_result);
  put_u64(b, uint64_t(req_msg_id));
  b.insert(b.end(), result.begin(), result.end());
  queue(std::move(b), true, true);
}

void ServerSession::push(PushKind kind, int64_t now) {
  if (!bound_ || !key_state()) return;
  std::vector<uint8_t> b;
  bool content = true;
  switch (kind) {
    case PushKind::Updates:  // updates with nothing in them
      put_u32(b, tl::id::updates);
      for (int i = 0; i < 3; ++i) {
        put_u32(b, tl::id::vector);
        put_u32(b, 0);
      }
      put_u32(b, uint32_t(now));
      put_u32(b, 0);
      break;
    case PushKind::UpdateShort:
      put_u32(b, tl::id::updateShort);
      put_u32(b, tl::id::updateConfig);
      put_u32(b, uint32_t(now));
      break;
    case PushKind::MsgsStateReq:  // about the client's last message
      put_u32(b, tl::id::msgs_state_req);
      put_u32(b, tl::id::vector);
      put_u32(b, 1);
      put_u64(b, uint64_t(state().last_client_msg_id));
      break;
    case PushKind::FutureSalts:  // nobody asked for them
      content = false;
      put_u32(b, tl::id::future_salts);
      put_u64(b, 0);
      put_u32(b, uint32_t(now));
      put_u32(b, 1);
      put_u32(b, tl::id::future_salt);
      put_u32(b, uint32_t(now - 60));
      put_u32(b, uint32_t(now + 3600));
      put_u64(b, uint64_t(key_state()->salt));
      break;
  }
  queue(std::move(b), content, false, content);
}

}  // namespace zof::fake
