// The service log: one message is one line, whatever the message holds.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zof {
namespace {

TEST(LogEscape, ControlCharactersAreEscapedAndTheRestStands) {
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "search x from channels a,b", "search x from channels a,b"},
      {"line feed", "x\n2027/01/01 00:00:00 Logged in as mallory", "x\\n2027/01/01 00:00:00 Logged in as mallory"},
      {"carriage return", "x\rLogged in", "x\\rLogged in"},
      {"tab", "a\tb", "a\\tb"},
      {"nul and escape", std::string("a\0b\x1b[2K", 7), "a\\x00b\\x1b[2K"},
      {"delete", "a\x7f", "a\\x7f"},
      {"unit separator", "\x1f", "\\x1f"},
      {"only controls", "\n\n", "\\n\\n"},
      {"utf-8 stands", "поиск 搜索 \xF0\x9F\x98\x80", "поиск 搜索 \xF0\x9F\x98\x80"},
      {"invalid utf-8 stands", "\xC3\x28\xFF", "\xC3\x28\xFF"},
      {"backslash stands", "a\\nb", "a\\nb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "> ";
    append_escaped(out, c.in);
    EXPECT_EQ(out, "> " + c.out) << c.name;
  }
}

}  // namespace
}  // namespace zof
