// The server side of the encrypted session, one per connection, without
// sockets: packets in (decrypted and checked: key, msg_key, length, padding,
// msg_id age and order, salt, containers, seq_no parity), encrypted packets
// out (acknowledgements, service answers, results, containers). What it
// cannot answer alone (API calls, rpc_drop_answer for the record, a
// ping_delay_disconnect timer, acknowledgement counts) goes up through
// SessionEvents. Clock and faults are inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "faults.h"
#include "handshake.h"
#include "internal.h"

namespace zof::fake {

using KeyTable = std::map<uint64_t, KeyState>;  // auth_key_id -> key, of one data centre

// What the server keeps of one session (data centre, auth key, session id).
struct SessionState {
  int64_t unique_id = 0;
  int32_t content_sent = 0;        // content-related messages sent, for seq_no
  bool announced = false;          // new_session_created sent
  bool salt_fault_done = false;    // bad_salt_first has struck
  int64_t last_client_msg_id = 0;  // the highest msg_id accepted from the client
  bool inited = false;             // a call came inside initConnection
};
using SessionTable = std::map<std::tuple<int32_t, uint64_t, int64_t>, SessionState>;

// The server's msg_ids: time-based, strictly growing across the whole
// server, 1 mod 4 for answers and 3 mod 4 for messages sent unasked.
class MsgIds {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit MsgIds(Clock clock = [] { return std::chrono::system_clock::now(); }) : clock_(std::move(clock)) {}
  int64_t next(bool response);

 private:
  Clock clock_;
  int64_t last_ = 0;
};

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // A content message that is not a service message: an API call, maybe
  // wrapped. Answer it with ServerSession::answer(), now or later.
  virtual void query(int64_t msg_id, std::span<const uint8_t> body) = 0;
  // rpc_drop_answer arrived (already answered); `request` is its decoded form.
  virtual void drop_answer(int64_t req_msg_id, tl::ObjPtr request) = 0;
  // ping_delay_disconnect: close the connection after `seconds` unless a
  // later ping moves the time.
  virtual void close_after(int32_t seconds) = 0;
  // A message sent unasked that needs an acknowledgement, and its msgs_ack.
  virtual void sent_unasked(int64_t msg_id) = 0;
  virtual void acknowledged(int64_t msg_id) = 0;
  virtual void log(const std::string& what) = 0;
};

// What became of a packet.
enum class Received {
  Processed,   // answers (if any) are queued: flush() when convenient
  UnknownKey,  // transport error -404, then close
  Close,       // close without a word
};

// The pushes a session can send unasked.
enum class PushKind { Updates = 0, UpdateShort = 1, MsgsStateReq = 2, FutureSalts = 3 };

class ServerSession {
 public:
  ServerSession(int32_t dc, KeyTable& keys, SessionTable& sessions, MsgIds& ids, SessionEvents& events)
      : dc_(dc), keys_(keys), sessions_(sessions), ids_(ids), ev_(events) {}

  // One encrypted packet (auth_key_id first). `now` is unix seconds.
  Received on_packet(std::span<const uint8_t> packet, const SessionFaults& faults, int64_t now);

  // Queues the answer to the call `msg_id`: rpc_error, or rpc_result with the
  // result, gzip_packed when larger than `gzip_above` (0: never).
  void answer(int64_t msg_id, const Answer& a, size_t gzip_above);
  // Queues rpc_result with rpc_answer_dropped_running.
  void answer_dropped(int64_t msg_id);
  // Queues a message sent unasked; nothing before the first packet.
  void push(PushKind kind, int64_t now);

  // Calls answered later: started, then finished (true when rpc_drop_answer
  // asked for it meanwhile; the entry is gone after).
  void start_running(int64_t msg_id) { running_[msg_id] = false; }
  bool finish_running(int64_t msg_id);

  // Encrypts what is queued (acks first; several messages in containers) into
  // take_frames(). Nothing before the first packet or once its key is gone.
  void flush();
  std::vector<std::vector<uint8_t>> take_frames() {
    auto f = std::move(frames_);
    frames_.clear();
    return f;
  }

  // The session was forgotten: what was queued is dropped.
  void forget() {
    out_.clear();
    acks_.clear();
  }

  // Whether the session of the last packet was initialised (initConnection).
  bool inited() { return bound_ && state().inited; }
  void set_inited(bool on) {
    if (bound_) state().inited = on;
  }

  bool bound() const { return bound_; }
  uint64_t key_id() const { return key_id_; }
  int64_t session_id() const { return session_id_; }
  KeyState* key_state();

 private:
  struct Out {
    std::vector<uint8_t> body;
    bool content = false;
    bool response = false;
    bool push = false;  // sent unasked: its acknowledgement is counted
  };

  SessionState& state() { return sessions_[{dc_, key_id_, session_id_}]; }
  Received checked(std::span<const uint8_t> m, KeyState& ks, const SessionFaults& faults, int64_t now);
  void on_message(int64_t msg_id, int32_t seqno, std::span<const uint8_t> body, int64_t now);
  bool on_service(uint32_t id, int64_t msg_id, std::span<const uint8_t> body, int64_t now);
  void bad_msg(int64_t msg_id, int32_t seqno, int32_t code);
  void bad_salt(int64_t msg_id, int32_t seqno, int64_t salt);
  void send_result(int64_t req_msg_id, std::span<const uint8_t> result);
  void queue(std::vector<uint8_t> body, bool content, bool response, bool push = false) {
    out_.push_back(Out{std::move(body), content, response, push});
  }
  void send_encrypted(const KeyState& ks, int64_t msg_id, int32_t seqno, std::span<const uint8_t> body);

  int32_t dc_;
  KeyTable& keys_;
  SessionTable& sessions_;
  MsgIds& ids_;
  SessionEvents& ev_;

  // The session of the last packet received.
  bool bound_ = false;
  uint64_t key_id_ = 0;
  int64_t session_id_ = 0;
  int received_ = 0;  // encrypted packets, for drop_after
  std::vector<Out> out_;
  std::vector<int64_t> acks_;
  std::map<int64_t, bool> running_;  // calls answered later: msg_id -> answer dropped
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace zof::fake
