// The encrypted MTProto session as a sans-IO state machine: queries in,
// encrypted packets out; packets from the server in, query outcomes and
// session events out. It owns the session id, the server salt, the time
// correction, msg_id and seq_no numbering, acknowledgements, containers, and
// the handling of the service messages (rpc_result, rpc_error, gzip_packed,
// bad_server_salt, bad_msg_notification, new_session_created,
// msg_detailed_info, pong). Every packet from the server is checked and
// dropped, with a counted reason, when a check fails.
// https://core.telegram.org/mtproto/description#message-sequence-number-msg-seqno
// https://core.telegram.org/mtproto/description#important-checks
// https://core.telegram.org/mtproto/security_guidelines#mtproto-encrypted-messages
// https://core.telegram.org/mtproto/service_messages_about_messages#acknowledgment-of-receipt
// https://core.telegram.org/mtproto/service_messages_about_messages#notice-of-ignored-error-message
// https://core.telegram.org/mtproto/service_messages#simple-container
// https://core.telegram.org/mtproto/service_messages#packed-object
// https://core.telegram.org/mtproto/service_messages#new-session-creation-notification
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "mtproto/msgid.h"

namespace zof::mtproto {

// Why an inbound message was dropped.
enum class Drop : uint8_t {
  AuthKeyId,      // not our auth_key_id
  MsgKey,         // msg_key does not match, or the packet cannot be decrypted
  SessionId,      // another session's message
  Length,         // message length out of range
  Padding,        // padding not 12..1024 bytes
  MsgIdParity,    // server msg_ids are odd
  Duplicate,      // msg_id seen before, or lower than every one kept
  Stale,          // msg_id too far behind or ahead of the server's time
  Malformed,      // body does not parse
  UnknownAnswer,  // rpc_result for no query we are waiting for
  Count
};
std::string_view drop_name(Drop d);

class Session {
 public:
  using RequestId = uint64_t;
  using Bytes = zof::Bytes;
  // A query's bytes, never changed once made: the caller that may send it
  // again on another connection and the session that may resend it on this
  // one hold the same bytes, which exist once however long the query waits.
  using Body = std::shared_ptr<const Bytes>;

  struct Params {
    crypto::AuthKey key{};
    int64_t salt = 0;
    int64_t time_offset_ns = 0;  // server time minus local time
    uint64_t session_id = 0;     // 0: random
    Clock clock = system_clock_ns;
    // The offset was learnt from the server (key exchange, an earlier
    // session). Until it is, server messages are not held to the time window
    // except through answers to our own queries, which set it.
    bool time_synced = false;
    // The connection set-up (invokeWithLayer and initConnection, up to where
    // their query begins) that the first query of every session carries in
    // front of it: the first of this one, of each session started after a
    // reset, and of each the server announces in place of one that knew it.
    // Empty: queries go as they are.
    Bytes init_prefix;
  };

  struct Outcome {
    RequestId id = 0;
    // The serialized result, or the RPC error. A large result lies where it
    // arrived, in the packet's buffer, when the packet came with its block.
    Result<SharedBytes> result = SharedBytes{};
  };
  struct Events {
    std::vector<Outcome> outcomes;
    int new_sessions = 0;            // new_session_created notices
    std::vector<int64_t> pongs;      // ping ids answered
    bool session_reset = false;      // a new session id was taken (seq_no trouble)
  };

  static constexpr size_t kMaxContainerMessages = 1020;
  static constexpr size_t kMaxContainerBytes = 512 << 10;
  static constexpr size_t kMaxAckIds = 8192;
  static constexpr int kMaxResends = 5;

  explicit Session(Params p);

  // Queues an RPC query (a serialized TL function). With `with_init`, it
  // carries the connection set-up whatever the session has sent before.
  // The session keeps `body` until the query is answered or cancelled and
  // copies it only into the packets that carry it.
  RequestId send(Body body, bool with_init = false);
  RequestId send(Bytes body, bool with_init = false);
  // Queues ping_delay_disconnect; its pong shows up in Events::pongs.
  void ping(int64_t ping_id, int32_t disconnect_delay_s);
  // Forgets a query. When it was already sent, rpc_drop_answer is queued so
  // the server can drop the answer; a late answer is dropped here.
  void cancel(RequestId id);

  bool has_output() const;
  // The next encrypted packet (auth_key_id + msg_key + data) carrying what is
  // queued, in a container when there is more than one message.
  std::optional<Bytes> flush();
  // The same appended to `out` (which may hold a transport header already);
  // false when there is nothing to send.
  bool flush_into(Bytes& out);
  // Whether anything but acknowledgements waits to be sent, and how many
  // acknowledgements wait. Acknowledgements alone may wait for the next
  // query to travel with it.
  bool has_queries() const;
  size_t pending_acks() const { return acks_.size(); }

  // Handles one packet from the server.
  Events on_packet(std::span<const uint8_t> packet);
  // The same, decrypting the packet where it lies (its bytes are overwritten).
  // With `block`, the buffer that holds the packet, results of kShareFrom
  // bytes and more are handed on as views into it instead of copies; smaller
  // ones are copied, so that none keeps a whole buffer alive.
  Events on_packet_in_place(std::span<uint8_t> packet, std::shared_ptr<const uint8_t[]> block = nullptr);
  static constexpr size_t kShareFrom = 4 << 10;

  uint64_t session_id() const { return session_id_; }
  int64_t salt() const { return salt_; }
  int64_t time_offset_ns() const { return time_offset_ns_; }
  bool time_synced() const { return time_synced_; }
  size_t waiting() const { return reqs_.size(); }  // queries without an answer yet
  uint64_t dropped(Drop d) const { return drops_[static_cast<size_t>(d)]; }
  uint64_t dropped_total() const;
  // Called for each dropped message (tests and debugging; the client logs nothing).
  std::function<void(Drop)> on_drop;

 private:
  enum class Kind : uint8_t { Call, Ping, DropAnswer };
  struct Request {
    Kind kind = Kind::Call;
    Body body;
    uint64_t msg_id = 0;  // 0 while queued
    int resends = 0;
    bool want_init = false;  // to carry the connection set-up
    bool has_init = false;   // its message is the set-up, then the body
  };

  RequestId add(Kind kind, Body body);
  uint64_t next_msg_id();
  uint32_t next_seq_no(bool content);
  void drop(Drop d);
  // The inbound msg_id checks of one message: not seen, not lower than every
  // msg_id kept, and within the time window unless it answers a message of
  // ours still waiting (whose msg_id then corrects the clock). Remembers it.
  bool admit(uint64_t msg_id, std::span<const uint8_t> body);
  bool answers_ours(std::span<const uint8_t> body) const;
  bool known_msg_id(uint64_t msg_id) const;  // seen, or lower than every one kept
  void remember(uint64_t msg_id);
  void process(uint64_t msg_id, uint32_t seq_no, std::span<const uint8_t> body, bool in_container, Events& ev);
  // Inflates gzip_packed data within what is left of this packet's bound.
  Result<Bytes> inflate(std::span<const uint8_t> packed);
  void handle_result(uint64_t req_msg_id, std::span<const uint8_t> data, Events& ev);
  void handle_bad_msg(uint64_t server_msg_id, uint64_t bad_msg_id, int32_t code, Events& ev);
  void forgotten_before(uint64_t first_msg_id);
  void resend(uint64_t bad_msg_id, int32_t code, Events& ev);
  void resend_one(uint64_t msg_id, int32_t code, Events& ev);
  void fail(uint64_t bad_msg_id, Error err, Events& ev);
  void finish(RequestId id, Result<SharedBytes> result, Events& ev);
  void reset_session(Events& ev);

  crypto::AuthKey key_;
  std::array<uint8_t, 8> key_id_bytes_;
  std::shared_ptr<const uint8_t[]> block_;  // the buffer of the packet being handled, if shared
  uint64_t key_id_;
  int64_t salt_;
  int64_t time_offset_ns_;
  uint64_t session_id_;
  Clock clock_;

  uint64_t last_msg_id_ = 0;
  uint32_t content_count_ = 0;
  RequestId next_id_ = 1;

  std::map<RequestId, Request> reqs_;
  std::unordered_map<uint64_t, RequestId> by_msg_id_;
  std::deque<RequestId> queue_;
  std::vector<int64_t> acks_;
  std::vector<int64_t> resend_reqs_;
  // The last messages of one kind that we sent, each with the msg_ids it
  // carried (the ids a msgs_ack acknowledges or a msg_resend_req asks for,
  // the messages of a container), so that they can be sent again when the
  // server rejects the message that carried them. The oldest is overwritten
  // first. A slot keeps its storage, so once the ring has gone round a
  // steady stream of packets allocates nothing here; lookups scan it, and
  // happen only when the server rejects a message.
  class SentLog {
   public:
    struct Entry {
      uint64_t msg_id = 0;  // 0: a free slot
      bool resend_req = false;
      std::vector<uint64_t> ids;
    };
    explicit SentLog(size_t window) : window_(window) {}
    // Records a message sent; gives its list of ids, empty, to be filled.
    std::vector<uint64_t>& add(uint64_t msg_id, bool resend_req) {
      Entry* e;
      if (slots_.size() < window_) {
        e = &slots_.emplace_back();
      } else {
        e = &slots_[oldest_];
        oldest_ = (oldest_ + 1) % window_;
        // A long list (a burst of acknowledgements) gives its room back.
        if (e->ids.capacity() > kKeptIds) std::vector<uint64_t>().swap(e->ids);
      }
      e->msg_id = msg_id;
      e->resend_req = resend_req;
      e->ids.clear();
      return e->ids;
    }
    const Entry* find(uint64_t msg_id) const {
      if (msg_id == 0) return nullptr;
      for (const auto& e : slots_)
        if (e.msg_id == msg_id) return &e;
      return nullptr;
    }
    Entry* find(uint64_t msg_id) { return const_cast<Entry*>(std::as_const(*this).find(msg_id)); }
    static void forget(Entry& e) {
      e.msg_id = 0;
      e.ids.clear();
    }
    void clear() {
      slots_.clear();
      oldest_ = 0;
    }

   private:
    static constexpr size_t kKeptIds = 64;
    size_t window_;
    std::vector<Entry> slots_;  // grows to the window, then goes round
    size_t oldest_ = 0;         // the slot overwritten next, once the window is full
  };
  SentLog sent_service_;  // acknowledgements and resend requests
  SentLog containers_;
  // The bodies of the acknowledgements and resend requests of the packet
  // being built, kept from packet to packet for their room.
  std::vector<Bytes> service_bodies_;
  // The highest msg_ids received, in order, the lowest forgotten first. They
  // arrive mostly in order, so a sorted ring takes each near its end with
  // no allocation (its room is taken with the first).
  boost::circular_buffer<uint64_t> seen_;
  bool seen(uint64_t msg_id) const;
  bool time_synced_;
  std::array<uint64_t, static_cast<size_t>(Drop::Count)> drops_{};
  Bytes init_prefix_;
  // The next query sent carries the connection set-up: the session is new
  // to the server.
  bool need_init_ = false;
  uint64_t init_msg_id_ = 0;  // the last message of this session that carried it
  size_t inflate_budget_ = 0;  // bytes the current packet may still inflate to
  bool in_gzip_ = false;       // processing the contents of a gzip_packed message
};

}  // namespace zof::mtproto
