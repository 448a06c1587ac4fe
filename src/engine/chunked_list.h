#pragma once
// A list kept as chunks of at most N items shared by reference counting, for lists the
// engine publishes in every view of the call (the chat's lines, the strokes): a copy of
// the list copies the chunks' pointers, never the items. Every chunk but the last is full,
// so an item is found by arithmetic.
//
// Copy on write: a chunk that a copy still holds is never changed; adding to it, or
// changing one of its items, copies that chunk first (at most N items), and a chunk held
// by this list alone is changed in place. Dropping the oldest items copies nothing. Copies
// are made only by whoever may change the list (the engine, under the record's lock); a
// copy handed on (a view) is only read, on any thread.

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

  ChunkedList() = default;
  ChunkedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    const std::size_t at = skip_ + i;
    return (*chunks_[at / N])[at % N];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T item) {
    if (chunks_.empty() || chunks_.back()->size() == N) {
      auto chunk = std::make_shared<Chunk>();
      chunk->reserve(N);
      chunks_.push_back(std::move(chunk));
    } else {
      own(chunks_.size() - 1);
    }
    chunks_.back()->push_back(std::move(item));
    ++size_;
  }

  // Drops the oldest item; its chunk goes once all its items have.
  void pop_front() {
    if (size_ == 0) return;
    --size_;
    if (++skip_ == N || size_ == 0) {
      chunks_.erase(chunks_.begin());
      skip_ = 0;
      if (size_ == 0) chunks_.clear();
    }
  }

  // Item `i` to change; its chunk is copied first when a copy of the list holds it.
  T& mutable_at(std::size_t i) {
    const std::size_t at = skip_ + i;
    own(at / N);
    return (*chunks_[at / N])[at % N];
  }

  void clear() {
    chunks_.clear();
    skip_ = 0;
    size_ = 0;
  }

  // Removes the items for which `drop` holds, keeping the others in order. A whole chunk
  // that loses nothing and still starts a chunk of the result is kept as it is (shared, not
  // copied); the other kept items are copied once. Returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred drop) {
    ChunkedList kept;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const Chunk& chunk = *chunks_[c];
      const std::size_t first = c == 0 ? skip_ : 0;
      bool drops = false;
      for (std::size_t i = first; i < chunk.size() && !drops; ++i) drops = drop(chunk[i]);
      if (!drops && first == 0 && kept.size_ % N == 0) {
        kept.chunks_.push_back(chunks_[c]);
        kept.size_ += chunk.size();
        continue;
      }
      for (std::size_t i = first; i < chunk.size(); ++i) {
        if (!drop(chunk[i])) kept.push_back(chunk[i]);
      }
    }
    const std::size_t gone = size_ - kept.size_;
    *this = std::move(kept);
    return gone;
  }

  // The chunks themselves: two lists share a chunk when they hold the same pointer.
  const std::vector<std::shared_ptr<Chunk>>& chunks() const { return chunks_; }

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
  // Makes chunk `c` this list's own before a change.
  void own(std::size_t c) {
    if (chunks_[c].use_count() > 1) {
      chunks_[c] = std::make_shared<Chunk>(*chunks_[c]);
      return;
    }
    // The last copy elsewhere is gone: its reads happened before its release.
    std::atomic_thread_fence(std::memory_order_acquire);
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t skip_ = 0;  // the first chunk's items already dropped
  std::size_t size_ = 0;
};

}  // namespace vokari::engine
