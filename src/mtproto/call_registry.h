// The calls waiting for an answer, in order of arrival. Each call holds the
// bytes of its query, so it can be sent again on the next connection when
// the one it went out on is lost before the answer came; the session it
// went out on holds the same bytes, not a copy. Answers are matched
// to calls by the session's request id on the connection they were sent on.
// Owned by the client's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "mtproto/session.h"

namespace zof::mtproto {

class CallRegistry {
 public:
  struct Call {
    Call(uint64_t id_, Session::Body body_, asio::any_io_executor ex)
        : id(id_), body(std::move(body_)), answer(ex) {}
    uint64_t id;
    Session::Body body;              // the query as it goes on the wire
    Slot<Result<SharedBytes>> answer;
    uint64_t gen = 0;                // the connection it was sent on (0: not sent)
    Session::RequestId rid = 0;      // its request id there
  };
  using Sender = std::function<Session::RequestId(const Session::Body& body)>;

  explicit CallRegistry(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // A new call, not sent yet.
  std::shared_ptr<Call> add(Session::Body body);
  // The caller has its answer or gave up. When the call is still out on
  // connection `gen`, gives its request id so that the caller can cancel it
  // there.
  std::optional<Session::RequestId> remove(const Call& call, uint64_t gen);

  // Sends `call` on connection `gen`.
  void send(Call& call, uint64_t gen, const Sender& send);
  // Sends on connection `gen` every call that has not gone out on it.
  void send_unsent(uint64_t gen, const Sender& send);
  // The answer to request `rid` on connection `gen`; false when no call waits
  // for it any more (the caller has gone). With `defer`, the call and its
  // answer go there for the caller to hand over later, instead of at once.
  using Answered = std::pair<std::shared_ptr<Call>, Result<SharedBytes>>;
  bool answer(uint64_t gen, Session::RequestId rid, Result<SharedBytes> result,
              std::vector<Answered>* defer = nullptr);
  // Connection `gen` is gone: its calls wait to be sent again.
  void connection_lost(uint64_t gen);
  // Ends every call with `why`.
  void fail_all(const Error& why);

  size_t size() const { return calls_.size(); }

 private:
  asio::any_io_executor ex_;
  std::map<uint64_t, std::shared_ptr<Call>> calls_;  // by id: in order of arrival
  uint64_t next_id_ = 1;
  uint64_t gen_ = 0;                                 // the connection `sent_` is about
  std::unordered_map<Session::RequestId, uint64_t> sent_;  // request id -> call id
};

}  // namespace zof::mtproto
