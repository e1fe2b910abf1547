// Writes the inputs of the edgereach benchmark: a brain mask as an Analyze
// byte pair and a raw byte edge map beside it, in OUTDIR.
//   edgereach_benchdata phantom SEG.raw ROWS COLUMNS PLANES OUTDIR
//     mask = labelled voxels of a phantom segmentation; edges = CSF voxels
//     with a grey-matter face neighbour.
//   edgereach_benchdata ball N OUTDIR
//     mask = ball of radius 0.4 N centred in N^3; one edge voxel at the centre.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MyAnalyze3D.h"
#include "RawVolume.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "edgereach_benchdata: %s\n", message.c_str());
  std::exit(2);
}

int number(const char* text) {
  int v = 0;
  if (!parse_dimension(text, &v)) fail(std::string("bad size: ") + text);
  return v;
}

// ny columns (fastest), nx rows, nz planes.
void write_pair(const std::string& dir, int ny, int nx, int nz, const std::vector<unsigned char>& mask,
                const std::vector<unsigned char>& edge) {
  AnalyzePtr pair = qvbCreateAnalyze3D2(qvbSize3D{ny, nx, nz}, qvbRes3D{1, 1, 1}, DT_UNSIGNED_CHAR);
  for (std::size_t i = 0; i < mask.size(); ++i) pair->data[i] = mask[i];
  qvbSaveAnalyze3D((dir + "/mask").c_str(), pair.get());
  if (!raw_write(dir + "/edge.raw", edge.data(), edge.size())) fail("cannot write " + dir + "/edge.raw");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "phantom" && argc == 7) {
    const int rows = number(argv[3]), columns = number(argv[4]), planes = number(argv[5]);
    const std::size_t n = static_cast<std::size_t>(rows) * columns * planes;
    std::vector<unsigned char> seg(n), mask(n), edge(n, 0);
    std::size_t got = 0;
    if (raw_read(argv[2], seg.data(), n, &got) != RawRead::ok) fail(std::string("cannot read ") + argv[2]);
    for (std::size_t i = 0; i < n; ++i) mask[i] = seg[i] != 0;
    const long strides[3] = {1, columns, static_cast<long>(columns) * rows};
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
          const long i = c + strides[1] * r + strides[2] * p;
          if (seg[i] != 10) continue;
          const int pos[3] = {c, r, p}, size[3] = {columns, rows, planes};
          for (int axis = 0; axis < 3; ++axis)
            for (int step = -1; step <= 1; step += 2) {
              const int q = pos[axis] + step;
              if (q >= 0 && q < size[axis] && seg[i + step * strides[axis]] == 150) edge[i] = 1;
            }
        }
    write_pair(argv[6], columns, rows, planes, mask, edge);
    return 0;
  }
  if (mode == "ball" && argc == 4) {
    const int n = number(argv[2]);
    const std::size_t count = static_cast<std::size_t>(n) * n * n;
    std::vector<unsigned char> mask(count, 0), edge(count, 0);
    const double c = n / 2, r = 0.4 * n;
    for (int z = 0; z < n; ++z)
      for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
          if ((y - c) * (y - c) + (x - c) * (x - c) + (z - c) * (z - c) <= r * r)
            mask[y + static_cast<std::size_t>(n) * (x + static_cast<std::size_t>(n) * z)] = 1;
    const int m = n / 2;
    edge[m + static_cast<std::size_t>(n) * (m + static_cast<std::size_t>(n) * m)] = 1;
    write_pair(argv[3], n, n, n, mask, edge);
    return 0;
  }
  std::fprintf(stderr,
               "usage: edgereach_benchdata phantom SEG.raw ROWS COLUMNS PLANES OUTDIR\n"
               "       edgereach_benchdata ball N OUTDIR\n");
  return 2;
}
