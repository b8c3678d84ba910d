// What the process keeps resident while it waits for requests: OpenSSL set
// up without the parts zof never uses, and the pages only start-up and login
// touched handed back once the service is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zof::app {

// Initialises OpenSSL before its first use: no configuration file, no error
// strings and no legacy tables of every cipher and digest. zof fetches the few
// algorithms it uses by name from the default provider, so none of these is
// needed, and each would stay in memory for the whole run. Call once, first.
void init_openssl();

// A range of the address space that can be released without losing data: a
// private, read-only mapping of a file that holds no page of its own (no
// copy-on-write page, such as relocated read-only data).
struct CleanMapping {
  uintptr_t start = 0;
  size_t length = 0;
};

// Reads /proc/PID/smaps text and returns its clean mappings (above).
std::vector<CleanMapping> clean_file_mappings(std::string_view smaps);

// Returns the heap's free pages to the system and drops the process's page
// table entries for its clean file mappings: program and library code and
// constant data that start-up and login read once (the dynamic linker's
// symbol tables, the key exchange, the login). The pages stay in the page
// cache; the ones serving needs are mapped again at their next use. Returns
// the number of bytes of mappings released.
size_t release_startup_memory();

}  // namespace zof::app
