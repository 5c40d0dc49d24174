#pragma once
// The object type of our JSON values: members in the order they were first inserted (a
// record's fields, an event's metadata come back exactly as given), found through a hash
// index instead of a scan, so building or parsing an object of n keys costs O(n), not O(n²).
//
// The index is a table of positions into the member vector, keyed by a SipHash-1-3 of the
// key under a per-process random key: a server cannot choose keys that all land in one slot.
// Objects of a few members are scanned, as that is faster than hashing and costs no table.
#include <sys/random.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace brenzo {
namespace indexed_map_detail {

// SipHash with c compression and d finalisation rounds (SipHash-1-3 for the index; the
// reference vectors are for 2-4).
template <int C, int D>
uint64_t siphash(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= uint64_t{p[i + b]} << (8 * b);
    compress(m);
  }
  uint64_t last = uint64_t{len & 0xff} << 56;
  for (size_t b = 0; b < (len & 7); ++b) last |= uint64_t{p[whole + b]} << (8 * b);
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct HashKey {
  uint64_t k0, k1;
};

inline HashKey make_hash_key() {
  HashKey k{};
  if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
    // No entropy source (very early boot): still differ between processes.
    const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k = {t ^ reinterpret_cast<uintptr_t>(&k), std::rotl(t, 29) ^ 0x9e3779b97f4a7c15ULL};
  }
  return k;
}

inline uint32_t key_hash(std::string_view key) {
  static const HashKey k = make_hash_key();
  return static_cast<uint32_t>(siphash<1, 3>(key.data(), key.size(), k.k0, k.k1));
}

}  // namespace indexed_map_detail

// Fits nlohmann::basic_json's ObjectType parameter. A key inserted twice keeps its first
// position; operator[] and the parser then assign the later value (as JSON.parse does).
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  // The key is not const so that members move, never copy, when the vector grows; nothing
  // outside this class changes a key.
  using value_type = std::pair<Key, T>;
  using Container = std::vector<value_type>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using allocator_type = typename Container::allocator_type;
  using key_compare = std::equal_to<>;

  // Up to this many members an object is scanned and carries no index.
  static constexpr size_type kScanLimit = 8;

  IndexedMap() = default;
  explicit IndexedMap(const IgnoredAllocator&) {}
  template <class It>
  IndexedMap(It first, It last, const IgnoredAllocator& = IgnoredAllocator()) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const IgnoredAllocator& = IgnoredAllocator()) {
    insert(init.begin(), init.end());
  }
  IndexedMap(const IndexedMap&) = default;
  IndexedMap(IndexedMap&&) noexcept = default;
  IndexedMap& operator=(const IndexedMap&) = default;
  IndexedMap& operator=(IndexedMap&&) noexcept = default;

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  reverse_iterator rbegin() noexcept { return items_.rbegin(); }
  reverse_iterator rend() noexcept { return items_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return items_.rend(); }

  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), UINT32_MAX - 1); }
  size_type capacity() const noexcept { return items_.capacity(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    const size_type pos = locate(view(key));
    return pos == npos ? items_.end() : items_.begin() + static_cast<difference_type>(pos);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type pos = locate(view(key));
    return pos == npos ? items_.end() : items_.begin() + static_cast<difference_type>(pos);
  }
  template <class K>
  size_type count(const K& key) const {
    return locate(view(key)) == npos ? 0 : 1;
  }

  template <class K>
  T& at(const K& key) {
    const size_type pos = locate(view(key));
    if (pos == npos) throw std::out_of_range("key not found");
    return items_[pos].second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type pos = locate(view(key));
    if (pos == npos) throw std::out_of_range("key not found");
    return items_[pos].second;
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // Adds the member unless the key is there; never replaces a value.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::string_view k = view(key);
    const uint32_t h = indexed() || items_.size() >= kScanLimit ? indexed_map_detail::key_hash(k) : 0;
    const size_type pos = indexed() ? probe(k, h) : scan(k);
    if (pos != npos) return {items_.begin() + static_cast<difference_type>(pos), false};
    items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    if (indexed()) add_to_index(items_.size() - 1, h);
    else if (items_.size() > kScanLimit) rebuild_index();
    return {std::prev(items_.end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value.first), std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class It, class = std::enable_if_t<std::is_convertible_v<
                          typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
  size_type erase(const K& key) {
    const size_type pos = locate(view(key));
    if (pos == npos) return 0;
    erase(items_.begin() + static_cast<difference_type>(pos));
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = first - items_.cbegin();
    items_.erase(first, last);
    // Positions after the gap moved; erasing is rare (a store's key), so index anew.
    if (items_.size() > kScanLimit) rebuild_index();
    else slots_.clear();
    return items_.begin() + offset;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);
  struct Slot {
    uint32_t pos_plus_one = 0;  // 0: empty
    uint32_t hash = 0;
  };

  template <class K>
  static std::string_view view(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string_view(key);
    else return std::string_view(key.data(), key.size());
  }
  bool indexed() const noexcept { return !slots_.empty(); }

  size_type scan(std::string_view k) const {
    for (size_type i = 0; i < items_.size(); ++i) {
      if (view(items_[i].first) == k) return i;
    }
    return npos;
  }
  size_type probe(std::string_view k, uint32_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos_plus_one == 0) return npos;
      if (s.hash == h && view(items_[s.pos_plus_one - 1].first) == k) return s.pos_plus_one - 1;
    }
  }
  size_type locate(std::string_view k) const {
    return indexed() ? probe(k, indexed_map_detail::key_hash(k)) : scan(k);
  }
  void place(std::vector<Slot>& table, size_type pos, uint32_t h) const {
    const size_t mask = table.size() - 1;
    size_t i = h & mask;
    while (table[i].pos_plus_one != 0) i = (i + 1) & mask;
    table[i] = Slot{static_cast<uint32_t>(pos + 1), h};
  }
  void add_to_index(size_type pos, uint32_t h) {
    // At most half full, so a miss ends after a few probes.
    if ((items_.size() + 1) * 2 > slots_.size()) {
      std::vector<Slot> bigger(slots_.size() * 2);
      for (const Slot& s : slots_) {
        if (s.pos_plus_one != 0) place(bigger, s.pos_plus_one - 1, s.hash);
      }
      slots_.swap(bigger);
    }
    place(slots_, pos, h);
  }
  void rebuild_index() {
    std::vector<Slot> table(std::bit_ceil((items_.size() + 1) * 2));
    for (size_type i = 0; i < items_.size(); ++i) place(table, i, indexed_map_detail::key_hash(view(items_[i].first)));
    slots_.swap(table);
  }

  Container items_;
  std::vector<Slot> slots_;
};

}  // namespace brenzo
