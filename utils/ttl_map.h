#pragma once
// A map whose entries expire a fixed time after they were last stored, on the wall clock.
//
// Expired entries go lazily: on a look-up of that key, and in a purge that runs with a
// store once more than half the time to live has passed since the previous purge. A wall
// clock that went back before the last purge is an anomaly: it is logged and the store is
// skipped (the entry could otherwise live far longer than its time to live).
//
// One short mutex guards the whole map; `update` is one check-and-store under it.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/async/clock.h"
#include "utils/log.h"

namespace vokari {

template <class K, class V>
class TtlMap {
 public:
  TtlMap(const rt::Clock& clock, rt::Duration ttl) : clock_(&clock), ttl_(ttl), last_purge_(clock.wall_now()) {}
  TtlMap(const TtlMap&) = delete;
  TtlMap& operator=(const TtlMap&) = delete;

  // The live value of `key`; an expired one is removed.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex_);
    const V* v = live(key, clock_->wall_now());
    return v ? std::optional<V>(*v) : std::nullopt;
  }

  // Stores `value` for `key` with a fresh expiry. False when the clock anomaly skipped it.
  bool set(const K& key, V value) {
    std::lock_guard lock(mutex_);
    return store(key, std::move(value), clock_->wall_now());
  }

  // Under the lock: `decide(current)` sees the live value of `key` (null when there is
  // none or it expired) and returns the value to store, or nothing to leave the map as it
  // is. Returns whether `decide` asked for a store (even one the clock anomaly skipped).
  template <class F>
  bool update(const K& key, F&& decide) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->wall_now();
    std::optional<V> next = decide(live(key, now));
    if (!next) return false;
    store(key, std::move(*next), now);
    return true;
  }

  // Every live entry, in key order; expired ones are dropped on the way.
  std::vector<std::pair<K, V>> live_entries() {
    std::lock_guard lock(mutex_);
    const auto now = clock_->wall_now();
    std::erase_if(entries_, [now](const auto& e) { return e.second.expiry < now; });
    std::vector<std::pair<K, V>> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.emplace_back(key, entry.value);
    return out;
  }

  // Entries held now, expired ones included until they are removed.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    rt::WallTime expiry;
  };

  const V* live(const K& key, rt::WallTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (it->second.expiry < now) {
      entries_.erase(it);
      return nullptr;
    }
    return &it->second.value;
  }

  bool store(const K& key, V value, rt::WallTime now) {
    if (now < last_purge_) {
      log::logger("ttl_map").error("System clock anomaly detected");
      return false;
    }
    if (now - last_purge_ > ttl_ / 2) {
      std::erase_if(entries_, [now](const auto& e) { return e.second.expiry < now; });
      last_purge_ = now;
    }
    entries_.insert_or_assign(key,
                              Entry{std::move(value), now + std::chrono::duration_cast<rt::WallTime::duration>(ttl_)});
    return true;
  }

  const rt::Clock* clock_;
  const rt::Duration ttl_;
  mutable std::mutex mutex_;
  std::map<K, Entry> entries_;
  rt::WallTime last_purge_;
};

}  // namespace vokari
