#pragma once
// A list kept as chunks of at most N items shared by reference counting, for lists the
// engine publishes in every view of the call (the chat's lines): a copy of the list copies
// two pointers, never the items nor a pointer per chunk, so publishing costs the same at
// twenty lines as at twenty thousand.
//
// Every chunk but the last is full. The full ones hang from a shared tree of fixed fan-out
// (the spine), numbered from the first chunk the list ever had, so an item is found by
// arithmetic and a walk of a few levels; the last chunk (the tail) is held beside the
// spine, where lines are added.
//
// Copy on write: a chunk or a spine node that a copy still holds is never changed. Adding
// an item copies the tail first when a copy holds it (at most N items); a full tail joins
// the spine, copying the spine nodes on its path (their pointers, not the items); changing
// an item copies its chunk and the nodes above it the same way. Dropping the oldest items
// copies no item. A chunk or node held by this list alone is changed in place. Copies are
// made only by whoever may change the list (the engine, under the record's lock); a copy
// handed on (a view) is only read, on any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace vokari::engine {

template <class T, std::size_t N>
class ChunkedList {
  static_assert(N > 0);

 public:
  using value_type = T;
  using Chunk = std::vector<T>;
  static constexpr std::size_t kChunkSize = N;
  // Children of a spine node: 16 keeps a node's copy small (16 pointers) and 20 000 lines
  // three levels deep.
  static constexpr std::size_t kFanBits = 4;
  static constexpr std::size_t kFan = std::size_t{1} << kFanBits;

  ChunkedList() = default;
  ChunkedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    const std::size_t at = first_ + i;
    const std::size_t c = at / N;
    if (c == full_) return (*tail_)[at % N];
    return (*chunk_in_spine(c))[at % N];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T item) {
    if (!tail_) {
      tail_ = new_chunk();
    } else if (tail_->size() == N) {
      add_to_spine(std::move(tail_));
      tail_ = new_chunk();
    } else {
      own(tail_);
    }
    tail_->push_back(std::move(item));
    ++size_;
  }

  // Drops the oldest item; its chunk leaves the spine once all its items have gone.
  void pop_front() {
    if (size_ == 0) return;
    if (--size_ == 0) {
      clear();
      return;
    }
    ++first_;
    if (first_ % N == 0) drop_from_spine(first_ / N - 1);
  }

  // Item `i` to change; its chunk (and the spine above it) is copied first when a copy of
  // the list holds it.
  T& mutable_at(std::size_t i) {
    const std::size_t at = first_ + i;
    const std::size_t c = at / N;
    if (c == full_) {
      own(tail_);
      return (*tail_)[at % N];
    }
    std::shared_ptr<Chunk>& chunk = owned_slot(c);
    own(chunk);
    return (*chunk)[at % N];
  }

  void clear() {
    root_.reset();
    tail_.reset();
    height_ = 0;
    full_ = 0;
    first_ = 0;
    size_ = 0;
  }

  // Removes the items for which `drop` holds, keeping the others in order. A full chunk
  // that loses nothing and still starts a chunk of the result is kept as it is (shared, not
  // copied); the other kept items are copied once. `drop` may be asked twice of an item, so
  // it must answer from the item alone. Returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred drop) {
    ChunkedList kept;
    if (size_ > 0) {
      for (std::size_t c = first_ / N; c <= full_; ++c) {
        const std::shared_ptr<Chunk>& chunk = c == full_ ? tail_ : chunk_in_spine(c);
        const std::size_t from = c == first_ / N ? first_ % N : 0;
        bool drops = false;
        for (std::size_t i = from; i < chunk->size() && !drops; ++i) drops = drop((*chunk)[i]);
        if (!drops && from == 0 && chunk->size() == N && kept.size_ % N == 0) {
          kept.append_full_chunk(chunk);
          continue;
        }
        for (std::size_t i = from; i < chunk->size(); ++i) {
          if (!drop((*chunk)[i])) kept.push_back((*chunk)[i]);
        }
      }
    }
    const std::size_t gone = size_ - kept.size_;
    *this = std::move(kept);
    return gone;
  }

  // The chunks that hold the items, oldest first: two lists share a chunk when they hold
  // the same pointer. Walks the whole list; for checks, not for drawing.
  std::vector<std::shared_ptr<const Chunk>> chunks() const {
    std::vector<std::shared_ptr<const Chunk>> out;
    if (size_ == 0) return out;
    for (std::size_t c = first_ / N; c < full_; ++c) out.push_back(chunk_in_spine(c));
    out.push_back(tail_);
    return out;
  }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const ChunkedList* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --i_;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      i_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const ChunkedList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  friend bool operator==(const ChunkedList& a, const ChunkedList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  // A spine node. One at the bottom level holds chunks; one above it holds nodes.
  struct Node {
    std::array<std::shared_ptr<Node>, kFan> kids{};
    std::array<std::shared_ptr<Chunk>, kFan> chunks{};
  };
  static constexpr std::size_t kMask = kFan - 1;

  static std::shared_ptr<Chunk> new_chunk() {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(N);
    return chunk;
  }

  // Makes `p` this list's own before a change: a copy when another list still holds it.
  template <class U>
  static void own(std::shared_ptr<U>& p) {
    if (p.use_count() > 1) {
      p = std::make_shared<U>(*p);
      return;
    }
    // The last copy elsewhere is gone: its reads happened before its release.
    std::atomic_thread_fence(std::memory_order_acquire);
  }

  // The slot of child `c` (a chunk's number) at `level` (1 = the bottom).
  static std::size_t slot(std::size_t c, std::size_t level) { return (c >> (kFanBits * (level - 1))) & kMask; }

  // Chunk `c` of the spine, read only.
  const std::shared_ptr<Chunk>& chunk_in_spine(std::size_t c) const {
    const Node* node = root_.get();
    for (std::size_t level = height_; level > 1; --level) node = node->kids[slot(c, level)].get();
    return node->chunks[slot(c, 1)];
  }

  // The slot holding chunk `c`, with every node above it made this list's own (a node a
  // copy holds is copied; so its children become shared and are copied in turn). Missing
  // nodes are made.
  std::shared_ptr<Chunk>& owned_slot(std::size_t c) {
    std::shared_ptr<Node>* at = &root_;
    for (std::size_t level = height_;; --level) {
      if (!*at) {
        *at = std::make_shared<Node>();
      } else {
        own(*at);
      }
      if (level == 1) return (*at)->chunks[slot(c, 1)];
      at = &(*at)->kids[slot(c, level)];
    }
  }

  // A full chunk, shared with another list, goes after the items, which end on a chunk's
  // boundary: it becomes the tail (a full tail joins the spine first).
  void append_full_chunk(std::shared_ptr<Chunk> chunk) {
    if (tail_) add_to_spine(std::move(tail_));
    tail_ = std::move(chunk);
    size_ += N;
  }
  // A full tail joins the spine as chunk number `full_`, the spine growing a level when full.
  void add_to_spine(std::shared_ptr<Chunk> chunk) {
    if (height_ == 0 || full_ >> (kFanBits * height_) != 0) {
      auto top = std::make_shared<Node>();
      if (height_ > 0) top->kids[0] = std::move(root_);
      root_ = std::move(top);
      ++height_;
    }
    owned_slot(full_) = std::move(chunk);
    ++full_;
  }

  // Chunk `c`, all of whose items were dropped, leaves the spine; so does a node whose last
  // slot empties (chunks leave oldest first, so its earlier slots are empty already).
  void drop_from_spine(std::size_t c) {
    if (c >= full_) return;  // the tail: it stays until it fills
    drop_in(root_, c, height_);
  }
  // Returns whether `node` is empty now.
  static bool drop_in(std::shared_ptr<Node>& node, std::size_t c, std::size_t level) {
    if (!node) return true;
    own(node);
    const std::size_t s = slot(c, level);
    bool emptied = false;
    if (level == 1) {
      node->chunks[s].reset();
      emptied = s == kMask;
    } else {
      emptied = drop_in(node->kids[s], c, level - 1) && s == kMask;
    }
    if (emptied) node.reset();
    return emptied;
  }

  std::shared_ptr<Node> root_;   // full chunks 0 .. full_ - 1; those all dropped are empty slots
  std::shared_ptr<Chunk> tail_;  // chunk number full_, with fewer than N items or just filled
  std::size_t height_ = 0;       // levels of the spine; it holds up to kFan^height_ chunks
  std::size_t full_ = 0;         // chunks in the spine, counted from the list's first chunk
  std::size_t first_ = 0;        // the first item, counted from the first chunk's first item
  std::size_t size_ = 0;
};

}  // namespace vokari::engine
