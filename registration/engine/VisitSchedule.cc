#include "VisitSchedule.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

VisitSchedule::VisitSchedule(const std::vector<Ivector3d>& points, int reach)
    : points_(points), reach_(reach) {
  const int n = Size();
  waitStart_.assign(static_cast<std::size_t>(n) + 1, 0);
  nextStart_.assign(static_cast<std::size_t>(n) + 1, 0);
  if (n == 0 || reach < 0) return;

  // Cells of side reach + 1: two voxels of one cell depend on each other, and
  // a voxel depends only on voxels of its own cell and the 26 around it. The
  // cells are kept sparse, sorted by key, each with its visits in list order.
  const long long side = static_cast<long long>(reach) + 1;
  long long lo[3] = {std::numeric_limits<long long>::max(), std::numeric_limits<long long>::max(),
                     std::numeric_limits<long long>::max()};
  for (const Ivector3d& p : points_) {
    lo[0] = std::min<long long>(lo[0], p.x);
    lo[1] = std::min<long long>(lo[1], p.y);
    lo[2] = std::min<long long>(lo[2], p.z);
  }
  // A cell's key orders cells by plane, row, column.
  using Key = std::array<long long, 3>;
  auto cellOf = [&](const Ivector3d& p) {
    return Key{(p.z - lo[2]) / side, (p.x - lo[0]) / side, (p.y - lo[1]) / side};
  };
  std::vector<std::pair<Key, int>> byCell(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) byCell[j] = {cellOf(points_[j]), j};
  std::sort(byCell.begin(), byCell.end());
  std::vector<Key> keys;
  std::vector<int> cellStart, members(static_cast<std::size_t>(n));
  for (int m = 0; m < n; ++m) {
    if (m == 0 || byCell[m].first != byCell[m - 1].first) {
      keys.push_back(byCell[m].first);
      cellStart.push_back(m);
    }
    members[m] = byCell[m].second;
  }
  cellStart.push_back(n);

  // For visit j and one neighbouring cell: the latest earlier member that
  // depends on j, or -1.
  auto latestDependent = [&](int j, const Key& cellKey) {
    const auto cell = std::lower_bound(keys.begin(), keys.end(), cellKey);
    if (cell == keys.end() || *cell != cellKey) return -1;
    const std::size_t c = static_cast<std::size_t>(cell - keys.begin());
    const int* first = members.data() + cellStart[c];
    const int* at = std::lower_bound(first, first + (cellStart[c + 1] - cellStart[c]), j);
    while (at != first) {
      --at;
      if (Dependent(*at, j)) return *at;
    }
    return -1;
  };
  auto forEachWait = [&](int j, auto take) {
    const Key c = cellOf(points_[j]);
    for (long long dz = -1; dz <= 1; ++dz)
      for (long long dx = -1; dx <= 1; ++dx)
        for (long long dy = -1; dy <= 1; ++dy) {
          const int i = latestDependent(j, Key{c[0] + dz, c[1] + dx, c[2] + dy});
          if (i >= 0) take(i);
        }
  };
#pragma omp parallel for schedule(static) if (n > 4096)
  for (int j = 0; j < n; ++j) {
    int count = 0;
    forEachWait(j, [&](int) { ++count; });
    waitStart_[j + 1] = count;
  }
  for (int j = 0; j < n; ++j) waitStart_[j + 1] += waitStart_[j];
  waits_.resize(static_cast<std::size_t>(waitStart_[n]));
#pragma omp parallel for schedule(static) if (n > 4096)
  for (int j = 0; j < n; ++j) {
    int* out = waits_.data() + waitStart_[j];
    forEachWait(j, [&](int i) { *out++ = i; });
  }

  // Successors: the visits that wait for each visit.
  for (int i : waits_) ++nextStart_[i + 1];
  for (int i = 0; i < n; ++i) nextStart_[i + 1] += nextStart_[i];
  next_.resize(waits_.size());
  std::vector<int> fill(nextStart_.begin(), nextStart_.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int w = waitStart_[j]; w < waitStart_[j + 1]; ++w) next_[fill[waits_[w]]++] = j;
}

bool VisitSchedule::Dependent(int i, int j) const {
  const Ivector3d& a = points_[i];
  const Ivector3d& b = points_[j];
  const long long r = reach_;
  return std::llabs(static_cast<long long>(a.x) - b.x) <= r &&
         std::llabs(static_cast<long long>(a.y) - b.y) <= r &&
         std::llabs(static_cast<long long>(a.z) - b.z) <= r;
}

std::vector<int> VisitSchedule::Waits(int j) const {
  return std::vector<int>(waits_.begin() + waitStart_[j], waits_.begin() + waitStart_[j + 1]);
}

void VisitSchedule::Run(int threads, const std::function<void(int)>& visit) const {
  const int n = Size();
  if (threads <= 1 || n <= 1) {
    for (int i = 0; i < n; ++i) visit(i);
    return;
  }
  std::vector<std::atomic<int>> remaining(static_cast<std::size_t>(n));
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (int j = 0; j < n; ++j) {
    const int count = waitStart_[j + 1] - waitStart_[j];
    remaining[j].store(count, std::memory_order_relaxed);
    if (count == 0) ready.push(j);
  }
  std::mutex lock;
  std::atomic<int> finished{0};
#pragma omp parallel num_threads(threads)
  {
    for (;;) {
      int j = -1;
      {
        const std::lock_guard<std::mutex> hold(lock);
        if (!ready.empty()) {
          j = ready.top();
          ready.pop();
        }
      }
      if (j < 0) {
        if (finished.load(std::memory_order_acquire) == n) break;
        std::this_thread::yield();
        continue;
      }
      visit(j);
      // The last wait to end releases a successor; the counter's
      // read-modify-write chain orders every earlier visit's writes before it.
      for (int s = nextStart_[j]; s < nextStart_[j + 1]; ++s) {
        const int k = next_[s];
        if (remaining[k].fetch_sub(1, std::memory_order_acq_rel) == 1) {
          const std::lock_guard<std::mutex> hold(lock);
          ready.push(k);
        }
      }
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  }
}
