/*
 * Builds arrays of one to five dimensions as nested pointer tables and runs the statistics, index
 * sort and random numbers on top. Every allocation goes through one malloc wrapper that ends the
 * process on failure, so builders hand back results without null checks and never unwind a
 * half-built table. Numeric routines are templates behind float and double entry points: the t
 * test calls the mean and variance step, then the incomplete beta function, which calls log-gamma
 * and a continued fraction. The random generator keeps file-wide state, which the permutation
 * reseeds before sorting indices by random keys.
 */
#include "qrkutil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

// Must not return: callers go straight on to use the pointer or argument they have just tested.
void qrkerror(const char* message) {
  std::fprintf(stderr, "QRK utilities run-time error...\n");
  std::fprintf(stderr, "%s\n", message);
  std::fprintf(stderr, "... now exiting to system ...\n");
  std::exit(1);
}

namespace {

// One block of n elements (at least one, so that every request of a valid
// size yields a block free() releases).
template <typename T>
T* block(long n, const std::string& message) {
  const auto count = static_cast<std::size_t>(n > 0 ? n : 1);
  // Dividing the limit instead of multiplying the count keeps the test itself from wrapping, so an
  // oversized request cannot turn into a small block.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) qrkerror(message.c_str());
  T* p = static_cast<T*>(std::malloc(count * sizeof(T)));
  if (p == nullptr) qrkerror(message.c_str());
  return p;
}

std::string vector_message(const char* name) {
  return std::string("allocation failure in ") + name + "()";
}

// Matrices say "allocate" at both levels; tensors say it at the first only,
// and indent the messages from the third level on.
std::string level_message(const char* name, int level, bool matrix_words) {
  // For f4tensor the levels read "allocate failure 1", "allocation failure 2", then " allocation
  // failure 3" and 4 with the leading space.
  const std::string where = std::to_string(level) + " in " + name + "()";
  if (level == 1 || matrix_words) return "allocate failure " + where;
  if (level == 2) return "allocation failure " + where;
  return " allocation failure " + where;
}

template <typename T>
T** make2(long rows, long columns, const char* name) {
  // Each row is its own block, so rows are not contiguous and cannot be walked as one flat run.
  T** m = block<T*>(rows, level_message(name, 1, true));
  for (long r = 0; r < rows; ++r) m[r] = block<T>(columns, level_message(name, 2, true));
  return m;
}

// Needs the row count the table was built with; rows go first because their addresses live in the
// outer block.
template <typename T>
void free2(T** m, long rows) {
  for (long r = 0; r < rows; ++r) std::free(m[r]);
  std::free(m);
}

// The starting level lets make4 and make5 nest this builder while messages still count depth from
// the outermost table.
template <typename T>
T*** make3(long ni, long nj, long nk, const char* name, int level = 1) {
  T*** t = block<T**>(ni, level_message(name, level, false));
  for (long i = 0; i < ni; ++i) {
    t[i] = block<T*>(nj, level_message(name, level + 1, false));
    for (long j = 0; j < nj; ++j) t[i][j] = block<T>(nk, level_message(name, level + 2, false));
  }
  return t;
}

template <typename T>
void free3(T*** t, long ni, long nj) {
  // Each t[i] has the shape of a matrix with nj rows, so the lower-dimension release does the
  // rest; free4 and free5 descend the same way.
  for (long i = 0; i < ni; ++i) free2(t[i], nj);
  std::free(t);
}

template <typename T>
T**** make4(long ni, long nj, long nk, long nl, const char* name, int level = 1) {
  T**** t = block<T***>(ni, level_message(name, level, false));
  for (long i = 0; i < ni; ++i) t[i] = make3<T>(nj, nk, nl, name, level + 1);
  return t;
}

template <typename T>
void free4(T**** t, long ni, long nj, long nk) {
  for (long i = 0; i < ni; ++i) free3(t[i], nj, nk);
  std::free(t);
}

template <typename T>
T***** make5(long ni, long nj, long nk, long nl, long nm, const char* name) {
  T***** t = block<T****>(ni, level_message(name, 1, false));
  for (long i = 0; i < ni; ++i) t[i] = make4<T>(nj, nk, nl, nm, name, 2);
  return t;
}

template <typename T>
void free5(T***** t, long ni, long nj, long nk, long nl) {
  for (long i = 0; i < ni; ++i) free4(t[i], nj, nk, nl);
  std::free(t);
}

}  // namespace

float* vector(long n) { return block<float>(n, vector_message("vector")); }
double* dvector(long n) { return block<double>(n, vector_message("dvector")); }
int* ivector(long n) { return block<int>(n, vector_message("ivector")); }
unsigned long* lvector(long n) { return block<unsigned long>(n, vector_message("lvector")); }
unsigned char* cvector(long n) { return block<unsigned char>(n, vector_message("cvector")); }
short* svector(long n) { return block<short>(n, vector_message("svector")); }
// The length is ignored here, as is the innermost length in the other free functions, because
// free() needs only the address.
void free_vector(float* v, long) { std::free(v); }
void free_dvector(double* v, long) { std::free(v); }
void free_ivector(int* v, long) { std::free(v); }
void free_lvector(unsigned long* v, long) { std::free(v); }
void free_cvector(unsigned char* v, long) { std::free(v); }
void free_svector(short* v, long) { std::free(v); }

float** matrix(long rows, long columns) { return make2<float>(rows, columns, "matrix"); }
double** dmatrix(long rows, long columns) { return make2<double>(rows, columns, "dmatrix"); }
int** imatrix(long rows, long columns) { return make2<int>(rows, columns, "imatrix"); }
char** cmatrix(long rows, long columns) { return make2<char>(rows, columns, "cmatrix"); }
void free_matrix(float** m, long rows, long) { free2(m, rows); }
void free_dmatrix(double** m, long rows, long) { free2(m, rows); }
void free_imatrix(int** m, long rows, long) { free2(m, rows); }
void free_cmatrix(char** m, long rows, long) { free2(m, rows); }

float** submatrix(float** a, long first_row, long last_row, long, long) {
  // Both bounds are inclusive: rows 2 to 4 give three pointers, with b[0] equal to a[2]. The
  // column bounds are ignored, so column 0 of b is column 0 of a.
  const long rows = last_row - first_row + 1;
  float** b = block<float*>(rows, "allocate failure in submatrix()");
  for (long r = 0; r < rows; ++r) b[r] = a[first_row + r];
  return b;
}

// Releases the pointer table alone; free_matrix here would also free rows that still belong to a.
void free_submatrix(float** b, long, long, long, long) { std::free(b); }

float*** f3tensor(long ni, long nj, long nk) { return make3<float>(ni, nj, nk, "f3tensor"); }
double*** d3tensor(long ni, long nj, long nk) { return make3<double>(ni, nj, nk, "d3tensor"); }
int*** i3tensor(long ni, long nj, long nk) { return make3<int>(ni, nj, nk, "i3tensor"); }
short*** s3tensor(long ni, long nj, long nk) { return make3<short>(ni, nj, nk, "s3tensor"); }
unsigned char*** c3tensor(long ni, long nj, long nk) {
  return make3<unsigned char>(ni, nj, nk, "c3tensor");
}
void free_f3tensor(float*** t, long ni, long nj, long) { free3(t, ni, nj); }
void free_d3tensor(double*** t, long ni, long nj, long) { free3(t, ni, nj); }
void free_i3tensor(int*** t, long ni, long nj, long) { free3(t, ni, nj); }
void free_s3tensor(short*** t, long ni, long nj, long) { free3(t, ni, nj); }
void free_c3tensor(unsigned char*** t, long ni, long nj, long) { free3(t, ni, nj); }

float**** f4tensor(long ni, long nj, long nk, long nl) {
  return make4<float>(ni, nj, nk, nl, "f4tensor");
}
short**** s4tensor(long ni, long nj, long nk, long nl) {
  return make4<short>(ni, nj, nk, nl, "s4tensor");
}
short**** i4tensor(long ni, long nj, long nk, long nl) {
  return make4<short>(ni, nj, nk, nl, "i4tensor");
}
void free_f4tensor(float**** t, long ni, long nj, long nk, long) { free4(t, ni, nj, nk); }
void free_s4tensor(short**** t, long ni, long nj, long nk, long) { free4(t, ni, nj, nk); }
void free_i4tensor(short**** t, long ni, long nj, long nk, long) { free4(t, ni, nj, nk); }

float***** f5tensor(long ni, long nj, long nk, long nl, long nm) {
  return make5<float>(ni, nj, nk, nl, nm, "f5tensor");
}
short***** s5tensor(long ni, long nj, long nk, long nl, long nm) {
  return make5<short>(ni, nj, nk, nl, nm, "s5tensor");
}
void free_f5tensor(float***** t, long ni, long nj, long nk, long nl, long) {
  free5(t, ni, nj, nk, nl);
}
void free_s5tensor(short***** t, long ni, long nj, long nk, long nl, long) {
  free5(t, ni, nj, nk, nl);
}

namespace {

// Needs xx > 0. The series approximates Gamma(x + 1), and the division by x in the last line steps
// back to Gamma(x). For x = 1, tmp is about 3.692 and ser about 16.01, so the two terms cancel to
// ln 1 = 0.
double gammln_impl(double xx) {
  static const double cof[6] = {76.18009172947146,     -86.50532032941678,
                                24.01409824083091,     -1.231739572450155,
                                0.1208650973866179e-2, -0.5395239384953e-5};
  const double x = xx;
  double tmp = x + 5.5;
  tmp -= (x + 0.5) * std::log(tmp);
  double ser = 1.000000000190015;
  for (int j = 0; j < 6; ++j) ser += cof[j] / (x + j + 1);
  return -tmp + std::log(2.5066282746310007 * ser / x);
}

template <typename R>
R betacf_impl(R a, R b, R x) {
  const R eps = static_cast<R>(3.0e-7), fpmin = static_cast<R>(1.0e-30);
  // Lentz's method divides by these running values, so one that lands near zero is replaced by a
  // tiny number to keep the next division finite.
  auto floor_tiny = [&](R v) { return std::fabs(v) < fpmin ? fpmin : v; };
  const R qab = a + b, qap = a + 1, qam = a - 1;
  R c = 1;
  R d = 1 / floor_tiny(1 - qab * x / qap);
  R h = d;
  for (int m = 1; m <= 200; ++m) {
    const int m2 = 2 * m;
    // Each pass applies two terms of the fraction, the even one here and the odd one below;
    // convergence is judged on the second factor only.
    R aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 / floor_tiny(1 + aa * d);
    c = floor_tiny(1 + aa / c);
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 / floor_tiny(1 + aa * d);
    c = floor_tiny(1 + aa / c);
    const R del = d * c;
    h *= del;
    if (std::fabs(del - 1) < eps) return h;
  }
  return 1;  // no convergence within 200 iterations
}

template <typename R>
R betai_impl(R a, R b, R x) {
  if (x < 0 || x > 1) qrkerror("Bad x in routine betai");
  // At the end points the prefactor is set to zero directly, which avoids log(0) and leaves a
  // result of exactly 0 or 1.
  const R bt = (x == 0 || x == 1)
                   ? R(0)
                   : static_cast<R>(std::exp(gammln_impl(a + b) - gammln_impl(a) - gammln_impl(b) +
                                             a * std::log(x) + b * std::log(1 - x)));
  // The fraction converges fast only below this bound; above it the symmetry I_x(a, b) = 1 -
  // I_(1-x)(b, a) is used. With a = b = 1 and x = 0.75 the bound is 0.5, so the result is 1 -
  // 0.1875 * 1.3333 = 0.75.
  if (x < (a + 1) / (a + b + 2)) return bt * betacf_impl(a, b, x) / a;
  return 1 - bt * betacf_impl(b, a, 1 - x) / b;
}

template <typename R>
void avevar_impl(const R* data, long n, R* ave, R* var) {
  R sum = 0;
  for (long j = 0; j < n; ++j) sum += data[j];
  *ave = sum / n;
  // In exact arithmetic ep would be zero; it gathers the rounding error of the mean, and its
  // square corrects the variance. The divisor n - 1 calls for at least two elements.
  R ep = 0, v = 0;
  for (long j = 0; j < n; ++j) {
    const R s = data[j] - *ave;
    ep += s;
    v += s * s;
  }
  *var = (v - ep * ep / n) / (n - 1);
}

template <typename R>
void ttest_impl(const R* data1, long n1, const R* data2, long n2, R* t, R* prob) {
  R ave1, var1, ave2, var2;
  avevar_impl(data1, n1, &ave1, &var1);
  avevar_impl(data2, n2, &ave2, &var2);
  const R df = static_cast<R>(n1 + n2 - 2);
  // Weights each variance by its degrees of freedom. Samples {1, 2, 3} and {2, 3, 4} give df 4,
  // pooled variance 1 and t about -1.22; the probability uses t squared, so the sign does not
  // matter.
  const R svar = ((n1 - 1) * var1 + (n2 - 1) * var2) / df;
  *t = (ave1 - ave2) / std::sqrt(svar * (R(1) / n1 + R(1) / n2));
  *prob = betai_impl(R(0.5) * df, R(0.5), df / (df + (*t) * (*t)));
}

// Quicksort on the index array with insertion sort for parts of up to seven elements. Equal keys
// may change their relative order in longer inputs.
template <typename T>
void indexx_impl(long n, const T* arr, long* indx) {
  constexpr long kInsertion = 7;
  constexpr int kStack = 50;  // 25 pending partitions, two bounds each
  long istack[kStack];
  int jstack = -1;
  long l = 0, ir = n - 1;
  for (long j = 0; j < n; ++j) indx[j] = j;
  for (;;) {
    if (ir - l < kInsertion) {
      for (long j = l + 1; j <= ir; ++j) {
        const long indxt = indx[j];
        const T a = arr[indxt];
        long i = j - 1;
        for (; i >= l; --i) {
          if (arr[indx[i]] <= a) break;
          indx[i + 1] = indx[i];
        }
        indx[i + 1] = indxt;
      }
      // Also the way out for n = 0, where ir starts at -1 and the insertion loop does nothing.
      if (jstack < 0) break;
      ir = istack[jstack];
      l = istack[jstack - 1];
      jstack -= 2;
    } else {
      // Moves the middle element to l + 1 and orders three keys so that arr[l] <= arr[l + 1] <=
      // arr[ir]. The outer two stop the scans below, which have no bounds check of their own.
      const long k = (l + ir) >> 1;
      std::swap(indx[k], indx[l + 1]);
      if (arr[indx[l]] > arr[indx[ir]]) std::swap(indx[l], indx[ir]);
      if (arr[indx[l + 1]] > arr[indx[ir]]) std::swap(indx[l + 1], indx[ir]);
      if (arr[indx[l]] > arr[indx[l + 1]]) std::swap(indx[l], indx[l + 1]);
      long i = l + 1, j = ir;
      const long indxt = indx[l + 1];
      const T a = arr[indxt];
      for (;;) {
        do ++i; while (arr[indx[i]] < a);
        do --j; while (arr[indx[j]] > a);
        if (j < i) break;
        std::swap(indx[i], indx[j]);
      }
      // The pivot lands in its final place j, so neither remaining part includes it.
      indx[l + 1] = indx[j];
      indx[j] = indxt;
      jstack += 2;
      // Going on with the smaller part at least halves the range per push, so 25 pending parts
      // suffice beyond 200 million elements.
      if (jstack >= kStack) {
        std::fprintf(stderr, "NSTACK too small in iindexx.\n");
        std::exit(1);
      }
      // Push the larger part, go on with the smaller.
      if (ir - i + 1 >= j - l) {
        istack[jstack] = ir;
        istack[jstack - 1] = i;
        ir = j - 1;
      } else {
        istack[jstack] = j - 1;
        istack[jstack - 1] = l;
        l = i;
      }
    }
  }
}

}  // namespace

float gammln(float x) { return static_cast<float>(gammln_impl(x)); }
double dgammln(double x) { return gammln_impl(x); }
float betacf(float a, float b, float x) { return betacf_impl(a, b, x); }
double dbetacf(double a, double b, double x) { return betacf_impl(a, b, x); }
float betai(float a, float b, float x) { return betai_impl(a, b, x); }
double dbetai(double a, double b, double x) { return betai_impl(a, b, x); }
void avevar(const float* data, long n, float* ave, float* var) { avevar_impl(data, n, ave, var); }
void davevar(const double* data, long n, double* ave, double* var) {
  avevar_impl(data, n, ave, var);
}
void ttest(const float* data1, long n1, const float* data2, long n2, float* t, float* prob) {
  ttest_impl(data1, n1, data2, n2, t, prob);
}
void dttest(const double* data1, long n1, const double* data2, long n2, double* t, double* prob) {
  ttest_impl(data1, n1, data2, n2, t, prob);
}
void indexx(long n, const float* arr, long* indx) { indexx_impl(n, arr, indx); }
void dindexx(long n, const double* arr, long* indx) { indexx_impl(n, arr, indx); }

namespace {

// Minimal-standard generator state behind a 32-entry shuffle table.
constexpr long kIA = 16807, kIM = 2147483647, kIQ = 127773, kIR = 2836;
constexpr int kTable = 32;
constexpr long kDiv = 1 + (kIM - 1) / kTable;  // 67108864
constexpr double kAM = 1.0 / kIM;
constexpr float kRNMX = 0.99999988f;  // 1 - 1.2e-7 as the nearest float

// Shared by all callers whatever seed variable they pass. Zero means not yet initialised, since
// generated values lie between 1 and kIM - 1.
long ran1_iy = 0;
long ran1_iv[kTable];

// Schrage's method computes kIA * idum mod kIM with no product beyond 32 bits, using kIM = kIA *
// kIQ + kIR. Seed 1 gives 16807, then 282475249. A state of zero would stay zero.
long draw(long* idum) {
  const long k = *idum / kIQ;
  *idum = kIA * (*idum - k * kIQ) - kIR * k;
  if (*idum < 0) *idum += kIM;
  return *idum;
}

}  // namespace

float ran1(long* idum) {
  if (*idum <= 0 || ran1_iy == 0) {
    *idum = -(*idum) > 0 ? -(*idum) : 1;
    // The first eight of the 40 draws are thrown away as warm-up; the rest fill the table from the
    // end.
    for (int j = kTable + 7; j >= 0; --j) {
      draw(idum);
      if (j < kTable) ran1_iv[j] = *idum;
    }
    ran1_iy = ran1_iv[0];
  }
  draw(idum);
  // The previous output picks the slot, 0 to 31, whose value is returned and replaced by the new
  // draw; this breaks up correlation between successive draws.
  const int j = static_cast<int>(ran1_iy / kDiv);
  ran1_iy = ran1_iv[j];
  ran1_iv[j] = *idum;
  const float temp = static_cast<float>(kAM * ran1_iy);
  // Values near kIM round to 1.0f, so the cap keeps the result below 1.
  return temp > kRNMX ? kRNMX : temp;
}

// Sorts indices by random keys. The negative seed resets the shared generator, and calls within
// the same second with equal n repeat the permutation.
void randpermute(long* indx, long n) {
  long seed = -static_cast<long>(std::time(nullptr));
  float* deviates = vector(n);
  for (long i = 0; i < n; ++i) deviates[i] = ran1(&seed);
  indexx(n, deviates, indx);
  free_vector(deviates, n);
}
