#include "SectionThreads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// What one side saw of the threads it ran on.
struct Seen {
  std::thread::id thread;
  int maxThreads = 0;
  int loopLevel = -1;  // omp_get_level() inside a parallel loop of the side
  int loopTeam = 0;
};

Seen Look() {
  Seen s;
  s.thread = std::this_thread::get_id();
  s.maxThreads = omp_get_max_threads();
#pragma omp parallel
  {
#pragma omp single
    {
      s.loopLevel = omp_get_level();
      s.loopTeam = omp_get_num_threads();
    }
  }
  return s;
}

class SectionThreadsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_ = omp_get_max_threads();
    omp_set_num_threads(GetParam());
  }
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = 1;
};

// The sides' loops are top-level parallel regions (level 1, never nested
// inside another team) with half of the threads each, the two sides run on
// two threads when there are two, and the caller keeps its own setting.
TEST_P(SectionThreadsTest, SidesRunOnTheirOwnThreadsWithTopLevelTeams) {
  const int threads = GetParam();
  const SectionThreads split;
  for (int step = 0; step < 3; ++step) {
    Seen a, b;
    split.BothSides([&] { a = Look(); }, [&] { b = Look(); });
    const int half = std::max(1, threads / 2);
    for (const Seen* s : {&a, &b}) {
      EXPECT_EQ(s->maxThreads, half);
      EXPECT_EQ(s->loopLevel, 1);
      EXPECT_EQ(s->loopTeam, half);
    }
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    EXPECT_EQ(a.thread != b.thread, threads >= 2);
    EXPECT_EQ(omp_get_max_threads(), threads);
  }
}

// Every task runs once, with a quarter of the threads, on up to four threads.
TEST_P(SectionThreadsTest, FourWaysRunsEachTaskOnce) {
  const int threads = GetParam();
  const SectionThreads split;
  Seen seen[4];
  std::atomic<int> runs[4] = {};
  split.FourWays([&](int k) {
    ++runs[k];
    seen[k] = Look();
  });
  std::set<std::thread::id> used;
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(runs[k].load(), 1);
    EXPECT_EQ(seen[k].maxThreads, std::max(1, threads / 4));
    EXPECT_EQ(seen[k].loopLevel, 1);
    used.insert(seen[k].thread);
  }
  EXPECT_EQ(static_cast<int>(used.size()), std::min(4, threads));
  EXPECT_EQ(omp_get_max_threads(), threads);
}

INSTANTIATE_TEST_SUITE_P(Threads, SectionThreadsTest, ::testing::Values(1, 2, 3, 16));

// An exception of either side reaches the caller once both have ended, and
// the split goes on working after it.
TEST(SectionThreads, ExceptionsReachTheCallerAfterBothSidesEnd) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  const SectionThreads split;
  for (int thrower = 0; thrower < 2; ++thrower) {
    std::atomic<bool> otherDone{false};
    auto slow = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      otherDone = true;
    };
    auto fail = [] { throw std::runtime_error("side failed"); };
    if (thrower == 0)
      EXPECT_THROW(split.BothSides(fail, slow), std::runtime_error);
    else
      EXPECT_THROW(split.BothSides(slow, fail), std::runtime_error);
    EXPECT_TRUE(otherDone.load());
    EXPECT_EQ(omp_get_max_threads(), 4);
  }
  int both = 0;
  split.BothSides([&] { both += 1; }, [&] { both += 2; });
  EXPECT_EQ(both, 3);
  omp_set_num_threads(saved);
}

// The threads of this process, as the kernel counts them for the user's
// process limit.
long ThreadsNow() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      long threads = 0;
      in >> threads;
      return threads;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The threads a process has while its levels alternate two-sided steps with
// loops of the whole team, counted inside every loop (each thread count in
// a process of its own, as a program starts it): at least the whole team
// beside the helper's idle one, and, while threads the caller's team let go
// at a step have not ended yet as it grows again, up to PeakThreads, which
// counts those too. Which of them are still there depends on the machine's
// load, so the count is bounded, not fixed.
TEST(SectionThreads, PeakThreadsIsWhatTheProcessHas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int threads : {1, 2, 3, 4, 8, 16}) {
    const auto run = [threads] {
      omp_set_num_threads(threads);
      std::atomic<long> most{0};
      const auto count = [&most] {
#pragma omp parallel
        {
#pragma omp barrier
          const long now = ThreadsNow();
          long seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
        }
      };
      const SectionThreads split;
      for (int step = 0; step < 3; ++step) {
        count();
        split.BothSides(count, count);
      }
      count();
      const long cap = omp_get_thread_limit();
      const long whole = std::min<long>(threads, cap);
      const long half = threads < 2 ? 0 : std::min<long>(threads / 2, cap);
      const long letGo = threads < 2 ? 0 : whole - half;
      const long peak = SectionThreads::PeakThreads(threads, cap);
      std::fprintf(stderr, "%ld threads at most, %ld to %ld expected\n", most.load(), whole + half, peak);
      std::exit(most.load() >= whole + half && most.load() <= peak && peak == whole + half + letGo ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << threads;
  }
}

}  // namespace
