#include "app/memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "base/log.h"
#include "base/metrics.h"

namespace zof::app {

void init_openssl() {
  constexpr uint64_t kFlags = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
  if (OPENSSL_init_crypto(kFlags, nullptr) != 1) fatal("crypto: OpenSSL initialisation failed");
}

bool tune_heap() {
#if defined(__GLIBC__)
  constexpr int kTrimThreshold = 8 << 20;
  constexpr int kMmapThreshold = 4 << 20;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.")) return false;
  // Where blocks this large cannot come from the heap (32-bit systems allow
  // at most half a MiB there), the largest that can.
  if (::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1) ::mallopt(M_MMAP_THRESHOLD, 512 << 10);
  return ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
#else
  return false;
#endif
}

bool should_return_heap(size_t resident, size_t resident_after_last_trim, size_t free_bytes, size_t in_use) {
  return resident > resident_after_last_trim + kHeapKeepFree && free_bytes / 2 > in_use;
}

bool HeapReturner::check() {
#if defined(__GLIBC__)
  const int64_t rss = metrics::resident_bytes();
  if (rss <= 0) return false;
  const auto resident = static_cast<size_t>(rss);
  const struct mallinfo2 m = ::mallinfo2();
  if (!should_return_heap(resident, resident_after_trim_, m.fordblks, m.uordblks)) return false;
  ::malloc_trim(0);
  resident_after_trim_ = static_cast<size_t>(std::max<int64_t>(metrics::resident_bytes(), 0));
  return true;
#else
  return false;
#endif
}

std::vector<PageRange> read_only_pages(std::span<const Segment> segments, size_t page_size) {
  std::vector<PageRange> out;
  const uintptr_t mask = ~static_cast<uintptr_t>(page_size - 1);
  for (const Segment& s : segments) {
    if (s.writable || s.size == 0) continue;
    // Whole pages only, rounded inwards.
    uintptr_t start = (s.start + page_size - 1) & mask;
    uintptr_t end = (s.start + s.size) & mask;
    // Pages a writable segment reaches into are mapped writable: cut them out.
    for (const Segment& w : segments) {
      if (!w.writable || w.size == 0 || start >= end) continue;
      uintptr_t ws = w.start & mask;
      uintptr_t we = (w.start + w.size + page_size - 1) & mask;
      if (we <= start || ws >= end) continue;
      if (ws <= start) {
        start = std::min(end, we);
      } else if (we >= end) {
        end = ws;
      } else {
        // A writable segment in the middle of a read-only one: keep the
        // part before it, carry on with the part after.
        out.push_back(PageRange{start, static_cast<size_t>(ws - start)});
        start = we;
      }
    }
    if (start < end) out.push_back(PageRange{start, static_cast<size_t>(end - start)});
  }
  return out;
}

namespace {

// Whether an object's dynamic section asks for text relocations: its code
// pages were then written at load time and hold data of the process's own.
bool has_text_relocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

struct Walk {
  size_t page_size = 0;
  uintptr_t vdso = 0;
  std::vector<PageRange> ranges;
};

int collect(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<Walk*>(data);
  // The kernel's vDSO is no file's pages.
  if (walk->vdso != 0 && info->dlpi_addr == walk->vdso) return 0;
  if (has_text_relocations(info)) return 0;
  std::vector<Segment> segments;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // The relocated read-only data counts as writable wherever it lies.
    if (ph.p_type == PT_LOAD || ph.p_type == PT_GNU_RELRO) {
      bool writable = ph.p_type == PT_GNU_RELRO || (ph.p_flags & PF_W) != 0;
      segments.push_back(Segment{info->dlpi_addr + ph.p_vaddr, ph.p_memsz, writable});
    }
  }
  for (const PageRange& r : read_only_pages(segments, walk->page_size)) walk->ranges.push_back(r);
  return 0;
}

}  // namespace

size_t release_startup_memory() {
  Walk walk;
  walk.page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  walk.vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  ::dl_iterate_phdr(collect, &walk);
  size_t released = 0;
  for (const PageRange& r : walk.ranges) {
    if (::madvise(reinterpret_cast<void*>(r.start), r.length, MADV_DONTNEED) == 0) released += r.length;
  }
  walk.ranges = {};
  // Last, so that the heap also gives back what the walk took.
  ::malloc_trim(0);
  return released;
}

}  // namespace zof::app
