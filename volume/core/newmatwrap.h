// The only way into the newmat matrix library for the volume library and its users.
//
// newmat's own configuration header opens namespace std into the global namespace
// and leaves generic macros (Try, Catch, Throw, ReturnMatrix, ...) behind. This header
// gives newmat exactly the configuration its installed headers use, but opens std
// only inside newmat's own namespaces, and removes the macros once newmat's headers
// have been read. Include it instead of any <newmat/...> header.
#ifndef VQX_VOLUME_CORE_NEWMATWRAP_H
#define VQX_VOLUME_CORE_NEWMATWRAP_H

#define WANT_STREAM
#define WANT_MATH
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>

// The settings of newmat's include.h; defining its guard keeps that file (and its
// global using-directive) out.
#define INCLUDE_LIB
#define use_namespace
#define UseExceptions
#define USING_DOUBLE
#define bool_LIB 0
#define _STANDARD_
#define TypeDefException
#define ios_format_flags ios::fmtflags

namespace RBD_COMMON {
using namespace std;
typedef double Real;
typedef long double long_Real;
}  // namespace RBD_COMMON
namespace RBD_LIBRARIES {
using namespace RBD_COMMON;
}

#include <newmat/newmat.h>
#include <newmat/newmatap.h>
#include <newmat/newmatio.h>

#undef WANT_STREAM
#undef WANT_MATH
#undef use_namespace
#undef UseExceptions
#undef USING_DOUBLE
#undef bool_LIB
#undef _STANDARD_
#undef TypeDefException
#undef ios_format_flags
#undef Try
#undef Throw
#undef ReThrow
#undef Catch
#undef CatchAll
#undef CatchAndThrow
#undef ReturnMatrix
#undef FREE_CHECK
#undef NEW_DELETE
#undef MONITOR_INT_NEW
#undef MONITOR_INT_DELETE
#undef MONITOR_REAL_NEW
#undef MONITOR_REAL_DELETE
#undef MatrixTypeUnSp

#endif
