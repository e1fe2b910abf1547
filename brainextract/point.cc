/*
 * Implements the arithmetic on displacements and positions. Subtracting two positions gives a
 * displacement, and adding a displacement to a position gives a position. Compound operators
 * change their object and return it for chaining, while the free operators build new values.
 */
#include "point.h"

#include <cmath>
#include <iostream>

namespace mesh {

double Vec::norm() const { return std::sqrt(X * X + Y * Y + Z * Z); }

Vec& Vec::operator+=(const Vec& v) {
  X += v.X;
  Y += v.Y;
  Z += v.Z;
  return *this;
}

void Vec::normalize() {
  const double n = norm();
  if (n != 0) {
    X /= n;
    Y /= n;
    Z /= n;
  }
}

Pt& Pt::operator+=(const Pt& p) {
  X += p.X;
  Y += p.Y;
  Z += p.Z;
  return *this;
}

Pt& Pt::operator*=(double t) {
  X *= t;
  Y *= t;
  Z *= t;
  return *this;
}

// No zero test here, unlike Vec division: t must be nonzero for finite coordinates.
Pt& Pt::operator/=(double t) {
  X /= t;
  Y /= t;
  Z /= t;
  return *this;
}

// The tolerance makes equality non-transitive: X values 0, 0.6e-8 and 1.2e-8 match pairwise in
// sequence, but the first and last differ.
bool Pt::operator==(const Pt& p) const {
  return std::fabs(X - p.X) < 1e-8 && std::fabs(Y - p.Y) < 1e-8 && std::fabs(Z - p.Z) < 1e-8;
}

double operator|(const Vec& v1, const Vec& v2) { return v1.X * v2.X + v1.Y * v2.Y + v1.Z * v2.Z; }

Vec operator+(const Vec& v1, const Vec& v2) { return Vec(v1.X + v2.X, v1.Y + v2.Y, v1.Z + v2.Z); }

Vec operator-(const Vec& v1, const Vec& v2) { return Vec(v1.X - v2.X, v1.Y - v2.Y, v1.Z - v2.Z); }

// Operand order sets the sign: (1,0,0) * (0,1,0) gives (0,0,1), and swapping them gives (0,0,-1).
Vec operator*(const Vec& a, const Vec& b) {
  return Vec(a.Y * b.Z - b.Y * a.Z, a.Z * b.X - b.Z * a.X, a.X * b.Y - b.X * a.Y);
}

Vec operator*(double t, const Vec& v) { return Vec(t * v.X, t * v.Y, t * v.Z); }

Vec operator*(const Vec& v, double t) { return Vec(t * v.X, t * v.Y, t * v.Z); }

Vec operator/(const Vec& v, double t) {
  if (t == 0) {
    std::cerr << "division by zero" << std::endl;
    return v;
  }
  return Vec(v.X / t, v.Y / t, v.Z / t);
}

Vec operator-(const Pt& p1, const Pt& p2) { return Vec(p1.X - p2.X, p1.Y - p2.Y, p1.Z - p2.Z); }

Pt operator+(const Pt& p, const Vec& v) { return Pt(p.X + v.X, p.Y + v.Y, p.Z + v.Z); }

}  // namespace mesh
