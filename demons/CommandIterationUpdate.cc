/*
 * Reduces a buffer of Jacobian determinants to the figures of one metrics row, and supplies that
 * file's header line and the text of its fault. The observer passes its filter's own output
 * buffer, which jacobianStatistics reorders, so values no longer match their pixels afterwards.
 */
#include "CommandIterationUpdate.h"

#include <algorithm>
#include <filesystem>
#include <limits>

JacobianStatistics jacobianStatistics(float* buffer, std::size_t n) {
  std::size_t nonPositive = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (buffer[i] <= 0.0f) ++nonPositive;  // NaN compares false and is not counted

  JacobianStatistics stats;
  stats.ratio = n == 0 ? 0.0 : static_cast<double>(nonPositive) / static_cast<double>(n);

  // NaN would break the ordering that minmax_element and nth_element rely on, so NaN values go
  // behind ordered and stay out of both.
  float* const ordered =
      std::partition(buffer, buffer + n, [](float value) { return !std::isnan(value); });
  const std::size_t count = static_cast<std::size_t>(ordered - buffer);
  if (count == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    stats.min = stats.max = stats.q002 = stats.q01 = stats.q99 = stats.q998 = nan;
    return stats;
  }
  const auto [lowest, highest] = std::minmax_element(buffer, ordered);
  stats.min = *lowest;
  stats.max = *highest;
  // Every p is below 1, so position stays below count. With 250 values the four calls read
  // positions 0, 2, 247 and 249.
  const auto quantile = [&](double p) {
    const std::size_t position = static_cast<std::size_t>(p * static_cast<double>(count));
    std::nth_element(buffer, buffer + position, ordered);
    return static_cast<double>(buffer[position]);
  };
  stats.q002 = quantile(0.002);
  stats.q01 = quantile(0.01);
  stats.q99 = quantile(0.99);
  stats.q998 = quantile(0.998);
  return stats;
}

namespace {

// What the metrics file is and where it lies, for a line about it.
std::string metricsFileDescription() {
  // The error_code form does not throw on a failed lookup; the message then just omits the path.
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return std::string(kMetricsFileName) + " (the per-iteration metrics that -d writes, in the current directory" +
         (error ? std::string() : " " + here.string()) + ")";
}

}  // namespace

MetricsFileFault::MetricsFileFault(const std::string& reason)
    : itk::ExceptionObject(__FILE__, __LINE__, metricsFileDescription() + ": " + reason, "CommandIterationUpdate") {}

// The column order must match the row that Report streams.
void writeMetricsHeader(std::ostream& os, bool withTrueField) {
  os << "Iteration, MSE before, Harmonic energy, min|Jac|, 0.2% |Jac|, 01% |Jac|, 99% |Jac|, "
        "99.8% |Jac|, max|Jac|, ratio(|Jac|<=0)";
  if (withTrueField) os << ", dist(warp,true warp), dist(Jac,true Jac)";
}
