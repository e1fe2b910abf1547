// Grey-level morphology of the earlier engine over label volumes of many
// values: a neighbour counts as foreground when it is at least the
// foreground value (dilation) and as background when it is at most the
// background value (erosion), so a label volume dilated with background 0 and
// foreground 1 grows into the background from every label, keeping the
// labels. The operators are those of the support library with that
// comparison.
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_ALG_MORPHALOGY_H
#define VQX_REGISTRATION_EARLIER_EARLIER_ALG_MORPHALOGY_H

#include "Alg_Morphalogy.h"

namespace earlier {

class Alg_Morphalogy : public ::Alg_Morphalogy {
 public:
  Alg_Morphalogy() : ::Alg_Morphalogy(MorphologyComparison::Bounded) {}
};

}  // namespace earlier

#endif
