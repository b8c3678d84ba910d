#include "app/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zof::app {
namespace {

// One mapping of /proc/PID/smaps with the fields the reader looks at.
std::string mapping(const char* header, int anonymous_kb = 0, int swap_kb = 0, const char* vm_flags = "rd mr mw me") {
  std::ostringstream s;
  s << header << "\n"
    << "Size:                 64 kB\n"
    << "Rss:                  64 kB\n"
    << "Anonymous:      " << anonymous_kb << " kB\n"
    << "Swap:           " << swap_kb << " kB\n"
    << "VmFlags: " << vm_flags << "\n";
  return s.str();
}

TEST(CleanFileMappings, WhichMappingsQualify) {
  struct Case {
    const char* name;
    std::string text;
    bool clean;
  } cases[] = {
      {"library code", mapping("70000000-70010000 r-xp 00026000 fd:01 1234  /usr/lib/libc.so.6"), true},
      {"constant data", mapping("70000000-70010000 r--p 00000000 fd:01 1234  /usr/lib/libc.so.6"), true},
      {"relocated read-only data", mapping("70000000-70010000 r--p 001ce000 fd:01 1234  /usr/lib/libc.so.6", 16), false},
      {"swapped own pages", mapping("70000000-70010000 r--p 001ce000 fd:01 1234  /usr/lib/libc.so.6", 0, 8), false},
      {"writable data", mapping("70000000-70010000 rw-p 001d2000 fd:01 1234  /usr/lib/libc.so.6"), false},
      {"shared mapping", mapping("70000000-70010000 r--s 00000000 fd:01 1234  /dev/shm/x"), false},
      {"anonymous", mapping("70000000-70010000 r--p 00000000 00:00 0 "), false},
      {"vdso", mapping("7fff0000-7fff2000 r-xp 00000000 00:00 0  [vdso]"), false},
      {"locked", mapping("70000000-70010000 r-xp 00000000 fd:01 1234  /usr/lib/libc.so.6", 0, 0, "rd ex mr mw me lo"), false},
      {"no access", mapping("70000000-70010000 ---p 00000000 fd:01 1234  /usr/lib/libc.so.6"), false},
  };
  for (const auto& c : cases) {
    auto got = clean_file_mappings(c.text);
    if (c.clean) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].start, uintptr_t{0x70000000}) << c.name;
      EXPECT_EQ(got[0].length, size_t{0x10000}) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(CleanFileMappings, ManyMappingsAndAPathWithSpaces) {
  std::string text = mapping("1000-3000 r--p 00000000 fd:01 7  /opt/my app/bin") +
                     mapping("3000-4000 rw-p 00002000 fd:01 7  /opt/my app/bin") +
                     mapping("4000-6000 r-xp 00003000 fd:01 7  /opt/my app/bin") +
                     mapping("6000-7000 r--p 00005000 fd:01 7  /opt/my app/bin", 4);
  auto got = clean_file_mappings(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, uintptr_t{0x1000});
  EXPECT_EQ(got[0].length, size_t{0x2000});
  EXPECT_EQ(got[1].start, uintptr_t{0x4000});
  EXPECT_EQ(got[1].length, size_t{0x2000});
  EXPECT_TRUE(clean_file_mappings("").empty());
}

// The resident kB of the mapping that starts at `addr`, from /proc/self/smaps.
long resident_kb(const void* addr) {
  std::ifstream in("/proc/self/smaps");
  char head[32];
  std::snprintf(head, sizeof head, "%08lx-", reinterpret_cast<unsigned long>(addr));
  std::string line;
  bool mine = false;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) mine = true;
    else if (mine && line.rfind("Rss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// Releasing drops the pages of a clean read-only file mapping from the
// process (they read the same afterwards) and leaves alone a read-only
// mapping holding a page of its own: losing that would lose data.
TEST(ReleaseStartupMemory, DropsCleanPagesAndKeepsOwnOnes) {
  char path[] = "/tmp/zof-memory-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const size_t len = 64 * 1024;
  std::string content(len, 'a');
  ASSERT_EQ(::write(fd, content.data(), len), static_cast<ssize_t>(len));

  auto* clean = static_cast<const char*>(::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(clean, MAP_FAILED);
  auto* own = static_cast<char*>(::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_NE(own, MAP_FAILED);
  own[100] = 'z';  // copied on write: this page now exists only in the process
  ASSERT_EQ(::mprotect(own, len, PROT_READ), 0);
  long sum = 0;
  for (size_t i = 0; i < len; i += 4096) sum += clean[i];
  EXPECT_EQ(sum, 'a' * static_cast<long>(len / 4096));
  EXPECT_GT(resident_kb(clean), 0);

  EXPECT_GT(release_startup_memory(), len);
  EXPECT_EQ(resident_kb(clean), 0);
  EXPECT_EQ(clean[4096], 'a');
  EXPECT_EQ(own[100], 'z');
  EXPECT_EQ(own[101], 'a');

  ::munmap(const_cast<char*>(clean), len);
  ::munmap(own, len);
  ::close(fd);
}

}  // namespace
}  // namespace zof::app
