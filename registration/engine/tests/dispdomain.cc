// dispdomain: the pairwise program with the displacement-domain level loop,
// for tests only.
//   dispdomain TEMPLATE SUBJECT FIELD PARAMS [-D dir]
#include "QX_ALG_Registration.h"

int main(int argc, char** argv) {
  return QX_ALG_Registration::RunPairwiseProgram(argc, argv, &QX_ALG_Registration::TARVEX_CORE);
}
