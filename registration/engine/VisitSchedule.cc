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
  // a voxel depends only on voxels of its own cell and the 26 around it.
  const long long side = static_cast<long long>(reach) + 1;
  long long lo[3] = {std::numeric_limits<long long>::max(), std::numeric_limits<long long>::max(),
                     std::numeric_limits<long long>::max()};
  for (const Ivector3d& p : points_) {
    lo[0] = std::min<long long>(lo[0], p.x);
    lo[1] = std::min<long long>(lo[1], p.y);
    lo[2] = std::min<long long>(lo[2], p.z);
  }
  long long extent[3] = {0, 0, 0};
  for (const Ivector3d& p : points_) {
    extent[0] = std::max(extent[0], (p.x - lo[0]) / side + 1);
    extent[1] = std::max(extent[1], (p.y - lo[1]) / side + 1);
    extent[2] = std::max(extent[2], (p.z - lo[2]) / side + 1);
  }

  // In list order, each visit waits for the latest visit so far of each cell
  // around its own. That visit follows every earlier one of its cell, so the
  // waits cover every earlier dependent visit; a few of them may not depend
  // on the visit themselves. The cells around are visited planes outermost,
  // then rows, columns innermost.
  waits_.reserve(static_cast<std::size_t>(n) * 8);
  const long long denseLimit = 4LL * n + 65536;
  if (extent[0] <= denseLimit && extent[1] <= denseLimit && extent[2] <= denseLimit &&
      extent[0] * extent[1] <= denseLimit && extent[0] * extent[1] * extent[2] <= denseLimit) {
    // Few enough cells for a grid of them all.
    std::vector<int> latest(static_cast<std::size_t>(extent[0] * extent[1] * extent[2]), -1);
    auto index = [&](long long cz, long long cx, long long cy) {
      return static_cast<std::size_t>((cz * extent[0] + cx) * extent[1] + cy);
    };
    for (int j = 0; j < n; ++j) {
      const Ivector3d& p = points_[j];
      const long long cx = (p.x - lo[0]) / side, cy = (p.y - lo[1]) / side,
                      cz = (p.z - lo[2]) / side;
      for (long long z = cz - 1; z <= cz + 1; ++z)
        for (long long x = cx - 1; x <= cx + 1; ++x)
          for (long long y = cy - 1; y <= cy + 1; ++y) {
            if (z < 0 || x < 0 || y < 0 || z >= extent[2] || x >= extent[0] || y >= extent[1])
              continue;
            const int i = latest[index(z, x, y)];
            if (i >= 0) waits_.push_back(i);
          }
      waitStart_[j + 1] = static_cast<int>(waits_.size());
      latest[index(cz, cx, cy)] = j;
    }
  } else {
    // Only the cells that hold visits, sorted by key.
    using Key = std::array<long long, 3>;
    auto cellOf = [&](const Ivector3d& p) {
      return Key{(p.z - lo[2]) / side, (p.x - lo[0]) / side, (p.y - lo[1]) / side};
    };
    std::vector<std::pair<Key, int>> byCell(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) byCell[j] = {cellOf(points_[j]), j};
    std::sort(byCell.begin(), byCell.end());
    std::vector<Key> keys;
    std::vector<int> cellOfVisit(static_cast<std::size_t>(n));
    for (int m = 0; m < n; ++m) {
      if (m == 0 || byCell[m].first != byCell[m - 1].first) keys.push_back(byCell[m].first);
      cellOfVisit[byCell[m].second] = static_cast<int>(keys.size()) - 1;
    }
    // The 26 cells around each cell and itself, where they hold visits.
    const std::size_t cells = keys.size();
    std::vector<int> around(cells * 27, -1);
    for (std::size_t c = 0; c < cells; ++c) {
      int k = 0;
      for (long long dz = -1; dz <= 1; ++dz)
        for (long long dx = -1; dx <= 1; ++dx)
          for (long long dy = -1; dy <= 1; ++dy, ++k) {
            const Key neighbour{keys[c][0] + dz, keys[c][1] + dx, keys[c][2] + dy};
            const auto at = std::lower_bound(keys.begin(), keys.end(), neighbour);
            if (at != keys.end() && *at == neighbour)
              around[c * 27 + k] = static_cast<int>(at - keys.begin());
          }
    }
    std::vector<int> latest(cells, -1);
    for (int j = 0; j < n; ++j) {
      const int* neighbours = around.data() + static_cast<std::size_t>(cellOfVisit[j]) * 27;
      for (int k = 0; k < 27; ++k)
        if (neighbours[k] >= 0 && latest[neighbours[k]] >= 0)
          waits_.push_back(latest[neighbours[k]]);
      waitStart_[j + 1] = static_cast<int>(waits_.size());
      latest[cellOfVisit[j]] = j;
    }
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
