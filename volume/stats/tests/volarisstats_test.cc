/*
 * Checks the volume library's helpers against fixed results: the image exception, axis codes,
 * index reflection, extrapolation mapping, p-value lookup, size comparison, axis-swap rows and
 * property copies. Each test builds its own inputs, so the tests can run in any order. The simple
 * functions run through tables of cases, while the volume tests set up small volumes, call one
 * helper and read the outcome back through accessors. Error paths are checked by the exact text
 * they print.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "core/volaris.h"

using VOLARIS::volume;

namespace {

// Capture has to begin before the throw because the line is printed first. The flag tells a thrown
// exception from a plain return, and GetCapturedStderr() ends the capture.
TEST(ImageException, PrintsOneLineThenThrowsBaseException) {
  testing::internal::CaptureStderr();
  bool caught = false;
  try {
    VOLARIS::imthrow("Out of memory", 99);
  } catch (const NEWMAT::BaseException&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image Exception : #99 :: Out of memory\n");
}

TEST(Dimarg, ExactNamesOnly) {
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& k : {Case{"x", 1}, Case{"-x", -1}, Case{"x-", -1}, Case{"y", 2}, Case{"-y", -2},
                        Case{"y-", -2}, Case{"z", 3}, Case{"-z", -3}, Case{"z-", -3}, Case{"X", 0},
                        Case{" x", 0}, Case{"x ", 0}, Case{"", 0}, Case{"xy", 0}})
    EXPECT_EQ(VOLARIS::dimarg(k.name), k.code) << '"' << k.name << '"';
}

// Equal ends give that single index, and swapped ends act as the ordered range. For 0..4 the
// pattern repeats every 10 indices, so 10 gives 0 again.
TEST(Mirrorclamp, ReflectsRepeatingTheEdge) {
  struct Case {
    int x, x1, x2;
    int expected;
  };
  // The extremes guard against int overflow. In 0..4 the smallest int leaves remainder -8, which
  // becomes 2, and the largest leaves 7, which folds back to 2.
  const int imax = std::numeric_limits<int>::max();
  const int imin = std::numeric_limits<int>::min();
  for (const Case& k :
       {Case{7, 3, 3, 3}, Case{-1, 0, 4, 0}, Case{5, 4, 0, 4}, Case{1, 2, 5, 2}, Case{0, 2, 5, 3},
        Case{6, 2, 5, 5}, Case{7, 2, 5, 4}, Case{-2, 0, 4, 1}, Case{-3, 0, 4, 2}, Case{6, 0, 4, 3},
        Case{10, 0, 4, 0}, Case{3, 0, 4, 3}, Case{imin, 0, 4, 2}, Case{imax, 0, 4, 2},
        Case{imin, imin, imax, imin}, Case{imax, imin, imax, imax}, Case{0, imin, imax, 0}})
    EXPECT_EQ(VOLARIS::mirrorclamp(k.x, k.x1, k.x2), k.expected) << k.x << " in " << k.x1 << ".." << k.x2;
}

TEST(TranslateExtrapolationType, MapsEveryRule) {
  using VOLARIS::translate_extrapolation_type;
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::zerofill), KNOTTER::ExtrapZero);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::padfill), KNOTTER::ExtrapZero);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::edgeslice), KNOTTER::ExtrapConstant);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::mirrorfill), KNOTTER::ExtrapMirror);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::periodicfill), KNOTTER::ExtrapPeriodic);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::assertinside), KNOTTER::ExtrapZero);
  EXPECT_EQ(translate_extrapolation_type(VOLARIS::throwoutside), KNOTTER::ExtrapZero);

  EXPECT_EQ(image_exception_line([] { translate_extrapolation_type(VOLARIS::userextrapolation); }),
            image_exception_text(
                10, "translate_extrapolation_type: userextrapolation not implemented for spline interpolation"));
  // Values outside the enumeration share code 10 with the user rule but must give the fallback
  // message.
  for (int rule : {8, -1})
    EXPECT_EQ(image_exception_line(
                  [&] { translate_extrapolation_type(static_cast<VOLARIS::extrapolation>(rule)); }),
              image_exception_text(10, "translate_extrapolation_type: I am lost"));
}

// The difference is divided by the entry's distance to the nearer of 0 and 1. For 0.98 that is
// 0.02, so being off by 0.00001 gives 0.0005 and matches, while 0.00003 gives 0.0015 and exceeds
// the limit of 0.001.
TEST(PvalIndex, RelativeTolerance) {
  const std::vector<float> list{0.0f, 0.5f, 0.98f};
  EXPECT_EQ(VOLARIS::get_pval_index(list, 0.98001f), 2);
  EXPECT_EQ(VOLARIS::get_pval_index(list, 0.98003f), VOLARIS::pval_index_end());
  EXPECT_EQ(VOLARIS::get_pval_index(list, 0.0f), 0);
  EXPECT_EQ(VOLARIS::get_pval_index(list, 0.5004f), 1);
  EXPECT_EQ(VOLARIS::get_pval_index({}, 0.5f), -1);
  EXPECT_EQ(VOLARIS::pval_index_end(), -1);
}

TEST(Samesize, ComparesTheExtentsOfTheLimits) {
  volume<float> big(10, 10, 10);
  // The active region 0..4 spans five voxels per axis, so big matches the smaller volume although
  // it holds ten per axis and another voxel type.
  big.setROIlimits(0, 0, 0, 4, 4, 4);
  big.activateROI();
  const volume<short> small(5, 5, 5);
  EXPECT_TRUE(VOLARIS::samesize(big, small));
  EXPECT_FALSE(VOLARIS::samesize(volume<char>(10, 10, 10), small));

  volume<float> a(2, 2, 2);
  volume<float> b(2, 2, 2);
  b.setxdim(1.0000005f);
  EXPECT_TRUE(VOLARIS::samesize(a, b, true));
  b.setxdim(1.00001f);
  EXPECT_FALSE(VOLARIS::samesize(a, b, true));
  EXPECT_TRUE(VOLARIS::samesize(a, b, false));
}

TEST(Setrow, RowsOfAnAxisSwapMatrix) {
  volume<float> v(10, 64, 5);
  v.setdims(1.0f, 3.0f, 2.0f);
  NEWMAT::Matrix m(4, 4);
  // The 0.5 filling reveals which entries setrow leaves alone.
  m = 0.5;
  // A negative code flips the axis: the factor is -1 and the offset is the last y index times the
  // voxel size, (64 - 1) * 3 = 189.
  VOLARIS::setrow(m, 2, -2, v);
  EXPECT_EQ(m(2, 1), 0.0);
  EXPECT_EQ(m(2, 2), -1.0);
  EXPECT_EQ(m(2, 3), 0.0);
  EXPECT_EQ(m(2, 4), 189.0);

  // A positive code leaves the fourth column untouched, so its 0.5 survives.
  VOLARIS::setrow(m, 1, 3, v);
  EXPECT_EQ(m(1, 1), 0.0);
  EXPECT_EQ(m(1, 3), 1.0);
  EXPECT_EQ(m(1, 4), 0.5);

  VOLARIS::setrow(m, 3, 0, v);
  EXPECT_EQ(m(3, 1), 0.5);
  EXPECT_EQ(m(3, 4), 0.0);
}

TEST(Copybasicproperties, CopiesGeometryAndSettingsAcrossTypes) {
  volume<float> source(4, 4, 4);
  source.setdims(2.0f, 3.0f, 4.0f);
  NEWMAT::Matrix s = NEWMAT::IdentityMatrix(4);
  s(1, 4) = 12.5;
  source.set_sform(3, s);
  // Doubling makes the qform offset 25 against the sform's 12.5, so mixing up the two transforms
  // would show.
  source.set_qform(1, s * 2.0);
  source.set_storedradiological(false);
  source.set_intent(5, 1.0f, 2.0f, 3.0f);
  source.setROIlimits(1, 1, 1, 2, 2, 2);
  source.activateROI();
  source.setextrapolationmethod(VOLARIS::mirrorfill);
  source.setextrapolationvalidity(false, true, false);
  source.setDisplayMaximumMinimum(9.0f, 1.0f);
  source.setAuxFile("lookup.lut");

  // The larger size shows that dest keeps its own extents while taking over the region 1..2, whose
  // 2 * 2 * 2 voxels give the count of 8.
  volume<short> dest(6, 6, 6);
  dest.set_cache_fresh(true);
  VOLARIS::copybasicproperties(source, dest);
  EXPECT_EQ(dest.xsize(), 6);
  EXPECT_EQ(dest.zdim(), 4.0f);
  EXPECT_EQ(dest.sform_code(), 3);
  EXPECT_EQ(dest.sform_mat()(1, 4), 12.5);
  EXPECT_EQ(dest.qform_code(), 1);
  EXPECT_EQ(dest.qform_mat()(1, 4), 25.0);
  EXPECT_FALSE(dest.is_storedradiological());
  EXPECT_EQ(dest.intent_param(3), 3.0f);
  EXPECT_TRUE(dest.usingROI());
  EXPECT_EQ(dest.limits(), (std::vector<int>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(dest.nvoxels(), 8);
  EXPECT_EQ(dest.getextrapolationmethod(), VOLARIS::mirrorfill);
  EXPECT_EQ(dest.getextrapolationvalidity(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(dest.getDisplayMaximum(), 9.0f);
  EXPECT_EQ(dest.getAuxFile(), "lookup.lut");
  EXPECT_TRUE(dest.cache_is_fresh());
}

// A plain cast from float to short is undefined for values out of range, so the copy must clamp to
// the limits of short and turn NaN into 0.
TEST(Copybasicproperties, PadValueIsTruncatedAndSaturated) {
  struct Case {
    float pad;
    short expected;
  };
  for (const Case& k : {Case{-1.7f, -1}, Case{1e10f, 32767}, Case{-1e10f, -32768},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    volume<float> source(1, 1, 1);
    source.setpadvalue(k.pad);
    volume<short> dest(1, 1, 1);
    VOLARIS::copybasicproperties(source, dest);
    EXPECT_EQ(dest.getpadvalue(), k.expected) << k.pad;
  }
}

TEST(Copybasicproperties, InactiveSourceRegionResetsTheDestinationsLimits) {
  volume<float> source(3, 3, 3);
  // This region is set but never activated. The copy still hands over its corners, yet dest's
  // limits fall back to its own full box 0..7, hence 8 * 8 * 8 = 512 voxels.
  source.setROIlimits(0, 0, 0, 1, 1, 1);
  volume<double> dest(8, 8, 8);
  dest.setROIlimits(2, 2, 2, 3, 3, 3);
  dest.activateROI();
  VOLARIS::copybasicproperties(source, dest);
  EXPECT_FALSE(dest.usingROI());
  EXPECT_EQ(dest.limits(), (std::vector<int>{0, 0, 0, 7, 7, 7}));
  EXPECT_EQ(dest.nvoxels(), 512);
  EXPECT_EQ(dest.ROIlimits(), (std::vector<int>{0, 0, 0, 1, 1, 1}));
}

TEST(KnotterException, WhatPrefixesTheMessage) {
  const KNOTTER::KnotterException e("common_construction: zero data pointer");
  EXPECT_STREQ(e.what(), "Knotter::common_construction: zero data pointer");
}

}  // namespace
