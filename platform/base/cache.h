#pragma once
// A memory cache of key → value with optional limits: a total cost (each
// entry costs what its setter says) and an entry count, 0 meaning none.
// When a set passes a limit, the least recently used entries go first until
// the cache is within it again; an entry costing more than the whole limit
// is not kept. Thread-safe.

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <class Key, class Value>
class Cache {
  public:
    void setTotalCostLimit(size_t limit) {
        std::lock_guard lock(mutex_);
        totalCostLimit_ = limit;
        evict();
    }
    size_t totalCostLimit() const {
        std::lock_guard lock(mutex_);
        return totalCostLimit_;
    }
    void setCountLimit(size_t limit) {
        std::lock_guard lock(mutex_);
        countLimit_ = limit;
        evict();
    }

    std::optional<Value> objectForKey(const Key &key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        entries_.splice(entries_.begin(), entries_, it->second);  // now the most recent
        return it->second->value;
    }
    void setObjectForKey(Value value, const Key &key) { setObjectForKeyCost(std::move(value), key, 0); }
    void setObjectForKeyCost(Value value, const Key &key, size_t cost) {
        std::lock_guard lock(mutex_);
        remove(key);
        if (totalCostLimit_ && cost > totalCostLimit_) return;
        entries_.push_front(Entry{key, std::move(value), cost});
        index_.emplace(key, entries_.begin());
        totalCost_ += cost;
        evict();
    }
    void removeObjectForKey(const Key &key) {
        std::lock_guard lock(mutex_);
        remove(key);
    }
    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        index_.clear();
        totalCost_ = 0;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    size_t totalCost() const {
        std::lock_guard lock(mutex_);
        return totalCost_;
    }

  private:
    struct Entry {
        Key key;
        Value value;
        size_t cost = 0;
    };
    using Entries = std::list<Entry>;

    void remove(const Key &key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        totalCost_ -= it->second->cost;
        entries_.erase(it->second);
        index_.erase(it);
    }
    void evict() {
        while (!entries_.empty() &&
               ((totalCostLimit_ && totalCost_ > totalCostLimit_) || (countLimit_ && entries_.size() > countLimit_))) {
            totalCost_ -= entries_.back().cost;
            index_.erase(entries_.back().key);
            entries_.pop_back();
        }
    }

    mutable std::mutex mutex_;
    Entries entries_;  // most recently used first
    std::map<Key, typename Entries::iterator> index_;
    size_t totalCost_ = 0, totalCostLimit_ = 0, countLimit_ = 0;
};

}  // namespace platform
