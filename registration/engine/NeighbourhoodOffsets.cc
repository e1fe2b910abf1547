/*
 * Builds cube neighbourhoods shell by shell, so that a shorter list is a prefix of a longer one;
 * the count function sizes the storage that the fill function then writes by index.
 */
#include "NeighbourhoodOffsets.h"

namespace {

int Scaled(int offset, float divisor) {
  // Truncation maps -1, 0 and 1 all to 0 for a divisor of 2, so scaled lists can hold duplicates
  // while the count stays the same.
  return static_cast<int>(static_cast<float>(offset) / divisor);
}

}  // namespace

int NeighbourhoodOffsetCount(int size) {
  const int R = size / 2;
  if (R < 1) return 1;
  const int side = 2 * R + 1;
  return side * side * side;
}

int calculate_hood_byIncreasingRadius(Ivector3d* list, int size, int* count, float sx, float sy,
                                      float sz) {
  int n = 0;
  auto append = [&](int x, int y, int z) {
    list[n++] = Ivector3d{Scaled(x, sx), Scaled(y, sy), Scaled(z, sz)};
  };
  append(0, 0, 0);
  const int R = size / 2;
  // Shell 1 adds 18 + 6 + 2 = 26 entries, which with the centre makes 27.
  for (int r = 1; r <= R; ++r) {
    // The two z faces whole, then the x sides and the y sides without the
    // rows they share with faces already listed.
    for (int z : {-r, r})
      for (int x = -r; x <= r; ++x)
        for (int y = -r; y <= r; ++y) append(x, y, z);
    for (int x : {-r, r})
      for (int z = -r + 1; z <= r - 1; ++z)
        for (int y = -r; y <= r; ++y) append(x, y, z);
    for (int y : {-r, r})
      for (int z = -r + 1; z <= r - 1; ++z)
        for (int x = -r + 1; x <= r - 1; ++x) append(x, y, z);
  }
  *count = n;
  return n;
}

std::vector<Ivector3d> ShellOrderedOffsets(int size) {
  std::vector<Ivector3d> list(static_cast<std::size_t>(NeighbourhoodOffsetCount(size)));
  int count = 0;
  calculate_hood_byIncreasingRadius(list.data(), size, &count, 1.0f, 1.0f, 1.0f);
  return list;
}
