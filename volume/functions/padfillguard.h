// A source that a volume function reads beyond its grid must not stop the call
// with a failed inside check or an out-of-bounds exception: for the guard's
// lifetime those two rules read the pad value instead, and the source's own rule
// comes back on every way out of the call, exceptions included.
#ifndef VQX_VOLUME_FUNCTIONS_PADFILLGUARD_H
#define VQX_VOLUME_FUNCTIONS_PADFILLGUARD_H

#include "core/volaris.h"

namespace VOLARIS {

template <class T>
class padfill_guard {
 public:
  explicit padfill_guard(const volume<T>& source) : vol(source), saved(source.getextrapolationmethod()) {
    if (saved == assertinside || saved == throwoutside) vol.setextrapolationmethod(padfill);
  }
  ~padfill_guard() { vol.setextrapolationmethod(saved); }
  padfill_guard(const padfill_guard&) = delete;
  padfill_guard& operator=(const padfill_guard&) = delete;

 private:
  const volume<T>& vol;
  const extrapolation saved;
};

}  // namespace VOLARIS

#endif
