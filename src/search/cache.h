// The resolver's cache: at most `capacity` entries kept in order of last use,
// each expiring a fixed time after it was first stored. Not synchronised: the
// owner guards it with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace zof::search {

template <class V>
class LruCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  LruCache(size_t capacity, Clock::duration ttl, Now now = [] { return Clock::now(); })
      : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {}

  // A live entry becomes the most recently used one; an expired entry is
  // removed and counts as a miss.
  std::optional<V> get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (now_() >= it->second->expires) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // A present key gets the new value and becomes the most recently used
  // entry, keeping its expiry time. A new key first pushes out the least
  // recently used entry when the cache is full, and expires `ttl` from now.
  void put(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), now_() + ttl_});
    index_.emplace(key, order_.begin());
  }

  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    Clock::time_point expires;
  };
  size_t capacity_;
  Clock::duration ttl_;
  Now now_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace zof::search
