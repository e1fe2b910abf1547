// Maths utilities of the volume library: rounding, index wrapping, byte order,
// value conversions that cannot overflow, matrix files, rotations and affine
// parameters, statistics over the rows or columns of a matrix, element-wise and
// shape helpers, and linear models and matrix functions.
//
// Inside this namespace min, max, abs, sqrt, exp, log, pow, tanh, sum and rank
// name the matrix forms below and hide the scalar ones: call std:: explicitly here.
#ifndef VQX_VOLUME_STATS_NUMARIS_H
#define VQX_VOLUME_STATS_NUMARIS_H

#include <nifti1_io.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/newmatwrap.h"

namespace NUMARIS {

// Nearest integer, halves away from zero, the sum formed in double. Values beyond
// the int range saturate; NaN gives 0.
inline int round(int x) { return x; }
int round(float x);
int round(double x);
// floor(x + 0.5): halves go up, so -2.5 gives -2.
double rounddouble(double x);

// a*a + b*b + c*c in the arguments' precision.
double norm2sq(double a, double b, double c);
float norm2sq(float a, float b, float c);

// The value in the range spanned by x1 and x2 (either order) that is congruent to
// x modulo the range's length. Formed in 64 bits, so every int comes back in range.
int periodicclamp(int x, int x1, int x2);

// In-place byte-order reversal of n elements of 2, 4, 8 or 16 bytes; n <= 0 does
// nothing. Swap_Nbytes dispatches on the size and ignores any other size.
void Swap_2bytes(int n, void* data);
void Swap_4bytes(int n, void* data);
void Swap_8bytes(int n, void* data);
void Swap_16bytes(int n, void* data);
void Swap_Nbytes(int n, int size, void* data);

// Sum of the first n Chebyshev terms of cs at x, in single precision; 0 for n <= 0.
float csevl(float x, const NEWMAT::ColumnVector& cs, int n);
// y interpolated linearly at xi in the ascending table x: the last ordinate at or
// above the largest abscissa, the first at or below the smallest.
float interp1(const NEWMAT::ColumnVector& x, const NEWMAT::ColumnVector& y, float xi);
// sin(pi x)/(pi x), with 1 - (pi x)^2/6 below 1e-9.
double Sinc(double x);
float Sinc(float x);
// 2^ceil(log2 n) in single precision: 5 gives 8, 0 gives 0. Results beyond the int
// range saturate.
int nextpow2(int n);
// The digamma function by Chebyshev series (single precision).
float digamma(float x);
// Whether strtod reads the whole non-empty string.
bool isNumber(const std::string& s);

// The decimal text of n, zero-padded between sign and digits to width when
// width > 0 (never cut).
template <class T>
std::string num2str(T n, int width = -1) {
  std::ostringstream out;
  if (width > 0) {
    out.width(width);
    out.fill('0');
    out.setf(std::ios::internal, std::ios::adjustfield);
  }
  out << n;
  return out.str();
}
extern template std::string num2str<int>(int, int);
extern template std::string num2str<unsigned long>(unsigned long, int);

// "<rows>*<columns>".
std::string size(const NEWMAT::Matrix& m);
// The column vector 1, 2, ..., n.
NEWMAT::ColumnVector seq(int n);

// Converts a value to D; a floating value going to an integer type is truncated
// toward zero and saturated to D's range (NaN gives 0), which the plain conversion
// leaves undefined. Every other conversion is the language's own.
template <class D, class S>
D saturating_cast(S v) {
  if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
    if (std::isnan(v)) return D(0);
    // The bounds of D are exact in long double, so the comparisons are exact too.
    const long double w = static_cast<long double>(v);
    if (w <= static_cast<long double>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
    if (w >= static_cast<long double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(w);
  } else {
    return static_cast<D>(v);
  }
}

// Element [i][j] of the record is m(i+1, j+1) rounded to float; a matrix with
// fewer than 4 rows or columns raises newmat's IndexException, a larger one gives
// its upper-left block.
mat44 newmat_to_mat44(const NEWMAT::Matrix& m);
mat44 NewmatToMat44(const NEWMAT::Matrix& m);
// A new 4x4 matrix with m(i, j) = r[i-1][j-1].
NEWMAT::Matrix mat44_to_newmat(mat44 r);
NEWMAT::Matrix Mat44ToNewmat(mat44 r);

// ---- Matrix files ----------------------------------------------------------------------
//
// Binary: four 32-bit words (42, 0, rows, columns) in the writer's byte order, then
// the elements as doubles column by column. Readers accept either byte order.
// Plain text: one row per line, each element followed by two blanks. Readers skip
// leading lines that do not start with a number and every token that is not wholly
// a number. Waveform ("vest"): a keyword header, then the rows as plain text.
// Messages go to the error stream.

// 0; -1 for an empty name (silently) or a file that cannot be opened.
int write_binary_matrix(const NEWMAT::Matrix& m, std::ofstream& out);
int write_binary_matrix(const NEWMAT::Matrix& m, const std::string& filename);
// 0 on success; m grows to the file's size when smaller and otherwise keeps its
// size with the file's values in its upper-left block. 2 (m untouched) for a bad
// magic or header, or fewer data bytes than the header promises; the file-name form
// also gives 1 for an empty name and 2 for a file that cannot be opened.
int read_binary_matrix(NEWMAT::Matrix& m, std::ifstream& in);
int read_binary_matrix(NEWMAT::Matrix& m, const std::string& filename);
// The matrix read into an empty one; 0x0 when nothing could be read.
NEWMAT::Matrix read_binary_matrix(std::ifstream& in);
NEWMAT::Matrix read_binary_matrix(const std::string& filename);

// A precision above 0 switches the stream to signed scientific notation with that
// many digits after the point, and the stream keeps that setting; otherwise the
// stream's own formatting is used. 0, or -1 for an empty name or an unopenable file.
int write_ascii_matrix(const NEWMAT::Matrix& m, std::ofstream& out, int precision = -1);
int write_ascii_matrix(std::ofstream& out, const NEWMAT::Matrix& m, int precision = -1);
int write_ascii_matrix(const NEWMAT::Matrix& m, const std::string& filename, int precision = -1);
int write_ascii_matrix(const std::string& filename, const NEWMAT::Matrix& m, int precision = -1);
// The first line whose first token is a number (with one blank appended), leaving
// the stream at the start of that line; "" when there is none.
std::string skip_alpha(std::ifstream& in);
// rows x columns filled row by row from the numbers after the leading text lines,
// whatever the line breaks; elements the file does not hold stay 0.
NEWMAT::Matrix read_ascii_matrix(std::ifstream& in, int rows, int columns);
NEWMAT::Matrix read_ascii_matrix(int rows, int columns, std::ifstream& in);
// Sized by the file: as many columns as the first numeric line has tokens, as many
// rows as consecutive lines start with a number.
NEWMAT::Matrix read_ascii_matrix(std::ifstream& in);
// The file-name forms give zeros of the asked size (or 0x0) for an empty name or an
// unopenable file.
NEWMAT::Matrix read_ascii_matrix(const std::string& filename, int rows, int columns);
NEWMAT::Matrix read_ascii_matrix(int rows, int columns, const std::string& filename);
NEWMAT::Matrix read_ascii_matrix(const std::string& filename);
// 0, or -1 when the file cannot be opened.
int write_vest(const NEWMAT::Matrix& m, std::string filename, int precision = -1);
int write_vest(std::string filename, const NEWMAT::Matrix& m, int precision = -1);
// /NumPoints (or /NumContrasts) rows by /NumWaves columns read after /Matrix. An
// unopenable file, a file without /Matrix or with bad counts, and missing or
// unreadable numbers raise newmat's BaseException.
NEWMAT::Matrix read_vest(std::string filename);

// ---- Rotations -------------------------------------------------------------------------
//
// A rotation by a about the unit axis n here turns against the right-hand rule:
// I - sin(a)[n]x + (1 - cos(a))[n]x^2. Quaternion parameters are the vector part of
// a unit quaternion with a non-negative scalar part, rotating the usual way. A
// rotation about a centre c maps p to R(p - c) + c. Affines are 4x4 matrices on
// column vectors (x, y, z, 1).

// NIfTI orientation codes of the three voxel axes, from the sform when its code is
// set, else the qform when its code is set, else the radiological default
// diag(-1, 1, 1, 1).
void get_axis_orientations(const NEWMAT::Matrix& sform, int sform_code, const NEWMAT::Matrix& qform, int qform_code,
                           int& i_orientation, int& j_orientation, int& k_orientation);
NEWMAT::ColumnVector cross(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b);
NEWMAT::ColumnVector cross(const double* a, const double* b);
// rot becomes the rotation by |v| about the axis v through centre; |v| < 1e-8
// gives the identity. Returns 0.
int make_rot(const NEWMAT::ColumnVector& v, const NEWMAT::ColumnVector& centre, NEWMAT::Matrix& rot);
// aff from the first n parameters: three angles (rotation block R1(a)R2(b)R3(c)) or a
// quaternion's vector part, then translations. 0; 1 when n > 6 (the further
// parameters are the caller's); the quaternion form gives -1 for a vector part
// longer than 1 (aff stays the identity) and treats n of 1 or 2 as 3.
int construct_rotmat_euler(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff,
                           const NEWMAT::ColumnVector& centre);
int construct_rotmat_euler(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff);
int construct_rotmat_quat(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff,
                          const NEWMAT::ColumnVector& centre);
int construct_rotmat_quat(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff);
// The inverses on the upper-left 3x3 block; the output holds at least 3 elements.
// Angles come back with the first and third in -pi..pi and the second in
// -pi/2..pi/2.
int rotmat2euler(NEWMAT::ColumnVector& angles, const NEWMAT::Matrix& rot);
int rotmat2quat(NEWMAT::ColumnVector& quat, const NEWMAT::Matrix& rot);
// A unit axis of the 3x3 rotation (its sign says nothing about the sense): 0, or -1
// with axis unchanged when rot is not orthogonal.
int getrotaxis(NEWMAT::ColumnVector& axis, const NEWMAT::Matrix& rot);
// Polar angle from the third axis and azimuth of a vector; pi/2 for both at the
// origin. The matrix form takes one vector per column.
void cart2sph(const NEWMAT::ColumnVector& dir, float& theta, float& phi);
void cart2sph(const NEWMAT::Matrix& dir, NEWMAT::ColumnVector& theta, NEWMAT::ColumnVector& phi);
void cart2sph(const std::vector<NEWMAT::ColumnVector>& dir, NEWMAT::ColumnVector& theta, NEWMAT::ColumnVector& phi);

// ---- Affine parameters -----------------------------------------------------------------
//
// Twelve parameters about a centre c: rotation (1..3), translation (4..6), scales
// (7..9) and skews (10..12); the affine maps p to R K S (p - c) + c + t with
// K = ((1, a1, a2), (0, 1, a3), (0, 0, 1)) and S = diag(sx, sy, sz).

// Builds aff from the first n parameters (rotation and translation): a
// construct_rotmat_* function.
typedef int (*rotmat_function)(const NEWMAT::ColumnVector& params, int n, NEWMAT::Matrix& aff,
                               const NEWMAT::ColumnVector& centre);
// Three rotation parameters of a 3x3 rotation: rotmat2euler or rotmat2quat.
typedef int (*rotparams_function)(NEWMAT::ColumnVector& rotation, const NEWMAT::Matrix& rot);

// aff from the first n parameters; 7 give one scale, 8 give sx = sz. Returns 0.
int compose_aff(const NEWMAT::ColumnVector& params, int n, const NEWMAT::ColumnVector& centre, NEWMAT::Matrix& aff,
                rotmat_function rotmat);
// params (grown to 12) from aff: 0, or -1 when no function is given.
int decompose_aff(NEWMAT::ColumnVector& params, const NEWMAT::Matrix& aff, const NEWMAT::ColumnVector& centre,
                  rotparams_function rotparams);
int decompose_aff(NEWMAT::ColumnVector& params, const NEWMAT::Matrix& aff, rotparams_function rotparams);
// An affine that applied twice gives aff: exact when its rotation, skew and scale
// commute.
NEWMAT::Matrix sqrtaff(const NEWMAT::Matrix& aff);
// Root-mean-square displacement between two 4x4 (or 3x3) transforms over a sphere
// of the radius about centre. Other sizes raise newmat's BaseException.
float rms_deviation(const NEWMAT::Matrix& t1, const NEWMAT::Matrix& t2, const NEWMAT::ColumnVector& centre,
                    float radius);
float rms_deviation(const NEWMAT::Matrix& t1, const NEWMAT::Matrix& t2, float radius);
// Template millimetres (shifted by the origin) through mm_to_voxel, divided by the
// voxel sizes; the fourth element is not divided out.
NEWMAT::ColumnVector mni_to_imgvox(const NEWMAT::ColumnVector& template_mm, const NEWMAT::ColumnVector& template_origin,
                                   const NEWMAT::Matrix& mm_to_voxel, const NEWMAT::ColumnVector& voxel_size);
// A voxel of one image to a voxel of another through a millimetre affine
// (homogeneous: divided by the fourth element).
NEWMAT::ColumnVector vox_to_vox(const NEWMAT::ColumnVector& voxel, const NEWMAT::ColumnVector& input_voxel_size,
                                const NEWMAT::ColumnVector& output_voxel_size, const NEWMAT::Matrix& affine);

// ---- Statistics over rows or columns ---------------------------------------------------
//
// dim 1 works down each column and gives a 1 x columns row; any other dim works
// along each row and gives a rows x 1 column.

// The sum of x / N.
NEWMAT::Matrix mean(const NEWMAT::Matrix& A, int dim = 1);
NEWMAT::Matrix sum(const NEWMAT::Matrix& A, int dim = 1);
// Sample variance (N - 1); 0 with fewer than two values.
NEWMAT::Matrix var(const NEWMAT::Matrix& A, int dim = 1);
NEWMAT::Matrix stdev(const NEWMAT::Matrix& A, int dim = 1);
NEWMAT::Matrix remmean(const NEWMAT::Matrix& A, int dim = 1);
void remmean(const NEWMAT::Matrix& A, NEWMAT::Matrix& demeaned, NEWMAT::Matrix& means, int dim = 1);
// Covariance of the columns (rows are observations), divided by rows when flag is 1
// and by rows - 1 otherwise.
NEWMAT::SymmetricMatrix cov(const NEWMAT::Matrix& A, int flag);
NEWMAT::SymmetricMatrix corrcoef(const NEWMAT::Matrix& A, int flag);
// Column extremes as a row; for a single row, its extreme as 1x1. The first of equal
// extremes wins; index gets the (row, or for a single row column) position of each.
NEWMAT::Matrix min(const NEWMAT::Matrix& A);
NEWMAT::Matrix max(const NEWMAT::Matrix& A);
NEWMAT::Matrix max(const NEWMAT::Matrix& A, NEWMAT::ColumnVector& index);
// p in percent: linear through the sorted values placed at the midpoints of N equal
// bins, the ends held flat.
float percentile(const NEWMAT::ColumnVector& v, float p);
NEWMAT::Matrix percentile(const NEWMAT::Matrix& A, float p);
// Quartile q = 1..4 (25, 50, 75, 100 percent); any other q gives the minimum.
float quantile(const NEWMAT::ColumnVector& v, int q);
NEWMAT::Matrix quantile(const NEWMAT::Matrix& A, int q);

// Autocorrelations of the columns for lags 0..L-1 over a zero-padded length Z (0
// means rows for either), each row divided by (rows - row) times the column's
// variance where that is not zero. Needs 1 <= L <= rows <= Z, else raises
// BaseException.
void xcorr(const NEWMAT::Matrix& A, NEWMAT::Matrix& R, int L = 0, int Z = 0);
NEWMAT::Matrix xcorr(const NEWMAT::Matrix& A, int L = 0, int Z = 0);
// Power spectra of the columns without the zero frequency, side by side; natural
// logarithms of them when asked.
void powerspectrum(const NEWMAT::Matrix& A, NEWMAT::Matrix& S, bool logarithm);

// ---- Element-wise ----------------------------------------------------------------------
//
// Comparisons cover the overlapping upper-left block of A and B: 1 where the
// comparison holds, else 0.
NEWMAT::Matrix eq(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix neq(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix lt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix gt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix leqt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix geqt(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
NEWMAT::Matrix geqt(const NEWMAT::Matrix& A, float t);
NEWMAT::Matrix pow(const NEWMAT::Matrix& A, double p);
NEWMAT::Matrix exp(const NEWMAT::Matrix& A);
// Of |x|: the matrix square root and orthogonalisation rely on it.
NEWMAT::Matrix log(const NEWMAT::Matrix& A);
NEWMAT::Matrix sqrt(const NEWMAT::Matrix& A);
NEWMAT::Matrix abs(const NEWMAT::Matrix& A);
NEWMAT::Matrix tanh(const NEWMAT::Matrix& A);
// Element-wise A / B, 0 where B is 0; different sizes raise BaseException.
NEWMAT::Matrix SD(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
// Every element into the open interval (0, n) modulo n; whole multiples of n become
// 0 and NaN stays NaN. n must be positive, else BaseException.
void element_mod_n(NEWMAT::Matrix& A, double n);

// ---- Shapes and small helpers ----------------------------------------------------------

// m x n (m x m when n < 0).
NEWMAT::Matrix zeros(int m, int n = -1);
NEWMAT::Matrix ones(int m, int n = -1);
// A tiled m times down and n times across; counts below 1 count as 1.
NEWMAT::Matrix repmat(const NEWMAT::Matrix& A, int m, int n);
NEWMAT::Matrix fliplr(const NEWMAT::Matrix& A);
NEWMAT::Matrix flipud(const NEWMAT::Matrix& A);
// A's elements in column order into m x n; a different element count warns and
// gives a copy of A.
void reshape(NEWMAT::Matrix& R, const NEWMAT::Matrix& A, int m, int n);
NEWMAT::Matrix reshape(const NEWMAT::Matrix& A, int m, int n);
// Appends a row of n zeros (A has n columns or no rows). Returns 0.
int addrow(NEWMAT::Matrix& A, int n);
// M becomes the square diagonal matrix of v; the float form keeps M's size and sets
// its first rows-of-M diagonal elements. Return 0.
int diag(NEWMAT::Matrix& M, const NEWMAT::ColumnVector& v);
int diag(NEWMAT::Matrix& M, const float* values);
int diag(NEWMAT::DiagonalMatrix& D, const NEWMAT::ColumnVector& v);
// A single column becomes the square matrix with it on the diagonal; otherwise the
// column of the diagonal elements.
NEWMAT::Matrix diag(const NEWMAT::Matrix& A);
// Euclidean distances between the columns of A (rows) and of B (columns).
NEWMAT::Matrix dist2(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B);
double norm2(const NEWMAT::ColumnVector& v);
std::vector<float> ColumnVector2vector(const NEWMAT::ColumnVector& v);

// ---- Linear models and matrix functions ------------------------------------------------
//
// Design matrices have one row per time point and one column per regressor; data
// one column per signal; contrasts one row per contrast.

// By singular values above max(rows, columns) * largest * 1e-16. Fewer rows than
// columns raise newmat's exception.
NEWMAT::Matrix pinv(const NEWMAT::Matrix& A);
int rank(const NEWMAT::Matrix& A);
// Contrast estimates C pinv(X) Y and their variances. Sizes that disagree raise
// BaseException.
void ols(const NEWMAT::Matrix& data, const NEWMAT::Matrix& design, const NEWMAT::Matrix& contrasts,
         NEWMAT::Matrix& cope, NEWMAT::Matrix& varcope);
// trace(I - X pinv(X)).
float ols_dof(const NEWMAT::Matrix& design);
// Removes from each column its least-squares polynomial of the degree in time.
void detrend(NEWMAT::Matrix& p, int degree);
// Variational Bayes fit of data = design B with one shrinkage prior per regressor,
// K iterations; B and S are the posterior mean and covariance. Progress goes to
// standard output.
void glm_vb(const NEWMAT::Matrix& design, const NEWMAT::ColumnVector& data, NEWMAT::ColumnVector& B,
            NEWMAT::SymmetricMatrix& S, int K);
// Conjugate gradients on a symmetric positive-definite A from x: 0 when converged or
// out of iterations, 1 on a vanishing denominator, 2 on negative curvature.
int conjgrad(NEWMAT::ColumnVector& x, const NEWMAT::Matrix& A, const NEWMAT::ColumnVector& b, int maxit, float reltol);
int conjgrad(NEWMAT::ColumnVector& x, const NEWMAT::Matrix& A, const NEWMAT::ColumnVector& b, int maxit);
// Matrix exponential by scaling and squaring with Pade approximants.
NEWMAT::Matrix expm(const NEWMAT::Matrix& A);
// U sqrt(|D|) V' of the singular value decomposition.
NEWMAT::Matrix sqrtm(const NEWMAT::Matrix& A);
// x becomes x (x'x)^(-1/2): the orthonormal columns nearest to x's.
void symm_orth(NEWMAT::Matrix& x);

}  // namespace NUMARIS

#endif
