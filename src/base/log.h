// The service log: standard error, "YYYY/MM/DD HH:MM:SS message", local time,
// each line written whole in one write under a lock.
//
// A message is one line whatever it holds: much of what is logged comes from
// outside (a query, a channel list, a setting's value), and a line feed in it
// must not start a line that looks like one of the service's own. Control
// characters (C0 and DEL) are written escaped as \n, \r, \t or \xNN; every
// other byte, UTF-8 included, is written as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zof {

void log_line(std::string_view message);
// The message made of `parts` in turn, with no copy of them joined first.
void log_parts(std::initializer_list<std::string_view> parts);

// Appends `text` to `out` with its control characters escaped as above.
void append_escaped(std::string& out, std::string_view text);

// Logs the error text and ends the process with exit status 1 at once.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zof
