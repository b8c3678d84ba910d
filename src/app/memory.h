// What the process keeps resident while it waits for requests: OpenSSL set
// up without the parts zof never uses, and the pages only start-up and login
// touched handed back once the service is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zof::app {

// Initialises OpenSSL before its first use: no configuration file, no error
// strings and no legacy tables of every cipher and digest. zof fetches the few
// algorithms it uses by name from the default provider, so none of these is
// needed, and each would stay in memory for the whole run. Call once, first.
void init_openssl();

// Fixes the heap's thresholds for a server whose every request takes and
// frees the same few large blocks (an answer of tens of KiB, its reply,
// read buffers). By default the C library gives the top of the heap back to
// the system once more than 128 KiB lie free there, and moves its thresholds
// with the largest block freed so far: a search then found fresh pages to
// fault in, from none to eighty a request depending on what the process had
// done before. Up to 8 MiB of free memory now stay at the top, and blocks
// of up to 4 MiB (512 KiB on 32-bit systems) come from the heap. An
// operator's own GLIBC_TUNABLES for malloc are left to hold. Returns whether
// the thresholds were set. Call once, first.
bool tune_heap();

// Gives the heap's free pages back to the system once a burst of work has
// passed. The C library only ever gives back the top of the heap, so a
// burst (a thousand 20-channel searches at once hold hundreds of MiB of
// answers) left the process that large for good: one small block still in
// use near the top kept every free page below it.
//
// Trims when the process has grown by more than kHeapKeepFree since the
// last trim and the heap's free memory is more than twice what is in use
// (so never in the middle of a burst, whose blocks are mostly held). The
// pages a trim cannot give back (those that still hold a block in use) do
// not make it trim again and again.
constexpr size_t kHeapKeepFree = 16 << 20;
bool should_return_heap(size_t resident, size_t resident_after_last_trim, size_t free_bytes, size_t in_use);

class HeapReturner {
 public:
  // Trims when due; returns whether it trimmed. Cheap to call every few seconds.
  bool check();

 private:
  size_t resident_after_trim_ = 0;
};

// One loadable segment of a program or library, where it lies in memory.
struct Segment {
  uintptr_t start = 0;
  size_t size = 0;
  bool writable = false;
};

// A page-aligned range of the address space.
struct PageRange {
  uintptr_t start = 0;
  size_t length = 0;
};

// The whole pages of an object's read-only segments (code and constant data)
// that share no page with any of its writable segments: pages that only ever
// hold the file's bytes. Relocated data (RELRO) lies in a writable segment
// and is never among them.
std::vector<PageRange> read_only_pages(std::span<const Segment> segments, size_t page_size);

// Returns the heap's free pages to the system and drops the process's page
// table entries for the read-only pages of the program and its libraries:
// code and constant data that start-up and login read once (the dynamic
// linker's symbol tables, the key exchange, the login). The pages stay in
// the page cache; the ones serving needs are mapped again at their next use.
// An object whose code was patched at load time (text relocations) is left
// alone. Returns the number of bytes released.
size_t release_startup_memory();

}  // namespace zof::app
