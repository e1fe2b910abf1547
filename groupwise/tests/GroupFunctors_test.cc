#include "GroupFunctors.h"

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

TEST(GroupFunctors, InterchangeableInstances)
{
  EXPECT_TRUE(MEAN() == MEAN());
  EXPECT_FALSE(MEAN() != MEAN());
  EXPECT_TRUE(VARIANCE() == VARIANCE());
  EXPECT_FALSE(VARIANCE() != VARIANCE());
}

} // namespace
