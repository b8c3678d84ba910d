// The registry of calls without a socket: a recording sender stands in for
// the connection. Calls go out in order of arrival, answers find their own
// call only on the connection the call went out on, calls of a lost
// connection go out again with the same bytes, and a call its caller dropped
// is handed back for cancelling only while it is still out.
#include "mtproto/call_registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zof::mtproto {
namespace {


// A query's bytes as a caller hands them to the registry.
Session::Body query(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// Stands in for a connection: gives request ids and records what was sent
// (the bytes, and where they lie, to see that they were not copied).
struct Wire {
  Session::RequestId next = 100;
  std::vector<std::pair<Session::RequestId, Bytes>> sent;
  std::vector<const Bytes*> at;
  CallRegistry::Sender sender() {
    return [this](const Session::Body& b) {
      sent.emplace_back(next, *b);
      at.push_back(b.get());
      return next++;
    };
  }
};

class CallRegistryTest : public ::testing::Test {
 protected:
  // The answer a call's slot holds (the call must have one).
  Result<SharedBytes> answer_of(const std::shared_ptr<CallRegistry::Call>& call) {
    EXPECT_TRUE(call->answer.ready());
    std::optional<Result<SharedBytes>> got;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { got = co_await call->answer.take(); }, asio::detached);
    io_.restart();
    io_.run();
    return got ? std::move(*got) : Result<SharedBytes>(Error::msg("no answer"));
  }

  asio::io_context io_;
  CallRegistry reg_{io_.get_executor()};
};

TEST_F(CallRegistryTest, QueuedCallsGoOutInOrderAndAnswersFindTheirCall) {
  auto a = reg_.add(query(Bytes{1}));
  auto b = reg_.add(query(Bytes{2}));
  auto c = reg_.add(query(Bytes{3}));
  Wire w;
  reg_.send_unsent(1, w.sender());
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(w.sent[0].second, Bytes{1});
  EXPECT_EQ(w.sent[2].second, Bytes{3});

  // Answers come in any order.
  EXPECT_TRUE(reg_.answer(1, c->rid, SharedBytes(Bytes{30})));
  EXPECT_TRUE(reg_.answer(1, a->rid, Error::rpc(400, "BAD")));
  EXPECT_FALSE(b->answer.ready());
  EXPECT_EQ(*answer_of(c), Bytes{30});
  EXPECT_EQ(answer_of(a).error().text(), "rpc error code 400: BAD");

  // Each request id answers once; ids never sent answer nothing.
  EXPECT_FALSE(reg_.answer(1, 102, SharedBytes(Bytes{31})));
  EXPECT_FALSE(reg_.answer(1, 999, SharedBytes(Bytes{})));
  // A call already out is not sent twice on the same connection.
  reg_.send_unsent(1, w.sender());
  EXPECT_EQ(w.sent.size(), 3u);
}

TEST_F(CallRegistryTest, CallsOfALostConnectionGoOutAgainWithTheirOwnBytes) {
  std::shared_ptr<CallRegistry::Call> call;
  const Bytes* bytes_at = nullptr;
  {
    Session::Body body = query(Bytes{7, 7, 7});
    bytes_at = body.get();
    call = reg_.add(std::move(body));
  }  // the caller's handle is gone: the call keeps the bytes
  Wire w;
  reg_.send(*call, 1, w.sender());
  const auto first_rid = call->rid;
  reg_.connection_lost(1);
  EXPECT_EQ(call->gen, 0u);

  // An answer on the lost connection, read after it was lost, is nobody's.
  EXPECT_FALSE(reg_.answer(1, first_rid, SharedBytes(Bytes{1})));
  EXPECT_FALSE(call->answer.ready());

  reg_.send_unsent(2, w.sender());
  ASSERT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.sent[1].second, (Bytes{7, 7, 7}));
  // Both times the very bytes the caller made went out, never a copy.
  EXPECT_EQ(w.at[0], bytes_at);
  EXPECT_EQ(w.at[1], bytes_at);
  EXPECT_NE(call->rid, first_rid);
  EXPECT_FALSE(reg_.answer(2, first_rid, SharedBytes(Bytes{1})));  // the old id means nothing on the new one
  EXPECT_TRUE(reg_.answer(2, call->rid, SharedBytes(Bytes{9})));
  EXPECT_EQ(*answer_of(call), Bytes{9});
}

TEST_F(CallRegistryTest, ADroppedCallIsHandedBackForCancellingOnlyWhileOut) {
  Wire w;
  auto out = reg_.add(query(Bytes{1}));
  auto answered = reg_.add(query(Bytes{2}));
  auto queued = reg_.add(query(Bytes{3}));
  auto lost = reg_.add(query(Bytes{4}));
  reg_.send(*out, 1, w.sender());
  reg_.send(*answered, 1, w.sender());
  reg_.send(*lost, 1, w.sender());
  ASSERT_TRUE(reg_.answer(1, answered->rid, SharedBytes(Bytes{})));

  struct Case {
    const char* what;
    std::shared_ptr<CallRegistry::Call> call;
    uint64_t current_gen;
    bool cancel;
  };
  const auto out_rid = out->rid;
  const Case cases[] = {
      {"still out", out, 1, true},
      {"answered", answered, 1, false},
      {"never sent", queued, 1, false},
      {"sent on an older connection", lost, 2, false},
  };
  for (const auto& c : cases) {
    auto rid = reg_.remove(*c.call, c.current_gen);
    EXPECT_EQ(rid.has_value(), c.cancel) << c.what;
  }
  EXPECT_EQ(reg_.size(), 0u);
  // The answer of a dropped call finds nobody.
  EXPECT_FALSE(reg_.answer(1, out_rid, SharedBytes(Bytes{5})));
}

TEST_F(CallRegistryTest, EndedCallsAreNotSentAgainAndFailAllEndsTheRest) {
  auto gave_up = reg_.add(query(Bytes{1}));
  auto waiting = reg_.add(query(Bytes{2}));
  gave_up->answer.set(Error::canceled());  // its caller's context ended
  Wire w;
  reg_.send_unsent(1, w.sender());
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0].second, Bytes{2});

  reg_.fail_all(Error::msg("client closed"));
  EXPECT_EQ(answer_of(waiting).error().text(), "client closed");
  EXPECT_EQ(answer_of(gave_up).error().text(), "context canceled");  // the first end stays
}

}  // namespace
}  // namespace zof::mtproto
