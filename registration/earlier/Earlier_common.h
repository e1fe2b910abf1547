// The earlier engine's float normalisation and byte-to-float conversion: the
// support library's, printing the range they find
// ("maximum=%f   minimum=%f   span=%f\n").
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_COMMON_H
#define VQX_REGISTRATION_EARLIER_EARLIER_COMMON_H

#include "common.h"

namespace earlier {

inline void NormalizeFImg(float*** v, int rows, int columns, int planes) {
  ::NormalizeFImg(v, rows, columns, planes, true);
}

inline void UCImg2FImg(unsigned char*** in, float*** out, int rows, int columns, int planes,
                       int normalise) {
  ::UCImg2FImg(in, out, rows, columns, planes, normalise, true);
}

}  // namespace earlier

#endif
