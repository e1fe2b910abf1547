/*
 * Instantiates the series once per voxel type, backing the header's extern template declarations.
 */
#include "series/volaris4D.h"

namespace VOLARIS {

template class volume4D<char>;
template class volume4D<short>;
template class volume4D<int>;
template class volume4D<float>;
template class volume4D<double>;

}  // namespace VOLARIS
