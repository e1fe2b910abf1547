/*
 * Supplies the single compiled copy of the volume template per voxel type, plus the default
 * percentile fractions.
 */
#include "core/volaris.h"

namespace VOLARIS {

namespace detail {

std::vector<float> default_pvalues() {
  std::vector<float> pvals{0.0f, 0.001f, 0.005f};
  for (int i = 1; i <= 99; ++i) pvals.push_back(static_cast<float>(i) / 100.0f);
  pvals.insert(pvals.end(), {0.995f, 0.999f, 1.0f});
  return pvals;
}

}  // namespace detail

// The header declares these instantiations extern, so a type dropped here fails to link.
template class volume<char>;
template class volume<short>;
template class volume<int>;
template class volume<float>;
template class volume<double>;

}  // namespace VOLARIS
