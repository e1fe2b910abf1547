/*
 * Checks three helpers that turn a volume into flat pictures. sliceRegion picks the middle slice,
 * writeSlicePicture saves it and reports the path on standard output, and makeGridVolume builds a
 * line pattern shaped like a reference. Volumes of one flat value make the expected pixels easy to
 * state, and pictures are read back from disk rather than inspected in memory.
 */
#include "SlicePictures.h"

#include "TestData.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

namespace
{

using namespace groupwise;
using namespace groupwise_test;

ImageType::Pointer volumeOfSize(unsigned long nx, unsigned long ny, unsigned long nz, unsigned short value)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::RegionType(ImageType::SizeType{ { nx, ny, nz } }));
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

TEST(SlicePictures, MiddleSliceAcrossTheSecondAxis)
{
  const struct
  {
    unsigned long ny;
    // The slice is half the extent rounded down: 255 / 2 gives 127, and a single row gives 0.
    long          slice;
  } cases[] = { { 256, 128 }, { 255, 127 }, { 1, 0 } };
  for (const auto & c : cases)
  {
    const auto region = sliceRegion(volumeOfSize(4, c.ny, 5, 0));
    EXPECT_EQ(region.GetIndex()[1], c.slice);
    // Size 0 on the second axis tells an ITK extraction to drop that axis.
    EXPECT_EQ(region.GetSize(), (ImageType::SizeType{ { 4, 0, 5 } }));
  }
}

TEST(SlicePictures, PicturesKeepTheLowByte)
{
  ScratchDirectory scratch;
  const struct
  {
    unsigned short voxel;
    // shown is voxel modulo 256, with no clamping or scaling: 300 - 256 = 44, while 4096 = 16 *
    // 256 wraps to 0.
    unsigned char  shown;
  } cases[] = { { 255, 255 }, { 256, 0 }, { 300, 44 }, { 511, 255 }, { 4095, 255 }, { 4096, 0 } };
  for (const auto & c : cases)
  {
    // A lossy picture of one flat value stays that value.
    const std::string path = scratch.path() + std::to_string(c.voxel) + ".jpg";
    const auto        volume = volumeOfSize(16, 9, 12, c.voxel);
    testing::internal::CaptureStdout();
    writeSlicePicture(volume, sliceRegion(volume), path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing " + path + "\n");
    auto reader = itk::ImageFileReader<PictureType>::New();
    reader->SetFileName(path);
    reader->Update();
    const auto picture = reader->GetOutput();
    EXPECT_EQ(picture->GetLargestPossibleRegion().GetSize(), (PictureType::SizeType{ { 16, 12 } }));
    EXPECT_EQ(picture->GetPixel({ { 7, 5 } }), c.shown) << c.voxel;
  }
}

TEST(SlicePictures, GridVolumeMarksPlanesOfConstantYAndZ)
{
  const auto reference = volumeOfSize(20, 20, 20, 7);
  reference->SetSpacing(2.0);
  const auto grid = makeGridVolume(reference);
  EXPECT_EQ(grid->GetSpacing()[0], 2.0);
  EXPECT_EQ(grid->GetLargestPossibleRegion(), reference->GetLargestPossibleRegion());
  EXPECT_EQ(grid->GetPixel({ { 3, 0, 5 } }), 255);
  EXPECT_EQ(grid->GetPixel({ { 3, 5, 16 } }), 255);
  // Planes of constant x are not drawn, so x = 8 and x = 0 stay dark here.
  EXPECT_EQ(grid->GetPixel({ { 8, 5, 5 } }), 0);
  EXPECT_EQ(grid->GetPixel({ { 0, 9, 15 } }), 0);
}

} // namespace
