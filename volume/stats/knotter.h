// The B-spline interpolator of arrays of one to five dimensions: its record, its
// default state and its copying. The interpolator knows nothing of volumes and
// reports failures with its own exception.
#ifndef VQX_VOLUME_STATS_KNOTTER_H
#define VQX_VOLUME_STATS_KNOTTER_H

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace KNOTTER {

// Edge rule of one dimension.
enum ExtrapolationType { ExtrapZero = 0, ExtrapConstant = 1, ExtrapMirror = 2, ExtrapPeriodic = 3 };

class KnotterException : public std::exception {
 public:
  explicit KnotterException(const std::string& message) : text("Knotter::" + message) {}
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

template <class T>
class Knotter {
 public:
  Knotter()
      : valid(false), owncoef(false), coef(nullptr), cptr(nullptr), order(0), ndim(0), prec(1e-8) {}
  Knotter(const Knotter& src) : Knotter() { assign(src); }
  Knotter& operator=(const Knotter& src) {
    assign(src);
    return *this;
  }
  ~Knotter() {
    if (owncoef) delete[] coef;
  }

  // Takes over the source's state; an owned coefficient array is duplicated, a
  // borrowed one is shared. Everything that may fail is made before the target
  // changes, so a failed allocation leaves the target as it was.
  void assign(const Knotter& src) {
    if (&src == this) return;
    std::vector<unsigned int> newdim = src.dim;
    std::vector<ExtrapolationType> newet = src.et;
    T* copy = nullptr;
    if (src.owncoef) {
      std::size_t n = 1;
      for (unsigned int d = 0; d < src.ndim; ++d) n *= src.dim[d];
      copy = new T[n];
      std::copy(src.coef, src.coef + n, copy);
    }
    if (owncoef) delete[] coef;
    valid = src.valid;
    owncoef = src.owncoef;
    coef = copy;
    cptr = src.cptr;
    order = src.order;
    ndim = src.ndim;
    prec = src.prec;
    dim.swap(newdim);
    et.swap(newet);
  }

 private:
  bool valid;                        // a construction has succeeded
  bool owncoef;                      // coef is this interpolator's own array
  T* coef;                           // own coefficient array
  const T* cptr;                     // the caller's samples, read for orders 0 and 1
  unsigned int order;                // 0 to 7
  unsigned int ndim;                 // number of dimensions given, 0 in the default state
  double prec;                       // accuracy of the filter's initial sums
  std::vector<unsigned int> dim;     // five sizes once built
  std::vector<ExtrapolationType> et;  // one edge rule per given dimension
};

}  // namespace KNOTTER

#endif
