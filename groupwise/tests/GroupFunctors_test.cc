#include "GroupFunctors.h"
#include "GroupwiseLevels.h"

#include "itkNaryFunctorImageFilter.h"

#include <gtest/gtest.h>

namespace
{

TEST(GroupFunctors, Table)
{
  const struct
  {
    std::vector<unsigned short> values;
    unsigned short              mean;
    unsigned short              deviation;
  } cases[] = {
    { { 100, 101 }, 100, 0 },
    { { 65535, 65535 }, 65535, 0 },
    { { 10, 10, 10 }, 10, 0 },
    { { 0, 2 }, 1, 1 },
    { { 0, 1000 }, 500, 255 },
    { { 50000, 60000 }, 55000, 255 },
    { { 0, 1, 1 }, 0, 0 },
    { { 0, 0, 30, 30 }, 15, 15 },
    { { 65535, 65534, 65535 }, 65534, 0 },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(MEAN()(c.values), c.mean) << c.values.size();
    EXPECT_EQ(VARIANCE()(c.values), c.deviation) << c.values.size();
  }
}

// The n-ary filter compares the functor it is handed with its own and marks
// itself modified (so that it runs again) only when they differ; stateless
// functors are all alike, so handing one over changes nothing.
template <typename TFunctor>
void expectInterchangeable()
{
  using FilterType = itk::NaryFunctorImageFilter<groupwise::ImageType, groupwise::ImageType, TFunctor>;
  auto                 filter = FilterType::New();
  const itk::ModifiedTimeType before = filter->GetMTime();
  TFunctor             other;
  filter->SetFunctor(other);
  EXPECT_EQ(filter->GetMTime(), before);
}

TEST(GroupFunctors, InterchangeableInstances)
{
  expectInterchangeable<MEAN>();
  expectInterchangeable<VARIANCE>();
}

} // namespace
