// Support for the end-to-end tests of the brain extraction programs: brain
// phantoms written as Analyze pairs, outputs read back, overlap with the truth.
#ifndef BRAINEXTRACT_TESTS_KELV_PROCESS_H
#define BRAINEXTRACT_TESTS_KELV_PROCESS_H

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "core/volaris.h"
#include "io/generalio.h"
#include "phantom.h"

namespace kelvtest {

// Image files in the default Analyze pairs, whatever the caller's environment says.
inline const std::vector<std::string> kAnalyze = {"VQXOUTPUTTYPE=ANALYZE"};

// The Analyze phantom of the grid in dir: head, support, prior, brain (truth).
inline void write_phantom(const std::string& dir, const phantom::Grid& grid,
                          const phantom::BrainHeadOptions& options) {
  const phantom::BrainHead head = phantom::brain_head(grid, options);
  const phantom::Format f = phantom::Format::analyze;
  ASSERT_FALSE(phantom::write_image(dir + "/head", f, grid, head.image).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/support", f, grid, head.support).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/prior", f, grid, head.prior).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/brain", f, grid, head.brain).empty());
}

// The full-size test head: 128 x 144 x 120 voxels of 1 mm (file x, y, z), brain
// semi-axes 45/55/40 mm.
inline phantom::Grid full_grid() { return phantom::Grid(144, 128, 120); }
inline phantom::BrainHeadOptions full_brain() {
  phantom::BrainHeadOptions o;
  o.semi_axes[0] = 55;
  o.semi_axes[1] = 45;
  o.semi_axes[2] = 40;
  return o;
}

// A smaller head for the variants: 64 x 72 x 60 voxels, semi-axes 22/27/19 mm.
inline phantom::Grid small_grid() { return phantom::Grid(72, 64, 60); }
inline phantom::BrainHeadOptions small_brain() {
  phantom::BrainHeadOptions o;
  o.semi_axes[0] = 27;
  o.semi_axes[1] = 22;
  o.semi_axes[2] = 19;
  return o;
}

// The small phantom in dir/a and one on another grid (64 x 60 x 60) in dir/b.
inline void write_two_grids(const std::string& dir) {
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  write_phantom(dir + "/a", small_grid(), small_brain());
  write_phantom(dir + "/b", phantom::Grid(60, 64, 60), small_brain());
}

template <class T>
VOLARIS::volume<T> read(const std::string& name, short* stored = nullptr) {
  VOLARIS::volume<T> v;
  short type = 0;
  VOLARIS::read_volumeROI(v, name, type, true, 0, 0, 0, -1, -1, -1, true);
  if (stored != nullptr) *stored = type;
  return v;
}

// Dice overlap of the voxels where `a` is not 0 and those where `truth` is not 0.
template <class A, class B>
double dice(const VOLARIS::volume<A>& a, const VOLARIS::volume<B>& truth) {
  long both = 0, na = 0, nb = 0;
  const A* p = a.fbegin();
  const B* q = truth.fbegin();
  for (; p != a.fend(); ++p, ++q) {
    na += *p != 0;
    nb += *q != 0;
    both += *p != 0 && *q != 0;
  }
  return na + nb == 0 ? 0.0 : 2.0 * both / static_cast<double>(na + nb);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool has_line_starting(const std::string& text, const std::string& start) {
  for (const std::string& l : lines(text))
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace kelvtest

#endif
