/*
 * Turns densealign's command line into a filled arguments structure, or ends the process.
 * parseOpts declares the option table, lets MetaCommand parse, then fetches values back by option
 * and field name, so those strings must agree between the table and parseOpts. Number texts are
 * checked before conversion and the resulting floats after it, while the iteration list goes
 * through parseUIntVector and atoi_check. A refusal prints its reason on standard output and exits
 * with status 1, so a caller that gets control back holds accepted values.
 */
#include "DemonsArguments.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include <metaCommand.h>

namespace {

// Default of -O's optional filename. parseOpts recognises it by comparison and puts
// derivedFieldName's result in its place, so the table and that test must share this constant.
// Typing exactly this name has the same effect as giving none.
const char kFieldPlaceholder[] = "OUTPUTIMAGENAME-field.mha";

// Never returns, which is why atoi_check and parseUIntVector carry on after their tests without an
// else branch.
[[noreturn]] void failParse(const char* reason) {
  std::cout << std::endl << reason << std::endl;
  std::exit(1);
}

// The field name that goes with an output image name: the last path component
// loses everything from its first '.' on, then gains "-field.mha". Cutting in
// the last component only keeps dotted directory names intact.
std::string derivedFieldName(const std::string& outputImage) {
  const std::size_t slash = outputImage.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // For "out.v1/scan.nii.gz" nameStart is 7 and dot is 11, giving "out.v1/scan-field.mha". Without
  // a dot in the last component, find returns npos and substr keeps the whole name.
  const std::size_t dot = outputImage.find('.', nameStart);
  return outputImage.substr(0, dot) + "-field.mha";
}

[[noreturn]] void refuseValue(const std::string& optionField, const std::string& value, const std::string& reason) {
  std::cout << optionField << " : Value (" << value << ") " << reason << std::endl;
  std::exit(1);
}

// Shows the converted number at the stream's default precision, not the text the user typed,
// because it serves the checks made after conversion.
[[noreturn]] void refuseValue(const char* option, float value, const std::string& reason) {
  std::ostringstream text;
  text << value;
  refuseValue(std::string(option) + ".floatval", text.str(), reason);
}

// The parser hands a number field's text to atof or atoi, which read "abc" as
// 0 and "1.5" as 1: a value must be a whole number of its kind.
void checkNumberText(MetaCommand& command, const std::string& option, const std::string& field, bool integer) {
  // An option that was not given yields its declared default here, so the defaults in the table
  // must pass this check as well.
  const std::string text = command.GetValueAsString(option, field);
  char* end = nullptr;
  if (integer) {
    errno = 0;
    // Base 10 stops at the first foreign character: "1.5" leaves end on the '.' and "0x10" leaves
    // it on the 'x', so both are refused below. A null end marks a value outside int, which a
    // 64-bit long could still hold.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) end = nullptr;
  } else {
    std::strtod(text.c_str(), &end);
  }
  // end equal to the start means no digits were read, as with an empty text; anything but the
  // terminator at end means trailing characters.
  if (end == nullptr || end == text.c_str() || *end != '\0')
    refuseValue(option + "." + field, text, integer ? "is not an integer" : "is not a number");
}

// strtod accepts "nan" and "inf" as numbers, so checkNumberText lets them through and this test
// has to stop them.
void checkFinite(const char* option, float value) {
  if (!std::isfinite(value)) refuseValue(option, value, "is not a finite number");
}

// The toolkit's Gaussian kernel holds exp(sigma²) times a small factor, so
// beyond that it is infinite or NaN and the whole field with it.
void checkSmoothingSigma(const char* option, float sigma) {
  checkFinite(option, sigma);
  // The limit applies only where smoothing takes place, so 0 and negative sigmas pass. The finite
  // test comes first because NaN would fail both comparisons here and slip through.
  if (smoothsWith(sigma) && static_cast<double>(sigma) > largestSmoothingSigma()) {
    std::ostringstream reason;
    reason << "is above " << largestSmoothingSigma() << ", the largest sigma a Gaussian kernel can have";
    refuseValue(option, sigma, reason.str());
  }
}

// Wording for the printout only. The cases mirror the range 0 to 2 declared for UpdateRule, so a
// new rule needs both changed.
const char* updateRuleText(int rule) {
  switch (rule) {
    case 0: return "exponentialize and compose (Diffeomorphic)";
    case 1: return "add (ITK basic implementation)";
    case 2: return "compose (Thirion's proposal?)";
    default: return "unsuported";
  }
}

// Paired in the same way with the range 0 to 3 declared for GradienType.
const char* gradientText(int type) {
  switch (type) {
    case 0: return "symmetrized (ESM for diffeomorphic and compositive)";
    case 1: return "fixed image (Thirion's vanilla forces)";
    case 2: return "warped moving image (Gauss-Newton for diffeomorphic and compositive)";
    case 3: return "mapped moving image (Gauss-Newton for additive)";
    default: return "unsuported";
  }
}

// One option of the table: declaration, long tag, its single value field and,
// when given, the field's range.
void declareOption(MetaCommand& command, const std::string& name, const std::string& tag,
                   const std::string& longTag, bool required, const std::string& description,
                   const std::string& field, MetaCommand::TypeEnumType type, bool fieldRequired,
                   const std::string& defaultValue, const std::string& rangeMin = "",
                   const std::string& rangeMax = "") {
  // SetOption creates the entry that the following calls look up by name, so it has to come first.
  command.SetOption(name, tag, required, description);
  command.SetOptionLongTag(name, longTag);
  command.AddOptionField(name, field, type, fieldRequired, defaultValue);
  // An empty rangeMin means no range is set; the bounds are given as a pair.
  if (!rangeMin.empty()) command.SetOptionRange(name, field, rangeMin, rangeMax);
}

void declareTable(MetaCommand& command) {
  using T = MetaCommand;
  // Makes Parse fail on an unknown option, which parseOpts turns into an exit, rather than running
  // with a mistyped option ignored.
  command.SetParseFailureOnUnrecognizedOption(true);
  command.SetHelpCallBack(help_callback);
  command.SetDescription("Basic image registration tool with the diffeomorphic demons algorithm.");
  command.SetAuthor("The vqx suite developers");
  command.SetAcknowledgments("Built on the Insight Toolkit's demons registration filters.");

  declareOption(command, "FixedImageFile", "f", "fixed-image", true, "Fixed image filename",
                "filename", T::STRING, true, "");
  declareOption(command, "MovingImageFile", "m", "moving-image", true, "Moving image filename",
                "filename", T::STRING, true, "");
  declareOption(command, "InputFieldFile", "b", "input-field", false, "Input field filename",
                "filename", T::STRING, true, "");
  declareOption(command, "InputTransformFile", "p", "input-transform", false,
                "Input transform filename", "filename", T::STRING, true, "");
  declareOption(command, "OutputImageFile", "o", "output-image", false, "Output image filename",
                "filename", T::STRING, true, "output.mha");
  // The field is not required, so -O may stand alone; the placeholder then remains as its value.
  declareOption(command, "OutputFieldFile", "O", "output-field", false,
                "Generate the output field and optionally specify a filename", "filename",
                T::STRING, false, kFieldPlaceholder);
  declareOption(command, "TrueFieldFile", "r", "true-field", false,
                "Specify a \"true\" field to compare the registration result with (useful for "
                "synthetic experiments)",
                "filename", T::STRING, true, "");
  declareOption(command, "ProbImageFile", "w", "prob-image", true, "Input prob filename",
                "filename", T::STRING, true, "");
  declareOption(command, "OutputProbImageFile", "u", "output-prob-image", true,
                "Output prob filename", "filename", T::STRING, true, "");
  // Declared as a string because the list is split later by parseUIntVector; the default gives
  // three levels of 15, 10 and 5 iterations.
  declareOption(command, "NumberOfIterationsPerLevels", "i", "num-iterations", false,
                "List of number of iterations for each multi-scale pyramid level < UINTx...xUINT >",
                "uintvect", T::STRING, true, "15x10x5");
  declareOption(command, "DeformationFieldSigma", "s", "def-field-sigma", false,
                "Smoothing sigma for the deformation field (pixel units). Setting it value below "
                "0.5 means no smoothing will be performed",
                "floatval", T::FLOAT, true, "1.5");
  declareOption(command, "UpdateFieldSigma", "g", "up-field-sigma", false,
                "Smoothing sigma for the update field (pixel units). Setting it below 0.5 means no "
                "smoothing will be performed",
                "floatval", T::FLOAT, true, "0.0");
  declareOption(command, "MaximumUpdateStepLength", "l", "max-step-length", false,
                "Maximum length of an update vector (pixel units). Setting it to 0 implies no "
                "restrictions will be made on the step length",
                "floatval", T::FLOAT, true, "2.0");
  declareOption(command, "UpdateRule", "a", "update-rule", false,
                "Type of update rule. 0: s <- s o exp(u) (diffeomorphic), 1: s <- s + u (additive, "
                "ITK basic), 2: s <- s o (Id+u) (compositive, Thirion's proposal?)",
                "type", T::INT, true, "0", "0", "2");
  declareOption(command, "GradienType", "t", "gradient-type", false,
                "Type of gradient used for computing the demons force. 0 is symmetrized, 1 is "
                "fixed image, 2 is warped moving image, 3 is mapped moving image",
                "type", T::INT, true, "0", "0", "3");
  declareOption(command, "UseHistogramMatching", "e", "use-histogram-matching", false,
                "Use histogram matching prior to registration (e.g. for different MR scanners)",
                "boolval", T::FLAG, false, "");
  // The default of 1 is meant for -d without a number. Leaving -d out gives 0, which parseOpts
  // sets itself.
  declareOption(command, "AlgorithmVerbosity", "d", "verbose", false,
                "Algorithm verbosity (debug level)", "intval", T::INT, false, "1", "0", "100");
}

}  // namespace

// The comparison is made in double, where the float 0.1 widens to about 0.1000000015, so a sigma
// given as 0.1 counts as smoothing. NaN compares false.
bool smoothsWith(float sigma) { return static_cast<double>(sigma) > 0.1; }

// Inverts exp(sigma²) at the largest finite double: its logarithm is about 709.78, whose root is
// about 26.64.
double largestSmoothingSigma() { return std::sqrt(std::log(std::numeric_limits<double>::max())); }

// Exits with status 1, the same as a refused argument, so a help request never returns to the
// parser.
void help_callback() {
  std::cout << std::endl
            << "densealign: diffeomorphic demons registration of 2-D and 3-D images" << std::endl
            << "Part of the vqx brain MR image analysis suite, built on the Insight Toolkit."
            << std::endl
            << "Please report problems to the maintainers of the vqx suite." << std::endl;
  std::exit(1);
}

// Accepts -2147483647 to 2147483646, so both extreme int values are refused. The range is tested
// before the trailing characters, so an oversized number followed by letters is reported as out of
// bound.
int atoi_check(const char* text) {
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "010" reads as 8 and "0x10" as 16. Through
  // parseUIntVector the hexadecimal form cannot occur, since 'x' separates the pieces there.
  const long value = std::strtol(text, &end, 0);
  if ((errno == ERANGE && (value == LONG_MAX || value == LONG_MIN)) || value > 2147483646L ||
      value < -2147483647L) {
    failParse("Cannot parse integer. Out of bound.");
  }
  // This also catches the empty piece left by a trailing or doubled 'x', as in "15x" or "15xx5".
  if (end == text || *end != '\0') failParse("Cannot parse integer. Contains non-digits or is empty.");
  return static_cast<int>(value);
}

// For "15x10x5" start moves through 0, 3 and 6, giving 15, 10 and 5. At least one piece is always
// converted, so an empty text ends in atoi_check instead of returning an empty list.
std::vector<unsigned int> parseUIntVector(const std::string& text) {
  std::vector<unsigned int> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t x = text.find('x', start);
    // For the last piece x is npos, and passing it on as the length takes the rest of the text.
    const std::string piece = text.substr(start, x == std::string::npos ? x : x - start);
    const int value = atoi_check(piece.c_str());
    // An iteration count cannot be negative; wrapping it would ask for billions.
    if (value < 0) failParse("Cannot parse integer. Out of bound.");
    values.push_back(static_cast<unsigned int>(value));
    if (x == std::string::npos) break;
    start = x + 1;
  }
  return values;
}

void parseOpts(int argc, char** argv, arguments& args) {
  MetaCommand command;
  declareTable(command);
  // Values may be fetched only after a successful Parse.
  if (!command.Parse(argc, argv)) std::exit(1);

  args.fixedImageFile = command.GetValueAsString("FixedImageFile", "filename");
  args.movingImageFile = command.GetValueAsString("MovingImageFile", "filename");
  args.inputFieldFile = command.GetValueAsString("InputFieldFile", "filename");
  args.inputTransformFile = command.GetValueAsString("InputTransformFile", "filename");
  args.outputImageFile = command.GetValueAsString("OutputImageFile", "filename");
  args.probImageFile = command.GetValueAsString("ProbImageFile", "filename");
  args.outputProbImageFile = command.GetValueAsString("OutputProbImageFile", "filename");

  // Stays empty unless -O was given, so the placeholder that the table holds as default does not
  // reach the caller.
  args.outputFieldFile.clear();
  if (command.GetOptionWasSet("OutputFieldFile")) {
    args.outputFieldFile = command.GetValueAsString("OutputFieldFile", "filename");
    // Needs outputImageFile, which is already read above. With its default "output.mha" the field
    // name becomes "output-field.mha".
    if (args.outputFieldFile == kFieldPlaceholder)
      args.outputFieldFile = derivedFieldName(args.outputImageFile);
  }

  args.trueFieldFile = command.GetValueAsString("TrueFieldFile", "filename");

  const std::vector<unsigned int> schedule =
      parseUIntVector(command.GetValueAsString("NumberOfIterationsPerLevels", "uintvect"));
  // Each entry stands for one pyramid level, so this bounds the number of levels, not the
  // iterations within them.
  if (schedule.empty() || schedule.size() > 10) {
    std::cout << "NumberOfIterationsPerLevels.uintvect.size() : Value (" << schedule.size()
              << ") is not in the range [1,10]" << std::endl;
    std::exit(1);
  }
  args.numberOfIterationsPerLevels.assign(schedule.begin(), schedule.end());

  // The texts must be checked before the getters below convert them, since afterwards a malformed
  // text looks like a genuine number.
  for (const char* option : {"DeformationFieldSigma", "UpdateFieldSigma", "MaximumUpdateStepLength"})
    checkNumberText(command, option, "floatval", false);
  checkNumberText(command, "UpdateRule", "type", true);
  checkNumberText(command, "GradienType", "type", true);
  checkNumberText(command, "AlgorithmVerbosity", "intval", true);
  args.deformationFieldSigma = command.GetValueAsFloat("DeformationFieldSigma", "floatval");
  args.updateFieldSigma = command.GetValueAsFloat("UpdateFieldSigma", "floatval");
  args.maximumUpdateStepLength = command.GetValueAsFloat("MaximumUpdateStepLength", "floatval");
  // These checks need the converted floats, as those are the values the registration receives. The
  // step length has to be finite but has no upper limit here.
  checkSmoothingSigma("DeformationFieldSigma", args.deformationFieldSigma);
  checkSmoothingSigma("UpdateFieldSigma", args.updateFieldSigma);
  checkFinite("MaximumUpdateStepLength", args.maximumUpdateStepLength);
  args.updateRule = command.GetValueAsInt("UpdateRule", "type");
  args.gradientType = command.GetValueAsInt("GradienType", "type");
  args.useHistogramMatching = command.GetValueAsBool("UseHistogramMatching", "boolval");
  // No -d gives 0, -d alone gives the declared 1, and -d with a number gives that number.
  args.algorithmVerbosity = 0;
  if (command.GetOptionWasSet("AlgorithmVerbosity"))
    args.algorithmVerbosity = command.GetValueAsInt("AlgorithmVerbosity", "intval");
}

// The last line is left without an end of line, so whoever prints the structure has to add one.
std::ostream& operator<<(std::ostream& os, const arguments& args) {
  os << "Arguments structure:" << std::endl
     << "  Fixed image file: " << args.fixedImageFile << std::endl
     << "  Moving image file: " << args.movingImageFile << std::endl
     << "  Input field file: " << args.inputFieldFile << std::endl
     << "  Input transform file: " << args.inputTransformFile << std::endl
     << "  Output image file: " << args.outputImageFile << std::endl
     << "  Output field file: " << args.outputFieldFile << std::endl
     << "  True field file: " << args.trueFieldFile << std::endl
     << "  Number of multiresolution levels: " << args.numberOfIterationsPerLevels.size()
     << std::endl
     << "  Number of demons iterations: [ ";
  // The space after each count also separates the last one from the bracket: "[ 15 10 5 ]".
  for (const std::uint32_t count : args.numberOfIterationsPerLevels) os << count << " ";
  os << "]" << std::endl
     << "  Deformation field sigma: " << args.deformationFieldSigma << std::endl
     << "  Update field sigma: " << args.updateFieldSigma << std::endl
     << "  Maximum update step length: " << args.maximumUpdateStepLength << std::endl
     << "  Update rule: " << updateRuleText(args.updateRule) << std::endl
     << "  Type of gradient: " << gradientText(args.gradientType) << std::endl
     << "  Use histogram matching: " << (args.useHistogramMatching ? "true" : "false")
     << std::endl
     << "  Prob image file: " << args.probImageFile << std::endl
     << "  Output prob image file: " << args.outputProbImageFile << std::endl
     << "  Algorithm verbosity (debug level): "
     << static_cast<std::uint32_t>(args.algorithmVerbosity);
  return os;
}
