// A Telegram API for tests: answers are queued per method, by name
// ("auth.sendCode") or TL function id; every call is recorded. An answer is a
// value, an error (e.g. Error::rpc(420, "FLOOD_WAIT_3")) or a function of the
// request. Answers reach the caller through the real TL encoder and decoder.
// Calls can be held open until release() or the end of their context.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "mtproto/api.h"
#include "mtproto/rpc_policy.h"
#include "tl/tl.h"

namespace zof::testsupport {

class ScriptedApi : public mtproto::Api {
 public:
  using Answer = std::function<Result<tl::Value>(const tl::Object& request)>;

  struct Call {
    tl::ObjPtr request;
    Context::Ptr ctx;
  };

  // Each call of `method` takes the next queued answer; once the queue is
  // empty the standing answer (if any) serves every further call.
  void queue(std::string_view method, Answer a) { scripts_[id_of(method)].queued.push_back(std::move(a)); }
  void queue(std::string_view method, Result<tl::Value> r) { queue(method, constant(std::move(r))); }
  void queue(std::string_view method, Error e) { queue(method, Result<tl::Value>(std::move(e))); }
  void always(std::string_view method, Answer a) { scripts_[id_of(method)].standing = std::move(a); }
  void always(std::string_view method, Result<tl::Value> r) { always(method, constant(std::move(r))); }
  void always(std::string_view method, Error e) { always(method, Result<tl::Value>(std::move(e))); }
  void queue(uint32_t id, Answer a) { scripts_[id].queued.push_back(std::move(a)); }
  void always(uint32_t id, Answer a) { scripts_[id].standing = std::move(a); }

  // A call with no answer scripted fails the test (unless this is false) and
  // ends with "rpc error code 400: METHOD_INVALID".
  bool unexpected_fails = true;
  // While held, calls wait until release() or the end of their context.
  bool hold = false;

  std::vector<Call> calls;

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.emplace_back(c.request->name());
    return out;
  }
  size_t count(std::string_view method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.request->name() == method;
    return n;
  }
  void release() {
    hold = false;
    auto gates = std::move(gates_);
    for (auto& g : gates) g.set(Result<bool>(true));
  }

  // The request is read back from its bytes and recorded; the answer goes
  // through the real TL encoder as the function's result type, and the
  // caller reads it back as it would off the wire.
  boost::asio::awaitable<Result<SharedBytes>> call(Context::Ptr ctx, mtproto::EncodedCall call) override {
    auto request = tl::decode_object(call.bytes);
    if (!request) co_return request.error().wrap("scripted call");
    calls.push_back({*request, ctx});
    if (hold) {
      Slot<Result<bool>> gate(co_await boost::asio::this_coro::executor);
      gates_.push_back(gate);
      auto r = co_await wait_or_end(ctx, gate);
      if (!r) co_return r.error();
    }
    if (ctx && ctx->done()) co_return ctx->err();
    auto answer = next(**request);
    if (!answer) co_return answer.error();
    // An object of another type than the function's goes out all the same,
    // as a faulty server would send it, for the caller's decoder to refuse.
    tl::Writer w;
    Error e = tl::encode_value(*answer, mtproto::result_type_of(**request), w);
    if (e.is_error() && std::holds_alternative<tl::ObjPtr>(answer->v)) {
      w.buffer().clear();
      e = tl::encode_value(*answer, "Object", w);
    }
    if (e.is_error()) co_return e.wrap("scripted answer");
    co_return SharedBytes(w.take());
  }

 private:
  struct Script {
    std::deque<Answer> queued;
    Answer standing;
  };

  static uint32_t id_of(std::string_view method) { return tl::Object::make(method)->id(); }
  static Answer constant(Result<tl::Value> r) {
    return [r = std::move(r)](const tl::Object&) { return r; };
  }

  Result<tl::Value> next(const tl::Object& request) {
    auto it = scripts_.find(request.id());
    if (it != scripts_.end()) {
      auto& s = it->second;
      if (!s.queued.empty()) {
        Answer a = std::move(s.queued.front());
        s.queued.pop_front();
        return a(request);
      }
      if (s.standing) return s.standing(request);
    }
    if (unexpected_fails) ADD_FAILURE() << "unexpected call " << request.name();
    return Error::rpc(400, "METHOD_INVALID");
  }

  std::map<uint32_t, Script> scripts_;
  std::vector<Slot<Result<bool>>> gates_;
};

}  // namespace zof::testsupport
