/*
 * Checks that an Error keeps its root cause while each wrap adds context in front, that RPC
 * messages are split into a type and a number, and that ScopeExit runs its action once on a normal
 * or exceptional exit but not after release().
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace zof {
namespace {

TEST(Error, WrapReadsOutsideIn) {
  Error e = Error::eof().wrap("get phone").wrap("auth flow").wrap("callback");
  EXPECT_EQ(e.text(), "callback: auth flow: get phone: EOF");
  EXPECT_EQ(e.root_tag(), ErrorTag::Eof);
}

TEST(Error, RpcTexts) {
  // Digits after the last underscore become arg: FLOOD_WAIT_31 gives FLOOD_WAIT and 31, while
  // PHONE_CODE_ has no digits there and stays whole. message() gives back the original string, and
  // rpc() still finds the details through the wrap.
  struct Case { int code; const char* msg; const char* text; const char* type; std::optional<int> arg; };
  const Case cases[] = {
      {420, "FLOOD_WAIT_31", "rpc error code 420: FLOOD_WAIT (31)", "FLOOD_WAIT", 31},
      {400, "USERNAME_INVALID", "rpc error code 400: USERNAME_INVALID", "USERNAME_INVALID", std::nullopt},
      {303, "PHONE_MIGRATE_4", "rpc error code 303: PHONE_MIGRATE (4)", "PHONE_MIGRATE", 4},
      {400, "PHONE_CODE_", "rpc error code 400: PHONE_CODE_", "PHONE_CODE_", std::nullopt},
  };
  for (const auto& c : cases) {
    Error e = Error::rpc(c.code, c.msg).wrap("resolve");
    EXPECT_EQ(e.text(), std::string("resolve: ") + c.text);
    ASSERT_NE(e.rpc(), nullptr);
    EXPECT_EQ(e.rpc()->type, c.type);
    EXPECT_EQ(e.rpc()->arg, c.arg);
    EXPECT_EQ(e.rpc()->message(), c.msg);
  }
}

TEST(Error, NoErrorIsFalse) {
  Error e;
  EXPECT_FALSE(e.is_error());
  EXPECT_EQ(e.rpc(), nullptr);
  Result<int> r(5);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.error().is_error());
}

}  // namespace
}  // namespace zof

#include "base/scope_exit.h"

namespace zof {
namespace {

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  { ScopeExit guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit guard([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit guard([&] { ++runs; });
    guard.release();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zof
