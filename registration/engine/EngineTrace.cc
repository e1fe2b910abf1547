/*
 * Reports on standard error how far displacement fields move at each step of a level and, when a
 * known field is given, how far they are from it. BeginLevel fills one shared state with grid,
 * mask and truth, BeginIteration adds the starting velocity, and LevelFields and the SideTrace
 * methods only read it. The calls therefore have to come in that order, with no write while a side
 * is still reporting. A SideTrace keeps its own sums for one side and measures each step against
 * the field it was constructed with.
 */
#include "EngineTrace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alg_Diffeomorphism.h"
#include "common.h"

namespace enginetrace {

namespace {

// What the level loop announced; written outside its two-sided steps and
// only read inside them.
struct LevelState {
  int level = 0, iteration = 0;
  float f = 1;
  int R = 0, C = 0, Z = 0;
  bool known = false;
  std::vector<Fvector3d> truth[2];  // forward, backward on the level grid
  std::vector<unsigned char> mask;  // template > 0
  std::vector<Fvector3d> iterationStart;
  std::size_t Index(int x, int y, int z) const {
    // Flat position with y running fastest, then x, then z: with R=4 and C=5, voxel x=2, y=3, z=1
    // gives (1*4+2)*5+3 = 33. The cast comes first so that the products are not formed in int.
    return (static_cast<std::size_t>(z) * R + x) * C + y;
  }
};

LevelState& State() {
  static LevelState state;
  return state;
}

double Length(Fvector3d a) {
  return std::sqrt(double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z);
}

double Distance(Fvector3d a, Fvector3d b) { return Length({a.x - b.x, a.y - b.y, a.z - b.z}); }

const char* const kSideNames[2] = {"T", "S"};

// The known field brought to the level grid: the backward truth is the full
// field at the voxels the level keeps (every f-th), divided by f; the forward
// truth its inverse, F(p) = -B(p + F(p)), by fixed-point iteration.
void LoadTruth(LevelState& s, const Definition_of_TARVEX& P, const char* path) {
  mvcd::Volume<Fvector3d> full(P.Image_X_Size, P.Image_Y_Size, P.Image_Z_Size);
  ReadDeformationField(path, full.v, full.rows, full.columns, full.planes, false);
  mvcd::Volume<Fvector3d> backward(s.R, s.C, s.Z);
  for (int z = 0; z < s.Z; ++z)
    for (int x = 0; x < s.R; ++x)
      for (int y = 0; y < s.C; ++y) {
        // With f=2, level voxel x=3 reads full-size voxel x=6, and a displacement of 5 full-size
        // voxels becomes 2.5 level voxels.
        const Fvector3d t = full.v[static_cast<int>(z * s.f)][static_cast<int>(x * s.f)]
                                  [static_cast<int>(y * s.f)];
        backward.v[z][x][y] = {t.x / s.f, t.y / s.f, t.z / s.f};
      }
  // Both truths take their size from the mask, so the mask must already have the size of this
  // level's grid.
  s.truth[0].assign(s.mask.size(), Fvector3d{0, 0, 0});
  s.truth[1].assign(s.mask.size(), Fvector3d{0, 0, 0});
  for (int z = 0; z < s.Z; ++z)
    for (int x = 0; x < s.R; ++x)
      for (int y = 0; y < s.C; ++y) {
        s.truth[1][s.Index(x, y, z)] = backward.v[z][x][y];
        Fvector3d F{0, 0, 0};
        // The number of passes is fixed and nothing tests for convergence. Starting from zero, a
        // constant backward field of 2 gives F=-2 on the first pass and stays there; a varying one
        // is resampled at the shifted position each time.
        for (int k = 0; k < 50; ++k) {
          const Fvector3d b = SampleField(backward.v, x + F.x, y + F.y, z + F.z, s.R, s.C, s.Z);
          F = {-b.x, -b.y, -b.z};
        }
        s.truth[0][s.Index(x, y, z)] = F;
      }
}

// Mean error of a field against a truth over the template mask.
double MeanError(const LevelState& s, Fvector3d*** u, const std::vector<Fvector3d>& truth) {
  double sum = 0;
  long count = 0;
  for (int z = 0; z < s.Z; ++z)
    for (int x = 0; x < s.R; ++x)
      for (int y = 0; y < s.C; ++y) {
        const std::size_t i = s.Index(x, y, z);
        if (!s.mask[i]) continue;
        sum += Distance(u[z][x][y], truth[i]);
        ++count;
      }
  return count > 0 ? sum / count : 0;
}

}  // namespace

bool On() {
  // The static is initialised on the first call, even when threads race to it, so later changes of
  // the environment have no effect. An empty value counts as off, just like "0".
  static const bool on = [] {
    const char* text = std::getenv("VQX_ENGINE_TRACE");
    return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
  }();
  return on;
}

void BeginLevel(const Definition_of_TARVEX& P, int R, int C, int Z, unsigned char*** templ) {
  LevelState& s = State();
  s.level = P.Level;
  // Marks that no iteration has begun: iterationStart may still hold the previous level's
  // velocity, and LevelFields must not compare against it.
  s.iteration = -1;
  s.f = P.ResolutionFactor;
  s.R = R;
  s.C = C;
  s.Z = Z;
  s.mask.assign(static_cast<std::size_t>(R) * C * Z, 0);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < R; ++x)
      for (int y = 0; y < C; ++y) s.mask[s.Index(x, y, z)] = templ[z][x][y] > 0;
  const char* known = std::getenv("VQX_ENGINE_TRACE_KNOWN");
  s.known = known != nullptr && *known != '\0';
  // Has to follow the assignments above, since LoadTruth reads the factor, the grid sizes and the
  // length of the mask.
  if (s.known) LoadTruth(s, P, known);
  std::fprintf(stderr, "trace L%d factor=%g grid=%dx%dx%d known=%s\n", s.level, s.f, R, C, Z,
               s.known ? known : "none");
}

void BeginIteration(int i, Fvector3d*** v) {
  LevelState& s = State();
  s.iteration = i;
  s.iterationStart.resize(s.mask.size());
  for (int z = 0; z < s.Z; ++z)
    for (int x = 0; x < s.R; ++x)
      for (int y = 0; y < s.C; ++y) s.iterationStart[s.Index(x, y, z)] = v[z][x][y];
}

void LevelFields(const char* step, Fvector3d*** v, Fvector3d*** forward, Fvector3d*** backward) {
  const LevelState& s = State();
  double length = 0, change = 0;
  long count = 0;
  // Before the first BeginIteration of a level there is no starting velocity, so v_change is then
  // printed as 0.
  const bool started = s.iteration >= 0 && s.iterationStart.size() == s.mask.size();
  for (int z = 0; z < s.Z; ++z)
    for (int x = 0; x < s.R; ++x)
      for (int y = 0; y < s.C; ++y) {
        const std::size_t i = s.Index(x, y, z);
        if (!s.mask[i]) continue;
        length += Length(v[z][x][y]);
        if (started) change += Distance(v[z][x][y], s.iterationStart[i]);
        ++count;
      }
  if (count > 0) {
    length /= count;
    change /= count;
  }
  // The text is collected first and written by a single call, which keeps the optional error
  // columns on the same line.
  std::string line = "trace L" + std::to_string(s.level) + " i" + std::to_string(s.iteration) +
                     " level " + step;
  char text[160];
  std::snprintf(text, sizeof text, " v_all=%.4f v_change=%.4f", length, change);
  line += text;
  if (s.known && forward != nullptr && backward != nullptr) {
    std::snprintf(text, sizeof text, " fwd_err=%.4f bwd_err=%.4f",
                  MeanError(s, forward, s.truth[0]), MeanError(s, backward, s.truth[1]));
    line += text;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Only the pointers are kept, so the driving voxels, model and entry field must outlive this
// object. The entry field must also keep its values from the start of the call, because every
// change is measured against it. Any nonzero side becomes 1, a valid index into the truths and
// side names.
SideTrace::SideTrace(int side, const Ivector3d* drivingVoxels, int n, ImgAttribute*** model,
                     Fvector3d*** entry, int X, int Y, int Z)
    : side_(side != 0 ? 1 : 0),
      driving_(drivingVoxels),
      n_(n),
      model_(model),
      entry_(entry),
      X_(X),
      Y_(Y),
      Z_(Z) {}

const Fvector3d* SideTrace::Truth(Ivector3d p) const {
  const LevelState& s = State();
  // A truth is usable only on the grid it was built for; a side running on another grid reports no
  // errors instead of reading wrong voxels.
  if (!s.known || s.R != X_ || s.C != Y_ || s.Z != Z_) return nullptr;
  return &s.truth[side_][s.Index(p.x, p.y, p.z)];
}

void SideTrace::Searched(Ivector3d p, Fvector3d u, Fvector3d d, bool matched, bool spread) {
  // Counted before the early return, so a match that was not spread still appears in matched= but
  // enters none of the means.
  matched_ += matched;
  if (!spread) return;
  ++spread_;
  const double length = Length(d);
  dSum_ += length;
  dMax_ = std::max(dMax_, length);
  if (const Fvector3d* t = Truth(p)) {
    errBefore_ += Distance(u, *t);
    errAfter_ += Distance({u.x + d.x, u.y + d.y, u.z + d.z}, *t);
    const Fvector3d r{t->x - u.x, t->y - u.y, t->z - u.z};
    const double lr = Length(r);
    // The cosine between the displacement found and the one still needed is undefined if either
    // has no length, so moved_ counts its own denominator. For d=(1,0,0) and r=(1,1,0) it adds
    // about 0.707.
    if (length > 0 && lr > 0) {
      cosSum_ += (double(d.x) * r.x + double(d.y) * r.y + double(d.z) * r.z) / (length * lr);
      ++moved_;
    }
  }
}

void SideTrace::PrintSearches() const {
  const LevelState& s = State();
  // With nothing spread the factor is 0, which avoids a division by zero. Without a known field
  // the error sums stay 0 too, so err_before=0.0000 does not then mean a perfect fit.
  const double k = spread_ > 0 ? 1.0 / spread_ : 0.0;
  std::fprintf(stderr,
               "trace L%d i%d %s search n=%d matched=%d warped=%d d_mean=%.4f d_max=%.4f "
               "err_before=%.4f err_after=%.4f moved=%d cos=%.3f\n",
               s.level, s.iteration, kSideNames[side_], n_, matched_, spread_, dSum_ * k, dMax_,
               errBefore_ * k, errAfter_ * k, moved_, moved_ > 0 ? cosSum_ / moved_ : 0.0);
}

void SideTrace::Step(const char* name, Fvector3d*** u) const { Print(name, u, false); }

void SideTrace::Update(Fvector3d*** increment) const { Print("update", increment, true); }

void SideTrace::Print(const char* name, Fvector3d*** u, bool increment) const {
  // The field after the step: u itself, or the entry field plus the increment.
  auto field = [&](int x, int y, int z) {
    const Fvector3d a = u[z][x][y];
    if (!increment) return a;
    const Fvector3d b = entry_[z][x][y];
    return Fvector3d{a.x + b.x, a.y + b.y, a.z + b.z};
  };
  // Whether a truth exists does not depend on the voxel, so one probe at the origin decides for
  // the whole grid and makes the later dereferences valid.
  const bool known = Truth(Ivector3d{0, 0, 0}) != nullptr;
  double changeDrv = 0, errDrv = 0;
  for (int k = 0; k < n_; ++k) {
    const Ivector3d p = driving_[k];
    const Fvector3d now = field(p.x, p.y, p.z);
    changeDrv += Distance(now, entry_[p.z][p.x][p.y]);
    if (known) errDrv += Distance(now, *Truth(p));
  }
  double changeAll = 0, changeMax = 0, errAll = 0;
  long count = 0;
  for (int z = 0; z < Z_; ++z)
    for (int x = 0; x < X_; ++x)
      for (int y = 0; y < Y_; ++y) {
        const Fvector3d now = field(x, y, z);
        const double change = Distance(now, entry_[z][x][y]);
        // Taken before the intensity test, so the maximum covers the background as well, while the
        // means below leave it out.
        changeMax = std::max(changeMax, change);
        if (!(model_[z][x][y].Element[1] > 0)) continue;
        changeAll += change;
        if (known) errAll += Distance(now, *Truth(Ivector3d{x, y, z}));
        ++count;
      }
  const double kd = n_ > 0 ? 1.0 / n_ : 0.0, ka = count > 0 ? 1.0 / count : 0.0;
  const LevelState& s = State();
  std::fprintf(stderr,
               "trace L%d i%d %s %s change_drv=%.4f change_all=%.4f change_max=%.4f err_drv=%.4f "
               "err_all=%.4f\n",
               s.level, s.iteration, kSideNames[side_], name, changeDrv * kd, changeAll * ka,
               changeMax, known ? errDrv * kd : -1.0, known ? errAll * ka : -1.0);
}

}  // namespace enginetrace
