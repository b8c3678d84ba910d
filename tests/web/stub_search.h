// A per-request searcher for tests: canned answers per channel reference,
// optional delays, and a record of every call and how it ended. The
// endpoints run the real channel fan-out over it.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "support/sleep.h"
#include "base/scope_exit.h"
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
  int running = 0;      // calls begun and not yet ended
  int max_running = 0;  // the most that ever ran at once

  class Searcher : public RequestSearcher {
   public:
    explicit Searcher(std::shared_ptr<StubSearch> s) : s_(std::move(s)) {}
    boost::asio::awaitable<Result<std::vector<search::Message>>> search(Context::Ptr ctx, std::string reference,
                                                                        SharedText query, int32_t limit) override {
      auto s = s_;
      const size_t idx = s->calls.size();
      s->calls.push_back({reference, query.str(), limit});
      s->max_running = std::max(s->max_running, ++s->running);
      ScopeExit ended([&s] { --s->running; });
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

  std::shared_ptr<RequestSearcher> new_request() override {
    ++requests;
    return std::make_shared<Searcher>(shared_from_this());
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
