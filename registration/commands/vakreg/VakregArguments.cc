/*
 * Turns the command line into a VakregArguments in one left-to-right pass, then checks what only
 * the whole line can show: the required files, and that -init and -applyxfm come together. Options
 * may therefore stand in any order, and a repeated one keeps its last value. No file is opened
 * here, so a path is tested only for being non-empty.
 */
#include "VakregArguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The limits and defaults quoted here are plain text: change them together with the checks in
// ParseVakregArguments and the initial values in VakregArguments.
const char kVakregUsage[] =
    "Usage: vakreg -ref R.hdr -in I.hdr -out O.hdr [-omat M] [-searchrx a b] [-searchry a b]\n"
    "              [-searchrz a b] [-dof 12] [-cost corratio|normcorr] [-bins N]\n"
    "       vakreg -ref R.hdr -in I.hdr -out O.hdr -init M -applyxfm\n"
    "              [-interp nearestneighbour|trilinear]\n"
    "Affine registration of byte volumes (Analyze 7.5 headers beside raw .img files).\n"
    "The first form aligns I onto R with twelve parameters, writes I resampled on R's grid\n"
    "(trilinear) as O.hdr and O.img, and the matrix to M; the second resamples I on R's grid\n"
    "through the matrix M.\n"
    "  -searchrx/-searchry/-searchrz a b  rotation search range in degrees about the first,\n"
    "                                     second and third axis, -180 <= a <= b <= 180\n"
    "                                     (default -90 90)\n"
    "  -cost     corratio (correlation ratio, the default) or normcorr\n"
    "  -bins N   histogram bins of the correlation ratio, 2 to 4096 (default 256)\n"
    "  -h, --help  prints this text\n";

namespace {

bool Number(const char* text, double* value) {
  char* end = nullptr;
  // strtod reports overflow only through errno and never clears it, so a stale value would reject
  // a good number.
  errno = 0;
  *value = std::strtod(text, &end);
  // The whole text must be one number: "" stops at its start and "12mm" leaves a tail. strtod also
  // accepts "nan" and "inf", and a NaN would pass the callers' range checks, since every
  // comparison with it is false.
  return end != text && *end == '\0' && errno == 0 && std::isfinite(*value);
}

}  // namespace

// Options read before an error stay stored, so *args is only partly filled when this returns
// false.
bool ParseVakregArguments(int argc, const char* const* argv, VakregArguments* args,
                          std::string* error) {
  // Counts the arguments left without looking at them: with argc 7 and i 6, one value would need
  // argv[7], so it fails. A following option name is taken as the value.
  auto needs = [&](int i, int count) {
    if (i + count < argc) return true;
    *error = std::string("option ") + argv[i] + " needs " + std::to_string(count) +
             (count == 1 ? " value" : " values");
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      // Returns before the checks for required files, so -h works alone; an error earlier on the
      // line still wins.
      args->help = true;
      return true;
    }
    if (option == "-ref" || option == "-in" || option == "-out" || option == "-omat" ||
        option == "-init") {
      if (!needs(i, 1)) return false;
      std::string& target = option == "-ref"    ? args->reference
                            : option == "-in"   ? args->input
                            : option == "-out"  ? args->output
                            : option == "-omat" ? args->matrixOut
                                                : args->matrixIn;
      target = argv[++i];
    } else if (option == "-searchrx" || option == "-searchry" || option == "-searchrz") {
      if (!needs(i, 2)) return false;
      // The last letter gives the index: 'x' is 0, 'y' 1 and 'z' 2.
      const int axis = option.back() - 'x';
      double from = 0, to = 0;
      if (!Number(argv[i + 1], &from) || !Number(argv[i + 2], &to) || from > to ||
          from < -180 || to > 180) {
        *error = option + " needs two angles a <= b in degrees between -180 and 180";
        return false;
      }
      args->searchFrom[axis] = from;
      args->searchTo[axis] = to;
      i += 2;
    } else if (option == "-dof") {
      if (!needs(i, 1)) return false;
      // Compared as text, so "12.0" is refused; 12 is already the default, so nothing is stored.
      if (std::strcmp(argv[++i], "12") != 0) {
        *error = std::string("unsupported -dof ") + argv[i] + ": only 12 is known";
        return false;
      }
    } else if (option == "-cost") {
      if (!needs(i, 1)) return false;
      const std::string cost = argv[++i];
      if (cost == "corratio")
        args->cost = AlignCost::kCorrelationRatio;
      else if (cost == "normcorr")
        args->cost = AlignCost::kNormalisedCorrelation;
      else {
        *error = "unknown -cost " + cost + ": corratio or normcorr";
        return false;
      }
    } else if (option == "-bins") {
      if (!needs(i, 1)) return false;
      double bins = 0;
      // "1e2" passes as 100 and 2.5 fails; the range check also keeps the cast to int exact.
      if (!Number(argv[++i], &bins) || bins != std::floor(bins) || bins < 2 || bins > 4096) {
        *error = std::string("-bins needs a whole number from 2 to 4096, not ") + argv[i];
        return false;
      }
      args->bins = static_cast<int>(bins);
    } else if (option == "-applyxfm") {
      args->applyTransform = true;
    } else if (option == "-interp") {
      if (!needs(i, 1)) return false;
      const std::string interp = argv[++i];
      if (interp == "nearestneighbour")
        args->interpolation = Interpolation::kNearestNeighbour;
      else if (interp == "trilinear")
        args->interpolation = Interpolation::kTrilinear;
      else {
        *error = "unknown -interp " + interp + ": nearestneighbour or trilinear";
        return false;
      }
    } else {
      *error = "unknown option " + option;
      return false;
    }
  }
  // The pairs hold references, so no path is copied, and the first one missing in this order is
  // reported.
  for (const auto& [value, name] : {std::pair<const std::string&, const char*>{args->reference, "-ref"},
                                    {args->input, "-in"},
                                    {args->output, "-out"}})
    if (value.empty()) {
      *error = std::string("missing ") + name;
      return false;
    }
  if (args->applyTransform && args->matrixIn.empty()) {
    *error = "-applyxfm needs -init with a matrix file";
    return false;
  }
  if (!args->applyTransform && !args->matrixIn.empty()) {
    *error = "-init is used only with -applyxfm";
    return false;
  }
  return true;
}
