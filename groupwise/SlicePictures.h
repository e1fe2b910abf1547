#ifndef VQX_GROUPWISE_SLICEPICTURES_H
#define VQX_GROUPWISE_SLICEPICTURES_H

// Pictures for judging a groupwise registration by eye: the middle slice
// across the second axis of a volume as an 8-bit JPEG (the low byte of each
// voxel, no rescaling), and a grid volume whose warped copies show a
// transform.

#include "GroupwiseLevels.h"

#include <string>

namespace groupwise
{

using PictureType = itk::Image<unsigned char, 2>;

/** Slice region of a reference volume: start (x0, ny/2, z0), size (nx, 0, nz). */
ImageType::RegionType sliceRegion(const ImageType * reference);

/** Prints "Writing <path>" and writes the slice of the volume as a picture. */
void writeSlicePicture(const ImageType * volume, const ImageType::RegionType & region, const std::string & path);

/** A volume on the reference's grid: 255 where the y or z index is a multiple
 * of 8, 0 elsewhere. */
ImageType::Pointer makeGridVolume(const ImageType * reference);

} // namespace groupwise

#endif
