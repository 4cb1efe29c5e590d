// The real-time FIFOs: order, wrap-around, full and empty, trimming, and a
// producer and a consumer on two threads. Also run under the tsan preset.

#include "common/rt_fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace gv {
namespace {

// A block of n frames whose samples all equal `v`.
std::vector<float> block_of(int n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

TEST(BlockFifo, KeepsOrderAcrossTheWrapAndReportsFullAndEmpty) {
  // Three slots of four frames each. pop returns the frame count, or -1 when the FIFO is empty.
  BlockFifo f(3, 4);
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(f.pop(out.data()), -1) << "empty";
  // Ten rounds through three slots: the indices wrap many times.
  float next_in = 0, next_out = 0;
  for (int round = 0; round < 10; ++round) {
    while (f.push(block_of(4, next_in).data(), 4)) ++next_in;
    EXPECT_EQ(f.size(), 3) << "full after " << next_in;
    EXPECT_FALSE(f.push(block_of(4, 99.0f).data(), 4)) << "a full FIFO takes nothing";
    ASSERT_EQ(f.pop(out.data()), 4);
    EXPECT_EQ(out, block_of(4, next_out++));
    ASSERT_EQ(f.pop(out.data()), 4);
    EXPECT_EQ(out, block_of(4, next_out++));
  }
  while (f.pop(out.data()) == 4) EXPECT_EQ(out, block_of(4, next_out++));
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(f.size(), 0);
}

TEST(BlockFifo, BlocksKeepTheirLengthUpToTheBlockSize) {
  struct Case {
    int pushed;
    const float* data;  // null: silence
    int popped;
    float value;
  };
  const std::vector<float> ones = block_of(8, 1.0f);
  // Rows trace the length rule against a block size of 4. Pushing 3 frames pops 3, pushing 8 is
  // cut to 4, and pushing 0 pops an empty block of 0. A null data pointer pushes that many frames
  // of silence. Frames past the popped count must keep the sentinel 7.
  const Case cases[] = {{3, ones.data(), 3, 1.0f}, {4, ones.data(), 4, 1.0f}, {8, ones.data(), 4, 1.0f},
                        {0, ones.data(), 0, 0.0f}, {4, nullptr, 4, 0.0f},     {2, nullptr, 2, 0.0f}};
  // Two slots are enough because every row pops what it pushed.
  BlockFifo f(2, 4);
  for (const Case& c : cases) {
    std::vector<float> out(4, 7.0f);
    ASSERT_TRUE(f.push(c.data, c.pushed));
    ASSERT_EQ(f.pop(out.data()), c.popped) << c.pushed;
    for (int i = 0; i < c.popped; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], c.value) << c.pushed;
    for (int i = c.popped; i < 4; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 7.0f) << "untouched";
  }
}

TEST(BlockFifo, TrimKeepsTheNewestBlocks) {
  BlockFifo f(8, 1);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.push(block_of(1, static_cast<float>(i)).data(), 1));
  // trim(keep) drops the oldest blocks beyond keep. After trim(3), blocks 0 to 5 leave 3, 4 and 5,
  // so the next pop yields 3.
  f.trim(10);
  EXPECT_EQ(f.size(), 6) << "fewer than keep: nothing dropped";
  f.trim(3);
  EXPECT_EQ(f.size(), 3);
  float x = -1;
  ASSERT_EQ(f.pop(&x), 1);
  EXPECT_EQ(x, 3.0f);
  f.trim(0);
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(f.pop(&x), -1);
}

TEST(BlockFifo, TwoThreadsPassEveryBlockOnceAndInOrder) {
  constexpr int kBlocks = 200000, kFrames = 16;
  BlockFifo f(8, kFrames);
  std::atomic<bool> bad{false};
  std::thread producer([&] {
    std::vector<float> b(kFrames);
    for (int i = 0; i < kBlocks; ++i) {
      for (int k = 0; k < kFrames; ++k) b[static_cast<size_t>(k)] = static_cast<float>(i) + 0.001f * static_cast<float>(k);
      // Lengths cycle from 1 to 16, so the consumer can check both the frame count and every
      // sample, i + 0.001k, of each block.
      const int n = 1 + i % kFrames;
      while (!f.push(b.data(), n)) std::this_thread::yield();
    }
  });
  std::vector<float> out(kFrames);
  for (int i = 0; i < kBlocks; ++i) {
    int n = -1;
    while ((n = f.pop(out.data())) < 0) std::this_thread::yield();
    if (n != 1 + i % kFrames) bad = true;
    for (int k = 0; k < n; ++k) {
      if (out[static_cast<size_t>(k)] != static_cast<float>(i) + 0.001f * static_cast<float>(k)) bad = true;
    }
  }
  producer.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(f.size(), 0);
}

TEST(ChunkFifo, KeepsTheNewestChunksAndCutsLongOnes) {
  ChunkFifo f(3, 4, 2);  // keep 3 chunks of at most 4 stereo frames
  EXPECT_EQ(f.channels(), 2);
  std::vector<float> out(8, -1.0f);
  EXPECT_EQ(f.pop(out.data()), -1) << "empty";
  // A hundred chunks through 64 slots: wraps, and the producer trims.
  for (int i = 0; i < 100; ++i) {
    const std::vector<float> chunk(8, static_cast<float>(i));
    // push returns nothing and never waits. Beyond 3 held chunks the oldest are dropped, so after
    // 100 pushes only chunks 97, 98 and 99 remain, with 2, 3 and 4 frames.
    f.push(chunk.data(), 1 + i % 4);
    EXPECT_LE(f.size(), 3);
  }
  for (int want = 97; want < 100; ++want) {
    ASSERT_EQ(f.pop(out.data()), 1 + want % 4);
    EXPECT_EQ(out[0], static_cast<float>(want));
    // Frames are interleaved by channel, so the last sample of an n-frame stereo chunk sits at
    // index 2n - 1.
    EXPECT_EQ(out[static_cast<size_t>(2 * (1 + want % 4) - 1)], static_cast<float>(want));
  }
  EXPECT_EQ(f.pop(out.data()), -1);
  const std::vector<float> longer(16, 5.0f);
  // Eight frames pushed against a limit of 4 frames per chunk come back as 4.
  f.push(longer.data(), 8);
  EXPECT_EQ(f.pop(out.data()), 4) << "frames beyond the maximum are cut";
}

TEST(ChunkFifo, TwoThreadsNeverSeeATornOrOutOfOrderChunk) {
  constexpr int kChunks = 200000, kFrames = 32, kChannels = 2;
  ChunkFifo f(4, kFrames, kChannels);
  std::atomic<bool> stop{false}, bad{false};
  std::atomic<long> seen{0};
  std::thread consumer([&] {
    std::vector<float> out(kFrames * kChannels);
    float last = -1;
    while (!stop.load()) {
      const int n = f.pop(out.data());
      if (n < 0) continue;
      const float id = out[0];
      // Chunk ids must rise strictly but may skip, since the producer's trimming can drop chunks
      // the consumer never saw. Every chunk must be full length.
      if (id <= last || n != kFrames) bad = true;
      for (int i = 0; i < n * kChannels; ++i) {
        if (out[static_cast<size_t>(i)] != id) bad = true;  // a mixture of two chunks
      }
      last = id;
      ++seen;
    }
  });
  std::vector<float> chunk(kFrames * kChannels);
  for (int i = 0; i < kChunks; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<float>(i));
    f.push(chunk.data(), kFrames);
  }
  while (f.size() > 0 && seen.load() == 0) std::this_thread::yield();
  stop = true;
  consumer.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GT(seen.load(), 0);
  // Whatever is left must stay within the four-chunk limit.
  EXPECT_LE(f.size(), 4);
}

}  // namespace
}  // namespace gv
