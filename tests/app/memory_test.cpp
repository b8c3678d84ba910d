#include "app/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics.h"

#include <sys/resource.h>

namespace zof::app {
namespace {

constexpr size_t kPage = 0x1000;

TEST(ReadOnlyPages, WholePagesOfReadOnlySegmentsOnly) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<PageRange> want;
  } cases[] = {
      {"code and constant data, data after them",
       {{0x10000, 0x3000, false}, {0x13000, 0x2000, false}, {0x15000, 0x1000, true}},
       {{0x10000, 0x3000}, {0x13000, 0x2000}}},
      {"partial pages at both ends are left out",
       {{0x10100, 0x2e00, false}},
       {{0x11000, 0x1000}}},
      {"a segment within one page gives nothing",
       {{0x10100, 0x200, false}},
       {}},
      {"a writable segment sharing the last page cuts it out",
       {{0x10000, 0x3000, false}, {0x12800, 0x1000, true}},
       {{0x10000, 0x2000}}},
      {"a writable segment sharing the first page cuts it out",
       {{0x10000, 0x1800, true}, {0x11000, 0x3000, false}},
       {{0x12000, 0x2000}}},
      {"relocated data inside a read-only segment splits it",
       {{0x10000, 0x5000, false}, {0x12000, 0x1000, true}},
       {{0x10000, 0x2000}, {0x13000, 0x2000}}},
      {"a writable segment covering it all leaves nothing",
       {{0x10000, 0x2000, false}, {0x0f000, 0x4000, true}},
       {}},
      {"only writable segments",
       {{0x10000, 0x2000, true}},
       {}},
      {"empty segments",
       {{0x10000, 0, false}, {0x11000, 0, true}},
       {}},
  };
  for (const auto& c : cases) {
    auto got = read_only_pages(c.segments, kPage);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start) << c.name << " #" << i;
      EXPECT_EQ(got[i].length, c.want[i].length) << c.name << " #" << i;
    }
  }
}

// Relocated at load time in a position-independent program: the table
// itself lies in the relocated read-only data, the texts in constant data.
const char* const kRelocated[] = {"first", "second", "third"};
int (*const kFunction)(const char*) = [](const char* s) { return static_cast<int>(std::strlen(s)); };

// The resident kB of the program's mappings, from /proc/self/smaps (0 where
// the figures are not kept, as under an emulator).
long program_resident_kb() {
  std::ifstream in("/proc/self/smaps");
  std::string line, self;
  {
    std::ifstream exe("/proc/self/maps");
    std::getline(exe, line);
    auto slash = line.find('/');
    if (slash != std::string::npos) self = line.substr(slash);
  }
  long kb = 0;
  bool mine = false;
  while (std::getline(in, line)) {
    auto range = line.substr(0, line.find(' '));
    bool header = range.find('-') != std::string::npos &&
                  range.find_first_not_of("0123456789abcdef-") == std::string::npos;
    if (header) {
      mine = !self.empty() && line.size() >= self.size() && line.compare(line.size() - self.size(), self.size(), self) == 0;
    } else if (mine && line.rfind("Rss:", 0) == 0) {
      kb += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return kb;
}

// After the release the program runs on: its code, its constant data and
// its relocated tables read as before, and its pages came out of the
// process wherever the kernel counts them.
TEST(ReleaseStartupMemory, ProgramRunsOnAfterwards) {
  long before = program_resident_kb();
  EXPECT_GT(release_startup_memory(), 0u);
  long after = program_resident_kb();
  if (before > 0) {
    EXPECT_LT(after, before);
  }
  EXPECT_STREQ(kRelocated[0], "first");
  EXPECT_STREQ(kRelocated[2], "third");
  EXPECT_EQ(kFunction(kRelocated[1]), 6);
  std::vector<std::string> v(100, "x");  // the heap still works
  EXPECT_EQ(v[99], "x");
  // A second release is as harmless.
  EXPECT_GT(release_startup_memory(), 0u);
  EXPECT_STREQ(kRelocated[1], "second");
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// What one search takes from the heap and gives back: an answer, its
// reply, a read buffer and a few dozen small pieces, each written through.
void one_request() {
  std::vector<std::unique_ptr<char[]>> held;
  for (size_t size : {size_t{45} << 10, size_t{22} << 10, size_t{64} << 10, size_t{96} << 10}) {
    held.emplace_back(new char[size]);
    std::memset(held.back().get(), 1, size);
    for (int i = 0; i < 8; ++i) {
      held.emplace_back(new char[700]);
      std::memset(held.back().get(), 2, 700);
    }
  }
}

// The same request again and again: once the heap is tuned, its pages stay
// the process's and none is faulted in anew (by default each request found
// the top of the heap given back and faulted its pages in again).
TEST(TuneHeap, RequestsAfterTheFirstFaultInNoNewPages) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  if (program_resident_kb() == 0) GTEST_SKIP() << "under an emulator the fault counts are its own";
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.")) GTEST_SKIP();
  ASSERT_TRUE(tune_heap());
  one_request();
  const long before = minor_faults();
  for (int i = 0; i < 200; ++i) one_request();
  EXPECT_LT(minor_faults() - before, 20);
}

// An operator's own malloc tunables hold: the thresholds are then left alone.
TEST(TuneHeap, OperatorsMallocTunablesAreLeftToHold) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  const char* was = std::getenv("GLIBC_TUNABLES");
  const std::string saved = was ? was : "";
  struct Case {
    const char* tunables;  // nullptr: unset
    bool set;
  };
  for (const Case& c : {Case{"glibc.malloc.trim_threshold=65536", false},
                        Case{"glibc.rtld.nns=8:glibc.malloc.arena_max=1", false},
                        Case{"glibc.rtld.nns=8", true}, Case{nullptr, true}}) {
    if (c.tunables) {
      ::setenv("GLIBC_TUNABLES", c.tunables, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    EXPECT_EQ(tune_heap(), c.set) << (c.tunables ? c.tunables : "(unset)");
  }
  if (was) {
    ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

TEST(ReturnFreeHeap, OnlyAfterGrowthAndOnceMostOfTheHeapLiesFree) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    size_t resident, after_last, free, in_use;
    bool trim;
  };
  for (const Case& c : {
           Case{"after a burst", 440 * kMiB, 5 * kMiB, 430 * kMiB, 3 * kMiB, true},
           Case{"in the middle of one", 440 * kMiB, 5 * kMiB, 40 * kMiB, 400 * kMiB, false},
           Case{"what the last trim could not give back", 27 * kMiB, 27 * kMiB, 430 * kMiB, 3 * kMiB, false},
           Case{"grown again since", 27 * kMiB + kHeapKeepFree + 1, 27 * kMiB, 430 * kMiB, 3 * kMiB, true},
           Case{"just at the margin", 5 * kMiB + kHeapKeepFree, 5 * kMiB, 430 * kMiB, 3 * kMiB, false},
           Case{"half of it in use", 100 * kMiB, 5 * kMiB, 64 * kMiB, 32 * kMiB, false},
           Case{"less than half", 100 * kMiB, 5 * kMiB, 64 * kMiB, 31 * kMiB, true},
       }) {
    EXPECT_EQ(should_return_heap(c.resident, c.after_last, c.free, c.in_use), c.trim) << c.what;
  }
}

long resident_kb() { return static_cast<long>(std::max<int64_t>(metrics::resident_bytes(), 0) / 1024); }

// A burst's blocks freed while small ones after each stay in use (so that
// the top of the heap never comes free): their pages go back all the same.
TEST(ReturnFreeHeap, ABurstsFreePagesGoBackWhileSmallBlocksStay) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  if (resident_kb() == 0) GTEST_SKIP() << "no resident figures here";
  constexpr size_t kBlocks = 1024, kBlock = 64 << 10;  // 64 MiB in all
  std::vector<std::unique_ptr<char[]>> big, small;
  for (size_t i = 0; i < kBlocks; ++i) {
    big.emplace_back(new char[kBlock]);
    std::memset(big.back().get(), 1, kBlock);
    small.emplace_back(new char[64]);
    std::memset(small.back().get(), 2, 64);
  }
  big.clear();
  HeapReturner heap;
  const long before = resident_kb();
  ASSERT_TRUE(heap.check());
  const long after = resident_kb();
  EXPECT_LT(after, before - 48 * 1024) << before << " kB before, " << after << " kB after";
  for (const auto& p : small) EXPECT_EQ(p[63], 2);  // what is in use is untouched
  small.clear();
  EXPECT_FALSE(heap.check());  // nothing grew since: nothing more to give back
}

}  // namespace
}  // namespace zof::app
