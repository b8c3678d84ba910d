#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The process-wide context never ends, not even when cancelled; its
// children, which it does not list, still end on their own cancel and
// deadline, and their callbacks run once.
TEST(Context, BackgroundNeverEndsAndItsChildrenEndAlone) {
  boost::asio::io_context io;
  auto a = Context::with_cancel(Context::background());
  auto b = Context::with_timeout(io.get_executor(), Context::background(), std::chrono::milliseconds(1));
  int calls = 0;
  auto reg_a = a->on_done([&] { ++calls; });
  auto reg_b = b->on_done([&] { ++calls; });
  Context::background()->cancel();
  EXPECT_FALSE(Context::background()->done());
  EXPECT_FALSE(Context::background()->err().is_error());
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(Context::with_cancel(Context::background())->done());
  a->cancel();
  EXPECT_EQ(a->err().text(), "context canceled");
  io.run();
  EXPECT_EQ(b->err().text(), "context deadline exceeded");
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppedRegistrationNeverRuns) {
  auto ctx = Context::with_cancel(Context::background());
  int calls = 0;
  { auto reg = ctx->on_done([&] { ++calls; }); }
  ctx->cancel();
  EXPECT_EQ(calls, 0);
}

// Callbacks and children share one list: they run in the order they were
// registered, however many there are; one dropped in the middle, or a child
// gone before its parent ends, is left out; a child of an ended parent is
// born ended with the parent's reason.
TEST(Context, WaitersRunInOrderAndDroppedOnesNever) {
  auto parent = Context::with_cancel(Context::background());
  std::string order;
  std::vector<Context::Registration> regs;
  auto first_child = Context::with_cancel(parent);
  auto child_reg = first_child->on_done([&] { order += 'c'; });
  for (char c : std::string("abcdef")) regs.push_back(parent->on_done([&order, c] { order += c; }));
  auto gone = Context::with_cancel(parent);
  auto gone_reg = gone->on_done([&] { order += 'X'; });
  gone_reg.reset();
  gone.reset();
  regs[2].reset();
  auto last_child = Context::with_cancel(parent);
  auto last_reg = last_child->on_done([&] { order += 'z'; });

  parent->cancel();
  EXPECT_EQ(order, "cabdefz");
  EXPECT_EQ(first_child->err().root_tag(), ErrorTag::Canceled);
  EXPECT_EQ(last_child->err().text(), "context canceled");

  auto late = Context::with_cancel(parent);
  EXPECT_TRUE(late->done());
  EXPECT_EQ(late->err().text(), "context canceled");
  auto grandchild = Context::with_cancel(late);
  EXPECT_TRUE(grandchild->done());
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
