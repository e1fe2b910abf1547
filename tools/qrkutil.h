// Zero-based vectors, matrices and 3- to 5-dimensional arrays from the
// system allocator (contents not cleared), the fatal error report of these
// utilities, a few published statistics routines, a random generator, an
// index sort and a random permutation.
//
// Element types by the name's first letter: none float, d double, i int,
// l unsigned long, c unsigned char, s 16-bit int (i4tensor holds 16-bit ints
// too). A structure is released by its matching free function.
#ifndef VQX_TOOLS_QRKUTIL_H
#define VQX_TOOLS_QRKUTIL_H

// Writes the run-time error heading, the message and "... now exiting to
// system ..." on standard error and exits with status 1.
[[noreturn]] void qrkerror(const char* message);

float* vector(long n);
double* dvector(long n);
int* ivector(long n);
unsigned long* lvector(long n);
unsigned char* cvector(long n);
short* svector(long n);
void free_vector(float* v, long n);
void free_dvector(double* v, long n);
void free_ivector(int* v, long n);
void free_lvector(unsigned long* v, long n);
void free_cvector(unsigned char* v, long n);
void free_svector(short* v, long n);

float** matrix(long rows, long columns);
double** dmatrix(long rows, long columns);
int** imatrix(long rows, long columns);
char** cmatrix(long rows, long columns);
void free_matrix(float** m, long rows, long columns);
void free_dmatrix(double** m, long rows, long columns);
void free_imatrix(int** m, long rows, long columns);
void free_cmatrix(char** m, long rows, long columns);
// Row pointers into rows first..last of a, renumbered from 0; the rows stay a's.
float** submatrix(float** a, long first_row, long last_row, long first_column, long last_column);
void free_submatrix(float** b, long first_row, long last_row, long first_column, long last_column);

float*** f3tensor(long ni, long nj, long nk);
double*** d3tensor(long ni, long nj, long nk);
int*** i3tensor(long ni, long nj, long nk);
short*** s3tensor(long ni, long nj, long nk);
unsigned char*** c3tensor(long ni, long nj, long nk);
void free_f3tensor(float*** t, long ni, long nj, long nk);
void free_d3tensor(double*** t, long ni, long nj, long nk);
void free_i3tensor(int*** t, long ni, long nj, long nk);
void free_s3tensor(short*** t, long ni, long nj, long nk);
void free_c3tensor(unsigned char*** t, long ni, long nj, long nk);

float**** f4tensor(long ni, long nj, long nk, long nl);
short**** s4tensor(long ni, long nj, long nk, long nl);
short**** i4tensor(long ni, long nj, long nk, long nl);
void free_f4tensor(float**** t, long ni, long nj, long nk, long nl);
void free_s4tensor(short**** t, long ni, long nj, long nk, long nl);
void free_i4tensor(short**** t, long ni, long nj, long nk, long nl);

float***** f5tensor(long ni, long nj, long nk, long nl, long nm);
short***** s5tensor(long ni, long nj, long nk, long nl, long nm);
void free_f5tensor(float***** t, long ni, long nj, long nk, long nl, long nm);
void free_s5tensor(short***** t, long ni, long nj, long nk, long nl, long nm);

// ln Gamma(x) (Lanczos).
float gammln(float x);
double dgammln(double x);
// Continued fraction of the incomplete beta function (modified Lentz).
float betacf(float a, float b, float x);
double dbetacf(double a, double b, double x);
// Regularised incomplete beta function I_x(a, b); x outside [0, 1] is fatal.
float betai(float a, float b, float x);
double dbetai(double a, double b, double x);
void avevar(const float* data, long n, float* ave, float* var);
void davevar(const double* data, long n, double* ave, double* var);
// Student's t of two samples with pooled variance, and its two-sided p.
void ttest(const float* data1, long n1, const float* data2, long n2, float* t, float* prob);
void dttest(const double* data1, long n1, const double* data2, long n2, double* t, double* prob);

// Uniform deviate in (0, 1); a seed <= 0 (or the first call) re-initialises.
float ran1(long* idum);
// indx = the permutation that sorts arr ascending (arr untouched).
void indexx(long n, const float* arr, long* indx);
void dindexx(long n, const double* arr, long* indx);
// A random permutation of 0..n-1, seeded from the clock.
void randpermute(long* indx, long n);

#endif
