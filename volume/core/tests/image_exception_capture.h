// Runs a statement that must raise an image exception and returns what it wrote
// on the error stream, so tests can compare the whole "Image Exception" line.
#ifndef VQX_VOLUME_CORE_TESTS_IMAGE_EXCEPTION_CAPTURE_H
#define VQX_VOLUME_CORE_TESTS_IMAGE_EXCEPTION_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

#include "core/newmatwrap.h"

template <class F>
std::string image_exception_line(F&& statement) {
  testing::internal::CaptureStderr();
  bool thrown = false;
  try {
    statement();
  } catch (const NEWMAT::BaseException&) {
    thrown = true;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(thrown) << "no image exception was raised";
  return err;
}

inline std::string image_exception_text(int code, const std::string& message) {
  return "Image Exception : #" + std::to_string(code) + " :: " + message + "\n";
}

#endif
