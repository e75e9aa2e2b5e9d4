// A dictionary that enumerates in insertion order, with ordinal (exact) keys.
// Replacing the value of an existing key keeps its place.
#pragma once
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat::engine {

template <typename K, typename V>
class OrderedMap {
  public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    bool Contains(const K& key) const { return index_.count(key) != 0; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // Adds a new key; returns false (and changes nothing) when the key exists.
    bool TryAdd(const K& key, V value) {
        if (!index_.try_emplace(key, items_.size()).second) return false;
        items_.emplace_back(key, std::move(value));
        return true;
    }
    bool TryAdd(K&& key, V value) {
        if (!index_.try_emplace(key, items_.size()).second) return false;
        items_.emplace_back(std::move(key), std::move(value));
        return true;
    }
    // Room for `n` entries without growing (tables are filled from lists of known length).
    void Reserve(size_t n) {
        items_.reserve(n);
        index_.reserve(n);
    }
    // Adds or replaces; a replaced key keeps its place.
    void Set(const K& key, V value) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            TryAdd(key, std::move(value));
        } else {
            items_[it->second].second = std::move(value);
        }
    }
    // Throws std::out_of_range for a missing key.
    const V& At(const K& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("key not found");
        return items_[it->second].second;
    }
    V& At(const K& key) { return const_cast<V&>(static_cast<const OrderedMap&>(*this).At(key)); }
    const V* Find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    V* Find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    V& operator[](const K& key) {
        if (!Contains(key)) TryAdd(key, V{});
        return At(key);
    }
    // Removes a key; later entries move up one place. Returns false when absent.
    bool Remove(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        size_t pos = it->second;
        index_.erase(it);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (auto& [k, i] : index_)
            if (i > pos) --i;
        return true;
    }
    void Clear() {
        items_.clear();
        index_.clear();
    }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }

  private:
    std::vector<value_type> items_;
    std::unordered_map<K, size_t> index_;
};

}  // namespace plat::engine
