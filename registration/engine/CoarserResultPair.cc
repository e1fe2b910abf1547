/*
 * Registers a removal of both files that holds its own copies of their names.
 */
#include "CoarserResultPair.h"

#include <cstdio>

CoarserResultPair::CoarserResultPair(const std::string& result, const std::string& inverse)
    : removal_(
          [result, inverse] {
            std::remove(result.c_str());
            std::remove(inverse.c_str());
          },
          /*atFailedExit=*/true) {}
