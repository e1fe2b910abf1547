// Value types of the triangle-mesh library: displacements (Vec) and positions
// (Pt), with the arithmetic the surface evolution and the geometry build on.
#ifndef BRAINEXTRACT_POINT_H
#define BRAINEXTRACT_POINT_H

namespace mesh {

// A displacement in mm.
class Vec {
public:
  Vec() : X(0), Y(0), Z(0) {}
  Vec(double x, double y, double z) : X(x), Y(y), Z(z) {}

  double norm() const;
  Vec& operator+=(const Vec& v);
  // Scales to unit length; the zero vector stays as it is.
  void normalize();

  double X, Y, Z;
};

// A position in mm.
class Pt {
public:
  Pt() : X(0), Y(0), Z(0) {}
  Pt(double x, double y, double z) : X(x), Y(y), Z(z) {}

  Pt& operator+=(const Pt& p);
  Pt& operator*=(double t);
  Pt& operator/=(double t);
  // Equal when every coordinate differs by strictly less than 1e-8.
  bool operator==(const Pt& p) const;

  double X, Y, Z;
};

double operator|(const Vec& v1, const Vec& v2);  // dot product
Vec operator+(const Vec& v1, const Vec& v2);
Vec operator-(const Vec& v1, const Vec& v2);
Vec operator*(const Vec& a, const Vec& b);  // cross product a x b
Vec operator*(double t, const Vec& v);
Vec operator*(const Vec& v, double t);
// A zero divisor (of either sign) reports "division by zero" on the error
// stream and leaves the vector as it is.
Vec operator/(const Vec& v, double t);
Vec operator-(const Pt& p1, const Pt& p2);  // from p2 to p1
Pt operator+(const Pt& p, const Vec& v);

}  // namespace mesh

#endif
