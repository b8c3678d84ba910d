// The process-wide room for request bodies: who is granted at once, who
// waits, in which order they are let in, and the setting.
#include "web/body_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zof::web {
namespace {

namespace asio = boost::asio;

// Bodies asking for room in turn; each records when it got it.
struct Crowd {
  asio::io_context io;
  std::shared_ptr<BodyBudget> budget;
  std::vector<BodyGrant> grants;
  std::vector<std::string> order;  // names, in the order granted

  explicit Crowd(size_t capacity) : budget(std::make_shared<BodyBudget>(capacity)) { grants.reserve(16); }

  size_t ask(std::string name, size_t bytes) {
    const size_t i = grants.size();
    grants.emplace_back();
    asio::co_spawn(
        io,
        [this, i, name, bytes]() -> asio::awaitable<void> {
          BodyGrant g = co_await budget->reserve(bytes);
          grants[i] = std::move(g);
          order.push_back(name);
        },
        asio::detached);
    settle();
    return i;
  }
  // Runs what is ready; a body still waiting for room stays parked.
  void settle() {
    io.restart();
    while (io.poll() > 0) io.restart();
  }
};

TEST(BodyBudget, GrantsInOrderOfArrivalAsRoomComesBack) {
  Crowd c(100);
  const size_t a = c.ask("a", 60);
  const size_t b = c.ask("b", 30);
  EXPECT_EQ(c.order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.budget->held(), 90u);

  // 20 more do not fit: c waits, and so does d, small as it is, behind it.
  const size_t cc = c.ask("c", 20);
  c.ask("d", 5);
  EXPECT_EQ(c.order.size(), 2u);
  EXPECT_EQ(c.budget->waiting(), 2u);

  // A body shrunk to what it really held gives back the rest: both fit now.
  c.grants[a].shrink(40);
  c.settle();
  EXPECT_EQ(c.order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(c.budget->held(), 95u);

  // Shrinking never grows a grant; resetting twice gives back once.
  c.grants[b].shrink(1000);
  EXPECT_EQ(c.grants[b].bytes(), 30u);
  c.grants[cc].reset();
  c.grants[cc].reset();
  EXPECT_EQ(c.budget->held(), 75u);
  c.grants.clear();
  EXPECT_EQ(c.budget->held(), 0u);
}

TEST(BodyBudget, ABodyLargerThanTheWholeRoomWaitsForItToEmpty) {
  Crowd c(100);
  const size_t a = c.ask("a", 10);
  c.ask("huge", 500);
  c.ask("small", 1);
  EXPECT_EQ(c.order, (std::vector<std::string>{"a"}));
  c.grants[a].reset();
  c.settle();
  // Alone, it is let in; the small one behind it waits for it.
  EXPECT_EQ(c.order, (std::vector<std::string>{"a", "huge"}));
  c.grants[1].reset();
  c.settle();
  EXPECT_EQ(c.order, (std::vector<std::string>{"a", "huge", "small"}));
}

TEST(BodyBudget, MovedGrantGivesBackOnce) {
  Crowd c(100);
  c.ask("a", 50);
  BodyGrant moved = std::move(c.grants[0]);
  EXPECT_EQ(c.grants[0].bytes(), 0u);
  c.grants[0].reset();
  EXPECT_EQ(c.budget->held(), 50u);
  moved = BodyGrant();
  EXPECT_EQ(c.budget->held(), 0u);
}

TEST(BodyBudget, Setting) {
  struct Case {
    const char* value;
    size_t bytes;  // 0: an error
  };
  // The most MiB a size_t holds in bytes: 65536 on a 64-bit system, 4095 on
  // a 32-bit one, where 4096 and up would wrap to a budget of nothing.
  constexpr bool wide = sizeof(size_t) >= 8;
  const std::string max_mib = wide ? "65536" : "4095";
  std::vector<Case> cases = {
      {nullptr, 64u << 20}, {"", 64u << 20}, {"1", 1u << 20}, {"64", 64u << 20},
      {max_mib.c_str(), size_t(std::stoul(max_mib)) << 20},
      {"0", 0}, {"65537", 0}, {"-1", 0}, {"8M", 0}, {" 8", 0}, {"8 ", 0}, {"1e3", 0},
      {"99999999999999999999999", 0}, {"8\n2027/01/01 x", 0},
  };
  if (!wide) cases.insert(cases.end(), {{"4096", 0}, {"65536", 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = body_budget_setting(c.value);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "ZOF_BODY_BUDGET_MIB must be a whole number of MiB from 1 to " + max_mib +
                    " (the memory for request bodies being read and held at once; default 64)");
    }
  }
}

}  // namespace
}  // namespace zof::web
