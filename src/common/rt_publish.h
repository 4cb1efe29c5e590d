#pragma once
// RtPublished<T>: hands a value built on a control thread to one real-time
// reader without locks, and frees replaced values only once the reader is
// provably done with them.
//
// Handoff (a single hazard pointer):
//   reader  acquire(): p = current; hazard = p; re-load current; if it moved,
//           retry with the new value. release(): hazard = null.
//   writer  publish(next): old = exchange(current, next); old joins the retire
//           list; every retired value that differs from hazard is freed.
// All four steps are sequentially consistent. Each side stores and then
// loads, so either the reader's re-load sees the new value (and it never uses
// the old one) or the writer's hazard load sees the old value (and keeps it
// for a later publish or the destructor). The reader never waits for the
// writer; the writer never waits for the reader. At most one retired value
// can survive a publish, because the reader holds one value at a time.
//
// The reader may mutate the value it holds (filter states, delay lines): the
// writer never touches a published value again except to free it.
//
// Threads: exactly one reader thread at a time; writers serialised by the
// caller. Destruction requires that no reader is inside acquire/release.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace gv {

template <class T>
class RtPublished {
 public:
  explicit RtPublished(std::unique_ptr<T> first) : current_(first.release()) { retired_.reserve(4); }
  RtPublished(const RtPublished&) = delete;
  RtPublished& operator=(const RtPublished&) = delete;
  ~RtPublished() {
    delete current_.load();
    for (T* p : retired_) delete p;
  }

  // Reader: the current value, in use until release(). Never null once a
  // value has been published.
  T* acquire() noexcept {
    T* p = current_.load(std::memory_order_seq_cst);
    for (;;) {
      hazard_.store(p, std::memory_order_seq_cst);
      T* q = current_.load(std::memory_order_seq_cst);
      if (q == p) return p;
      p = q;
    }
  }
  void release() noexcept { hazard_.store(nullptr, std::memory_order_seq_cst); }

  // Writer: replaces the current value. May allocate; never waits.
  void publish(std::unique_ptr<T> next) {
    retired_.push_back(nullptr);  // room first, so nothing below can throw
    T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    retired_.back() = old;
    reclaim();
  }

  // Writer: the latest published value, for reading its immutable parts.
  [[nodiscard]] const T* latest() const noexcept { return current_.load(std::memory_order_seq_cst); }

  // Writer: frees the retired values the reader no longer holds.
  void reclaim() noexcept {
    T* held = hazard_.load(std::memory_order_seq_cst);
    std::size_t keep = 0;
    for (T* p : retired_) {
      if (p == held) {
        retired_[keep++] = p;
      } else {
        delete p;
      }
    }
    retired_.resize(keep);
  }

  // Writer: values waiting to be freed (for tests).
  [[nodiscard]] std::size_t retired_count() const noexcept { return retired_.size(); }

 private:
  std::atomic<T*> current_;
  std::atomic<T*> hazard_{nullptr};  // what the reader holds, or null
  std::vector<T*> retired_;          // writer side only
};

// Scoped reader access: acquire at construction, release at the end.
template <class T>
class RtReadGuard {
 public:
  explicit RtReadGuard(RtPublished<T>& pub) noexcept : pub_(pub), value_(pub.acquire()) {}
  RtReadGuard(const RtReadGuard&) = delete;
  RtReadGuard& operator=(const RtReadGuard&) = delete;
  ~RtReadGuard() { pub_.release(); }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  RtPublished<T>& pub_;
  T* value_;
};

}  // namespace gv
