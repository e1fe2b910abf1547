// The synthetic head pair of the engine's end-to-end tests and a fresh
// working directory holding it with a parameter file. The pair is generated
// once per test program. The program defines DEFAULTS_PATH, the example
// parameter file beside the engine, and REGQUALITY_PATH.
#ifndef VQX_REGISTRATION_ENGINE_TESTS_ENGINERUNFIXTURE_H
#define VQX_REGISTRATION_ENGINE_TESTS_ENGINERUNFIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ParamFileSupport.h"
#include "TestProcess.h"
#include "phantom.h"

namespace enginerun {

// The sanitizer build runs the same flows on a smaller pair with fewer
// iterations, so that they stay quick.
constexpr bool kSmall = testproc::kSanitizerBuild;
inline const phantom::Grid kGrid = kSmall ? phantom::Grid(32, 32, 24) : phantom::Grid(64, 64, 48);

// Every key of the engine parameter file at its built-in default (the
// example file beside the program; a key the file lacked would become zero),
// with the test grid and the given iteration counts.
inline paramfile::Params DefaultParams(const char* iterations) {
  paramfile::Params params = paramfile::Read(DEFAULTS_PATH);
  EXPECT_EQ(params.size(), 50u) << DEFAULTS_PATH;  // the label volumes are named by tests
  params["iter_S"] = iterations;
  params["Image_X_Size"] = std::to_string(kGrid.rows);
  params["Image_Y_Size"] = std::to_string(kGrid.columns);
  params["Image_Z_Size"] = std::to_string(kGrid.planes);
  return params;
}

// The template, its labels, the known field and the subject made with it.
struct Pair {
  std::vector<unsigned char> templ, subject, templateLabels, subjectLabels;
  std::vector<Fvector3d> field;
};

// A head phantom and its warp by a smooth field of at most `largest` voxels.
inline std::unique_ptr<Pair> MakePair(const phantom::Grid& grid, const phantom::HeadOptions& head,
                                      float largest, uint32_t fieldSeed) {
  auto p = std::make_unique<Pair>();
  p->templ = phantom::to_bytes(phantom::head(grid, head));
  p->field = phantom::smooth_field(grid, largest, fieldSeed);
  p->subject = phantom::warp(grid, p->templ, p->field, false);
  p->templateLabels = phantom::segmentation(grid, head.seed);
  p->subjectLabels = phantom::warp(grid, p->templateLabels, p->field, true);
  return p;
}

inline const Pair& SamplePair() {
  // Rician noise keeps the background above zero, as in a scanner image.
  static const std::unique_ptr<Pair> pair =
      MakePair(kGrid, {phantom::Noise::rician, 4.0f, 1}, 2.5f, 2);
  return *pair;
}

template <typename T>
void Put(const std::string& path, const std::vector<T>& v) {
  testproc::write_file(path, v.data(), v.size() * sizeof(T));
}

// A fresh working directory holding T.img, S.img, the label volumes, the
// known field, p.txt with `params`, and an empty out/.
struct WorkDir {
  testproc::TempDir dir;
  explicit WorkDir(const paramfile::Params& params, const Pair& p = SamplePair()) {
    Put(dir / "T.img", p.templ);
    Put(dir / "S.img", p.subject);
    Put(dir / "Tlab.img", p.templateLabels);
    Put(dir / "Slab.img", p.subjectLabels);
    Put(dir / "known.img", p.field);
    paramfile::Write(dir / "p.txt", params);
    std::filesystem::create_directory(dir / "out");
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

// The names in a directory.
inline std::set<std::string> Files(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// The numbers of a comma-separated list ("10,10,5").
inline std::vector<int> Iterations(const std::string& list) {
  std::vector<int> n;
  std::stringstream in(list);
  std::string piece;
  while (std::getline(in, piece, ',')) n.push_back(std::stoi(piece));
  return n;
}

// Where `what` first occurs in `text`; a failure when it does not.
inline std::size_t Position(const std::string& text, const std::string& what) {
  const std::size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what;
  return at;
}

inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The figures regquality (REGQUALITY_PATH) reports for the result pair in
// out/ against the pair (of the given grid) and the known field.
inline std::map<std::string, double> Quality(const WorkDir& w, const phantom::Grid& grid = kGrid) {
  const testproc::Result q = testproc::run(
      {REGQUALITY_PATH, w / "T.img", w / "S.img", w / "out/warp.img", w / "out/warp_inverse.img",
       std::to_string(grid.rows), std::to_string(grid.columns), std::to_string(grid.planes),
       "--known", w / "known.img"});
  EXPECT_EQ(q.status, 0) << q.err;
  std::map<std::string, double> figures;
  std::stringstream in(q.out);
  std::string name;
  double value;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

}  // namespace enginerun

#endif
