/*
 * Cuts a slice out of a volume and writes it as a 2D picture, and builds a striped volume to be
 * warped. The region from sliceRegion is meant for the extraction in writeSlicePicture, where a
 * size of zero marks the axis to drop.
 */
#include "SlicePictures.h"

#include "itkExtractImageFilter.h"
#include "itkImageRegionIteratorWithIndex.h"

namespace groupwise
{

ImageType::RegionType sliceRegion(const ImageType * reference)
{
  const auto size = reference->GetLargestPossibleRegion().GetSize();
  auto       index = reference->GetLargestPossibleRegion().GetIndex();
  // Integer division: 9 voxels give index 4, and 8 voxels also give 4.
  index[1] = static_cast<itk::IndexValueType>(size[1] / 2);
  ImageType::SizeType sliceSize = size;
  // Zero tells the extract filter to collapse this axis, which turns three dimensions into two.
  sliceSize[1] = 0;
  return ImageType::RegionType(index, sliceSize);
}

void writeSlicePicture(const ImageType * volume, const ImageType::RegionType & region, const std::string & path)
{
  // A plain conversion keeps the low byte of every voxel (256 shows as 0).
  auto extract = itk::ExtractImageFilter<ImageType, PictureType>::New();
  extract->SetInput(volume);
  extract->SetExtractionRegion(region);
  // ITK refuses to drop an axis until it is told how to reduce the direction matrix.
  extract->SetDirectionCollapseToIdentity();
  auto writer = itk::ImageFileWriter<PictureType>::New();
  writer->SetInput(extract->GetOutput());
  writer->SetFileName(path);
  writeAnnounced(writer, path);
}

ImageType::Pointer makeGridVolume(const ImageType * reference)
{
  auto grid = ImageType::New();
  grid->SetRegions(reference->GetLargestPossibleRegion());
  grid->SetOrigin(reference->GetOrigin());
  grid->SetSpacing(reference->GetSpacing());
  grid->SetDirection(reference->GetDirection());
  // Zero-fills the buffer, so the loop below has only the lines to set.
  grid->Allocate(true);
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(grid, grid->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    // The x index plays no part: y 16, z 3 is set, while y 9, z 3 stays 0.
    if (index[1] % 8 == 0 || index[2] % 8 == 0)
    {
      it.Set(255);
    }
  }
  return grid;
}

} // namespace groupwise
