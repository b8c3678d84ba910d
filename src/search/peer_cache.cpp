/*
 * Puts a mutex around an LruCache of peers and owns the one process-wide instance. Text settings
 * pass through parse_peer_cache_settings, and configure_peer_cache turns the result into that
 * instance, or into none for a TTL of 0. peer_cache() hands out a bare pointer without a lock, so
 * configuring must be over before other threads ask for it, and repeating it would leave earlier
 * pointers dangling.
 */
#include "search/peer_cache.h"

#include <charconv>
#include <string_view>

#include "base/metrics.h"

namespace zof::search {

namespace {

std::unique_ptr<PeerCache> g_cache;  // written once at start-up, only read afterwards

// A decimal number of 1 to 10 digits (no sign, no blanks) within [0, max].
bool parse_count(std::string_view text, uint64_t max, uint64_t& out) {
  // Ten digits are at most 9999999999, which fits in 64 bits, so from_chars cannot overflow.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out <= max;
}

}  // namespace

std::optional<Peer> PeerCache::get(const std::string& name) {
  std::optional<Peer> hit;
  {
    // A lookup needs the lock too, as LruCache::get reorders or erases entries; the counting below
    // runs after its release.
    std::lock_guard lock(mu_);
    hit = cache_.get(name);
  }
  auto& reg = metrics::registry();
  metrics::add(hit ? reg.peer_cache_hits : reg.peer_cache_misses);
  return hit;
}

void PeerCache::put(const std::string& name, const Peer& peer) {
  std::lock_guard lock(mu_);
  cache_.put(name, peer);
}

size_t PeerCache::size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

Result<PeerCacheSettings> parse_peer_cache_settings(const char* ttl, const char* size) {
  PeerCacheSettings s;
  constexpr uint64_t kMaxTtl = 10ull * 365 * 24 * 3600;  // ten years
  constexpr uint64_t kMaxSize = 10'000'000;
  if (ttl && *ttl) {
    uint64_t v = 0;
    if (!parse_count(ttl, kMaxTtl, v))
      return Error::msg("ZOF_PEER_CACHE_TTL must be a number of seconds from 0 (off) to " + std::to_string(kMaxTtl));
    s.ttl = std::chrono::seconds(v);
  }
  if (size && *size) {
    uint64_t v = 0;
    // Zero is refused because an LruCache of capacity 0 stores nothing.
    if (!parse_count(size, kMaxSize, v) || v == 0)
      return Error::msg("ZOF_PEER_CACHE_SIZE must be a number of entries from 1 to " + std::to_string(kMaxSize));
    s.size = static_cast<size_t>(v);
  }
  return s;
}

void configure_peer_cache(const PeerCacheSettings& s) {
  if (s.ttl.count() == 0) {
    g_cache.reset();
    return;
  }
  g_cache = std::make_unique<PeerCache>(s.size, s.ttl);
}

PeerCache* peer_cache() { return g_cache.get(); }

}  // namespace zof::search
