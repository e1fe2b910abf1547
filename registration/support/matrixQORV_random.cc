// Uniform and normal random deviates with process-wide state.
#include <cmath>
#include <cstdint>

#include "matrixQORV.h"

namespace qorv {
namespace {

constexpr int64_t kMultiplier = 16807;
constexpr int64_t kModulus = 2147483647;  // 2^31 - 1
constexpr int64_t kQuotient = 127773;     // kModulus / kMultiplier
constexpr int64_t kRemainder = 2836;      // kModulus % kMultiplier
constexpr int kTable = 32;
constexpr int64_t kDivisor = 1 + (kModulus - 1) / kTable;
constexpr double kLargest = 1.0 - 1.2e-7;

int64_t shuffle_table[kTable];
int64_t last_output = 0;

bool spare_stored = false;
float spare = 0.0f;

// One step of seed = 16807 seed mod (2^31 - 1) by Schrage's factorisation.
// A 64-bit seed may lie beyond the modulus, where the factorisation would
// leave a negative value that later indexes outside the shuffle table; it
// is reduced first, which gives the same value wherever the step was in
// range.
int64_t advance(int64_t seed) {
  seed %= kModulus;
  const int64_t k = seed / kQuotient;
  seed = kMultiplier * (seed - k * kQuotient) - kRemainder * k;
  if (seed < 0) seed += kModulus;
  return seed;
}

}  // namespace

float ran1(int64_t* seed) {
  if (*seed <= 0 || last_output == 0) {
    // Start from -seed, at least 1. Reducing before negating keeps the most
    // negative seed negatable; advance() reduces anyway.
    int64_t value = *seed < 0 ? -(*seed % kModulus) : 1;
    for (int j = kTable + 7; j >= 0; --j) {
      value = advance(value);
      if (j < kTable) shuffle_table[j] = value;
    }
    last_output = shuffle_table[0];
    *seed = value;
  }
  *seed = advance(*seed);
  const int64_t j = last_output / kDivisor;
  last_output = shuffle_table[j];
  shuffle_table[j] = *seed;
  const float temp = static_cast<float>((1.0 / kModulus) * static_cast<double>(last_output));
  return temp > kLargest ? static_cast<float>(kLargest) : temp;
}

float gasdev(int64_t* seed) {
  if (spare_stored) {
    spare_stored = false;
    return spare;
  }
  float a = 0.0f;
  float b = 0.0f;
  float rsq = 0.0f;
  do {
    a = static_cast<float>(2.0 * ran1(seed) - 1.0);
    b = static_cast<float>(2.0 * ran1(seed) - 1.0);
    rsq = a * a + b * b;
  } while (rsq >= 1.0f || rsq == 0.0f);
  const double fac = std::sqrt(-2.0 * std::log(static_cast<double>(rsq)) / rsq);
  spare = static_cast<float>(a * fac);
  spare_stored = true;
  return static_cast<float>(b * fac);
}

}  // namespace qorv
