// The process-wide peer cache: successful resolutions of usernames and phone
// numbers kept across requests for a set time, so that a busy service does
// not ask Telegram for the same channels again and again (contacts.
// resolveUsername is the call Telegram limits hardest). Off unless
// ZOF_PEER_CACHE_TTL is set; then each request's resolver looks here before
// it calls Telegram.
//
// Every request reads it from its own strand, so it keeps a lock of its own
// rather than an owner strand: a lookup holds it for one map access, never
// across an await, and staying synchronous spares each resolution two
// hops to a cache strand and back. Safe for use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "search/cache.h"
#include "search/search.h"

namespace zof::search {

class PeerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = LruCache<Peer>::Now;

  PeerCache(size_t capacity, Clock::duration ttl, Now now = [] { return Clock::now(); })
      : cache_(capacity, ttl, std::move(now)) {}

  // A live entry (expired ones are dropped), counted as a hit or a miss.
  std::optional<Peer> get(const std::string& name);
  // Keeps a successful resolution; when full, the least recently used entry goes.
  void put(const std::string& name, const Peer& peer);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  LruCache<Peer> cache_;
};

struct PeerCacheSettings {
  std::chrono::seconds ttl{0};  // 0: no process-wide cache
  size_t size = 10000;
};

// ZOF_PEER_CACHE_TTL (seconds; unset, empty or 0 = off) and
// ZOF_PEER_CACHE_SIZE (entries, default 10000). Null means unset. Both are
// plain decimal numbers; anything else is an error naming the setting.
Result<PeerCacheSettings> parse_peer_cache_settings(const char* ttl, const char* size);

// Sets up the process-wide cache once at start-up, before the first request
// (a TTL of 0 leaves it off). peer_cache() is null while it is off.
void configure_peer_cache(const PeerCacheSettings& s);
PeerCache* peer_cache();

}  // namespace zof::search
