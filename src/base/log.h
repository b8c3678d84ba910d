// The service log: standard error, "YYYY/MM/DD HH:MM:SS message", local time,
// each line written whole in one write under a lock.
#pragma once

#include <string_view>

namespace zof {

void log_line(std::string_view message);

// Logs the error text and ends the process with exit status 1 at once.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zof
