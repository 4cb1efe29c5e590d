// RtPublished: whole values across threads, and every value freed once and
// only when the reader is done with it. Also run under the tsan preset.

#include "common/rt_publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace gv {
namespace {

struct Pair {
  long a = 0;
  long b = 1;          // always 2a + 1 when published
  long scribble = 0;   // written by the reader
};

TEST(RtPublished, ReaderSeesWholeValuesAndWriterFreesThem) {
  RtPublished<Pair> pub(std::make_unique<Pair>());
  std::atomic<bool> done{false};
  std::atomic<long> bad{0}, reads{0};
  std::thread reader([&] {
    long last = 0;
    while (!done.load()) {
      RtReadGuard<Pair> p(pub);
      if (p->b != 2 * p->a + 1 || p->a < last) ++bad;
      last = p->a;
      p->scribble++;
      ++reads;
    }
  });
  for (long i = 1; i <= 20000; ++i) {
    pub.publish(std::make_unique<Pair>(Pair{i, 2 * i + 1}));
    ASSERT_LE(pub.retired_count(), 1u);
  }
  while (reads.load() < 1000) std::this_thread::yield();
  done = true;
  reader.join();
  pub.reclaim();
  EXPECT_EQ(pub.retired_count(), 0u);
  EXPECT_EQ(bad.load(), 0);
}

// Counts the live values of a test.
struct Tracked {
  explicit Tracked(std::atomic<int>& live, int v) : live_(live), value(v) { ++live_; }
  ~Tracked() { --live_; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  std::atomic<int>& live_;
  int value;
};

TEST(RtPublished, AValueTheReaderHoldsOutlivesItsReplacement) {
  std::atomic<int> live{0};
  {
    RtPublished<Tracked> pub(std::make_unique<Tracked>(live, 1));
    EXPECT_EQ(live.load(), 1);
    Tracked* held = pub.acquire();
    pub.publish(std::make_unique<Tracked>(live, 2));
    pub.publish(std::make_unique<Tracked>(live, 3));
    // Value 2 was never read: freed at once. Value 1 is still held.
    EXPECT_EQ(live.load(), 2);
    EXPECT_EQ(pub.retired_count(), 1u);
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(pub.latest()->value, 3);
    pub.release();
    pub.reclaim();
    EXPECT_EQ(live.load(), 1);
    EXPECT_EQ(pub.retired_count(), 0u);
    // The next read sees the latest value.
    RtReadGuard<Tracked> g(pub);
    EXPECT_EQ(g->value, 3);
  }
  EXPECT_EQ(live.load(), 0) << "the destructor frees the current value";
}

TEST(RtPublished, TheDestructorFreesWhatIsStillRetired) {
  std::atomic<int> live{0};
  {
    RtPublished<Tracked> pub(std::make_unique<Tracked>(live, 1));
    (void)pub.acquire();
    pub.publish(std::make_unique<Tracked>(live, 2));
    pub.release();
    EXPECT_EQ(pub.retired_count(), 1u);
    EXPECT_EQ(live.load(), 2);
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace gv
