/*
 * Numeric helpers over NEWMAT vectors and matrices: scalar rounding and series, matrix files,
 * rotations and affine transforms, column statistics, element-wise operations, least squares and
 * matrix functions. They are free functions that keep no state between calls, and many overloads
 * just reorder arguments or open a file before handing on to one working version. The affine code
 * shares one parameter layout: rotation in 1 to 3, translation in 4 to 6, scales in 7 to 9 and
 * skews in 10 to 12, so composing and decomposing must change together. The statistics work down
 * columns for dim 1 and reach other dims by transposing. Depending on the function, misuse gives
 * an int status or a thrown NEWMAT exception.
 */
#include "stats/numaris.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "io/vqxxform.h"

namespace NUMARIS {

namespace {

// Truncates toward zero through a 64-bit integer and saturates to int.
int truncate_saturating(double v) {
  // NaN has to leave first: it fails both range tests, and converting it to an integer is
  // undefined. The two limits are the first whole values outside int and are exact in double;
  // -2147483648.7 passes the lower test and truncates to the smallest int.
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return std::numeric_limits<int>::max();
  if (v <= -2147483649.0) return std::numeric_limits<int>::min();
  const std::int64_t t = static_cast<std::int64_t>(v);
  if (t > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (t < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// Reverses the bytes of each of n elements of the given size.
void swap_elements(int n, int size, void* data) {
  auto* bytes = static_cast<unsigned char*>(data);
  // Swapping from both ends inwards reverses one element: bytes 1 2 3 4 become 4 3 2 1. The buffer
  // must hold n * size bytes, and n = 0 touches nothing.
  for (int i = 0; i < n; ++i, bytes += size)
    for (int lo = 0, hi = size - 1; lo < hi; ++lo, --hi) std::swap(bytes[lo], bytes[hi]);
}

}  // namespace

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Widening to double before adding keeps
// a float just below 0.5 from being rounded up to 1 by the addition itself. NaN gives 0.
int round(float x) {
  const double v = (x > 0.0f) ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
  return truncate_saturating(v);
}

int round(double x) { return truncate_saturating((x > 0.0) ? x + 0.5 : x - 0.5); }

// Halves go upward here, unlike in round: -2.5 gives floor(-2.0) = -2 where round gives -3. The
// result stays a double, so nothing saturates.
double rounddouble(double x) { return std::floor(x + 0.5); }

double norm2sq(double a, double b, double c) { return a * a + b * b + c * c; }

float norm2sq(float a, float b, float c) { return a * a + b * b + c * c; }

// Sums an n-term Chebyshev series at x in [-1, 1] by Clenshaw's backward recurrence, from the last
// coefficient to the first. cs is indexed from 1 and needs at least n elements.
float csevl(float x, const NEWMAT::ColumnVector& cs, int n) {
  const float twox = 2.0f * x;
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  for (int i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    const float partial = twox * b1 - b2;
    b0 = static_cast<float>(static_cast<double>(partial) + cs(i));
  }
  // This form counts the first coefficient at half weight, so tables must be stored for that
  // convention. With n = 1 the loop leaves b0 = cs(1) and b2 = 0, and the result is cs(1) / 2.
  return 0.5f * (b0 - b2);
}

// Linear interpolation through the points (x, y), held constant beyond both ends. x must ascend,
// since the first and last elements of y are taken as the values at its minimum and maximum.
float interp1(const NEWMAT::ColumnVector& x, const NEWMAT::ColumnVector& y, float xi) {
  const int n = x.Nrows();
  const double v = xi;
  if (v >= x.Maximum()) return static_cast<float>(y(n));
  if (v <= x.Minimum()) return static_cast<float>(y(1));
  // Finds the first node above xi. The two end tests put xi strictly between the minimum and
  // maximum, so j lands in 2..n and j - 1 is a valid left neighbour. For x = 0, 10, 20, y = 0,
  // 100, 400 and xi = 15, j is 3 and the result is 5 / 10 * 300 + 100 = 250.
  int j = 1;
  while (j <= n && !(x(j) > v)) ++j;
  const int l = j - 1;
  const float xl = static_cast<float>(x(l)), xh = static_cast<float>(x(j));
  const float yl = static_cast<float>(y(l)), yh = static_cast<float>(y(j));
  return (xi - xl) / (xh - xl) * (yh - yl) + yl;
}

namespace {
constexpr double kPi = 3.141592653589793;
}

double Sinc(double x) {
  // NaN is sent through the quotient so that it comes out as NaN. Near zero the quotient would
  // tend to 0 / 0, so the first two terms of the Taylor series, 1 - (pi x)^2 / 6, take over.
  if (std::fabs(x) >= 1e-9 || std::isnan(x)) return std::sin(kPi * x) / (kPi * x);
  return 1.0 + x * x * kPi * kPi / (-6.0);
}

float Sinc(float x) {
  const float ax = std::fabs(x);
  if (static_cast<double>(ax) >= 1e-9 || std::isnan(x)) {
    // The angle and the quotient are formed in double and narrowed once at the end, so pi is not
    // cut to float precision first.
    const double px = kPi * static_cast<double>(x);
    return static_cast<float>(std::sin(px) / px);
  }
  const float x2 = x * x;
  return static_cast<float>(1.0 + static_cast<double>(x2) * kPi * kPi / (-6.0));
}

// Rounds the base-2 logarithm up and raises 2 to it: for 100 the logarithm is about 6.64, the
// exponent 7 and the result 128. The arithmetic is in float, and n should be positive for the
// logarithm to exist.
int nextpow2(int n) {
  const float exponent = std::ceil(std::log(static_cast<float>(n)) / std::log(2.0f));
  const float power = std::pow(2.0f, exponent);
  return saturating_cast<int>(static_cast<double>(power));
}

float digamma(float x) {
  // Chebyshev coefficients for csevl, first term at half weight. The low table gives the function
  // on [1, 2) and the high one the correction to the logarithm from 2 upward. The counts 23 and 16
  // recur in the vectors, the copy loops and the csevl calls and must agree.
  static const double low[23] = {
      -0.03805708083521792, 0.49141539302938714, -0.05681574782124473, 0.008357821225914313,
      -0.001333232857994342, 0.000220313287069308, -3.7040238178456e-05, 6.283793654854e-06,
      -1.071263908506e-06, 1.83128394654e-07, -3.1353509361e-08, 5.372808776e-09,
      -9.21168141e-10, 1.57981265e-10, -2.7098646e-11, 4.648722e-12,
      -7.97527e-13, 1.36827e-13, -2.3475e-14, 4.027e-15,
      -6.91e-16, 1.18e-16, -2e-17};
  static const double high[16] = {
      -0.0204749044678185, -0.0101801271534859, 5.59718725387e-05, -1.291717657e-06,
      5.72858606e-08, -3.8213539e-09, 3.397434e-10, -3.74838e-11,
      4.899e-12, -7.344e-13, 1.233e-13, -2.28e-14,
      4.5e-15, -9e-16, 2e-16, -0.0};
  NEWMAT::ColumnVector lowcs(23), highcs(16);
  for (int i = 0; i < 23; ++i) lowcs(i + 1) = low[i];
  for (int i = 0; i < 16; ++i) highcs(i + 1) = high[i];

  const float y = std::fabs(x);
  if (y >= 2.0f || std::isnan(x)) {
    // From 2 upward the value is log(x) - 1 / (2x) plus a small series. Mapping y to 8 / y^2 - 1
    // takes y = 2 to 1 and infinity to -1, the range the series needs.
    const float a = csevl(8.0f / (y * y) - 1.0f, highcs, 16);
    return static_cast<float>(static_cast<double>(std::log(x)) + (-0.5) / static_cast<double>(x) +
                              static_cast<double>(a));
  }
  const int k = static_cast<int>(std::floor(x));
  // The fraction f in [0, 1) is mapped to [-1, 1) for the series, which yields the value at 1 + f.
  const float f = x - static_cast<float>(k);
  const float r = csevl(2.0f * f - 1.0f, lowcs, 23);
  // Between 0 and 1 the recurrence psi(x) = psi(x + 1) - 1 / x brings the value back down. For x =
  // 0.5 the series gives about 0.0365 for 1.5, and subtracting 2 leaves about -1.9635. From 1 up
  // to 2 the series value is already the answer.
  if (k == 0) return static_cast<float>(static_cast<double>(r) + (-1.0) / static_cast<double>(x));
  return r;
}

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  // The text counts as a number when strtod consumes it to the last character, so "1e5", "inf" and
  // "nan" pass while "3x" and "3 " fail. The empty string must be refused beforehand, because
  // there the end pointer would equal the start and the test would succeed.
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Explicit instantiations, which emit the code for these two argument types in this translation
// unit.
template std::string num2str<int>(int, int);
template std::string num2str<unsigned long>(unsigned long, int);

std::string size(const NEWMAT::Matrix& m) { return num2str(m.Nrows(), -1) + "*" + num2str(m.Ncols(), -1); }

NEWMAT::ColumnVector seq(int n) {
  NEWMAT::ColumnVector v(n);
  for (int i = 1; i <= n; ++i) v(i) = i;
  return v;
}

// Wraps x into the closed range between x1 and x2, given in either order. With 0..9 the period is
// 10, so 12 becomes 2 and -1 becomes 9. The arithmetic is in 64 bits because the width of the full
// int range does not fit an int.
int periodicclamp(int x, int x1, int x2) {
  std::int64_t lo = x1;
  std::int64_t hi = x2;
  if (hi < lo) std::swap(lo, hi);
  const std::int64_t period = hi - lo + 1;
  std::int64_t offset = (static_cast<std::int64_t>(x) - lo) % period;
  // The C++ remainder takes the sign of the dividend, so values below the range leave a negative
  // offset that one more period lifts into 0..period - 1.
  if (offset < 0) offset += period;
  return static_cast<int>(lo + offset);
}

void Swap_2bytes(int n, void* data) { swap_elements(n, 2, data); }
void Swap_4bytes(int n, void* data) { swap_elements(n, 4, data); }
void Swap_8bytes(int n, void* data) { swap_elements(n, 8, data); }
void Swap_16bytes(int n, void* data) { swap_elements(n, 16, data); }

// Dispatches on the element size in bytes. Sizes other than 2, 4, 8 and 16 leave the data as it
// is, which is also right for single bytes.
void Swap_Nbytes(int n, int size, void* data) {
  switch (size) {
    case 2: Swap_2bytes(n, data); break;
    case 4: Swap_4bytes(n, data); break;
    case 8: Swap_8bytes(n, data); break;
    case 16: Swap_16bytes(n, data); break;
    default: break;
  }
}

mat44 newmat_to_mat44(const NEWMAT::Matrix& m) { return VOLARIS::newmat2mat44(m); }

mat44 NewmatToMat44(const NEWMAT::Matrix& m) { return newmat_to_mat44(m); }

NEWMAT::Matrix mat44_to_newmat(mat44 r) {
  NEWMAT::Matrix m(4, 4);
  // NEWMAT counts from 1 and the C array from 0, hence the shift by one on both indices.
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) m(i, j) = r.m[i - 1][j - 1];
  return m;
}

NEWMAT::Matrix Mat44ToNewmat(mat44 r) { return mat44_to_newmat(r); }

// ---- Failures ---------------------------------------------------------------------------

namespace {

// Library routines report a fatal misuse by throwing: the caller decides whether the
// process ends.
[[noreturn]] void fail(const std::string& text) { throw NEWMAT::BaseException(text.c_str()); }

// The same after printing the text as a line on the error stream.
[[noreturn]] void report_and_fail(const std::string& text) {
  std::cerr << text << std::endl;
  fail(text);
}

}  // namespace

// ---- Matrix files -----------------------------------------------------------------------

namespace {

// First word of a binary matrix file. The reader also uses it to tell byte order: if it matches
// only after reversing its bytes, the file came from a machine of the other endianness.
constexpr std::int32_t kBinaryMagic = 42;

// Decimal text of a byte count that may not fit 64 bits.
std::string byte_count_text(unsigned __int128 n) {
  std::string digits;
  // Digits come out lowest first and are inserted at the front. The test sits at the end so that
  // zero still yields "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

bool read_word(std::ifstream& in, std::int32_t& word, bool swapped) {
  // A short read returns false before any swapping, so the caller must not use the word in that
  // case.
  if (!in.read(reinterpret_cast<char*>(&word), sizeof word)) return false;
  if (swapped) Swap_4bytes(1, &word);
  return true;
}

// Every row on its own line, each element followed by two blanks.
void write_rows(const NEWMAT::Matrix& m, std::ostream& out) {
  for (int i = 1; i <= m.Nrows(); ++i) {
    for (int j = 1; j <= m.Ncols(); ++j) out << m(i, j) << "  ";
    out << '\n';
  }
}

void set_precision(std::ostream& out, int precision) {
  // A precision of zero or less keeps the stream's current format. Otherwise scientific notation
  // with an explicit sign is set, and it stays in force on the stream after the matrix has been
  // written.
  if (precision <= 0) return;
  out.setf(std::ios::scientific, std::ios::floatfield);
  out.setf(std::ios::showpos);
  out.precision(precision);
}

// The first white-space-delimited token of a line; "" when it has none.
std::string first_token(const std::string& line) {
  std::istringstream words(line);
  std::string token;
  words >> token;
  return token;
}

}  // namespace

// Layout: four 32-bit words (magic number, zero, rows, columns), then the elements as doubles,
// column by column. Everything goes out in the machine's own byte order; read_binary_matrix adapts
// when reading.
int write_binary_matrix(const NEWMAT::Matrix& m, std::ofstream& out) {
  const std::int32_t header[4] = {kBinaryMagic, 0, m.Nrows(), m.Ncols()};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  for (int j = 1; j <= m.Ncols(); ++j)
    for (int i = 1; i <= m.Nrows(); ++i) {
      const double value = m(i, j);
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
  return 0;
}

int write_binary_matrix(const NEWMAT::Matrix& m, const std::string& filename) {
  NEWMAT::Tracer trace("write_binary_matrix");
  // An empty name returns -1 silently, whereas a file that cannot be opened gives -1 with a
  // message.
  if (filename.empty()) return -1;
  std::ofstream out(filename, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "Could not open file " << filename << " for writing" << std::endl;
    return -1;
  }
  return write_binary_matrix(m, out);
}

// Returns 0 on success and 2 for a bad header or too little data. m is written after the last byte
// has arrived, so a failed read leaves the caller's matrix as it was.
int read_binary_matrix(NEWMAT::Matrix& m, std::ifstream& in) {
  const auto unrecognised = [] {
    std::cerr << "Unrecognised binary matrix file format" << std::endl;
    return 2;
  };
  std::int32_t magic = 0;
  if (!read_word(in, magic, false)) return unrecognised();
  bool swapped = false;
  if (magic != kBinaryMagic) {
    // The magic number is tried as read and then reversed. The outcome is kept in swapped and
    // applied to the other header words and later to the data.
    Swap_4bytes(1, &magic);
    if (magic != kBinaryMagic) return unrecognised();
    swapped = true;
  }
  std::int32_t reserved = 0, rows = 0, columns = 0;
  // The second word is read just to step over it. Negative counts are rejected here because the
  // conversion to unsigned below would turn them into huge sizes.
  if (!read_word(in, reserved, swapped) || !read_word(in, rows, swapped) || !read_word(in, columns, swapped) ||
      rows < 0 || columns < 0)
    return unrecognised();

  // Take the data in as it arrives, so a header that promises more than the file
  // holds costs no more memory than the file itself.
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 16)));
  std::uint64_t got_bytes = 0;
  while (values.size() < count) {
    // Blocks of at most 65536 doubles, or 512 KiB. The vector grows by one block before the stream
    // has to prove it has the bytes, so memory use stays within a block's growth of the data seen.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count - values.size(), 1u << 16));
    const std::size_t start = values.size();
    values.resize(start + chunk);
    in.read(reinterpret_cast<char*>(values.data() + start), static_cast<std::streamsize>(chunk * sizeof(double)));
    const std::uint64_t read = static_cast<std::uint64_t>(in.gcount());
    got_bytes += read;
    if (read < chunk * sizeof(double)) {
      // Both dimensions are below 2^31, so their product fits 64 bits, but eight times that
      // product may not. That is why the expected size is computed in 128 bits and printed through
      // byte_count_text.
      std::cerr << "Short binary matrix file: expected "
                << byte_count_text(static_cast<unsigned __int128>(count) * sizeof(double)) << " bytes, got "
                << got_bytes << std::endl;
      return 2;
    }
  }
  if (swapped)
    for (double& value : values) Swap_8bytes(1, &value);

  // m is resized when it is too small in either direction. A matrix already large enough in both
  // keeps its size: reading 2x2 data into a 5x5 matrix fills the upper-left block and leaves the
  // other elements alone.
  if (static_cast<unsigned>(m.Ncols()) < static_cast<unsigned>(columns) ||
      static_cast<unsigned>(m.Nrows()) < static_cast<unsigned>(rows))
    m.ReSize(rows, columns);
  // Columns form the outer loop because the file stores the matrix column by column, as
  // write_binary_matrix does.
  std::size_t k = 0;
  for (int j = 1; j <= columns; ++j)
    for (int i = 1; i <= rows; ++i) m(i, j) = values[k++];
  return 0;
}

// The status separates the cases: 1 for an empty name, 2 for a file that cannot be opened or is
// malformed, 0 for success.
int read_binary_matrix(NEWMAT::Matrix& m, const std::string& filename) {
  if (filename.empty()) return 1;
  std::ifstream in(filename, std::ios::in | std::ios::binary);
  if (!in) {
    std::cerr << "Could not open matrix file " << filename << std::endl;
    return 2;
  }
  return read_binary_matrix(m, in);
}

// Drops the status code. Since a failed read does not touch m, the caller sees failure as an empty
// matrix, with the message on the error stream.
NEWMAT::Matrix read_binary_matrix(std::ifstream& in) {
  NEWMAT::Matrix m;
  read_binary_matrix(m, in);
  return m;
}

NEWMAT::Matrix read_binary_matrix(const std::string& filename) {
  NEWMAT::Matrix m;
  read_binary_matrix(m, filename);
  return m;
}

// One text line per matrix row. The format set for precision applies to later output on the same
// stream too.
int write_ascii_matrix(const NEWMAT::Matrix& m, std::ofstream& out, int precision) {
  set_precision(out, precision);
  write_rows(m, out);
  return 0;
}

int write_ascii_matrix(std::ofstream& out, const NEWMAT::Matrix& m, int precision) {
  return write_ascii_matrix(m, out, precision);
}

int write_ascii_matrix(const NEWMAT::Matrix& m, const std::string& filename, int precision) {
  NEWMAT::Tracer trace("write_ascii_matrix");
  if (filename.empty()) return -1;
  std::ofstream out(filename, std::ios::out | std::ios::trunc);
  if (!out) {
    std::cerr << "Could not open file " << filename << " for writing" << std::endl;
    return -1;
  }
  return write_ascii_matrix(m, out, precision);
}

int write_ascii_matrix(const std::string& filename, const NEWMAT::Matrix& m, int precision) {
  return write_ascii_matrix(m, filename, precision);
}

// Skips lines until one starts with a number, moves the stream back to the start of that line and
// returns its text with a blank appended. The caller can thus inspect the line and still read it
// again. Without such a line the result is "" and the stream is no longer good.
std::string skip_alpha(std::ifstream& in) {
  // A stream that failed for any reason has no further lines either.
  while (in.good()) {
    // The position must be taken before getline, since it is where the stream returns if this line
    // turns out to be the first data line.
    const std::streampos start = in.tellg();
    std::string line;
    std::getline(in, line);
    line += " ";
    const std::string token = first_token(line);
    if (!token.empty() && isNumber(token)) {
      // A last line without a newline sets the end-of-file flag. It is cleared before moving back
      // because the readers that follow run just while the stream is good.
      if (in.eof()) in.clear();
      in.seekg(start);
      return line;
    }
  }
  return "";
}

// Takes numbers token by token in row order, so line breaks need not match the matrix rows.
// Leading text lines are skipped as a whole, and later tokens that are not numbers are passed
// over.
NEWMAT::Matrix read_ascii_matrix(std::ifstream& in, int rows, int columns) {
  NEWMAT::Matrix m(rows, columns);
  m = 0.0;
  skip_alpha(in);
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) {
      // When the data runs out this loop ends at once for the remaining elements, which keep the
      // zero they were given at the start.
      while (in.good()) {
        std::string token;
        in >> token;
        if (isNumber(token)) {
          m(i, j) = std::strtod(token.c_str(), nullptr);
          break;
        }
      }
    }
  return m;
}

NEWMAT::Matrix read_ascii_matrix(int rows, int columns, std::ifstream& in) {
  return read_ascii_matrix(in, rows, columns);
}

// Works in two passes: the size is measured first, then the file is read again with that size. The
// columns are the tokens of the first data line, and the rows are the consecutive lines that start
// with a number. A text line followed by "1 2 3" and "4 5 6" gives 2 by 3.
NEWMAT::Matrix read_ascii_matrix(std::ifstream& in) {
  const std::string first = skip_alpha(in);
  int columns = 0;
  {
    std::istringstream words(first);
    std::string token;
    while (words >> token) ++columns;
  }
  int rows = 0;
  while (in.good()) {
    std::string line;
    std::getline(in, line);
    const std::string token = first_token(line);
    // A blank line or one starting with text ends the data block, so later numeric blocks are not
    // counted.
    if (token.empty() || !isNumber(token)) break;
    ++rows;
    if (in.eof()) break;
  }
  // Counting may have run into the end of the file, and the flags must be cleared before the
  // second pass. That pass starts at the beginning of the file, not where the caller had left the
  // stream, and skips the leading text again.
  in.clear();
  in.seekg(0, std::ios::beg);
  return read_ascii_matrix(in, rows, columns);
}

namespace {

// Opens a text matrix file for the file-name readers: false (after the message for
// an unopenable file) when there is nothing to read.
bool open_matrix_file(std::ifstream& in, const std::string& filename) {
  if (filename.empty()) return false;
  in.open(filename);
  if (in) return true;
  std::cerr << "Could not open matrix file " << filename << std::endl;
  return false;
}

}  // namespace

NEWMAT::Matrix read_ascii_matrix(const std::string& filename, int rows, int columns) {
  std::ifstream in;
  // An empty name or a file that cannot be opened yields zeros in the requested size, so the
  // caller gets usable dimensions either way. The overload without a size returns an empty matrix
  // instead.
  if (!open_matrix_file(in, filename)) {
    NEWMAT::Matrix m(rows, columns);
    m = 0.0;
    return m;
  }
  return read_ascii_matrix(in, rows, columns);
}

NEWMAT::Matrix read_ascii_matrix(int rows, int columns, const std::string& filename) {
  return read_ascii_matrix(filename, rows, columns);
}

NEWMAT::Matrix read_ascii_matrix(const std::string& filename) {
  std::ifstream in;
  if (!open_matrix_file(in, filename)) return NEWMAT::Matrix();
  return read_ascii_matrix(in);
}

int write_vest(const NEWMAT::Matrix& m, std::string filename, int precision) {
  std::ofstream out(filename, std::ios::out | std::ios::trunc);
  if (!out) {
    std::cerr << "Unable to open " << filename << std::endl;
    return -1;
  }
  // The counts must come before "/Matrix", because read_vest stops looking for keywords there.
  // "/NumWaves" carries the columns and "/NumPoints" the rows.
  out << "! VEST-Waveform File" << '\n'
      << "/NumWaves\t" << m.Ncols() << '\n'
      << "/NumPoints\t" << m.Nrows() << '\n'
      << "/Skip" << '\n'
      << '\n'
      << "/Matrix" << '\n';
  set_precision(out, precision);
  write_rows(m, out);
  return 0;
}

int write_vest(std::string filename, const NEWMAT::Matrix& m, int precision) {
  return write_vest(m, std::move(filename), precision);
}

// Scans keywords up to "/Matrix", ignoring unknown tokens, then reads the numbers row by row.
// Failures are thrown, unlike in the other readers. "/NumContrasts" is accepted as another name
// for the row count.
NEWMAT::Matrix read_vest(std::string filename) {
  std::ifstream in(filename);
  if (!in) fail("Unable to open " + filename);
  int rows = 0, columns = 0;
  while (true) {
    // Tested before each token, so a count that failed to parse or is negative is caught before
    // "/Matrix" can end the loop. It also stops the loop when the file ends without that keyword.
    if (!in.good() || rows < 0 || columns < 0) fail(filename + " is not a valid vest file");
    std::string token;
    in >> token;
    if (token == "/Matrix") break;
    if (token == "/NumWaves") {
      in >> columns;
    } else if (token == "/NumPoints" || token == "/NumContrasts") {
      in >> rows;
    }
  }
  // Read before allocating, so counts the file cannot back cost nothing.
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
  std::vector<double> values;
  while (values.size() < count) {
    double value = 0.0;
    if (!(in >> value)) fail(filename + " has insufficient data points");
    values.push_back(value);
  }
  NEWMAT::Matrix m(rows, columns);
  std::size_t k = 0;
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) m(i, j) = values[k++];
  return m;
}

// ---- Rotations --------------------------------------------------------------------------

namespace {

NEWMAT::ColumnVector origin() {
  NEWMAT::ColumnVector c(3);
  c = 0.0;
  return c;
}

NEWMAT::ColumnVector vector3(double x, double y, double z) {
  NEWMAT::ColumnVector v(3);
  v(1) = x;
  v(2) = y;
  v(3) = z;
  return v;
}

// Rows 1..3 of column 4 of a 4x4 affine whose upper-left block is R become
// c - R c, so that the rotation turns about c.
void centre_rotation(NEWMAT::Matrix& aff, const NEWMAT::ColumnVector& centre) {
  // The upper-left block is copied first and column 4 is overwritten, so translations have to be
  // added afterwards. For a half turn about z and centre (1, 0, 0) the column becomes (2, 0, 0),
  // which maps the centre onto itself. compose_aff applies the same step to scales and skews.
  const NEWMAT::Matrix rotation = aff.SubMatrix(1, 3, 1, 3);
  aff.SubMatrix(1, 3, 4, 4) = centre - rotation * centre;
}

// Adds the translations among the first n parameters (4..6) and gives the status
// of the rotation builders: 1 when parameters beyond the sixth are left over.
int add_translations(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff) {
  // The parameters are added to column 4 rather than assigned, because it already holds the offset
  // that keeps the centre fixed. n may stop after 4 or 5, which leaves the later axes without a
  // translation.
  if (n <= 3) return 0;
  aff(1, 4) += params(4);
  if (n == 4) return 0;
  aff(2, 4) += params(5);
  if (n == 5) return 0;
  aff(3, 4) += params(6);
  return (n > 6) ? 1 : 0;
}

}  // namespace

void get_axis_orientations(const NEWMAT::Matrix& sform, int sform_code, const NEWMAT::Matrix& qform, int qform_code,
                           int& i_orientation, int& j_orientation, int& k_orientation) {
  // The sform wins over the qform when both codes are set. With neither, the fallback is an
  // identity with the first axis reversed.
  NEWMAT::Matrix vox2mm = NEWMAT::IdentityMatrix(4);
  vox2mm(1, 1) = -1.0;
  if (sform_code != 0) {
    vox2mm = sform;
  } else if (qform_code != 0) {
    vox2mm = qform;
  }
  nifti_mat44_to_orientation(newmat_to_mat44(vox2mm), &i_orientation, &j_orientation, &k_orientation);
}

NEWMAT::ColumnVector cross(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b) {
  NEWMAT::Tracer trace("cross");
  return vector3(a(2) * b(3) - a(3) * b(2), a(3) * b(1) - a(1) * b(3), a(1) * b(2) - a(2) * b(1));
}

NEWMAT::ColumnVector cross(const double* a, const double* b) {
  NEWMAT::Tracer trace("cross");
  return vector3(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// The direction of v is the rotation axis and its length the angle in radians. The rotation is
// built in a basis whose third vector is the axis and then carried back to x, y, z. The result is
// a 4x4 affine that leaves centre where it is.
int make_rot(const NEWMAT::ColumnVector& v, const NEWMAT::ColumnVector& centre, NEWMAT::Matrix& rot) {
  NEWMAT::Tracer trace("make_rot");
  rot = NEWMAT::IdentityMatrix(4);
  const NEWMAT::ColumnVector axis = vector3(v(1), v(2), v(3));
  const float theta = static_cast<float>(norm2(axis));
  // Below this length the axis has no usable direction and dividing by theta would fail, so the
  // identity stands.
  if (theta < 1e-8) return 0;

  const NEWMAT::ColumnVector n = axis / theta;
  // (-n2, n1, 0) is perpendicular to n but vanishes when n lies along z, where the x axis serves
  // instead. w = n x u then completes a right-handed orthonormal basis.
  NEWMAT::ColumnVector u = vector3(-n(2), n(1), 0.0);
  if (!(norm2(u) > 0.0)) u = vector3(1.0, 0.0, 0.0);
  u /= norm2(u);
  NEWMAT::ColumnVector w = cross(n, u);
  w /= norm2(w);

  NEWMAT::Matrix basis(3, 3);
  basis.Column(1) = u;
  basis.Column(2) = w;
  basis.Column(3) = n;
  const float c = std::cos(theta), s = std::sin(theta);
  NEWMAT::Matrix turn = NEWMAT::IdentityMatrix(3);
  // The signs turn u towards -w: v = (0, 0, pi/2) takes (1, 0, 0) to (0, -1, 0). rotmat2euler
  // reads angles with this same sense, so the signs must change in both places or in neither.
  turn(1, 1) = c;
  turn(1, 2) = s;
  turn(2, 1) = -s;
  turn(2, 2) = c;

  // The basis is orthonormal, so its transpose serves as its inverse.
  rot.SubMatrix(1, 3, 1, 3) = basis * turn * basis.t();
  centre_rotation(rot, centre);
  return 0;
}

// Multiplies the rotations about x, y and z in that order, each about the same centre, and then
// adds translations. n says how many parameters count: n = 2 uses two angles, n = 5 three angles
// and two shifts. The status is 1 when n exceeds 6.
int construct_rotmat_euler(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff,
                           const NEWMAT::ColumnVector& centre) {
  NEWMAT::Tracer trace("construct_rotmat_euler");
  aff = NEWMAT::IdentityMatrix(4);
  if (n <= 0) return 0;
  NEWMAT::Matrix rot;
  for (int axis = 1; axis <= 3; ++axis) {
    NEWMAT::ColumnVector angle(3);
    angle = 0.0;
    // One nonzero component makes a vector along that axis, so make_rot turns about x, y or z
    // alone.
    angle(axis) = params(axis);
    make_rot(angle, centre, rot);
    aff = aff * rot;
    if (n == axis) return 0;
  }
  return add_translations(params, n, aff);
}

int construct_rotmat_euler(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff) {
  return construct_rotmat_euler(params, n, aff, origin());
}

// The first three parameters are the vector part of a unit quaternion, whose scalar part is
// derived from them. They are read even when n is 1 or 2, so params needs at least three elements
// once n is positive.
int construct_rotmat_quat(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff,
                          const NEWMAT::ColumnVector& centre) {
  NEWMAT::Tracer trace("construct_rotmat_quat");
  aff = NEWMAT::IdentityMatrix(4);
  if (n <= 0) return 0;
  if (n < 3) std::cerr << "Can only do 3 or more, not " << n << std::endl;

  // Unit length gives w^2 = 1 - x^2 - y^2 - z^2, and a negative value means no such quaternion
  // exists; aff is then left as the identity. For (0, 0, 0.7071) w is about 0.7071, and the matrix
  // takes (1, 0, 0) to (0, 1, 0).
  const float w2 = static_cast<float>(1.0 - params(1) * params(1) - params(2) * params(2) - params(3) * params(3));
  if (w2 < 0.0f) {
    std::cerr << "Parameters do not form a valid axis - greater than unity" << std::endl;
    return -1;
  }
  const float w = std::sqrt(w2);
  const float x = static_cast<float>(params(1)), y = static_cast<float>(params(2)), z = static_cast<float>(params(3));
  aff(1, 1) = 1.0f - 2.0f * y * y - 2.0f * z * z;
  aff(1, 2) = 2.0f * x * y - 2.0f * w * z;
  aff(1, 3) = 2.0f * x * z + 2.0f * w * y;
  aff(2, 1) = 2.0f * x * y + 2.0f * w * z;
  aff(2, 2) = 1.0f - 2.0f * x * x - 2.0f * z * z;
  aff(2, 3) = 2.0f * y * z - 2.0f * w * x;
  aff(3, 1) = 2.0f * x * z - 2.0f * w * y;
  aff(3, 2) = 2.0f * y * z + 2.0f * w * x;
  aff(3, 3) = 1.0f - 2.0f * x * x - 2.0f * y * y;
  centre_rotation(aff, centre);
  return add_translations(params, n, aff);
}

int construct_rotmat_quat(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff) {
  return construct_rotmat_quat(params, n, aff, origin());
}

// Inverts the product that construct_rotmat_euler builds. Its first row is (cb cc, cb sc, -sb) for
// the second angle b and third angle c, so the length of the first two elements is |cos b|. Taking
// that root as positive puts the second angle in -pi/2..pi/2.
int rotmat2euler(NEWMAT::ColumnVector& angles, const NEWMAT::Matrix& rot) {
  NEWMAT::Tracer trace("rotmat2euler");
  const float cb = static_cast<float>(std::sqrt(rot(1, 1) * rot(1, 1) + rot(1, 2) * rot(1, 2)));
  const auto r = [&rot](int i, int j) { return static_cast<float>(rot(i, j)); };
  if (cb >= 1e-4) {
    angles(1) = std::atan2(r(2, 3) / cb, r(3, 3) / cb);
    angles(2) = std::atan2(-r(1, 3), cb);
    angles(3) = std::atan2(r(1, 2) / cb, r(1, 1) / cb);
  } else {
    // With cos b near zero the first and third angles turn about the same line and cannot be told
    // apart. The third is set to 0, and the first takes up the whole turn from elements that do
    // not vanish.
    angles(1) = std::atan2(-r(3, 2), r(2, 2));
    angles(2) = std::atan2(-r(1, 3), 0.0f);
    angles(3) = 0.0;
  }
  return 0;
}

// Returns the vector part that construct_rotmat_quat expects, with the sign chosen so that the
// scalar part is not negative. quat needs three elements beforehand.
int rotmat2quat(NEWMAT::ColumnVector& quat, const NEWMAT::Matrix& rot) {
  NEWMAT::Tracer trace("rotmat2quat");
  const float trace3 = static_cast<float>(rot(1, 1) + rot(2, 2) + rot(3, 3));
  if (trace3 > 0.0f) {
    // The trace of a rotation is 4w^2 - 1. With a positive trace w exceeds 0.5, which keeps the
    // divisions below well away from zero.
    const float w = static_cast<float>(std::sqrt((trace3 + 1.0) * 0.25));
    quat(1) = (rot(3, 2) - rot(2, 3)) / (4.0 * w);
    quat(2) = (rot(1, 3) - rot(3, 1)) / (4.0 * w);
    quat(3) = (rot(2, 1) - rot(1, 2)) / (4.0 * w);
    return 0;
  }
  // Build from the largest diagonal element, where the division is best
  // conditioned.
  int k = 1;
  if (rot(2, 2) > rot(k, k)) k = 2;
  if (rot(3, 3) > rot(k, k)) k = 3;
  // k, l, m run cyclically through 1, 2, 3, so one set of formulas covers three cases. For a half
  // turn about z the diagonal is -1, -1, 1: k is 3, s is 2 * sqrt(4) = 4, and the vector part
  // becomes (0, 0, 1).
  const int l = k % 3 + 1, m = l % 3 + 1;
  const double s = 2.0 * std::sqrt(1.0 + rot(k, k) - rot(l, l) - rot(m, m));
  quat(k) = s / 4.0;
  quat(l) = (rot(l, k) + rot(k, l)) / s;
  quat(m) = (rot(m, k) + rot(k, m)) / s;
  const double w = (rot(m, l) - rot(l, m)) / s;
  // A quaternion and its negative describe the same rotation. The scalar part is not returned and
  // is later rebuilt as a positive root, so the vector part must be the one that goes with w >= 0.
  if (w < 0.0) {
    for (int i = 1; i <= 3; ++i) quat(i) = -quat(i);
  }
  return 0;
}

// The axis is the direction a rotation leaves unchanged, so it spans the null space of rot - I. A
// matrix that is not close to orthogonal is refused with -1.
int getrotaxis(NEWMAT::ColumnVector& axis, const NEWMAT::Matrix& rot) {
  NEWMAT::Tracer trace("getrotaxis");
  const NEWMAT::Matrix residual = rot * rot.t() - NEWMAT::IdentityMatrix(3);
  // NaN elements fail the check too.
  if (!(residual.SumSquare() <= 1e-4)) {
    std::cerr << "Failed orthogonality check!" << std::endl;
    return -1;
  }
  NEWMAT::DiagonalMatrix d;
  NEWMAT::Matrix u, v;
  NEWMAT::SVD(rot - NEWMAT::IdentityMatrix(3), d, u, v);
  // A singular value near zero marks the null direction. For the identity three of them vanish and
  // the last column wins; if none is small, axis keeps its incoming value. The sign of the axis
  // carries no meaning.
  for (int i = 1; i <= 3; ++i)
    if (std::fabs(d(i)) < 1e-4) axis = v.Column(i);
  return 0;
}

namespace {

// Polar angle from the third axis and azimuth, both pi/2 at the origin.
void spherical_angles(double x, double y, double z, double& theta, double& phi) {
  const double half_pi = kPi / 2.0;
  const double r = std::sqrt(x * x + y * y + z * z);
  // The radius is tested after narrowing to float, so a vector whose length underflows there also
  // counts as the origin.
  if (static_cast<float>(r) == 0.0f) {
    theta = phi = half_pi;
    return;
  }
  if (x == 0.0) {
    phi = (y >= 0.0) ? half_pi : -half_pi;
  } else if (x > 0.0) {
    phi = std::atan(y / x);
  } else if (y > 0.0) {
    phi = std::atan(y / x) + kPi;
  } else {
    // atan alone covers just a half turn, so points with negative x are shifted by pi to the
    // proper quadrant. With y = 0 and x negative the azimuth is -pi, where atan2 would give pi for
    // a positive zero.
    phi = std::atan(y / x) - kPi;
  }
  const double rho = std::sqrt(x * x + y * y);
  if (z == 0.0) {
    theta = half_pi;
  } else if (z > 0.0) {
    theta = std::atan(rho / z);
  } else {
    // Below the plane rho / z is negative or zero, and adding pi moves the angle into pi/2..pi. On
    // the negative third axis it is exactly pi.
    theta = std::atan(rho / z) + kPi;
  }
}

}  // namespace

void cart2sph(const NEWMAT::ColumnVector& dir, float& theta, float& phi) {
  double t = 0.0, p = 0.0;
  spherical_angles(dir(1), dir(2), dir(3), t, p);
  theta = static_cast<float>(t);
  phi = static_cast<float>(p);
}

// Directions are the columns of dir and need not have unit length. The outputs are resized when
// their length differs, and spherical_angles writes straight into their elements.
void cart2sph(const NEWMAT::Matrix& dir, NEWMAT::ColumnVector& theta, NEWMAT::ColumnVector& phi) {
  const int n = dir.Ncols();
  if (theta.Nrows() != n) theta.ReSize(n);
  if (phi.Nrows() != n) phi.ReSize(n);
  for (int j = 1; j <= n; ++j) spherical_angles(dir(1, j), dir(2, j), dir(3, j), theta(j), phi(j));
}

void cart2sph(const std::vector<NEWMAT::ColumnVector>& dir, NEWMAT::ColumnVector& theta, NEWMAT::ColumnVector& phi) {
  const int n = static_cast<int>(dir.size());
  if (theta.Nrows() != n) theta.ReSize(n);
  if (phi.Nrows() != n) phi.ReSize(n);
  for (int j = 1; j <= n; ++j) {
    const NEWMAT::ColumnVector& v = dir[static_cast<std::size_t>(j - 1)];
    spherical_angles(v(1), v(2), v(3), theta(j), phi(j));
  }
}

// ---- Affine parameters ------------------------------------------------------------------

namespace {

// The 4x4 identity with the skews a1, a2, a3 above the diagonal of its upper-left
// block.
NEWMAT::Matrix skew_matrix(double a1, double a2, double a3) {
  NEWMAT::Matrix k = NEWMAT::IdentityMatrix(4);
  k(1, 2) = a1;
  k(1, 3) = a2;
  k(2, 3) = a3;
  return k;
}

// A 4x4 transform from a 4x4 or 3x3 matrix; other sizes are refused.
NEWMAT::Matrix as_affine(const NEWMAT::Matrix& t) {
  // A 3x3 matrix is taken as a transform without translation. Any other size throws out of
  // rms_deviation.
  if (t.Nrows() == 4 && t.Ncols() == 4) return t;
  if (t.Nrows() != 3 || t.Ncols() != 3)
    report_and_fail("ERROR:: Can only calculate RMS deviation for 4x4 or 3x3 matrices");
  NEWMAT::Matrix a = NEWMAT::IdentityMatrix(4);
  a.SubMatrix(1, 3, 1, 3) = t;
  return a;
}

}  // namespace

// Builds rotation and translation through rotmat, then adds scales from the seventh parameter and
// skews from the tenth. With n of 6 or less the job ends after rotmat, and with n of 0 or less aff
// is not touched. A status of 1 from rotmat just means parameters are left for the steps here.
int compose_aff(const NEWMAT::ColumnVector& params, int n, const NEWMAT::ColumnVector& centre, NEWMAT::Matrix& aff,
                rotmat_function rotmat) {
  NEWMAT::Tracer trace("compose_aff");
  if (n <= 0) return 0;
  rotmat(params, n, aff, centre);
  if (n <= 6) return 0;

  NEWMAT::Matrix scales = NEWMAT::IdentityMatrix(4);
  scales(1, 1) = params(7);
  // Missing scales fall back on the first: n = 7 scales all three axes alike, and n = 8 gives the
  // third axis the first scale.
  scales(2, 2) = (n == 7) ? params(7) : params(8);
  scales(3, 3) = (n >= 9) ? params(9) : params(7);
  centre_rotation(scales, centre);

  NEWMAT::Matrix skews =
      skew_matrix(n >= 10 ? params(10) : 0.0, n >= 11 ? params(11) : 0.0, n >= 12 ? params(12) : 0.0);
  centre_rotation(skews, centre);

  // Read from the right, a point is scaled, then skewed, then rotated and shifted. decompose_aff
  // takes the factors apart on the assumption of this order.
  aff = aff * skews * scales;
  return 0;
}

// Undoes compose_aff for an invertible linear part. The columns are orthogonalised one after
// another to find scales and skews, what remains is the rotation, and rotparams turns that into
// three numbers. params is enlarged to 12 when shorter, even if the call then fails for want of a
// function.
int decompose_aff(NEWMAT::ColumnVector& params, const NEWMAT::Matrix& aff, const NEWMAT::ColumnVector& centre,
                  rotparams_function rotparams) {
  NEWMAT::Tracer trace("decompose_aff");
  if (params.Nrows() < 12) params.ReSize(12);
  if (rotparams == nullptr) {
    std::cerr << "No rotmat2params function specified" << std::endl;
    return -1;
  }
  const NEWMAT::Matrix m = aff.SubMatrix(1, 3, 1, 3);
  const NEWMAT::ColumnVector x = m.Column(1), y = m.Column(2), z = m.Column(3);
  const auto dot = [](const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b) {
    return static_cast<float>(NEWMAT::DotProduct(a, b));
  };

  const float sx = std::sqrt(dot(x, x));
  const float xy = dot(x, y);
  // The second column is sy * (a1 * r1 + r2) for orthonormal r1 and r2. Taking its projection on
  // the first column out of its squared length leaves sy^2. With x = (2, 0, 0) and y = (3, 3, 0),
  // xy is 6, sy is sqrt(18 - 9) = 3 and a1 is 6 / 6 = 1.
  const float sy = std::sqrt(dot(y, y) - xy * xy / (sx * sx));
  const float a1 = xy / (sx * sy);
  const NEWMAT::ColumnVector x0 = x / sx;
  const NEWMAT::ColumnVector y0 = y / sy - a1 * x0;
  const float x0z = dot(x0, z), y0z = dot(y0, z);
  // The same step for the third column, now with two projections removed. Divided by sz, the
  // projections become the remaining two skews.
  const float sz = std::sqrt(dot(z, z) - x0z * x0z - y0z * y0z);
  const float a2 = x0z / sz;
  const float a3 = y0z / sz;
  params(7) = sx;
  params(8) = sy;
  params(9) = sz;
  params(10) = a1;
  params(11) = a2;
  params(12) = a3;

  NEWMAT::DiagonalMatrix scales(3);
  scales(1) = sx;
  scales(2) = sy;
  scales(3) = sz;
  const NEWMAT::Matrix skews = skew_matrix(a1, a2, a3).SubMatrix(1, 3, 1, 3);
  // The linear part is rotation * skews * scales, so the inverses are applied from the right,
  // scales first.
  const NEWMAT::Matrix rotation = m * scales.i() * skews.i();

  // compose_aff leaves t + c - M c in column 4 for centre c, which is solved here for t.
  const NEWMAT::ColumnVector t = m * centre + aff.SubMatrix(1, 3, 4, 4) - centre;
  params.Rows(4, 6) = t;

  NEWMAT::ColumnVector r(3);
  r = 0.0;
  rotparams(r, rotation);
  params.Rows(1, 3) = r.Rows(1, 3);
  return 0;
}

int decompose_aff(NEWMAT::ColumnVector& params, const NEWMAT::Matrix& aff, rotparams_function rotparams) {
  return decompose_aff(params, aff, origin(), rotparams);
}

// Halves each factor of the decomposition and multiplies them again in the same order. The centre
// is the origin, so the decomposed translation is simply column 4 of aff.
NEWMAT::Matrix sqrtaff(const NEWMAT::Matrix& aff) {
  NEWMAT::Tracer trace("sqrtaff");
  const NEWMAT::ColumnVector centre = origin();
  NEWMAT::ColumnVector p(12);
  decompose_aff(p, aff, centre, rotmat2quat);

  // The quaternion's vector part has length sin(theta/2); scaling it by
  // 1/(2 cos(theta/4)) gives sin(theta/4), half the angle. Rounding may put the
  // length a hair above 1.
  const double q = std::min(norm2(p.Rows(1, 3)), 1.0);
  // For a turn of 90 degrees the length is 0.7071 and the factor 1 / (2 * 0.9239) = 0.5412. Their
  // product 0.3827 is sin(22.5 degrees), which belongs to a turn of 45 degrees.
  p.Rows(1, 3) *= 1.0 / (2.0 * std::cos(std::asin(q) / 2.0));
  // Two equal scalings multiply, so scales take a square root, while two equal skews along one
  // element add, so skews are halved.
  for (int i = 7; i <= 9; ++i) p(i) = std::sqrt(p(i));
  p.Rows(10, 12) *= 0.5;

  NEWMAT::Matrix rotation;
  construct_rotmat_quat(p, 3, rotation, centre);
  rotation.SubMatrix(1, 3, 4, 4) = 0.0;
  NEWMAT::Matrix scales = NEWMAT::IdentityMatrix(4);
  for (int i = 1; i <= 3; ++i) scales(i, i) = p(6 + i);
  const NEWMAT::Matrix skews = skew_matrix(p(10), p(11), p(12));

  // The half translation u solves (M + I) u = t, with M the half affine's linear
  // part, recovered as aff times the inverse of that part.
  const NEWMAT::ColumnVector t = p.Rows(4, 6);
  const NEWMAT::Matrix half = aff * scales.i() * skews.i() * rotation.i() + NEWMAT::Matrix(NEWMAT::IdentityMatrix(4));
  const NEWMAT::ColumnVector u = NEWMAT::Matrix(half.SubMatrix(1, 3, 1, 3)).i() * t;

  NEWMAT::Matrix result = rotation * skews * scales;
  result.SubMatrix(1, 3, 4, 4) = u;
  return result;
}

// Root mean square distance between the images of points under the two transforms, over a solid
// ball around centre. It is computed in closed form rather than by sampling.
float rms_deviation(const NEWMAT::Matrix& t1, const NEWMAT::Matrix& t2, const NEWMAT::ColumnVector& centre,
                    float radius) {
  NEWMAT::Tracer trace("rms_deviation");
  const NEWMAT::Matrix a = as_affine(t1), b = as_affine(t2);
  const NEWMAT::Matrix d = a * b.i() - NEWMAT::Matrix(NEWMAT::IdentityMatrix(4));
  const NEWMAT::Matrix m = d.SubMatrix(1, 3, 1, 3);
  const NEWMAT::ColumnVector v = d.SubMatrix(1, 3, 4, 4) + m * centre;
  const float r2 = radius * radius;
  // The mean square of one coordinate over a ball is radius^2 / 5, which weights the linear part;
  // v is the displacement at the centre. Two transforms that differ by a shift of 3 give 3 for any
  // radius.
  return static_cast<float>(std::sqrt(r2 / 5.0 * (m.t() * m).Trace() + v.SumSquare()));
}

float rms_deviation(const NEWMAT::Matrix& t1, const NEWMAT::Matrix& t2, float radius) {
  return rms_deviation(t1, t2, origin(), radius);
}

NEWMAT::ColumnVector mni_to_imgvox(const NEWMAT::ColumnVector& template_mm, const NEWMAT::ColumnVector& template_origin,
                                   const NEWMAT::Matrix& mm_to_voxel, const NEWMAT::ColumnVector& voxel_size) {
  NEWMAT::ColumnVector point(4);
  // The origin is added before the matrix, and the voxel sizes divide afterwards, so mm_to_voxel
  // works in scaled units rather than in voxel indices.
  for (int i = 1; i <= 3; ++i) point(i) = template_mm(i) + template_origin(i);
  point(4) = 1.0;
  const NEWMAT::ColumnVector w = mm_to_voxel * point;
  return vector3(w(1) / voxel_size(1), w(2) / voxel_size(2), w(3) / voxel_size(3));
}

NEWMAT::ColumnVector vox_to_vox(const NEWMAT::ColumnVector& voxel, const NEWMAT::ColumnVector& input_voxel_size,
                                const NEWMAT::ColumnVector& output_voxel_size, const NEWMAT::Matrix& affine) {
  NEWMAT::ColumnVector point(4);
  for (int i = 1; i <= 3; ++i) point(i) = voxel(i) * input_voxel_size(i);
  point(4) = 1.0;
  NEWMAT::ColumnVector w = affine * point;
  // Dividing by the fourth component brings the point back to homogeneous weight 1 before its
  // scaled coordinates become voxel indices.
  w /= w(4);
  return vector3(w(1) / output_voxel_size(1), w(2) / output_voxel_size(2), w(3) / output_voxel_size(3));
}

// ---- Statistics over rows or columns ----------------------------------------------------

NEWMAT::Matrix mean(const NEWMAT::Matrix& A, int dim) {
  // Other values of dim transpose, average the columns and transpose back, giving one value per
  // row. For dim 1 the result is a single row.
  if (dim != 1) return mean(A.t(), 1).t();
  const int n = A.Nrows();
  NEWMAT::Matrix result(1, A.Ncols());
  // Dividing each element by n before adding keeps the running sums in the range of the data.
  // Without rows the means stay 0.
  result = 0.0;
  for (int j = 1; j <= A.Ncols(); ++j)
    for (int i = 1; i <= n; ++i) result(1, j) += A(i, j) / n;
  return result;
}

NEWMAT::Matrix sum(const NEWMAT::Matrix& A, int dim) {
  if (dim != 1) return sum(A.t(), 1).t();
  NEWMAT::Matrix result(1, A.Ncols());
  result = 0.0;
  for (int j = 1; j <= A.Ncols(); ++j)
    for (int i = 1; i <= A.Nrows(); ++i) result(1, j) += A(i, j);
  return result;
}

NEWMAT::Matrix var(const NEWMAT::Matrix& A, int dim) {
  if (dim != 1) return var(A.t(), 1).t();
  const int n = A.Nrows();
  NEWMAT::Matrix result(1, A.Ncols());
  result = 0.0;
  // The divisor is n - 1, so a single row has no estimate and its variances stay 0. Dividing
  // before the second multiplication keeps the intermediate products small.
  if (n > 1) {
    const NEWMAT::Matrix d = remmean(A, 1);
    for (int j = 1; j <= A.Ncols(); ++j)
      for (int i = 1; i <= n; ++i) result(1, j) += (d(i, j) / (n - 1)) * d(i, j);
  }
  return result;
}

// This sqrt is the element-wise one of this namespace, not the scalar library function.
NEWMAT::Matrix stdev(const NEWMAT::Matrix& A, int dim) { return sqrt(var(A, dim)); }

NEWMAT::Matrix remmean(const NEWMAT::Matrix& A, int dim) {
  if (dim != 1) return remmean(A.t(), 1).t();
  // A column of ones times the row of means repeats that row for each row of A.
  return A - ones(A.Nrows(), 1) * mean(A, 1);
}

// means is written before A is read again, so it must not be the same matrix as A. demeaned may
// be, because its new value is complete before the assignment.
void remmean(const NEWMAT::Matrix& A, NEWMAT::Matrix& demeaned, NEWMAT::Matrix& means, int dim) {
  means = mean(A, dim);
  demeaned = remmean(A, dim);
}

// Columns are variables and rows observations. A flag of 1 divides by n, other values by n - 1,
// which needs at least two rows.
NEWMAT::SymmetricMatrix cov(const NEWMAT::Matrix& A, int flag) {
  const NEWMAT::Matrix d = remmean(A, 1);
  NEWMAT::SymmetricMatrix result;
  // The << operator stores a general product into symmetric form, keeping one triangle; this holds
  // because d.t() * d is symmetric.
  result << d.t() * d;
  const int n = A.Nrows();
  result /= (flag == 1) ? n : n - 1;
  return result;
}

// Scales each covariance by both standard deviations. The divisor chosen by flag cancels out, so
// it does not alter the result beyond rounding. A constant column has zero variance and yields
// NaN.
NEWMAT::SymmetricMatrix corrcoef(const NEWMAT::Matrix& A, int flag) {
  const NEWMAT::SymmetricMatrix s = cov(A, flag);
  NEWMAT::SymmetricMatrix result(s.Nrows());
  for (int i = 1; i <= s.Nrows(); ++i)
    for (int j = 1; j <= i; ++j) result(i, j) = s(i, j) / std::sqrt(s(i, i) * s(j, j));
  return result;
}

namespace {

// Strict comparisons, so the first of equal extremes stays and a NaN never
// replaces it.
template <class Better>
NEWMAT::Matrix extremes(const NEWMAT::Matrix& A, NEWMAT::ColumnVector* index, Better better) {
  // A single row is searched along its columns and gives one value, with index holding the column.
  // Larger matrices are searched column by column and index holds rows. A needs at least one
  // element.
  if (A.Nrows() < 2) {
    NEWMAT::Matrix result(1, 1);
    result(1, 1) = A(1, 1);
    if (index) {
      index->ReSize(1);
      (*index)(1) = 1;
    }
    for (int j = 2; j <= A.Ncols(); ++j)
      if (better(A(1, j), result(1, 1))) {
        result(1, 1) = A(1, j);
        if (index) (*index)(1) = j;
      }
    return result;
  }
  // The first row provides the starting values, so a NaN there stays: no comparison with it holds.
  // Indices start at 1 to match.
  NEWMAT::Matrix result = A.Row(1);
  if (index) {
    index->ReSize(A.Ncols());
    *index = 1.0;
  }
  for (int j = 1; j <= A.Ncols(); ++j)
    for (int i = 2; i <= A.Nrows(); ++i)
      if (better(A(i, j), result(1, j))) {
        result(1, j) = A(i, j);
        if (index) (*index)(j) = i;
      }
  return result;
}

}  // namespace

NEWMAT::Matrix min(const NEWMAT::Matrix& A) {
  return extremes(A, nullptr, [](double a, double b) { return a < b; });
}

NEWMAT::Matrix max(const NEWMAT::Matrix& A) {
  return extremes(A, nullptr, [](double a, double b) { return a > b; });
}

NEWMAT::Matrix max(const NEWMAT::Matrix& A, NEWMAT::ColumnVector& index) {
  return extremes(A, &index, [](double a, double b) { return a > b; });
}

// Places the i-th sorted value at 100 (i - 0.5) / n percent and interpolates between these
// positions. For 1, 2, 3, 4 they are 12.5, 37.5, 62.5 and 87.5, so p = 50 falls midway between 2
// and 3 and gives 2.5. v must not be empty.
float percentile(const NEWMAT::ColumnVector& v, float p) {
  NEWMAT::ColumnVector sorted = v;
  NEWMAT::SortAscending(sorted);
  const int n = sorted.Nrows();
  NEWMAT::ColumnVector positions(n + 2), values(n + 2);
  // Extra points at 0 and 100 repeat the smallest and largest value, so p outside the outer
  // positions does not extrapolate.
  positions(1) = 0.0;
  values(1) = sorted(1);
  for (int i = 1; i <= n; ++i) {
    positions(i + 1) = 100.0 * (i - 0.5) / n;
    values(i + 1) = sorted(i);
  }
  positions(n + 2) = 100.0;
  values(n + 2) = sorted(n);
  return interp1(positions, values, p);
}

NEWMAT::Matrix percentile(const NEWMAT::Matrix& A, float p) {
  NEWMAT::Matrix result(1, A.Ncols());
  for (int j = 1; j <= A.Ncols(); ++j) result(1, j) = percentile(NEWMAT::ColumnVector(A.Column(j)), p);
  return result;
}

float quantile(const NEWMAT::ColumnVector& v, int q) {
  // 1 to 4 select the 25, 50, 75 and 100 percent points. Other values of q fall back to 0, which
  // is the minimum.
  const float p = (q >= 1 && q <= 4) ? 25.0f * q : 0.0f;
  return percentile(v, p);
}

NEWMAT::Matrix quantile(const NEWMAT::Matrix& A, int q) {
  NEWMAT::Matrix result(1, A.Ncols());
  for (int j = 1; j <= A.Ncols(); ++j) result(1, j) = quantile(NEWMAT::ColumnVector(A.Column(j)), q);
  return result;
}

// Autocorrelation of each column for lags 0 to L - 1, found as the inverse transform of the
// squared spectrum. Z is the transform length, and 0 for L or Z means the number of rows. The
// result is circular: Z must be at least rows + L - 1 to keep the requested lags free of
// wrap-around.
void xcorr(const NEWMAT::Matrix& A, NEWMAT::Matrix& R, int L, int Z) {
  NEWMAT::Tracer trace("NUMARIS::xcorr");
  const int r = A.Nrows();
  if (L == 0) L = r;
  if (Z == 0) Z = r;
  if (!(1 <= L && L <= r && r <= Z)) fail("NUMARIS::xcorr: need 1 <= L <= rows <= Z");
  R.ReSize(L, A.Ncols());
  R = 0.0;
  NEWMAT::ColumnVector x(Z), zero(Z);
  zero = 0.0;
  for (int i = 1; i <= A.Ncols(); ++i) {
    // Clearing x first supplies the zero padding behind the column whenever Z exceeds the number
    // of rows.
    x = 0.0;
    x.Rows(1, r) = A.Column(i);
    NEWMAT::ColumnVector re, im;
    NEWMAT::FFT(x, zero, re, im);
    for (int k = 1; k <= Z; ++k) {
      // Multiplying the spectrum by its own conjugate leaves a real power and a zero imaginary
      // part.
      re(k) = re(k) * re(k) + im(k) * im(k);
      im(k) = 0.0;
    }
    NEWMAT::ColumnVector back, back_im;
    NEWMAT::FFTI(re, im, back, back_im);
    const float variance = static_cast<float>(var(A.Column(i), 1)(1, 1));
    R.Column(i) = back.Rows(1, L);
    // Row j (lag j - 1) is divided by (r - j) times the variance, which makes lag
    // 0 of a zero-mean column 1; row r would divide by 0 and is left as it is.
    for (int j = 1; j <= L && j < r; ++j) R(j, i) /= static_cast<float>(r - j) * variance;
  }
}

NEWMAT::Matrix xcorr(const NEWMAT::Matrix& A, int L, int Z) {
  NEWMAT::Matrix R;
  xcorr(A, R, L, Z);
  return R;
}

void powerspectrum(const NEWMAT::Matrix& A, NEWMAT::Matrix& S, bool logarithm) {
  NEWMAT::Matrix result;
  for (int j = 1; j <= A.Ncols(); ++j) {
    NEWMAT::ColumnVector re, im;
    NEWMAT::RealFFT(A.Column(j), re, im);
    NEWMAT::Matrix power = pow(re, 2) + pow(im, 2);
    // The first row is the zero-frequency term, which holds the column sum, and is dropped. The
    // output therefore has one row fewer than the transform.
    power = power.Rows(2, power.Nrows());
    if (logarithm) power = log(power);
    if (j == 1) {
      result = power;
    } else {
      result |= power;
    }
  }
  // The spectra are collected in a local matrix, so S may be the same object as A.
  S = result;
}

// ---- Element-wise -----------------------------------------------------------------------

namespace {

template <class Compare>
NEWMAT::Matrix compare(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B, Compare holds) {
  // Matrices of different size are compared on their common upper-left part, and the result has
  // that smaller size. Comparisons with NaN give 0 except in neq, where they give 1.
  const int rows = std::min(A.Nrows(), B.Nrows()), columns = std::min(A.Ncols(), B.Ncols());
  NEWMAT::Matrix result(rows, columns);
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) result(i, j) = holds(A(i, j), B(i, j)) ? 1.0 : 0.0;
  return result;
}

template <class F>
NEWMAT::Matrix elementwise(const NEWMAT::Matrix& A, F f) {
  NEWMAT::Matrix result(A.Nrows(), A.Ncols());
  for (int i = 1; i <= A.Nrows(); ++i)
    for (int j = 1; j <= A.Ncols(); ++j) result(i, j) = f(A(i, j));
  return result;
}

}  // namespace

NEWMAT::Matrix eq(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a == b; });
}
NEWMAT::Matrix neq(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a != b; });
}
NEWMAT::Matrix lt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a < b; });
}
NEWMAT::Matrix gt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a > b; });
}
NEWMAT::Matrix leqt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a <= b; });
}
NEWMAT::Matrix geqt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  return compare(A, B, [](double a, double b) { return a >= b; });
}
// The threshold is a float and is widened for the comparison. With t = 0.1f, which is slightly
// above 0.1, an element of 0.1 gives 0.
NEWMAT::Matrix geqt(const NEWMAT::Matrix& A, float t) {
  return elementwise(A, [t](double a) { return a >= t ? 1.0 : 0.0; });
}

NEWMAT::Matrix pow(const NEWMAT::Matrix& A, double p) {
  return elementwise(A, [p](double a) { return std::pow(a, p); });
}
NEWMAT::Matrix exp(const NEWMAT::Matrix& A) {
  return elementwise(A, [](double a) { return std::exp(a); });
}
// Works on magnitudes, so a negative element gives the logarithm of its absolute value and a zero
// gives minus infinity.
NEWMAT::Matrix log(const NEWMAT::Matrix& A) {
  return elementwise(A, [](double a) { return std::log(std::fabs(a)); });
}
// The magnitude is taken first, so a value that rounding pushed slightly below zero does not
// become NaN.
NEWMAT::Matrix sqrt(const NEWMAT::Matrix& A) {
  return elementwise(A, [](double a) { return std::sqrt(std::fabs(a)); });
}
NEWMAT::Matrix abs(const NEWMAT::Matrix& A) {
  return elementwise(A, [](double a) { return std::fabs(a); });
}
NEWMAT::Matrix tanh(const NEWMAT::Matrix& A) {
  return elementwise(A, [](double a) { return std::tanh(a); });
}

NEWMAT::Matrix SD(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  if (A.Nrows() != B.Nrows() || A.Ncols() != B.Ncols())
    report_and_fail("NUMARIS::SD - matrices are of different dimensions");
  NEWMAT::Matrix result(A.Nrows(), A.Ncols());
  // An element divided by zero is defined as 0 here, so the quotient brings in no infinities from
  // empty entries.
  for (int i = 1; i <= A.Nrows(); ++i)
    for (int j = 1; j <= A.Ncols(); ++j) result(i, j) = (B(i, j) == 0.0) ? 0.0 : A(i, j) / B(i, j);
  return result;
}

// Reduces the elements in place to [0, n). Values already inside and NaN are skipped, so they keep
// their exact bits.
void element_mod_n(NEWMAT::Matrix& A, double n) {
  if (!(n > 0.0)) fail("element_mod_n: n must be positive");
  for (int j = 1; j <= A.Ncols(); ++j)
    for (int i = 1; i <= A.Nrows(); ++i) {
      const double x = A(i, j);
      if (std::isnan(x) || (x > 0.0 && x < n)) continue;
      // floor rather than truncation makes negative values wrap upward: for n = 10, -3 gives -3 -
      // 10 * (-1) = 7.
      double t = x - n * std::floor(x / n);
      // Rounding can land a hair outside [0, n).
      if (t < 0.0) t += n;
      // For n = 10 and a tiny negative element, t rounds to exactly 10, which is outside the
      // half-open range and becomes 0.
      A(i, j) = (t > 0.0 && t < n) ? t : 0.0;
    }
}

// ---- Shapes and small helpers -----------------------------------------------------------

NEWMAT::Matrix zeros(int m, int n) {
  // A negative n asks for a square m by m matrix; ones follows the same rule.
  NEWMAT::Matrix result(m, n < 0 ? m : n);
  result = 0.0;
  return result;
}

NEWMAT::Matrix ones(int m, int n) {
  NEWMAT::Matrix result(m, n < 0 ? m : n);
  result = 1.0;
  return result;
}

NEWMAT::Matrix repmat(const NEWMAT::Matrix& A, int m, int n) {
  NEWMAT::Matrix row = A;
  // Copies are joined side by side first and the finished row is then stacked. Counts below 1 act
  // like 1, since A itself is the starting value.
  for (int j = 2; j <= n; ++j) row |= A;
  NEWMAT::Matrix result = row;
  for (int i = 2; i <= m; ++i) result &= row;
  return result;
}

NEWMAT::Matrix fliplr(const NEWMAT::Matrix& A) {
  NEWMAT::Matrix result(A.Nrows(), A.Ncols());
  for (int j = 1; j <= A.Ncols(); ++j) result.Column(j) = A.Column(A.Ncols() + 1 - j);
  return result;
}

NEWMAT::Matrix flipud(const NEWMAT::Matrix& A) {
  NEWMAT::Matrix result(A.Nrows(), A.Ncols());
  for (int i = 1; i <= A.Nrows(); ++i) result.Row(i) = A.Row(A.Nrows() + 1 - i);
  return result;
}

// Refills the elements in column order. The 2x3 matrix with rows 1 2 3 and 4 5 6 becomes a 3x2
// matrix with columns 1, 4, 2 and 5, 3, 6. If the element counts differ, R receives A unchanged
// after a warning.
void reshape(NEWMAT::Matrix& R, const NEWMAT::Matrix& A, int m, int n) {
  NEWMAT::Tracer trace("reshape");
  const int rows = A.Nrows(), columns = A.Ncols();
  if (m < 0 || n < 0 || static_cast<long long>(m) * n != static_cast<long long>(rows) * columns) {
    std::cerr << "WARNING: cannot reshape " << rows << "x" << columns << " matrix into " << m << "x" << n << std::endl;
    std::cerr << " Returning original matrix instead" << std::endl;
    R = A;
    return;
  }
  NEWMAT::Matrix result(m, n);
  int k = 0;
  // k is the running position in column order; its remainder by m is the row and its quotient the
  // column. With m = 0 there are no elements, so the division is not reached.
  for (int j = 1; j <= columns; ++j)
    for (int i = 1; i <= rows; ++i, ++k) result(k % m + 1, k / m + 1) = A(i, j);
  R = result;
}

NEWMAT::Matrix reshape(const NEWMAT::Matrix& A, int m, int n) {
  NEWMAT::Matrix R;
  reshape(R, A, m, n);
  return R;
}

int addrow(NEWMAT::Matrix& A, int n) {
  NEWMAT::Matrix row(1, n);
  row = 0.0;
  // An empty matrix has no column count to match, so it is replaced by the row. Otherwise n must
  // equal the number of columns of A.
  if (A.Nrows() == 0) {
    A = row;
  } else {
    A &= row;
  }
  return 0;
}

int diag(NEWMAT::Matrix& M, const NEWMAT::ColumnVector& v) {
  NEWMAT::Tracer trace("diag");
  const int n = v.Nrows();
  M.ReSize(n, n);
  M = 0.0;
  for (int i = 1; i <= n; ++i) M(i, i) = v(i);
  return 0;
}

int diag(NEWMAT::Matrix& M, const float* values) {
  NEWMAT::Tracer trace("diag");
  // M is not resized here: it must already be square, and values must hold one float per row.
  M = 0.0;
  for (int i = 1; i <= M.Nrows(); ++i) M(i, i) = values[i - 1];
  return 0;
}

int diag(NEWMAT::DiagonalMatrix& D, const NEWMAT::ColumnVector& v) {
  NEWMAT::Tracer trace("diag");
  D.ReSize(v.Nrows());
  for (int i = 1; i <= v.Nrows(); ++i) D(i) = v(i);
  return 0;
}

NEWMAT::Matrix diag(const NEWMAT::Matrix& A) {
  NEWMAT::Tracer trace("diag");
  // A single column becomes a square matrix with those values on the diagonal; other shapes return
  // their diagonal as a column. A 1x1 matrix comes out the same either way, which ols relies on
  // when there is one contrast.
  if (A.Ncols() == 1) {
    NEWMAT::Matrix result;
    diag(result, NEWMAT::ColumnVector(A));
    return result;
  }
  const int n = std::min(A.Nrows(), A.Ncols());
  NEWMAT::Matrix result(n, 1);
  for (int i = 1; i <= n; ++i) result(i, 1) = A(i, i);
  return result;
}

NEWMAT::Matrix dist2(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B) {
  NEWMAT::Matrix result(A.Ncols(), B.Ncols());
  // Compares columns as points and gives the plain Euclidean distance, not its square. A and B
  // need the same number of rows.
  for (int i = 1; i <= A.Ncols(); ++i)
    for (int j = 1; j <= B.Ncols(); ++j) result(i, j) = norm2(NEWMAT::ColumnVector(A.Column(i) - B.Column(j)));
  return result;
}

double norm2(const NEWMAT::ColumnVector& v) { return std::sqrt(v.SumSquare()); }

std::vector<float> ColumnVector2vector(const NEWMAT::ColumnVector& v) {
  std::vector<float> result(static_cast<std::size_t>(v.Nrows()));
  for (int i = 1; i <= v.Nrows(); ++i) result[static_cast<std::size_t>(i - 1)] = static_cast<float>(v(i));
  return result;
}

// ---- Linear models and matrix functions -------------------------------------------------

NEWMAT::Matrix pinv(const NEWMAT::Matrix& A) {
  // Writes A as u * d * v.t() and inverts the singular values in place, so a rank-deficient matrix
  // still has a result.
  NEWMAT::Tracer trace("pinv");
  NEWMAT::DiagonalMatrix d;
  NEWMAT::Matrix u, v;
  NEWMAT::SVD(A, d, u, v, true, true);
  // Singular values at or below this size relative to the largest count as zero. They are replaced
  // by 0, not inverted, since their reciprocals would swamp the result.
  const float tol = static_cast<float>(std::max(A.Nrows(), A.Ncols()) * d.MaximumAbsoluteValue() * 1e-16);
  for (int i = 1; i <= d.Nrows(); ++i) d(i) = (std::fabs(d(i)) > tol) ? 1.0 / d(i) : 0.0;
  return v * d * u.t();
}

int rank(const NEWMAT::Matrix& A) {
  NEWMAT::Tracer trace("rank");
  NEWMAT::DiagonalMatrix d;
  NEWMAT::SVD(A, d);
  // The same relative tolerance as in pinv, so a direction dropped there is normally not counted
  // here either.
  const double tol = std::max(A.Nrows(), A.Ncols()) * d.Maximum() * 1e-16;
  int count = 0;
  for (int i = 1; i <= d.Nrows(); ++i)
    if (d(i) > tol) ++count;
  return count;
}

// Fits each data column separately by least squares. cope receives contrasts by data columns, and
// varcope the variance of each of those values. Size mismatches are printed and thrown before the
// outputs are touched.
void ols(const NEWMAT::Matrix& data, const NEWMAT::Matrix& design, const NEWMAT::Matrix& contrasts,
         NEWMAT::Matrix& cope, NEWMAT::Matrix& varcope) {
  if (data.Nrows() != design.Nrows())
    report_and_fail("NUMARIS::ols - data and design have different number of time points");
  if (design.Ncols() != contrasts.Ncols())
    report_and_fail("NUMARIS::ols - design and contrast matrix have different number of EVs");
  const NEWMAT::Matrix p = pinv(design);
  // The diagonal of C P P' C' is the variance factor of each contrast for unit noise, where P is
  // the pseudo-inverse of the design.
  const NEWMAT::Matrix f = diag(NEWMAT::Matrix(contrasts * p * p.t() * contrasts.t()));
  const NEWMAT::Matrix residual_maker = NEWMAT::Matrix(NEWMAT::IdentityMatrix(design.Nrows())) - design * p;
  // The trace of I - X P is the number of time points minus the rank of the design: 100 points and
  // 3 independent columns leave 97.
  const float dof = static_cast<float>(residual_maker.Trace());
  const NEWMAT::Matrix estimates = p * data;
  cope = contrasts * estimates;
  const NEWMAT::Matrix residuals = data - design * estimates;
  const NEWMAT::Matrix sigma2 = sum(NEWMAT::Matrix(NEWMAT::SP(residuals, residuals)), 1) / dof;
  // A column of factors times a row of noise variances fills the table of contrasts by data
  // columns in one product.
  varcope = f * sigma2;
}

float ols_dof(const NEWMAT::Matrix& design) {
  const NEWMAT::Matrix residual_maker = NEWMAT::Matrix(NEWMAT::IdentityMatrix(design.Nrows())) - design * pinv(design);
  return static_cast<float>(residual_maker.Trace());
}

void detrend(NEWMAT::Matrix& p, int degree) {
  NEWMAT::Tracer trace("NUMARIS::detrend");
  const int n = p.Nrows();
  NEWMAT::Matrix basis(n, degree + 1);
  // The polynomial columns use t / n, which lies in (0, 1], so high powers do not grow. Power 0 is
  // the constant column, hence degree 0 removes just the mean.
  for (int t = 1; t <= n; ++t)
    for (int l = 0; l <= degree; ++l)
      basis(t, l + 1) = std::pow(static_cast<float>(t) / static_cast<float>(n), static_cast<float>(l));
  const NEWMAT::Matrix residual_maker = NEWMAT::Matrix(NEWMAT::IdentityMatrix(n)) - basis * pinv(basis);
  // I - X P removes from each column its least-squares fit by the polynomials.
  p = residual_maker * p;
}

// Alternates between the posterior of the coefficients (mean B, covariance S), a prior precision
// per coefficient and the noise precision tau, for K rounds. K of 0 or less leaves the starting
// values. Progress goes to standard output.
void glm_vb(const NEWMAT::Matrix& design, const NEWMAT::ColumnVector& data, NEWMAT::ColumnVector& B,
            NEWMAT::SymmetricMatrix& S, int K) {
  std::cout << "\"Setup\"=Setup" << std::endl;
  if (data.Nrows() != design.Nrows()) fail("glm_vb: data and design have different number of time points");
  const int nevs = design.Ncols();
  const int ntpts = data.Nrows();
  std::cout << "nevs=" << nevs << std::endl;
  std::cout << "ntpts=" << ntpts << std::endl;

  NEWMAT::ColumnVector variances(nevs);
  float tau = 0.0f;
  // With more than ten time points to spare, least squares supplies the start. Otherwise it would
  // be poorly determined, and zero coefficients with unit variances are used.
  if (nevs < ntpts - 10) {
    B = pinv(design) * data;
    const NEWMAT::ColumnVector e = data - design * B;
    // Noise precision is the inverse of the residual variance, so it is the degrees of freedom
    // over the sum of squares.
    tau = static_cast<float>((ntpts - nevs) / e.SumSquare());
    S << (design.t() * design * tau).i();
    for (int i = 1; i <= nevs; ++i) variances(i) = S(i, i);
  } else {
    std::cout << "\"no ols\"=no ols" << std::endl;
    B.ReSize(nevs);
    B = 0.0;
    S << NEWMAT::IdentityMatrix(nevs);
    variances = 1.0;
    tau = 10.0f;
  }

  // These products do not change between rounds, so they are formed once and the loop works on
  // matrices the size of the design's columns.
  NEWMAT::SymmetricMatrix xtx;
  xtx << design.t() * design;
  const NEWMAT::ColumnVector xty = design.t() * data;
  float yty = 0.0f;
  for (int t = 1; t <= ntpts; ++t) yty += static_cast<float>(data(t) * data(t));

  std::cout << "\"Iterate\"=Iterate" << std::endl;
  const double shape = (ntpts - 1) * 0.5 + 1.0;
  for (int k = 1; k <= K; ++k) {
    std::cout << k << ",";
    // Uses the coefficients and variances of the previous round. A coefficient near zero gets a
    // large precision and is pulled further towards zero, with 1e-10 keeping the reciprocal
    // finite. In the fallback start, B = 0 and variance 1 give 2.5 * 2 = 5.
    NEWMAT::DiagonalMatrix prior(nevs);
    for (int i = 1; i <= nevs; ++i)
      prior(i) = 2.5 * static_cast<float>(1.0 / (0.5 * (B(i) * B(i) + variances(i)) + 1e-10));
    NEWMAT::SymmetricMatrix precision;
    precision << prior + xtx * tau;
    // S must be renewed before B, and both before tau, since each step uses the one before it.
    S << precision.i();
    B = S * (xty * tau);
    for (int i = 1; i <= nevs; ++i) variances(i) = S(i, i);

    const float spread = static_cast<float>((S * xtx).Trace());
    // Expands the squared residual |y - X B|^2 into the stored products. spread adds the part that
    // comes from the uncertainty in B.
    const float misfit = static_cast<float>(yty - 2.0 * NEWMAT::DotProduct(B, xty) + (B.t() * xtx * B).AsScalar());
    const double denominator = 0.5 * (static_cast<double>(misfit) + spread) + static_cast<double>(1e-10f);
    tau = static_cast<float>(static_cast<float>(1.0 / denominator) * shape);
  }
  std::cout << std::endl;
}

// Solves A x = b for symmetric positive-definite A, starting from the x passed in and improving it
// in place. Returns 0 on convergence or when maxit is used up, 1 when progress breaks down and 2
// when A shows negative curvature. x then holds the latest iterate.
int conjgrad(NEWMAT::ColumnVector& x, const NEWMAT::Matrix& A, const NEWMAT::ColumnVector& b, int maxit, float reltol) {
  NEWMAT::ColumnVector r = b - A * x;
  if (maxit <= 0) return 0;
  NEWMAT::ColumnVector p;
  double rho = 0.0, rho0 = 0.0;
  const float tol2 = reltol * reltol;
  for (int k = 1; k <= maxit; ++k) {
    if (k == 1) {
      p = r;
      rho = r.SumSquare();
      rho0 = rho;
    } else {
      const double rho_new = r.SumSquare();
      if (rho < 1e-10 * rho_new) {
        std::cerr << "WARNING:: Conj Grad - low demoninator (rk2rk2)" << std::endl;
        if (rho <= 0.0) {
          std::cerr << "Aborting conj grad ..." << std::endl;
          return 1;
        }
      }
      // The ratio of the new to the old squared residual makes the new direction conjugate to the
      // previous one. rho must be updated after that use.
      p = r + (rho_new / rho) * p;
      rho = rho_new;
    }
    // A zero residual is the solution itself: nothing is left to do.
    if (rho == 0.0) return 0;
    // Both sides are squared norms, which is why reltol is squared. The reference is the residual
    // of the starting x, not the size of b.
    if (tol2 * rho0 > rho) return 0;
    const NEWMAT::ColumnVector q = A * p;
    const double delta = NEWMAT::DotProduct(p, q);
    // p' A p is positive for any nonzero p when A is positive definite, so a negative value shows
    // that the method does not apply.
    if (delta < 0.0) {
      std::cerr << "ERROR:: Conj Grad - negative eigenvector found (matrix must be symmetric and "
                   "positive-definite)\nAborting ... "
                << std::endl;
      return 2;
    }
    // A tiny curvature would make the step rho / delta enormous, so x is left at the last good
    // iterate.
    if (delta < 1e-10) {
      std::cerr << "WARNING:: Conj Grad - nearly null eigenvector found (terminating early)" << std::endl;
      return 1;
    }
    const double alpha = rho / delta;
    x += alpha * p;
    r -= alpha * q;
  }
  return 0;
}

int conjgrad(NEWMAT::ColumnVector& x, const NEWMAT::Matrix& A, const NEWMAT::ColumnVector& b, int maxit) {
  return conjgrad(x, A, b, maxit, 1e-10f);
}

namespace {

// Coefficients (2m - k)! / (k! (m - k)!) of the [m/m] Pade approximant to the
// exponential, k = 0..m; exact in 64 bits for m up to 13.
std::vector<double> pade_coefficients(int m) {
  std::vector<double> b(static_cast<std::size_t>(m) + 1);
  for (int k = 0; k <= m; ++k) {
    std::uint64_t value = 1;
    // The product of m consecutive integers is (2m - k)! / (m - k)!, and it is divisible by k! as
    // k is at most m, so the divisions leave no remainder. For m = 3 the coefficients are 120, 60,
    // 12 and 1.
    for (int i = m - k + 1; i <= 2 * m - k; ++i) value *= static_cast<std::uint64_t>(i);
    for (int i = 2; i <= k; ++i) value /= static_cast<std::uint64_t>(i);
    b[static_cast<std::size_t>(k)] = static_cast<double>(value);
  }
  return b;
}

}  // namespace

// Matrix exponential by scaling and squaring: A is halved s times, a rational approximant is
// evaluated, and the result is squared s times. A must be square.
NEWMAT::Matrix expm(const NEWMAT::Matrix& A) {
  const int n = A.Nrows();
  const NEWMAT::Matrix I = NEWMAT::IdentityMatrix(n);
  const double norm = A.Norm1();
  const float nrm = static_cast<float>(norm);
  constexpr double theta13 = 5.371920351148152;
  const std::pair<int, double> degrees[] = {
      {3, 0.01495585217958292}, {5, 0.253939833006323}, {7, 0.9504178996162932}, {9, 2.097847961257068}};

  // Takes the lowest degree whose threshold covers the 1-norm of A, and 13 when none does. A NaN
  // norm fails each comparison and also ends at 13, without scaling.
  int m = 13;
  for (const auto& [degree, threshold] : degrees)
    if (nrm <= threshold) {
      m = degree;
      break;
    }
  int s = 0;
  NEWMAT::Matrix a = A;
  if (m == 13 && nrm > theta13) {
    // A norm beyond float's range still scales by its double value; a norm that is
    // not finite has no sensible scaling and is left to the approximant.
    const double scaled = std::isfinite(nrm) ? nrm / theta13 : norm / theta13;
    if (std::isfinite(scaled)) {
      int e = 0;
      const double f = std::frexp(scaled, &e);
      // s is the smallest count of halvings that brings the norm to theta13 or below. A norm of 20
      // gives 20 / 5.37 = 3.72 = 0.93 * 2^2, so s = 2 and the scaled norm is 5. A fraction of
      // exactly 0.5 is a power of two, for which one halving fewer suffices.
      s = (f == 0.5) ? e - 1 : e;
      a /= std::ldexp(1.0, s);
    }
  }

  const std::vector<double> b = pade_coefficients(m);
  const NEWMAT::Matrix a2 = a * a;
  NEWMAT::Matrix u, v;
  if (m == 13) {
    // Factoring out a6 reaches the twelfth and thirteenth powers without forming them separately,
    // which saves matrix products.
    const NEWMAT::Matrix a4 = a2 * a2, a6 = a4 * a2;
    u = a * (a6 * (b[13] * a6 + b[11] * a4 + b[9] * a2) + b[7] * a6 + b[5] * a4 + b[3] * a2 + b[1] * I);
    v = a6 * (b[12] * a6 + b[10] * a4 + b[8] * a2) + b[6] * a6 + b[4] * a4 + b[2] * a2 + b[0] * I;
  } else {
    // Odd terms through A times the even powers, even terms directly.
    NEWMAT::Matrix odd = b[1] * I, even = b[0] * I, power = I;
    for (int k = 2; k <= m; k += 2) {
      power = power * a2;
      odd += b[static_cast<std::size_t>(k) + 1] * power;
      even += b[static_cast<std::size_t>(k)] * power;
    }
    u = a * odd;
    v = even;
  }
  // Changing the sign of A flips the odd part u and keeps the even part v, so the approximant is
  // (v - u)^-1 (v + u).
  NEWMAT::Matrix r = (v - u).i() * (u + v);
  // exp(A) = exp(A / 2^s)^(2^s), so each squaring undoes one halving.
  for (int k = 0; k < s; ++k) r = r * r;
  return r;
}

// Takes roots of the singular values. For a symmetric matrix without negative eigenvalues u and v
// agree where it matters, and the result times itself gives A.
NEWMAT::Matrix sqrtm(const NEWMAT::Matrix& A) {
  NEWMAT::DiagonalMatrix d;
  NEWMAT::Matrix u, v;
  NEWMAT::SVD(A, d, u, v, true, true);
  for (int i = 1; i <= d.Nrows(); ++i) d(i) = std::sqrt(std::fabs(d(i)));
  return u * d * v.t();
}

// Replaces x by x (x' x)^(-1/2), which makes its columns orthonormal while treating them alike,
// unlike a one-by-one orthogonalisation. The columns must be linearly independent, or x' x has no
// inverse.
void symm_orth(NEWMAT::Matrix& x) {
  NEWMAT::SymmetricMatrix m;
  m << (x.t() * x).i();
  NEWMAT::DiagonalMatrix d;
  NEWMAT::Matrix v;
  NEWMAT::EigenValues(m, d, v);
  // m is already the inverse, so the roots of its eigenvalues give the power -1/2 directly. The
  // magnitude guards against a small negative eigenvalue from rounding.
  for (int i = 1; i <= d.Nrows(); ++i) d(i) = std::sqrt(std::fabs(d(i)));
  x = x * v * d * v.t();
}

}  // namespace NUMARIS
