#ifndef VQX_GROUPWISE_GROUPFUNCTORS_H
#define VQX_GROUPWISE_GROUPFUNCTORS_H

// Voxel-wise functors of the n-ary functor filter over the resampled volumes
// of one level. Stateless, so the filter's threads may share them freely.

#include <vector>

/** Mean of the values, truncated toward zero. */
class MEAN
{
public:
  unsigned short operator()(std::vector<unsigned short> values) const;
  bool operator==(const MEAN &) const { return true; }
  bool operator!=(const MEAN &) const { return false; }
};

/** Population standard deviation of the values, truncated toward zero and
 * limited to 255 (so it fits a picture). */
class VARIANCE
{
public:
  unsigned short operator()(std::vector<unsigned short> values) const;
  bool operator==(const VARIANCE &) const { return true; }
  bool operator!=(const VARIANCE &) const { return false; }
};

#endif
