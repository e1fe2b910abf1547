// The brain extraction tools on small volumes built in memory: estimates, the
// forces of one vertex, drawing, filling and the skull search.
#include "kelvtools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kelv2single.h"
#include "TestProcess.h"
#include "phantom.h"
#include "stream_capture.h"

namespace {

using mesh::Mesh;
using mesh::Pt;
using mesh::Vec;
using VOLARIS::volume;

// Counts are in voxels and dx, dy, dz in mm. Thresholds and distances passed to the tools are
// therefore in mm once the sizes differ from 1, while value(x, y, z) still takes indices.
volume<float> filled(int nx, int ny, int nz, float value, float dx = 1, float dy = 1, float dz = 1) {
  volume<float> v(nx, ny, nz);
  v.setdims(dx, dy, dz);
  std::fill(v.nsfbegin(), v.nsfend(), value);
  return v;
}

// Sets every voxel whose index satisfies the predicate.
template <class T>
void paint(volume<T>& v, T value, const std::function<bool(int, int, int)>& where) {
  // The predicate gets voxel indices, not mm. Voxels it rejects keep their value, so calls can be
  // layered, as the skull test does with a ball and then a shell.
  for (int z = 0; z < v.zsize(); ++z)
    for (int y = 0; y < v.ysize(); ++y)
      for (int x = 0; x < v.xsize(); ++x)
        if (where(x, y, z)) v.value(x, y, z) = value;
}

// A unit icosahedral sphere refined n - 1 times, scaled by r about centre c.
Mesh sphere(int n, double r, const Pt& c) {
  Mesh m;
  mesh::make_mesh_from_icosa(n, m);
  // The order matters: the unit sphere is moved to c first, so scaling about c leaves the centre
  // in place. Scaling about c while the sphere was still at the origin would also shift its
  // centre. With r = 8 and c = (15, 15, 15) the surface spans 7 to 23 on each axis.
  m.translation(c.X, c.Y, c.Z);
  m.rescale(r, c);
  return m;
}

// ---- Options and names --------------------------------------------------------------

TEST(KelvOptions, UsageListsTheTwelveOptionsInOrder) {
  Utilities::OptionParser parser(kelv::title, kelv::examples);
  kelv::add_options(parser);
  StreamCapture err(std::cerr);
  parser.usage();
  const std::string text = err.str();
  EXPECT_NE(text.find("KELV (Brain Extraction Tool) v2.1"), std::string::npos);
  EXPECT_NE(text.find("kelv2 <input_fileroot> <output_fileroot> [options]"), std::string::npos);
  EXPECT_NE(text.find("\t-f <f>\t\tfractional intensity threshold (0->1); default=0.5;"),
            std::string::npos);
  EXPECT_NE(text.find("\t-c <x y z>\tcentre-of-gravity (voxels not mm) of initial mesh surface."),
            std::string::npos);
  // Each search starts one past the previous hit, so a key printed out of order is not found. The
  // tab in front keeps a short key such as -f from matching inside a description.
  std::size_t at = 0;
  for (const char* key : {"-o,--outline", "-m,--mask", "-s,--skull", "-n,--nooutput", "-f", "-g",
                          "-r,--radius", "-c", "-t,--threshold", "-e,--mesh", "-v,--verbose",
                          "-h,--help"}) {
    const std::size_t found = text.find(std::string("\t") + key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found + 1;
  }
  EXPECT_FLOAT_EQ(kelv::fractional_threshold.value(), 0.35f);
}

TEST(KelvNames, CleaningStripsImageSuffixesOfTheLastComponent) {
  // The cases cover repeated suffixes (x.hdr.img loses both), a suffix inside a directory name,
  // which stays, and .gz, which goes together with .img or .hdr but is kept after .nii.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a.img.gz", "a"},        {"x.hdr.img", "x"},
               {"subj.hdr", "subj"},     {"d/run.img.d/s1", "d/run.img.d/s1"},
               {"d.hdr/s.img", "d.hdr/s"}, {"plain", "plain"},
               {"s.nii.gz", "s.nii.gz"}, {"a.hdr.gz", "a"}};
  for (const auto& c : cases) EXPECT_EQ(kelv::clean_name(c.in), c.out) << c.in;
}

// ---- Estimates ------------------------------------------------------------------------

TEST(KelvEstimate, MedianIsTheLowerMiddleOfTheValuesStrictlyInside) {
  // The expected rank, counted from one in sorted order, is half the count rounded down, but at
  // least 1. Five values give the second, 20, rather than the middle one, 30; two values give the
  // first, 10; a single value gives itself.
  const struct {
    std::vector<float> values;
    float expected;
  } cases[] = {{{10, 20, 30, 40, 50}, 20}, {{10, 20, 30, 40}, 20}, {{30}, 30}, {{50, 10}, 10}};
  for (const auto& c : cases) {
    // The zero background lies below the lower limit of 5, and a radius of 100 takes in the whole
    // volume, so the values written along the row are the ones that can count.
    volume<float> image = filled(12, 3, 3, 0);
    for (std::size_t i = 0; i < c.values.size(); ++i) image.value(static_cast<int>(i) + 1, 1, 1) = c.values[i];
    EXPECT_EQ(kelv::median_intensity(image, Pt(0, 1, 1), 100, 5, 60), c.expected);
  }
}

TEST(KelvEstimate, MedianExcludesTheLimitsAndTheSphereBorder) {
  volume<float> image = filled(9, 1, 1, 0);
  // t2 = 5 and t98 = 60 themselves, then 30 exactly at the radius 4 from x = 0.
  image.value(1, 0, 0) = 5;
  image.value(2, 0, 0) = 60;
  image.value(3, 0, 0) = 40;
  image.value(4, 0, 0) = 30;
  EXPECT_EQ(kelv::median_intensity(image, Pt(0, 0, 0), 4, 5, 60), 40);
  // With 40 gone, the remaining values are 0, the two limits themselves and the 30 on the border,
  // so nothing qualifies and the call has to throw instead of returning a number.
  image.value(3, 0, 0) = 0;
  try {
    kelv::median_intensity(image, Pt(0, 0, 0), 4, 5, 60);
    FAIL() << "no value qualifies";
  } catch (const kelv::EstimateError& e) {
    EXPECT_EQ(e.fault(), kelv::EstimateFault::no_median);
  }
}

TEST(KelvEstimate, RadiusIsThatOfASphereOfTheSupportVolume) {
  const volume<float> image = filled(7, 5, 4, 1, 1.5f, 2.0f, 0.7f);
  volume<float> support = filled(7, 5, 4, 0);
  // The template argument is spelled out because the literal 1 is an int, which would conflict
  // with the float deduced from the volume. The pattern sets 47 of the 140 voxels.
  paint<float>(support, 1, [](int x, int y, int z) { return (x + y + z) % 3 == 0; });
  int n = 0;
  for (const float* p = support.fbegin(); p != support.fend(); ++p) n += *p > 0;
  // This inverts V = 4/3 pi r^3 for V = voxel volume times count: 2.1 mm^3 times 47 is 98.7 mm^3,
  // a radius of about 2.87 mm. The support was built with 1 mm voxels, so a match also shows that
  // the voxel size comes from the image.
  const double expected =
      std::pow(static_cast<double>(1.5f) * 2.0f * 0.7f * n * 0.75 / M_PI, 1.0 / 3.0);
  EXPECT_NEAR(kelv::start_sphere(image, support, 0, 1, 1, 1, 0, 1).radius, expected, 1e-12 * expected);
}

TEST(KelvEstimate, DarkSupportVoxelsPushTheCentreAway) {
  volume<float> image = filled(11, 1, 1, 0);
  volume<float> support = filled(11, 1, 1, 1);
  image.value(2, 0, 0) = 100;
  image.value(8, 0, 0) = 100;
  // Voxels at t2 weigh nothing; the two bright ones balance at x = 5 ...
  EXPECT_DOUBLE_EQ(kelv::start_sphere(image, support, 1, 0, 0, 0, 0, 100).centre.X, 5);
  // ... and a voxel darker than t2 near x = 2 pushes the centre toward x = 8.
  image.value(1, 0, 0) = -20;
  // With weights 100, 100 and -20 the mean is 980 / 180, about 5.44. Weighting by magnitude would
  // give 1020 / 220, about 4.64, and fail here.
  EXPECT_GT(kelv::start_sphere(image, support, 1, 0, 0, 0, 0, 100).centre.X, 5);
}

TEST(KelvEstimate, SupportFaultsAreReported) {
  const volume<float> image = filled(4, 4, 4, 10);
  const volume<float> empty = filled(4, 4, 4, 0);
  const volume<float> full = filled(4, 4, 4, 1);
  // The first call gives a radius and leaves the centre to be estimated, the second does the
  // reverse; either estimate needs support voxels. In the third the image equals the lower
  // threshold of 10 throughout, so the weights sum to 0 although the support is full.
  const struct {
    std::function<void()> call;
    kelv::EstimateFault fault;
  } cases[] = {
      {[&] { kelv::start_sphere(image, empty, 1, 0, 0, 0, 0, 20); }, kelv::EstimateFault::empty_support},
      {[&] { kelv::start_sphere(image, empty, 0, 1, 1, 1, 0, 20); }, kelv::EstimateFault::empty_support},
      {[&] { kelv::start_sphere(image, full, 1, 0, 0, 0, 10, 20); }, kelv::EstimateFault::zero_weight},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE rather than FAIL, so that the remaining cases still run after one that raises
      // nothing.
      ADD_FAILURE() << "no fault raised";
    } catch (const kelv::EstimateError& e) {
      EXPECT_EQ(e.fault(), c.fault);
    }
  }
  EXPECT_EQ(kelv::estimate_message(kelv::EstimateFault::empty_support, "sup", "img"),
            "error: support volume sup has no voxel above 0");
  EXPECT_EQ(kelv::estimate_message(kelv::EstimateFault::zero_weight, "sup", "img"),
            "error: weighted centre of sup is undefined (weight sum 0)");
  EXPECT_EQ(kelv::estimate_message(kelv::EstimateFault::no_median, "sup", "img"),
            "error: no voxel of img inside the initial sphere lies strictly between thresh2 and "
            "thresh98");
  // A short axis is the cause of a missing median only.
  EXPECT_EQ(kelv::estimate_message(kelv::EstimateFault::no_median, "sup", "img", "axis 3 is too short"),
            "error: img: axis 3 is too short");
  EXPECT_EQ(kelv::estimate_message(kelv::EstimateFault::empty_support, "sup", "img", "axis 3 is too short"),
            "error: support volume sup has no voxel above 0");
}

// A noisy ball in a 24^3 volume, its support the whole ball.
struct Ball {
  // Planes are 2 mm apart, so the ball's centre, voxel (12, 11, 12), lies at (12, 11, 24) mm. A
  // mix-up of voxels and mm shows along z, where the two differ.
  volume<float> image = filled(24, 24, 24, 0, 1.0f, 1.0f, 2.0f);
  volume<float> support = filled(24, 24, 24, 0, 1.0f, 1.0f, 2.0f);
  Ball() {
    phantom::Random rng(3);
    for (int z = 0; z < 24; ++z)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
          // Distance in mm from the centre: x and y indices are already mm, z is doubled.
          const double d = std::hypot(x - 12.0, y - 11.0, 2.0 * z - 24.0);
          if (d < 8) {
            image.value(x, y, z) = static_cast<float>(100 + 3 * rng.normal());
            support.value(x, y, z) = 1;
          }
        }
  }
};

TEST(KelvEstimate, ZeroCentreAndZeroRadiusMeanEstimate) {
  Ball ball;
  Mesh estimated;
  mesh::make_mesh_from_icosa(2, estimated);
  // The four trailing arguments are the radius in mm and the centre in voxels; zeros ask for
  // estimates. The returned centre is in mm, hence 24 for plane 12.
  const kelv::kelv_parameters p =
      kelv::new_adjust_initial_mesh(ball.image, estimated, ball.support, 0, 0, 0, 0);
  EXPECT_NEAR(p.cog_x, 12, 0.2);
  EXPECT_NEAR(p.cog_y, 11, 0.2);
  EXPECT_NEAR(p.cog_z, 24, 0.2);
  // The centre 1, 1, 1 passed here is a dummy that keeps start_sphere from estimating one; the
  // radius depends on the support's volume and not on where the centre lies.
  EXPECT_DOUBLE_EQ(p.radius, kelv::start_sphere(ball.image, ball.support, 0, 1, 1, 1, p.t2, p.t98).radius);
  // The threshold t sits a tenth of the way from t2 to t98.
  EXPECT_DOUBLE_EQ(p.t, p.t2 + 0.1 * (p.t98 - p.t2));
  // The sphere has half the radius around the centre.
  for (const mesh::Mpoint* v : estimated._points)
    EXPECT_NEAR((v->get_coord() - Pt(p.cog_x, p.cog_y, p.cog_z)).norm(), p.radius / 2, 1e-6);

  Mesh given;
  mesh::make_mesh_from_icosa(2, given);
  const kelv::kelv_parameters q =
      kelv::new_adjust_initial_mesh(ball.image, given, ball.support, 9, 10, 10, 11);
  EXPECT_EQ(q.radius, 9);
  EXPECT_DOUBLE_EQ(q.cog_x, 10);
  // The given centre was voxel plane 11, which becomes 22 mm with 2 mm planes. The radius comes
  // back as passed, 9, and not as the halved radius of the start sphere.
  EXPECT_DOUBLE_EQ(q.cog_z, 22);

  // Without a support, the voxels brighter than t stand in for it.
  Mesh bright;
  mesh::make_mesh_from_icosa(2, bright);
  const kelv::kelv_parameters b = kelv::adjust_initial_mesh(ball.image, bright, 0, 0, 0, 0);
  EXPECT_NEAR(b.cog_x, p.cog_x, 0.2);
  EXPECT_NEAR(b.radius, p.radius, 0.5);
}

TEST(KelvEstimate, GivenCentreAndRadiusAcceptAnEmptySupport) {
  Ball ball;
  const volume<float> empty = filled(24, 24, 24, 0, 1, 1, 2);
  Mesh m;
  mesh::make_mesh_from_icosa(2, m);
  const kelv::kelv_parameters p = kelv::new_adjust_initial_mesh(ball.image, m, empty, 10, 12, 11, 12);
  // The ball's values scatter around 100, so a median above 80 shows that tm was measured in the
  // image within the given sphere, with no help from the support.
  EXPECT_GT(p.tm, 80);
}

// ---- Schedule and forces ------------------------------------------------------------

TEST(KelvEvolution, ScheduleAndGlobalThreshold) {
  // The factor stays at 1000 up to step 1125 and then drops by 2.664 a step: 1000 - 2.664 at step
  // 1126, and 1000 - 374 x 2.664 = 3.664 at step 1499.
  EXPECT_EQ(kelv::incfactor(0), 1000);
  EXPECT_EQ(kelv::incfactor(1125), 1000);
  EXPECT_NEAR(kelv::incfactor(1126), 997.336, 1e-9);
  EXPECT_NEAR(kelv::incfactor(1499), 3.664, 1e-9);
  // The expected value agrees with f raised to the power 0.275.
  EXPECT_DOUBLE_EQ(kelv::global_threshold(0.35f), 0.7492361269142941);
  // The spacing is measured at step 0, at 50, and then at each multiple of 100. A caller has to
  // keep its spacing variable from step to step, as the loops in the tests below do.
  std::vector<int> measured;
  for (int j = 0; j < kelv::kSteps; ++j)
    if (kelv::measures_spacing(j)) measured.push_back(j);
  EXPECT_EQ(measured, (std::vector<int>{0, 50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000,
                                        1100, 1200, 1300, 1400}));
}

TEST(KelvEvolution, IntensityFactorInTissueAndOverBackground) {
  const double lt = kelv::global_threshold(0.35f);
  const Pt P(10, 10, 10);
  const Vec n(0, 0, 1);
  // Samples are held between t2 and tm. On the bright image Imin = Imax = 100, so tl = 10 + 90 lt
  // and the factor is 2 (100 - tl) / 90 = 2 (1 - lt), about 0.50. On the dark one Imin = 10, which
  // gives -2 lt, about -1.50, whatever Imax is.
  const double t2 = 10, tm = 100, t = 30;
  // Brighter than tm all along the ray: pushed outward.
  EXPECT_NEAR(kelv::intensity_factor(filled(20, 20, 20, 200), P, n, lt, t2, tm, t, 7, 3),
              2 * (1 - lt), 1e-12);
  // Darker than t2 all along: pulled inward.
  EXPECT_NEAR(kelv::intensity_factor(filled(20, 20, 20, 0), P, n, lt, t2, tm, t, 7, 3), -2 * lt,
              1e-12);
  // A ray whose far end leaves the image gives nothing.
  EXPECT_EQ(kelv::intensity_factor(filled(20, 20, 20, 200), Pt(10, 10, 5), n, lt, t2, tm, t, 7, 3), 0);
}

TEST(KelvEvolution, IntensityFactorSamplesTheDarkestWithinDepth) {
  const double lt = 0.5, t2 = 10, tm = 100, t = 30;
  // Bright except one dark voxel 5 mm inside (z = 5 for a vertex at z = 10).
  volume<float> image = filled(20, 20, 20, 200);
  image.value(10, 10, 5) = 40;
  const double fi = kelv::intensity_factor(image, Pt(10, 10, 10), Vec(0, 0, 1), lt, t2, tm, t, 7, 3);
  // Imin = 40, Imax = tm: tl = 55, fi = 2 (40 - 55) / 90.
  EXPECT_NEAR(fi, 2 * (40 - 55) / 90.0, 1e-12);
  // Deeper than depth1 it is not seen.
  image.value(10, 10, 5) = 200;
  // z = 2 is 8 mm inside the vertex, one step past the deepest sample at z = 3. The voxel at z = 5
  // was reset first, or it would still be the minimum.
  image.value(10, 10, 2) = 40;
  EXPECT_NEAR(kelv::intensity_factor(image, Pt(10, 10, 10), Vec(0, 0, 1), lt, t2, tm, t, 7, 3),
              2 * (1 - lt), 1e-12);
}

TEST(KelvEvolution, VertexOutsideTheImageMovesByTangentSmoothingAndPrior) {
  const volume<float> image = filled(20, 20, 20, 100);
  volume<float> prior = filled(20, 20, 20, 0.8f);
  // The sphere reaches x = 23 while the last voxel is x = 19, so the vertices on that side have
  // rays that start outside the image.
  Mesh m = sphere(3, 9, Pt(14, 10, 10));
  const double t2 = 5, tm = 100, t = 20;
  kelv::StepSettings s;
  s.bt = kelv::global_threshold(0.35f);
  s.boost = 2;
  s.incfactor = 1000;
  s.E = kelv::kE;
  s.F = kelv::kF;
  s.cog_z = 10;
  s.radius = 18;
  s.depth1 = 7;
  s.depth2 = 3;
  const double l = kelv::mean_spacing(m);
  // Positions, normals and neighbour differences are recorded before the step, which moves the
  // vertices they are computed from.
  std::vector<Pt> before;
  std::vector<Vec> expected;
  std::vector<bool> outside;
  for (const mesh::Mpoint* v : m._points) {
    const Pt& P = v->get_coord();
    before.push_back(P);
    const Vec n = v->local_normal();
    const Vec sv = v->difference_vector();
    // sn is the part of the pull towards the neighbours that lies along the normal; sv - sn is the
    // tangential rest, which evens out the spacing of the vertices.
    const Vec sn = (sv | n) * n;
    // The weight of the normal part is a sigmoid of the local curvature, estimated as 2 |sn| /
    // l^2, so it runs from 0 where the surface is flat towards 1 where it bends sharply.
    double ws = (1 + std::tanh(s.F * (2 * std::fabs(sn | n) / (l * l) - s.E))) / 2;
    // The normal points outward, so a positive product means the vertex sits in a dent below its
    // neighbours. There the weight is multiplied by incfactor and capped at 1: with 1000, a weight
    // of 0.001 already gives full smoothing.
    if ((sv | n) > 0) ws = std::min(ws * s.incfactor, 1.0);
    const int ix = static_cast<int>(P.X + 0.5), iy = static_cast<int>(P.Y + 0.5),
              iz = static_cast<int>(P.Z + 0.5);
    // Outside the volume the prior counts as 0. The term below then pulls inward by 0.025 l, while
    // the 0.8 inside pushes outward by 0.015 l.
    const double q = image.in_bounds(ix, iy, iz) ? 0.8f : 0.0;
    // Half of the tangential part, the weighted normal part and the prior's push along the normal.
    // There is no intensity term, since a ray that leaves the image gives 0.
    expected.push_back((0.5 * (sv - sn) + ws * sn) + (q - 0.5) * l * 0.05 * n);
    // The first sample, 1 mm inside, already lies beyond x = 19.
    outside.push_back(P.X - n.X + 0.5 >= 20);
  }
  // The 0 is overwritten because step 0 measures the spacing, and it does so before moving
  // anything, so the result equals the mean taken above.
  double spacing = 0;
  kelv::step_of_computation(image, m, prior, s.bt, s.boost, s.incfactor, 0, spacing, t2, tm, t, s.E,
                            s.F, s.cog_z, s.radius, 0, 7, 3);
  EXPECT_DOUBLE_EQ(spacing, l);
  int checked = 0;
  for (int i = 0; i < m.nvertices(); ++i) {
    if (!outside[i]) continue;
    ++checked;
    const Vec moved = m._points[i]->get_coord() - before[i];
    EXPECT_NEAR(moved.X, expected[i].X, 1e-12);
    EXPECT_NEAR(moved.Y, expected[i].Y, 1e-12);
    EXPECT_NEAR(moved.Z, expected[i].Z, 1e-12);
  }
  // Guards against an empty comparison, should the geometry change so that few vertices lie
  // outside.
  EXPECT_GT(checked, 10);
}

TEST(KelvEvolution, StepDoesNotDependOnVertexOrder) {
  Ball ball;
  const volume<float> prior = filled(24, 24, 24, 0.5f, 1, 1, 2);
  Mesh forward = sphere(3, 5, Pt(12, 11, 24));
  Mesh reversed = sphere(3, 5, Pt(12, 11, 24));
  // The shape is the same and only the visiting order differs. A step that moved vertices while
  // others still had to read them as neighbours would give different results for the two lists.
  std::reverse(reversed._points.begin(), reversed._points.end());
  double lf = 0, lr = 0;
  for (int j = 0; j < 3; ++j) {
    kelv::step_of_computation(ball.image, forward, prior, 0.75, 2, 1000, j, lf, 5, 100, 20, kelv::kE,
                              kelv::kF, 24, 10, 0, 7, 3);
    kelv::step_of_computation(ball.image, reversed, prior, 0.75, 2, 1000, j, lr, 5, 100, 20, kelv::kE,
                              kelv::kF, 24, 10, 0, 7, 3);
  }
  // Undoes the reversal so that equal indices name the same vertex again.
  std::reverse(reversed._points.begin(), reversed._points.end());
  for (int i = 0; i < forward.nvertices(); ++i) {
    EXPECT_NEAR(forward._points[i]->get_coord().X, reversed._points[i]->get_coord().X, 1e-9);
    EXPECT_NEAR(forward._points[i]->get_coord().Z, reversed._points[i]->get_coord().Z, 1e-9);
  }
}

// ---- Drawing, mask and skull ---------------------------------------------------------

TEST(KelvDrawing, SegmentsAreSampledEveryHalfSmallestVoxel) {
  // 2 mm voxels: a 1.5 mm segment is sampled at 0 and 1 mm, reaching the second voxel.
  volume<short> vol(6, 3, 3);
  vol.setdims(2, 2, 2);
  // Drawing writes 0, so the volume starts at 1 to make drawn voxels visible.
  std::fill(vol.nsfbegin(), vol.nsfend(), static_cast<short>(1));
  kelv::draw_segment(vol, Pt(1.5, 0, 0), Pt(0, 0, 0));
  EXPECT_EQ(vol(0, 0, 0), 0);
  // The sample at 1 mm is half a voxel along x, which rounds up to voxel 1.
  EXPECT_EQ(vol(1, 0, 0), 0);
  EXPECT_EQ(vol(2, 0, 0), 1);
  // A zero-length segment draws its one point; points outside are skipped.
  kelv::draw_segment(vol, Pt(6, 4, 4), Pt(6, 4, 4));
  EXPECT_EQ(vol(3, 2, 2), 0);
  // No value is checked here; the call has to return without writing outside the volume.
  kelv::draw_segment(vol, Pt(-9, -9, -9), Pt(-7, -9, -9));

  // The float form truncates instead of flooring: -0.8 mm reaches voxel 0.
  volume<float> fv = filled(4, 1, 1, 0);
  // Rounding adds a half first: -1.2 + 0.5 = -0.7, which truncates to 0, whereas flooring would
  // give -1 and skip the point.
  kelv::draw_segment_bis(fv, Pt(-1.2, 0, 0), Pt(-1.2, 0, 0), 7);
  EXPECT_EQ(fv(0, 0, 0), 7);
}

TEST(KelvDrawing, MaskIsZeroOnAndInsideTheSurface) {
  volume<float> image = filled(30, 30, 30, 50);
  // One voxel brighter than the rest sets the drawing value to 90, so the drawn surface stands out
  // from the tissue at 50. It lies far outside the sphere and is left out of the count below.
  image.value(1, 1, 1) = 90;
  const Mesh m = sphere(4, 8, Pt(15, 15, 15));
  const volume<short> mask = kelv::make_mask_from_mesh(image, m);
  EXPECT_EQ(mask(15, 15, 15), 0);
  EXPECT_EQ(mask(15, 15, 21), 0);
  EXPECT_EQ(mask(15, 15, 25), 1);
  EXPECT_EQ(mask(0, 0, 0), 1);
  // The overlay draws the surface at the image's maximum; those voxels count as
  // brain, and the brain image keeps them.
  const volume<float> overlay = kelv::draw_mesh_bis(image, m);
  const volume<float> brain = kelv::inside_mesh(image, m);
  int drawn = 0;
  for (int z = 0; z < 30; ++z)
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        if (overlay(x, y, z) != 90 || (x == 1 && y == 1 && z == 1)) continue;
        ++drawn;
        // This ties the two drawings together: a voxel the overlay marks as surface must be brain
        // in the mask, where 0 means brain, and must keep its image value in the brain volume.
        EXPECT_EQ(mask(x, y, z), 0);
        EXPECT_EQ(brain(x, y, z), 50);
      }
  EXPECT_GT(drawn, 300);
  EXPECT_EQ(brain(15, 15, 15), 50);
  EXPECT_EQ(brain(15, 15, 26), 0);
}

TEST(KelvDrawing, AGapInTheSurfaceLetsTheFillLeak) {
  const volume<float> image = filled(30, 30, 30, 50);
  // With n = 1 the icosahedron is not refined, so its 20 triangles are large and removing one
  // leaves a hole many voxels wide.
  Mesh m = sphere(1, 10, Pt(15, 15, 15));
  // The list holds raw pointers, so the deleted one is popped before anything walks the list
  // again.
  delete m._triangles.front();
  m._triangles.pop_front();
  const volume<short> mask = kelv::make_mask_from_mesh(image, m);
  // The fill writes 0 from the inside, so once it escapes through the hole it covers the whole
  // volume and no voxel is left at 1.
  for (const short* p = mask.fbegin(); p != mask.fend(); ++p) ASSERT_EQ(*p, 0);
}

TEST(KelvDrawing, SurfaceCentreOutsideTheVolumeIsAnError) {
  const volume<float> image = filled(10, 10, 10, 50);
  const Mesh m = sphere(2, 3, Pt(30, 5, 5));
  EXPECT_THROW(kelv::make_mask_from_mesh(image, m), kelv::RunError);
  // Comparisons with NaN are false, so a test for being below 0 or past the end would let this
  // centre through; it has to be rejected as well.
  const Mesh nan = sphere(2, 3, Pt(NAN, 5, 5));
  EXPECT_THROW(kelv::make_mask_from_mesh(image, nan), kelv::RunError);
}

TEST(KelvSkull, ABrightShellOutsideASphereGivesSkullVoxels) {
  // Brain 100 to radius 10, dark gap to 13, bright shell 200 to 17, air beyond.
  volume<float> image = filled(40, 40, 40, 0);
  paint<float>(image, 100, [](int x, int y, int z) { return std::hypot(x - 20, y - 20, z - 20) < 10; });
  paint<float>(image, 200, [](int x, int y, int z) {
    const double d = std::hypot(x - 20, y - 20, z - 20);
    return d >= 13 && d < 17;
  });
  const Mesh m = sphere(4, 10, Pt(20, 20, 20));
  const volume<float> skull = kelv::find_skull(image, m, 0, 20, 200);
  int found = 0;
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const float v = skull(x, y, z);
        if (v == 0) continue;
        // Skull voxels are marked with a fixed 100, not with the shell's intensity of 200.
        ASSERT_EQ(v, 100);
        const double d = std::hypot(x - 20, y - 20, z - 20);
        // The limits are the surface's radius of 10 and the shell's outer radius of 17, each moved
        // out by half a voxel for rounding.
        EXPECT_GT(d, 10.5);
        EXPECT_LT(d, 17.5);
        ++found;
      }
  EXPECT_GT(found, 100);
}

// A final surface mostly beyond every face of the volume, or one whose mask
// holds every voxel, outlines no brain; one that crosses some faces, even
// with most of its vertices (a head cut by the last plane, a slab of a head,
// a head in a corner), does.
TEST(KelvDrawing, FinalSurfacesThatOutlineNoRegion) {
  // From the centre (15, 15, 15) the faces are about 15 mm away and the farthest corner about 26
  // mm. Radius 20 therefore passes the faces but leaves the corners outside, while radius 40 takes
  // in the whole volume; the two give different errors. The slab and corner cases pass because
  // some faces are not crossed.
  const struct {
    const char* label;
    int planes;  // of the 30 x 30 volume
    Mesh m;
    std::string error;  // the start of RunError's text; empty: no error
  } cases[] = {
      {"inside", 30, sphere(4, 8, Pt(15, 15, 15)), ""},
      {"crossing the last plane", 30, sphere(4, 10, Pt(15, 15, 26)), ""},
      {"mostly beyond the first and last planes", 8, sphere(4, 10, Pt(15, 15, 3.5)), ""},
      {"mostly beyond a corner", 30, sphere(4, 10, Pt(29.4, 29.4, 29.4)), ""},
      {"around the volume", 30, sphere(4, 40, Pt(15, 15, 15)), "the final surface encloses the whole volume"},
      {"mostly beyond every face", 30, sphere(4, 20, Pt(15, 15, 15)),
       "the final surface has left the volume: "},
      {"shrunk below a voxel", 30, sphere(4, 0.2, Pt(15.3, 15.3, 15.3)),
       "the final surface, of mean radius 0.2 mm, closes around no voxel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const volume<float> image = filled(30, 30, c.planes, 50);
    // The mask is made outside the try block, so a RunError thrown here fails the test instead of
    // passing for the one expected from the check.
    const volume<short> outside = kelv::make_mask_from_mesh(image, c.m);
    if (c.error.empty()) {
      EXPECT_NO_THROW(kelv::check_outlines_a_region(outside, c.m));
      continue;
    }
    try {
      kelv::check_outlines_a_region(outside, c.m);
      ADD_FAILURE() << "no error";
    } catch (const kelv::RunError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// An axis is too short for kelv2single's working grid when it has more than
// one voxel and is widened (under 20 mm, a voxel count times a voxel size in
// single precision), and for kelv2's when it is under the inward search's
// 6 mm; the first such axis is named with what it needs.
TEST(KelvShortAxes, TheFirstAxisTooShortForTheWorkingGridIsNamed) {
  const std::string widened = ", and along an axis of more than one voxel shorter than 20 mm the surface works "
                              "with 200 mm voxels, too coarse for it to close around a brain; the axis needs at "
                              "least 20 mm (";
  const std::string searched = ", less than the 6 mm between the first and the last sample of its inward search (1 to "
                               "7 mm inside), so no vertex facing along the axis reads the image; the axis needs at "
                               "least 6 mm (";
  const std::string axis3 = "axis 3 is too short for the surface: its ";
  const struct {
    const char* label;
    volume<float> image;
    // The two causes are independent: 19 planes of 1 mm fail only the first, a single plane of 3
    // mm only the second, and 11 planes of 0.5 mm both. Lengths of exactly 20 mm and 6 mm pass.
    std::string widened, searched;  // the causes; "" for none
  } cases[] = {
      {"20 planes of 1 mm", filled(30, 30, 20, 0), "", ""},
      {"19 planes of 1 mm", filled(30, 30, 19, 0),
       axis3 + "19 voxels of 1 mm extend 19 mm" + widened + "20 voxels of 1 mm), or a single voxel", ""},
      {"40 planes of 0.5 mm", filled(30, 30, 40, 0, 1, 1, 0.5f), "", ""},
      {"39 planes of 0.5 mm", filled(30, 30, 39, 0, 1, 1, 0.5f),
       axis3 + "39 voxels of 0.5 mm extend 19.5 mm" + widened + "40 voxels of 0.5 mm), or a single voxel", ""},
      {"12 planes of 0.5 mm", filled(30, 30, 12, 0, 1, 1, 0.5f),
       axis3 + "12 voxels of 0.5 mm extend 6 mm" + widened + "40 voxels of 0.5 mm), or a single voxel", ""},
      {"11 planes of 0.5 mm", filled(30, 30, 11, 0, 1, 1, 0.5f),
       axis3 + "11 voxels of 0.5 mm extend 5.5 mm" + widened + "40 voxels of 0.5 mm), or a single voxel",
       axis3 + "11 voxels of 0.5 mm extend 5.5 mm" + searched + "12 voxels of 0.5 mm)"},
      {"1 plane of 3 mm", filled(30, 30, 1, 0, 1, 1, 3), "",
       axis3 + "1 voxel of 3 mm extends 3 mm" + searched + "2 voxels of 3 mm)"},
      {"4 rows and 4 planes", filled(30, 4, 4, 0),
       "axis 2 is too short for the surface: its 4 voxels of 1 mm extend 4 mm" + widened +
           "20 voxels of 1 mm), or a single voxel",
       "axis 2 is too short for the surface: its 4 voxels of 1 mm extend 4 mm" + searched + "6 voxels of 1 mm)"},
      // Voxels a header may give that no int, nor single precision, counts
      // to 20 mm: the count is the quotient, at once.
      {"20 planes of 1e-9 mm", filled(30, 30, 20, 0, 1, 1, 1e-9f),
       axis3 + "20 voxels of 1e-09 mm extend 2e-08 mm" + widened + "2e+10 voxels of 1e-09 mm), or a single voxel",
       axis3 + "20 voxels of 1e-09 mm extend 2e-08 mm" + searched + "6e+09 voxels of 1e-09 mm)"},
      {"20 planes of 1e-6 mm", filled(30, 30, 20, 0, 1, 1, 1e-6f),
       axis3 + "20 voxels of 1e-06 mm extend 2e-05 mm" + widened + "2e+07 voxels of 1e-06 mm), or a single voxel",
       axis3 + "20 voxels of 1e-06 mm extend 2e-05 mm" + searched + "6000000 voxels of 1e-06 mm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kelv::widened_axis_cause(c.image), c.widened);
    EXPECT_EQ(kelv::search_axis_cause(c.image), c.searched);
  }
}

// The start sphere that holds every voxel centre: twice the distance from the
// centre to the farthest corner voxel, per axis in the volume's voxel sizes.
TEST(KelvEstimates, EnclosingHeadRadiusReachesTheFarthestCorner) {
  const volume<float> image = filled(11, 21, 5, 1, 2, 1, 3);  // 20 x 20 x 12 mm between corner voxels
  EXPECT_DOUBLE_EQ(kelv::enclosing_head_radius(image, Pt(0, 0, 0)), 2 * std::sqrt(400 + 400 + 144.0));
  EXPECT_DOUBLE_EQ(kelv::enclosing_head_radius(image, Pt(10, 10, 6)), 2 * std::sqrt(100 + 100 + 36.0));
  // A centre outside the volume: the farther end is 25 mm away along x, 15 mm along y and 6 mm
  // along z, about 29.8 mm in all. The head radius is twice that because the start sphere has half
  // the head radius.
  EXPECT_DOUBLE_EQ(kelv::enclosing_head_radius(image, Pt(-5, 15, 6)), 2 * std::sqrt(625 + 225 + 36.0));
}

// The files a save writes follow the output type, not the name's extension;
// a read opens the files the NIfTI library's search finds.
TEST(KelvRunFiles, FilesReadAndWrittenForAName) {
  const struct {
    const char* type;
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"ANALYZE", "d/out", {"d/out.hdr", "d/out.img"}},
      {"ANALYZE", "d/out.nii.gz", {"d/out.hdr", "d/out.img"}},
      {"NIFTI", "d/out_mask", {"d/out_mask.nii"}},
      {"NIFTI_GZ", "out.hdr", {"out.nii.gz"}},
      {"NIFTI_PAIR_GZ", "out", {"out.hdr.gz", "out.img.gz"}},
  };
  for (const auto& c : cases) {
    setenv("VQXOUTPUTTYPE", c.type, 1);
    EXPECT_EQ(kelv::files_written(c.name), c.files) << c.type << " " << c.name;
  }
  // The environment belongs to the whole process, so the last type would otherwise carry over to
  // later tests.
  unsetenv("VQXOUTPUTTYPE");

  testproc::TempDir dir;
  const phantom::Grid grid(3, 4, 5);
  ASSERT_FALSE(phantom::write_image(dir / "pair", phantom::Format::analyze, grid,
                                    std::vector<float>(grid.count(), 1)).empty());
  ASSERT_FALSE(phantom::write_image(dir / "single", phantom::Format::nifti_gz, grid,
                                    std::vector<float>(grid.count(), 1)).empty());
  EXPECT_EQ(kelv::files_read(dir / "pair.hdr"), (std::vector<std::string>{dir / "pair.hdr", dir / "pair.img"}));
  EXPECT_EQ(kelv::files_read(dir / "single"), std::vector<std::string>{dir / "single.nii.gz"});
  // A name with no files behind it gives an empty list rather than an error.
  EXPECT_TRUE(kelv::files_read(dir / "missing").empty());
}

// ---- The whole evolution on a small phantom ------------------------------------------

TEST(KelvEvolution, SmallPhantomBrainIsFound) {
  phantom::Grid grid(80, 72, 64);
  phantom::BrainHeadOptions o;
  // Grid and semi-axes both list the file's y first: the volume is 72 x 80 x 64 voxels and the
  // brain's semi-axes are 22, 27 and 19 mm along x, y and z.
  o.semi_axes[0] = 27;
  o.semi_axes[1] = 22;
  o.semi_axes[2] = 19;
  const phantom::BrainHead head = phantom::brain_head(grid, o);
  auto to_volume = [&](const std::vector<float>& v) {
    volume<float> out(grid.columns, grid.rows, grid.planes);
    std::copy(v.begin(), v.end(), out.nsfbegin());
    return out;
  };
  const volume<float> image = to_volume(head.image);
  const volume<float> support = to_volume(head.support);
  const volume<float> prior = to_volume(head.prior);
  Mesh m;
  mesh::make_mesh_from_icosa(5, m);
  const kelv::kelv_parameters p = kelv::new_adjust_initial_mesh(image, m, support, 0, 0, 0, 0);
  // Declared outside the loop because only some steps measure the spacing; the others work with
  // the value kept here.
  double l = 0;
  for (int j = 0; j < kelv::kSteps; ++j)
    kelv::step_of_computation(image, m, prior, kelv::global_threshold(0.35f), 2, kelv::incfactor(j), j,
                              l, p.t2, p.tm, p.t, kelv::kE, kelv::kF, p.cog_z, p.radius, 0, 7, 3);
  const volume<short> mask = kelv::make_mask_from_mesh(image, m);
  long both = 0, found = 0, truth = 0;
  for (std::size_t i = 0; i < head.brain.size(); ++i) {
    // The mask is 0 on and inside the surface, so 0 counts as brain.
    const bool in = mask.fbegin()[i] == 0;
    found += in;
    truth += head.brain[i];
    both += in && head.brain[i];
  }
  // Dice overlap: twice the shared voxels over the sum of both sizes, 1 for a perfect match.
  EXPECT_GE(2.0 * both / (found + truth), 0.90);
}

}  // namespace
