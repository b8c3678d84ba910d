// A Telegram API for tests: answers are queued per method, by name
// ("auth.sendCode") or TL function id; every call is recorded. An answer is a
// value, an error (e.g. Error::rpc(420, "FLOOD_WAIT_3")) or a function of the
// request. Calls can be held open until release() or the end of their context.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "mtproto/api.h"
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
  // Requests must encode, and answers go through the real TL encoder and
  // decoder (with the caller's decode options), as they would off the wire.
  bool round_trip = false;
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

  boost::asio::awaitable<Result<tl::Value>> invoke(Context::Ptr ctx, tl::ObjPtr request,
                                                   const tl::DecodeOptions* opts = nullptr) override {
    calls.push_back({request, ctx});
    if (round_trip) {
      auto wire = tl::encode(*request);
      if (!wire) co_return wire.error();
    }
    if (hold) {
      Slot<Result<bool>> gate(co_await boost::asio::this_coro::executor);
      gates_.push_back(gate);
      auto r = co_await wait_or_end(ctx, gate);
      if (!r) co_return r.error();
    }
    if (ctx && ctx->done()) co_return ctx->err();
    auto answer = next(*request);
    if (!answer || !round_trip) co_return answer;
    const tl::ObjPtr* obj = std::get_if<tl::ObjPtr>(&answer->v);
    if (!obj || !*obj) co_return answer;  // a Vector or a bare value is given as it is
    auto bytes = tl::encode(**obj);
    if (!bytes) co_return bytes.error();
    auto decoded = tl::decode_object(*bytes, opts);
    if (!decoded) co_return decoded.error();
    co_return tl::Value(*decoded);
  }

  // The answer's TL bytes, as the client hands them over.
  boost::asio::awaitable<Result<SharedBytes>> invoke_raw(Context::Ptr ctx, tl::ObjPtr request) override {
    auto v = co_await invoke(std::move(ctx), std::move(request), nullptr);
    if (!v) co_return v.error();
    const tl::ObjPtr* obj = std::get_if<tl::ObjPtr>(&v->v);
    if (!obj || !*obj) co_return Error::msg("scripted answer is not an object");
    auto bytes = tl::encode(**obj);
    if (!bytes) co_return bytes.error();
    co_return SharedBytes(std::move(*bytes));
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
