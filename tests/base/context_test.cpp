#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async.h"
#include "base/context.h"
#include "support/run_coroutine.h"

namespace zof {
namespace {

TEST(Context, DeadlineEndsContextAndChildren) {
  boost::asio::io_context io;
  auto ctx = Context::with_timeout(io.get_executor(), Context::background(), std::chrono::milliseconds(5));
  auto child = Context::with_cancel(ctx);
  int calls = 0;
  auto reg = child->on_done([&] { ++calls; });
  EXPECT_FALSE(child->done());
  io.run();
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  EXPECT_EQ(child->err().text(), "context deadline exceeded");
  EXPECT_EQ(calls, 1);
}

TEST(Context, CancelKeepsFirstReason) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(ctx->err().text(), "context canceled");
  EXPECT_EQ(ctx->err().root_tag(), ErrorTag::Canceled);
  int calls = 0;
  auto reg = ctx->on_done([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DroppedRegistrationNeverRuns) {
  auto ctx = Context::with_cancel(Context::background());
  int calls = 0;
  { auto reg = ctx->on_done([&] { ++calls; }); }
  ctx->cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Slot, WaitOrEndGivesContextErrorFirst) {
  boost::asio::io_context io;
  auto ctx = Context::with_timeout(io.get_executor(), Context::background(), std::chrono::milliseconds(1));
  Slot<Result<int>> slot(io.get_executor());
  std::optional<Result<int>> got = testsupport::run_coroutine(io, wait_or_end<int>(ctx, slot));
  EXPECT_EQ(got->error().text(), "context deadline exceeded");
  EXPECT_FALSE(slot.set(Result<int>(1)));  // the context's error was stored first
}

}  // namespace
}  // namespace zof
