#pragma once
// Lock-free queues between audio callbacks (the amp engine's and the latency
// probe's). Storage is allocated at construction; push, pop and trim never
// allocate, lock or wait, so both ends may run on real-time threads.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace gv {

// Single producer, single consumer: a bounded FIFO of `capacity` mono blocks
// of at most `block` frames each (the bridge from an input stream's callback
// to an output stream's). Threads: push on the producer's thread, pop and
// trim on the consumer's, size from either.
class BlockFifo {
 public:
  BlockFifo(int capacity, int block)
      : cap_(capacity), block_(block), data_(static_cast<std::size_t>(capacity) * block), len_(capacity) {}

  // Producer: copies n frames in (frames beyond `block` are cut; x null
  // stands for silence); false when the FIFO is full.
  bool push(const float* x, int n) noexcept {
    const std::uint64_t w = head_.load(std::memory_order_relaxed);
    if (w - tail_.load(std::memory_order_acquire) >= static_cast<std::uint64_t>(cap_)) return false;
    const std::size_t slot = w % static_cast<std::uint64_t>(cap_);
    n = std::clamp(n, 0, block_);
    const auto dst = data_.begin() + static_cast<long>(slot) * block_;
    if (x != nullptr) {
      std::copy(x, x + n, dst);
    } else {
      std::fill(dst, dst + n, 0.0f);
    }
    len_[slot] = n;
    head_.store(w + 1, std::memory_order_release);
    return true;
  }
  // Consumer: the oldest block into out (room for `block` frames); its frame
  // count, or -1 when the FIFO is empty.
  int pop(float* out) noexcept {
    const std::uint64_t r = tail_.load(std::memory_order_relaxed);
    if (r == head_.load(std::memory_order_acquire)) return -1;
    const std::size_t slot = r % static_cast<std::uint64_t>(cap_);
    const int n = len_[slot];
    std::copy_n(data_.begin() + static_cast<long>(slot) * block_, n, out);
    tail_.store(r + 1, std::memory_order_release);
    return n;
  }
  // Consumer: drops the oldest blocks until at most `keep` remain.
  void trim(int keep) noexcept {
    const std::uint64_t w = head_.load(std::memory_order_acquire);
    const std::uint64_t r = tail_.load(std::memory_order_relaxed);
    const auto k = static_cast<std::uint64_t>(std::max(keep, 0));
    if (w - r > k) tail_.store(w - k, std::memory_order_release);
  }
  [[nodiscard]] int size() const noexcept {
    return static_cast<int>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
  }
  [[nodiscard]] int capacity() const noexcept { return cap_; }
  [[nodiscard]] int block() const noexcept { return block_; }

 private:
  int cap_;
  int block_;
  std::vector<float> data_;
  std::vector<int> len_;
  std::atomic<std::uint64_t> head_{0};  // next block to write; producer only
  std::atomic<std::uint64_t> tail_{0};  // next block to read; consumer only
};

// One producer that also trims, one consumer: keeps at most `keep` chunks of
// interleaved frames (the broadcast output's FIFO; keep < kSlots). The producer appends and
// then drops the oldest chunks beyond `keep`; the consumer takes the oldest.
// Slots outnumber `keep` by far, so a slot the consumer copies is rewritten
// only when the producer appends that many chunks during one copy; a
// sequence number per slot detects even that, and the copy is retried.
class ChunkFifo {
 public:
  static constexpr int kSlots = 64;
  ChunkFifo(int keep, int max_frames, int channels)
      : keep_(keep), max_frames_(max_frames), ch_(channels),
        data_(static_cast<std::size_t>(kSlots) * max_frames * channels) {}

  [[nodiscard]] int channels() const noexcept { return ch_; }

  // Producer: copies frames x channels in (frames beyond max_frames are cut),
  // then trims to the newest `keep` chunks.
  void push(const float* x, int frames) noexcept {
    frames = std::min(frames, max_frames_);
    const std::uint64_t w = head_.load(std::memory_order_relaxed);
    Slot& s = slots_[w % kSlots];
    s.seq.store(2 * w + 1, std::memory_order_relaxed);  // odd: being written
    // Release stores: none of them moves before the odd mark (a sequence
    // lock without fences, which ThreadSanitizer does not model).
    float* dst = &data_[(w % kSlots) * static_cast<std::size_t>(max_frames_) * ch_];
    for (int i = 0; i < frames * ch_; ++i) std::atomic_ref<float>(dst[i]).store(x[i], std::memory_order_release);
    s.frames.store(frames, std::memory_order_relaxed);
    s.seq.store(2 * w + 2, std::memory_order_release);
    head_.store(w + 1, std::memory_order_release);
    for (;;) {
      std::uint64_t r = tail_.load(std::memory_order_acquire);
      if (w + 1 - r <= static_cast<std::uint64_t>(keep_)) break;
      if (tail_.compare_exchange_weak(r, w + 1 - keep_, std::memory_order_acq_rel)) break;
    }
  }

  // Consumer: the oldest chunk into out (room for max_frames x channels);
  // its frame count, or -1 when empty.
  int pop(float* out) noexcept {
    for (;;) {
      std::uint64_t r = tail_.load(std::memory_order_acquire);
      if (r == head_.load(std::memory_order_acquire)) return -1;
      Slot& s = slots_[r % kSlots];
      const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      const int frames = s.frames.load(std::memory_order_relaxed);
      const float* src = &data_[(r % kSlots) * static_cast<std::size_t>(max_frames_) * ch_];
      for (int i = 0; i < frames * ch_; ++i) {
        // Acquire loads: the second look at the sequence below stays after them.
        out[i] = std::atomic_ref<float>(const_cast<float&>(src[i])).load(std::memory_order_acquire);
      }
      if (seq != 2 * r + 2 || s.seq.load(std::memory_order_relaxed) != seq) continue;  // rewritten meanwhile
      if (tail_.compare_exchange_strong(r, r + 1, std::memory_order_acq_rel)) return frames;
    }
  }
  [[nodiscard]] int size() const noexcept {
    return static_cast<int>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<int> frames{0};
  };
  int keep_;
  int max_frames_;
  int ch_;
  std::vector<float> data_;
  Slot slots_[kSlots];
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
};

}  // namespace gv
