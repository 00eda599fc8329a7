// Compact containers keyed by artifact ID, for state that holds one entry
// per artifact of a version (hundreds of thousands of them) and is built
// once, then only read.
//
// `IdSet` is a sorted vector of IDs (8 bytes an entry, against about 40 in
// a node-based hash set); `IdMap<V>` a vector of (ID, value) pairs sorted by
// ID (the pair's own size, against a node, a bucket and a separate
// allocation). Lookups are binary searches.
//
// Building: entries may be added in any order with `add`; `seal` then sorts
// them once (an earlier entry wins over a later one with the same ID, as
// with a map's emplace) and gives back spare capacity once a quarter of it
// is spare (as does `keepIf`). Lookups are valid
// only on a sealed container. `insert` keeps the order as it goes, for the
// few entries added one at a time.
//
// Not locked: the owner serialises writes; a sealed container may be read
// from several threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace varnok::artifactmanager {

class IdSet {
 public:
  using const_iterator = std::vector<uint64_t>::const_iterator;

  IdSet() = default;
  IdSet(std::initializer_list<uint64_t> ids) : ids_(ids) { seal(); }
  template <class It>
  IdSet(It first, It last) : ids_(first, last) {
    seal();
  }

  // Adds `id` in order; false when present.
  bool insert(uint64_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }
  // Adds `id` at the end; `seal` before the next lookup.
  void add(uint64_t id) { ids_.push_back(id); }
  void seal() {
    if (!std::is_sorted(ids_.begin(), ids_.end())) std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
  }

  bool contains(uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  // The IDs, ascending.
  const std::vector<uint64_t>& ascending() const { return ids_; }
  friend bool operator==(const IdSet&, const IdSet&) = default;

 private:
  std::vector<uint64_t> ids_;
};

template <class V>
class IdMap {
 public:
  using value_type = std::pair<uint64_t, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { std::vector<value_type>().swap(entries_); }
  // Sets the value of `id` in order, replacing an earlier one.
  void assign(uint64_t id, V value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const value_type& e, uint64_t key) { return e.first < key; });
    if (it != entries_.end() && it->first == id) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, id, std::move(value));
    }
  }
  // Adds an entry at the end; `seal` before the next lookup.
  void add(uint64_t id, V value) { entries_.emplace_back(id, std::move(value)); }
  void seal() {
    sortStably();
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                   entries_.end());
    giveBackRoom();
  }
  // As `seal`, but the entry added last wins over earlier ones with its ID,
  // as with a map's assignment.
  void sealLastWins() {
    sortStably();
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    giveBackRoom();
  }

  // Finds `id` for a change of its value in place.
  V* findValue(uint64_t id) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const value_type& e, uint64_t key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
  }
  // Calls fn(id, value) for every entry in ID order, value writable, and
  // drops the entries it returns false for. Keeps a sealed map sealed.
  template <class F>
  void keepIf(F&& fn) {
    std::erase_if(entries_, [&](value_type& e) { return !fn(e.first, e.second); });
    giveBackRoom();
  }
  const_iterator find(uint64_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const value_type& e, uint64_t key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  bool contains(uint64_t id) const { return find(id) != entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Writable values in ID order; the IDs must stay as they are.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  // The value of `id`, made (default) in order when there is none. Only on
  // a sealed map.
  V& operator[](uint64_t id) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const value_type& e, uint64_t key) { return e.first < key; });
    if (it == entries_.end() || it->first != id) it = entries_.emplace(it, id, V{});
    return it->second;
  }
  // Heap bytes held (for measurements).
  size_t heapBytes() const { return entries_.capacity() * sizeof(value_type); }

 private:
  // Entries come mostly in ID order (a version lists its artifacts by ID):
  // a sorted run costs one pass, and no sort buffer.
  void sortStably() {
    auto byId = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), byId)) {
      std::stable_sort(entries_.begin(), entries_.end(), byId);
    }
  }

  // Gives back spare room once a quarter of it is spare: a table sized
  // for its entries that lost a few is not copied to save their bytes.
  void giveBackRoom() {
    if ((entries_.capacity() - entries_.size()) * 4 > entries_.capacity()) entries_.shrink_to_fit();
  }

  std::vector<value_type> entries_;
};

}  // namespace varnok::artifactmanager
