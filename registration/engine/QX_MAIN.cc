// pairmatch: registers a subject volume to a template volume over three
// resolution levels and writes the forward and inverse deformation fields.
//   pairmatch TEMPLATE SUBJECT FIELD PARAMS [-D dir]
#include <cstdio>
#include <cstdlib>

#include "QX_ALG_Registration.h"

int main(int argc, char** argv) {
  QX_ALG_Registration* engine = new QX_ALG_Registration(2);
  if (engine->ParseCommand(argc, argv, 4)) {
    // Values that would break the run, inputs that do not hold the declared
    // size and results that could not be written are refused before the
    // first level allocates anything.
    ValidateRunParameters(*engine->Parm);
    CheckRunInputs(*engine->Parm);
    QX_ALG_Registration::CheckRunOutputs(*engine->Parm);
    engine->DoMethod();
    std::printf("Successfully complete the TARVEX algorithm for registration. \n");
    delete engine;
    return 0;
  }
  std::printf("End up with in-correct parameter input.\n");
  std::exit(0);
}
