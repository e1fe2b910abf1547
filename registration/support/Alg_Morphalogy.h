// Dilation, erosion, opening and closing of byte masks, the structuring
// element given as a list of voxel offsets (x rows, y columns, z planes).
//
// The neighbour of voxel (z, x, y) through offset (ox, oy, oz) is
// (z + oz, x + ox, y + oy): offsets are not reflected, and neighbours outside
// the volume are skipped. Only `in` is tested, so one call grows or shrinks by
// exactly one step of the element whatever the visiting order. Voxels holding
// neither the background nor the foreground value are copied unchanged.
#ifndef VQX_REGISTRATION_SUPPORT_ALG_MORPHALOGY_H
#define VQX_REGISTRATION_SUPPORT_ALG_MORPHALOGY_H

#include "mvcd.h"

// How a neighbour is recognised as foreground (dilation) or background
// (erosion): equal to the value, or, for label volumes of many values, at least
// the foreground resp. at most the background value.
enum class MorphologyComparison { Equal, Bounded };

class Alg_Morphalogy {
 public:
  explicit Alg_Morphalogy(MorphologyComparison comparison = MorphologyComparison::Equal)
      : comparison_(comparison) {}

  void Dilation(unsigned char*** in, unsigned char*** out, unsigned char background,
                unsigned char foreground, Ivector3d* offsets, int count, int XSize, int YSize,
                int ZSize) const;
  void Erosion(unsigned char*** in, unsigned char*** out, unsigned char background,
               unsigned char foreground, Ivector3d* offsets, int count, int XSize, int YSize,
               int ZSize) const;
  // Erosion then dilation, through a working volume; nothing when ZSize <= 0.
  void Opening(unsigned char*** in, unsigned char*** out, unsigned char background,
               unsigned char foreground, Ivector3d* offsets, int count, int XSize, int YSize,
               int ZSize) const;
  // Dilation then erosion, through a working volume; nothing when ZSize <= 0.
  void Closing(unsigned char*** in, unsigned char*** out, unsigned char background,
               unsigned char foreground, Ivector3d* offsets, int count, int XSize, int YSize,
               int ZSize) const;

 private:
  // out = in, then every voxel equal to `from` in `in` with a neighbour that
  // matches `to` (per the comparison; `grow` selects >= rather than <=) becomes
  // `to` in out.
  void Step(unsigned char*** in, unsigned char*** out, unsigned char from, unsigned char to,
            bool grow, const Ivector3d* offsets, int count, int XSize, int YSize,
            int ZSize) const;

  MorphologyComparison comparison_;
};

#endif
