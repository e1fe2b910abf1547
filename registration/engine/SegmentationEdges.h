// Boundary classes of a tissue-segmented volume (labels 250 white matter, 150
// grey matter, 50 ventricles, 10 cerebrospinal fluid, 0 background), written
// into one field of each voxel's attribute record from the label held in
// another. Shared by both engines, whose records differ: the accessors name
// the label and the boundary field of a record.
#ifndef VQX_REGISTRATION_ENGINE_SEGMENTATIONEDGES_H
#define VQX_REGISTRATION_ENGINE_SEGMENTATIONEDGES_H

#include <cstdio>

// Clears the boundary field of every voxel, then over the interior voxels
// (1 .. size - 2 on every axis; nothing when a size is below 3), reading only
// labels of the six face neighbours:
//   250 with g grey and v ventricle neighbours: 255 when g > v, else 180 when v > 0;
//   150 with a neighbour labelled at most 10: 120;
//   150 with a ventricle neighbour: 100 (over 120);
//   0 with at least two CSF neighbours: 50.
// Prints "\nfinding WM edges and GM+VN edges ...\n" first and
// "edge_num=%d\n" with the number of non-zero boundary fields last, which it
// returns. label(record) gives the label as an int; edge(record) a reference
// to the boundary field.
template <typename Record, typename Label, typename Edge>
int MarkSegmentationEdges(Record*** a, int rows, int columns, int planes, Label label, Edge edge) {
  std::printf("\nfinding WM edges and GM+VN edges ...\n");
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) edge(a[z][x][y]) = 0;

  auto neighbours = [&](int z, int x, int y, auto&& counts) {
    int n = 0;
    const int l[6] = {label(a[z - 1][x][y]), label(a[z + 1][x][y]), label(a[z][x - 1][y]),
                      label(a[z][x + 1][y]), label(a[z][x][y - 1]), label(a[z][x][y + 1])};
    for (int v : l)
      if (counts(v)) ++n;
    return n;
  };
  for (int z = 1; z < planes - 1; ++z)
    for (int x = 1; x < rows - 1; ++x)
      for (int y = 1; y < columns - 1; ++y) {
        const int t = label(a[z][x][y]);
        if (t == 250) {
          const int g = neighbours(z, x, y, [](int v) { return v == 150; });
          const int v = neighbours(z, x, y, [](int v) { return v == 50; });
          if (g > v) edge(a[z][x][y]) = 255;
          else if (v > 0) edge(a[z][x][y]) = 180;
        } else if (t == 150) {
          if (neighbours(z, x, y, [](int v) { return v == 50; }) > 0) edge(a[z][x][y]) = 100;
          else if (neighbours(z, x, y, [](int v) { return v <= 10; }) > 0) edge(a[z][x][y]) = 120;
        } else if (t == 0) {
          if (neighbours(z, x, y, [](int v) { return v == 10; }) >= 2) edge(a[z][x][y]) = 50;
        }
      }

  int count = 0;
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y)
        if (edge(a[z][x][y]) != 0) ++count;
  std::printf("edge_num=%d\n", count);
  return count;
}

#endif
