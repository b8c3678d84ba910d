// A SearchService for tests: canned answers per channel reference, optional
// delays, and a record of every call and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "web/search_service.h"

namespace zof::web::testing {

struct Canned {
  std::vector<search::Message> messages;  // Channel is filled with the reference
  std::string error;                      // non-empty: the search fails with this text
  std::chrono::milliseconds delay{0};
};

struct Call {
  std::string reference;
  std::string query;
  int32_t limit = 0;
  bool ended_by_context = false;
  std::string context_error;
};

class StubSearch : public SearchService, public std::enable_shared_from_this<StubSearch> {
 public:
  std::map<std::string, Canned> answers;
  std::vector<Call> calls;
  int requests = 0;
  int finished = 0;

  class Searcher : public RequestSearcher {
   public:
    explicit Searcher(std::shared_ptr<StubSearch> s) : s_(std::move(s)) {}
    boost::asio::awaitable<Result<std::vector<search::Message>>> search(Context::Ptr ctx, std::string reference,
                                                                        std::string query, int32_t limit) override {
      auto s = s_;
      const size_t idx = s->calls.size();
      s->calls.push_back({reference, query, limit});
      Canned c;
      if (auto it = s->answers.find(reference); it != s->answers.end()) c = it->second;
      else c.error = reference + " is not a channel";
      if (c.delay.count() > 0 && !co_await sleep_for(ctx, c.delay)) {
        s->calls[idx].ended_by_context = true;
        s->calls[idx].context_error = ctx->err().text();
        ++s->finished;
        co_return ctx->err();
      }
      ++s->finished;
      if (!c.error.empty()) co_return Error::msg(c.error);
      for (auto& m : c.messages) m.Channel = reference;
      co_return c.messages;
    }

   private:
    std::shared_ptr<StubSearch> s_;
  };

  std::shared_ptr<RequestSearcher> newRequest() override {
    ++requests;
    return std::make_shared<Searcher>(shared_from_this());
  }

  // Every task at once (the limit of five is the search layer's business),
  // until all have ended or the context has.
  boost::asio::awaitable<bool> fanOut(Context::Ptr ctx, std::vector<std::string> references,
                                      search::TaskBody body) override {
    auto ex = co_await boost::asio::this_coro::executor;
    Slot<bool> done(ex);
    auto remaining = std::make_shared<size_t>(references.size());
    if (references.empty()) done.set(false);
    for (auto& ref : references) {
      boost::asio::co_spawn(ex, body(ref), [remaining, done](std::exception_ptr) {
        if (--*remaining == 0) done.set(false);
      });
    }
    auto reg = ctx->on_done([done] { done.set(true); });
    co_return co_await done.wait();
  }
};

inline search::Message msg(int32_t id, std::string content, int64_t time) {
  search::Message m;
  m.ID = id;
  m.Content = std::move(content);
  m.Time = time;
  return m;
}

}  // namespace zof::web::testing
