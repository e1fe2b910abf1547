/*
 * Reduces a list of unsigned 16-bit values to its mean or its standard deviation in one pass,
 * summing in double; an empty list gives 0.
 */
#include "GroupFunctors.h"

#include <cmath>

unsigned short MEAN::operator()(std::vector<unsigned short> values) const
{
  if (values.empty())
  {
    return 0;
  }
  double sum = 0.0;
  for (const unsigned short value : values)
  {
    sum += value;
  }
  return static_cast<unsigned short>(sum / static_cast<double>(values.size()));
}

unsigned short VARIANCE::operator()(std::vector<unsigned short> values) const
{
  if (values.empty())
  {
    return 0;
  }
  double sum = 0.0;
  double sumOfSquares = 0.0;
  for (const unsigned short value : values)
  {
    const double x = value;
    sum += x;
    sumOfSquares += x * x; // exact: below 2^32
  }
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  const double variance = sumOfSquares / n - mean * mean;
  // Rounding can leave equal values with a variance just below zero, whose square root would be
  // NaN; they give 0 instead.
  if (!(variance > 0.0))
  {
    return 0;
  }
  const double deviation = std::sqrt(variance);
  return deviation > 255.0 ? 255 : static_cast<unsigned short>(deviation);
}
