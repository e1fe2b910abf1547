/*
 * Builds, copies, refines, measures and reads or writes a closed or open triangle mesh held as raw
 * pointers that the mesh itself owns. New vertices and faces enter through append_vertex and
 * append_face. A vertex's number must equal its position in _points, because copies and the file
 * formats identify corners by that number. The sphere makers start from a small solid and
 * alternate retessellate() with a projection onto the unit sphere. Loaders pick a format from the
 * first line, gather the whole content in a SurfaceText and only then build the mesh; input they
 * cannot use ends the process.
 */
#include "mesh.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "pt_special.h"

namespace mesh {

namespace {

// Appends a new vertex; the vector owns it once the call returns.
Mpoint* append_vertex(std::vector<Mpoint*>& points, const Pt& p, int no, float val) {
  // The unique_ptr holds the vertex until the vector has its pointer, so a push_back that throws
  // frees it. The caller passes the current vertex count as `no` to keep numbers equal to indices.
  auto v = std::make_unique<Mpoint>(p, no, val);
  points.push_back(v.get());
  return v.release();
}

// Constructs a face (registering it with its vertices) and appends it.
Triangle* append_face(std::list<Triangle*>& faces, Mpoint* p1, Mpoint* p2, Mpoint* p3, float val) {
  auto t = std::make_unique<Triangle>(p1, p2, p3, val);
  faces.push_back(t.get());
  return t.release();
}

// Swapping a and b gives bit for bit the same sum, so two faces that run along a shared edge in
// opposite directions compute an identical midpoint.
Pt midpoint(const Mpoint& a, const Mpoint& b) {
  const Pt& p = a.get_coord();
  const Pt& q = b.get_coord();
  return Pt((p.X + q.X) * 0.5, (p.Y + q.Y) * 0.5, (p.Z + q.Z) * 0.5);
}

// The vertices added by one refinement pass, searchable by position: finds
// the last added vertex equal to a point (every coordinate within 1e-8), as a
// search backwards through the added list would, without scanning it.
class AddedVertices {
public:
  Mpoint* find(const Pt& p) const {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z))
      return nullptr;  // nothing compares equal to a non-finite coordinate
    if (!hashable(p)) {
      for (auto it = added_.rbegin(); it != added_.rend(); ++it)
        if ((*it)->get_coord() == p) return *it;
      return nullptr;
    }
    // Two equal points can straddle a cell border: 0.9999e-6 falls in cell 0 and 1.0001e-6 in cell
    // 1 though they differ by 2e-10. Hence the 27 cells around the key are searched.
    const Key k = key(p);
    // Cells are visited in coordinate order, not in order of addition, so the highest index is
    // kept to return the last added match.
    int best = -1;
    for (long long dx = -1; dx <= 1; ++dx)
      for (long long dy = -1; dy <= 1; ++dy)
        for (long long dz = -1; dz <= 1; ++dz) {
          const auto cell = cells_.find(Key{k[0] + dx, k[1] + dy, k[2] + dz});
          if (cell == cells_.end()) continue;
          for (int i : cell->second)
            if (i > best && added_[i]->get_coord() == p) best = i;
        }
    return best < 0 ? nullptr : added_[best];
  }

  void add(Mpoint* v) {
    const Pt& p = v->get_coord();
    // The index stored is the size before the push_back below, so these two lines cannot change
    // places. Points out of reach enter only added_, where the plain search finds them.
    if (hashable(p)) cells_[key(p)].push_back(static_cast<int>(added_.size()));
    added_.push_back(v);
  }

private:
  using Key = std::array<long long, 3>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      // Multiplying before each xor makes the order of the coordinates count, so that cells such
      // as (1,2,3) and (3,2,1) usually hash apart.
      std::size_t h = std::hash<long long>()(k[0]);
      h = h * 1000003u ^ std::hash<long long>()(k[1]);
      return h * 1000003u ^ std::hash<long long>()(k[2]);
    }
  };
  // Cells are wider than the equality tolerance, so equal points lie in the
  // same or adjacent cells. Beyond 1e9 two distinct doubles differ by more
  // than the tolerance, so points there only equal each other and are found
  // by the plain search.
  static constexpr double kCell = 1e-6;
  // Bounds the keys as well: 1e9 / 1e-6 is 1e15, which fits a long long with room for the
  // neighbouring cells. Converting a much larger quotient would be undefined.
  static constexpr double kReach = 1e9;
  static bool hashable(const Pt& p) {
    return std::fabs(p.X) < kReach && std::fabs(p.Y) < kReach && std::fabs(p.Z) < kReach;
  }
  static Key key(const Pt& p) {
    return Key{static_cast<long long>(std::floor(p.X / kCell)),
               static_cast<long long>(std::floor(p.Y / kCell)),
               static_cast<long long>(std::floor(p.Z / kCell))};
  }

  // Borrowed pointers in order of addition; the mesh owns the vertices. The lists in cells_ hold
  // indices into this vector.
  std::vector<Mpoint*> added_;
  std::unordered_map<Key, std::vector<int>, KeyHash> cells_;
};

}  // namespace

// ---------------------------------------------------------------- ownership

Mesh::~Mesh() { clear(); }

// Faces are deleted first, while the vertices they point to still exist. The mesh can be filled
// again afterwards.
void Mesh::clear() {
  for (Triangle* t : _triangles) delete t;
  _triangles.clear();
  for (Mpoint* p : _points) delete p;
  _points.clear();
}

// Copies positions, numbers and faces but not the vertices' data vectors, which only assignment
// copies. No destructor runs for an object whose constructor throws, so the part already built is
// released here by hand.
Mesh::Mesh(const Mesh& m) {
  try {
    copy_from(m, false);
  } catch (...) {
    clear();
    throw;
  }
}

Mesh Mesh::operator=(const Mesh& m) {
  // Without this test a self-assignment would clear the source before copying from it.
  if (this != &m) {
    clear();
    copy_from(m, true);
  }
  return *this;
}

// Expects this mesh to be empty. Vertex and face values are not carried over: they start at 0.
void Mesh::copy_from(const Mesh& m, bool with_data) {
  _points.reserve(m._points.size());
  for (const Mpoint* p : m._points) {
    Mpoint* v = append_vertex(_points, p->get_coord(), p->get_no(), 0);
    if (with_data) v->data = p->data;
  }
  for (const Triangle* t : m._triangles) {
    // The source's pointers belong to the source, so each face is rebuilt through its corner
    // numbers: corners numbered 4, 8 and 7 become the new vertices at positions 4, 8 and 7.
    const int a = t->get_vertice(0)->get_no();
    const int b = t->get_vertice(1)->get_no();
    const int c = t->get_vertice(2)->get_no();
    append_face(_triangles, get_point(a), get_point(b), get_point(c), 0);
  }
}

Mpoint* Mesh::get_point(int i) const {
  // The range is checked only where asserts are enabled; with NDEBUG an index out of range is
  // undefined behaviour.
  assert(i >= 0 && i < nvertices());
  return _points[i];
}

// --------------------------------------------------------------- transforms

void Mesh::update() {
  for (Mpoint* p : _points) p->update();
}

void Mesh::translation(double x, double y, double z) {
  for (Mpoint* p : _points) p->translation(x, y, z);
}

void Mesh::translation(const Vec& v) { translation(v.X, v.Y, v.Z); }

void Mesh::rescale(double t, double x, double y, double z) {
  for (Mpoint* p : _points) p->rescale(t, x, y, z);
}

void Mesh::rescale(double t, const Pt& p) { rescale(t, p.X, p.Y, p.Z); }

void Mesh::rotation(double r11, double r12, double r13, double r21, double r22, double r23,
                    double r31, double r32, double r33, double x, double y, double z) {
  for (Mpoint* p : _points) p->rotation(r11, r12, r13, r21, r22, r23, r31, r32, r33, x, y, z);
}

// ------------------------------------------------------ splits and refinement

void Mesh::addvertex(Triangle* t, const Pt& p) {
  assert(std::find(_triangles.begin(), _triangles.end(), t) != _triangles.end());
  Mpoint* const v0 = t->_vertice[0];
  Mpoint* const v1 = t->_vertice[1];
  Mpoint* const v2 = t->_vertice[2];
  // nvertices() is read before the append, so the new vertex's number is its index. With 12
  // vertices it becomes number 12.
  Mpoint* const np = append_vertex(_points, p, nvertices(), 0);
  append_face(_triangles, np, v1, v0, 0);
  append_face(_triangles, np, v0, v2, 0);
  append_face(_triangles, np, v2, v1, 0);
  _triangles.remove(t);
  delete t;
}

// Splits every face into four by its edge midpoints, without moving the old vertices. A closed
// icosahedron of 12 vertices, 30 edges and 20 faces becomes 42 vertices and 80 faces.
void Mesh::retessellate() {
  const std::size_t nold = _triangles.size();
  // The loop runs over this snapshot because _triangles grows as the new faces are appended.
  const std::vector<Triangle*> old(_triangles.begin(), _triangles.end());
  AddedVertices added;
  for (Triangle* t : old) {
    Mpoint* const v0 = t->_vertice[0];
    Mpoint* const v1 = t->_vertice[1];
    Mpoint* const v2 = t->_vertice[2];
    // Mi lies opposite Vi. All three are looked up before any is created.
    const Pt mid[3] = {midpoint(*v1, *v2), midpoint(*v0, *v2), midpoint(*v0, *v1)};
    Mpoint* m[3];
    bool created[3];
    for (int i = 0; i < 3; ++i) {
      // A hit normally means that the face across this edge has already been split. Sharing its
      // vertex keeps the two sides joined; a second vertex at the same place would open a seam.
      // The match goes by position among this pass's vertices, not by edge.
      m[i] = added.find(mid[i]);
      created[i] = m[i] == nullptr;
    }
    // New vertices take the next numbers; appending them at once keeps the
    // numbers equal to their indices.
    for (int i = 0; i < 3; ++i)
      if (created[i]) m[i] = append_vertex(_points, mid[i], nvertices(), 0);

    // The middle face comes first, then one face at each old corner. All four keep the winding v0,
    // v1, v2 of the face they replace.
    append_face(_triangles, m[2], m[0], m[1], 0);
    append_face(_triangles, m[1], v0, m[2], 0);
    append_face(_triangles, m[0], v2, m[1], 0);
    append_face(_triangles, m[2], v1, m[0], 0);

    for (int i = 0; i < 3; ++i)
      if (created[i]) added.add(m[i]);

    // Each old edge is now cut by its midpoint, so its two ends are no longer direct neighbours.
    // An edge shared by two faces comes here twice.
    v0->_neighbours.remove(v1);
    v0->_neighbours.remove(v2);
    v1->_neighbours.remove(v0);
    v1->_neighbours.remove(v2);
    v2->_neighbours.remove(v1);
    v2->_neighbours.remove(v0);
  }
  // The split faces are the first entries of the list; the new ones follow.
  _triangles.erase(_triangles.begin(), std::next(_triangles.begin(), static_cast<std::ptrdiff_t>(nold)));
  // The old faces are deleted only after their pointers have left _triangles, so the list never
  // holds a dangling pointer.
  for (Triangle* t : old) delete t;
}

// ------------------------------------------------------------------ spheres

namespace {

using Table3 = std::array<int, 3>;

// Builds the base solid and refines it n - 1 times; n of 1 or less leaves the solid itself. For
// the icosahedron, n = 5 gives 2562 vertices and 5120 faces.
void make_polyhedron(Mesh& m, const std::vector<Pt>& vertices, const std::vector<Table3>& faces,
                     bool swap_faces, int n) {
  m.clear();
  for (const Pt& p : vertices) append_vertex(m._points, p, m.nvertices(), 0);
  for (const Table3& f : faces)
    append_face(m._triangles, m._points[f[0]], m._points[f[1]], m._points[f[2]], 0);
  // Seen from outside, the icosahedron's table runs counterclockwise and the octahedron's
  // clockwise; the swap brings the first in line with the second.
  if (swap_faces)
    for (Triangle* t : m._triangles) t->swap();
  for (int io = 1; io < n; ++io) {
    m.retessellate();
    for (Mpoint* p : m._points) {
      const Pt& c = p->get_coord();
      // A midpoint of two points on the sphere lies inside it: (1,0,0) and (0,1,0) give
      // (0.5,0.5,0) of length 0.7071, so r = 1.4142 moves it to (0.7071,0.7071,0). Doing this
      // after every pass, not once at the end, keeps the faces more even in size.
      const double r = 1 / std::sqrt(c.X * c.X + c.Y * c.Y + c.Z * c.Z);
      Pt next = c;
      next *= r;
      p->_update_coord = next;
    }
    m.update();
  }
}

}  // namespace

void make_mesh_from_icosa(int n, Mesh& m) {
  // Corner coordinates of an icosahedron of radius 1: 0.8507 squared plus 0.5257 squared is 0.7236
  // + 0.2764 = 1.
  const double tau = 0.8506508084;
  const double one = 0.5257311121;
  const std::vector<Pt> vertices = {
      {tau, one, 0},  {-tau, one, 0},  {-tau, -one, 0}, {tau, -one, 0},
      {one, 0, tau},  {one, 0, -tau},  {-one, 0, -tau}, {-one, 0, tau},
      {0, tau, one},  {0, -tau, one},  {0, -tau, -one}, {0, tau, -one}};
  const std::vector<Table3> faces = {
      {4, 8, 7},  {4, 7, 9},  {5, 6, 11}, {5, 10, 6}, {0, 4, 3},  {0, 3, 5},  {2, 7, 1},
      {2, 1, 6},  {8, 0, 11}, {8, 11, 1}, {9, 10, 3}, {9, 2, 10}, {8, 4, 0},  {11, 0, 5},
      {4, 9, 3},  {5, 3, 10}, {7, 8, 1},  {6, 1, 11}, {7, 2, 9},  {6, 10, 2}};
  make_polyhedron(m, vertices, faces, true, n);
}

void make_mesh_from_octa(int n, Mesh& m) {
  // The six unit points on the axes. Each refinement adds one vertex per edge: n = 2 gives 6 + 12
  // = 18 vertices and 32 faces.
  const std::vector<Pt> vertices = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                    {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
  const std::vector<Table3> faces = {{0, 4, 2}, {2, 4, 1}, {1, 4, 3}, {3, 4, 0},
                                     {0, 2, 5}, {2, 1, 5}, {1, 3, 5}, {3, 0, 5}};
  make_polyhedron(m, vertices, faces, false, n);
}

void make_mesh_from_tetra(int n, Mesh& m) {
  // 1 / sqrt(3), so that each corner (±s, ±s, ±s) lies at distance 1 from the origin.
  const double s = 0.5773502692;
  const std::vector<Pt> vertices = {{s, s, s}, {-s, -s, s}, {-s, s, -s}, {s, -s, -s}};
  // Faces 2 to 4 face inward; reorientate() makes them agree with the first.
  const std::vector<Table3> faces = {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {3, 1, 2}};
  make_polyhedron(m, vertices, faces, false, n);
}

// ----------------------------------------------------------------- geometry

double Mesh::distance(const Pt& p) const {
  // The search limit, and the result when nothing is nearer, as for an empty mesh. The result is
  // signed: negative on the side the normals point away from, which is the inside when they point
  // outward.
  const double far = 50000;
  double min = far;
  const Mpoint* nearest_vertex = nullptr;
  for (const Mpoint* v : _points) {
    const double d = (*v - p).norm();
    if (d < min) {
      min = d;
      nearest_vertex = v;
    }
  }
  const Triangle* nearest_face = nullptr;
  for (const Triangle* t : _triangles) {
    const Mpoint& v0 = *t->_vertice[0];
    const Mpoint& v1 = *t->_vertice[1];
    const Mpoint& v2 = *t->_vertice[2];
    Vec n = t->normal();
    n.normalize();
    // q is the foot of the perpendicular from p on the face's plane.
    const Pt q = p + n * ((v0 - p) | n);
    // Each cross product relates one edge to q. When all three point the same way, q lies in the
    // face; the >= below also accepts a q on an edge or corner. A foot outside gives no face
    // distance.
    const Vec u0 = (v2 - v1) * (v2 - q);
    const Vec u1 = (v0 - v2) * (v0 - q);
    const Vec u2 = (v1 - v0) * (v1 - q);
    const double d = ((u0 | u1) >= 0 && (u0 | u2) >= 0) ? (q - p).norm() : far;
    if (d < min) {
      nearest_face = t;
      min = d;
    }
  }
  // min carries over from the vertex loop, so a face is set here only if it is strictly nearer
  // than every vertex. Its normal then decides the sign; a point exactly in its plane counts as
  // positive.
  if (nearest_face != nullptr) {
    const double s = nearest_face->normal() | (nearest_face->centroid() - p);
    return s > 0 ? -min : min;
  }
  if (nearest_vertex != nullptr) {
    const double s = nearest_vertex->local_normal() | (*nearest_vertex - p);
    return s > 0 ? -min : min;
  }
  return min;  // nothing within reach
}

// Spreads one winding across connected faces. In each connected part the first face in list order
// is taken as it stands and the others follow it, so the result is consistent but need not point
// outward.
void Mesh::reorientate() {
  // The work list may hold a face several times; entries of faces already
  // processed are skipped when they reach the front, which leaves the same
  // sequence as removing every occurrence at once.
  for (Triangle* t : _triangles) t->oriented = false;
  std::deque<Triangle*> work(_triangles.begin(), _triangles.end());
  // Counts the faces not yet settled, so the loop can stop without draining the duplicate entries.
  std::size_t remaining = _triangles.size();
  while (true) {
    while (!work.empty() && work.front()->oriented) work.pop_front();
    if (work.empty()) break;
    Triangle* const current = work.front();
    work.pop_front();
    current->oriented = true;
    if (--remaining == 0) break;
    for (Mpoint* v : current->_vertice)
      for (Triangle* f : v->_triangles) {
        if (f->oriented) continue;
        // The comparison returns a code, not a truth value: 1 queues the face as it is, 2 flips it
        // first, and other values leave it for later. Pushing to the front settles neighbours
        // before the walk moves on to an unrelated part.
        const int m = *f < current;
        if (m == 1) {
          work.push_front(f);
        } else if (m == 2) {
          f->swap();
          work.push_front(f);
        }
      }
  }
  for (Triangle* t : _triangles) t->oriented = false;
}

// Sums a penalty over vertex pairs that are closer than the mean spacing, comparing each distance
// with that of the same pair in `original`. Both meshes must number their vertices alike. A
// different vertex count gives -1, which no real sum can be.
double Mesh::self_intersection(const Mesh& original) const {
  if (original._points.size() != _points.size()) {
    std::cerr << "error, parameter for self_intersection should be the original mesh" << std::endl;
    return -1;
  }
  // Avoids dividing by a count of 0 in the mean.
  if (_points.empty()) return 0;
  const auto mean_spacing = [](const std::vector<Mpoint*>& points) {
    double sum = 0;
    for (const Mpoint* p : points) sum += p->medium_distance_of_neighbours();
    return sum / static_cast<double>(points.size());
  };
  const double ml = mean_spacing(_points);
  const double mlo = mean_spacing(original._points);
  double total = 0;
  for (std::size_t i = 0; i < _points.size(); ++i)
    for (std::size_t j = 0; j < _points.size(); ++j) {
      const Mpoint& vi = *_points[i];
      const Mpoint& vj = *_points[j];
      const Vec d = vi - vj;
      // Requiring the squared distance to be below ml squared also guarantees that ml is not 0 in
      // the division.
      if (&vi != &vj && (d | d) < ml * ml && !(vi < vj)) {
        // Each distance is taken relative to its own mesh's spacing, so uniform scaling costs
        // nothing. With ml = 4, mlo = 2, a distance of 1 now and 3 before: 1/4 - 3/2 = -1.25,
        // which adds 1.5625.
        const double term =
            d.norm() / ml - (*original._points[i] - *original._points[j]).norm() / mlo;
        total += term * term;
      }
    }
  return total;
}

// Sweeps the vertices in compPt's order and tests a face only against those active at the same
// time, from their first to their last corner, instead of testing every pair.
bool Mesh::real_self_intersection() {
  std::vector<Pt_special> records;
  records.reserve(_points.size());
  for (Mpoint* p : _points) records.emplace_back(p);

  // Per face: [0] sweep state, [1..3] centroid, [4] squared bounding radius.
  for (Triangle* t : _triangles) {
    const Pt& a = t->_vertice[0]->get_coord();
    const Pt& b = t->_vertice[1]->get_coord();
    const Pt& c = t->_vertice[2]->get_coord();
    Pt centre = a;
    centre += b;
    centre += c;
    centre *= 1.0 / 3.0;
    double r2 = 0;
    for (const Pt* v : {&a, &b, &c}) {
      const Vec d = centre - *v;
      r2 = std::max(r2, d | d);
    }
    // Replaces whatever the face's data held, so the values a caller stored there are lost.
    t->data.assign({0, centre.X, centre.Y, centre.Z, r2});
  }

  std::vector<Pt_special*> order;
  order.reserve(records.size());
  // These pointers lead into records, which must not grow from here on.
  for (Pt_special& r : records) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), compPt);

  // Faces that meet at a corner or edge touch by construction and would count as intersecting, so
  // they are skipped. Positions are compared, not pointers.
  const auto share_position = [](const Triangle* f, const Triangle* g) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (f->get_vertice(i)->get_coord() == g->get_vertice(j)->get_coord()) return true;
    return false;
  };

  std::list<Triangle*> active;
  bool result = false;
  for (std::size_t k = 0; k < order.size() && !result; ++k) {
    for (auto it = order[k]->T.begin(); it != order[k]->T.end() && !result; ++it) {
      Triangle* const f = *it;
      // A reference into the face's data, so the state lasts between corners: the first visit
      // activates the face, the second only advances the state, the third retires it.
      double& state = f->data[0];
      if (state == 0) {
        const Pt cf(f->data[1], f->data[2], f->data[3]);
        for (const Triangle* g : active) {
          if (share_position(f, g)) continue;
          const Vec d = cf - Pt(g->data[1], g->data[2], g->data[3]);
          if (f->data[4] + g->data[4] > (d | d)) result = f->intersect(*g) || result;
        }
        // Added after the tests, so a face never meets itself and each overlapping pair is tested
        // once, when the later face arrives.
        active.push_back(f);
        state = 1;
      } else if (state == 1) {
        state = 2;
      } else {
        active.remove(f);
      }
    }
  }
  return result;
}

// -------------------------------------------------------------------- files

namespace {

const char* const kMeshPrompt = "loading mesh : enter file name / c to cancel: ";
const char* const kLabelPrompt = "loading label : enter file name / c to cancel: ";

// Resolves a reader's file name: "manual_input" asks on the console, and "c"
// (typed, passed, or standard input ending first) cancels. Returns false when
// cancelled.
bool resolve_name(const std::string& s, const char* prompt, std::string& name) {
  name = s;
  if (s == "manual_input") {
    std::cout << prompt << std::flush;
    // Stays "c" when the input ends without a non-empty line, which turns end of input into a
    // cancel. Empty lines are passed over.
    name = "c";
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty()) {
        name = line;
        break;
      }
  }
  if (name == "c") {
    std::cout << "cancelled" << std::endl;
    return false;
  }
  return true;
}

// Reads a mesh or label file; anything it cannot use ends the process with
// one line naming the file.
class MeshFileReader {
public:
  explicit MeshFileReader(const std::string& name) : name_(name), in_(name) {
    if (!in_) {
      std::cout << "error opening file" << std::endl;
      std::exit(-1);
    }
  }

  // The first line, or "" for an empty file (the header test rejects it).
  std::string first_line() {
    std::string line;
    std::getline(in_, line);
    return line;
  }

  // Works on whole lines, so it belongs before the first read(), which leaves the rest of its line
  // unread.
  void skip_line() {
    std::string line;
    if (!std::getline(in_, line)) reject();
  }

  template <class T>
  T read() {
    // Values are separated by white space only, so line breaks between them do not matter. A
    // missing or malformed value ends the process.
    T value;
    if (!(in_ >> value)) reject();
    return value;
  }

  int count() {
    const int n = read<int>();
    if (n < 0) reject();
    return n;
  }

  int index(std::size_t nvertices) {
    const int i = read<int>();
    // Indices count from 0: with 12 vertices, 0 to 11 pass and 12 is refused. This check is what
    // lets build() index the vertices directly.
    if (i < 0 || static_cast<std::size_t>(i) >= nvertices) reject();
    return i;
  }

  Pt point() {
    // Read into named variables because C++ does not fix the order in which function arguments are
    // evaluated; reading inside the Pt call could mix up the axes.
    const double x = read<double>();
    const double y = read<double>();
    const double z = read<double>();
    return Pt(x, y, z);
  }

  // A face as "3 a b c": any other vertex count is refused.
  std::array<int, 3> polygon(std::size_t nvertices) {
    if (read<int>() != 3) reject();
    return triangle(nvertices);
  }

  std::array<int, 3> triangle(std::size_t nvertices) {
    const int a = index(nvertices);
    const int b = index(nvertices);
    const int c = index(nvertices);
    return {a, b, c};
  }

  [[noreturn]] void reject() const {
    std::cerr << "error in the mesh file " << name_ << std::endl;
    std::exit(-1);
  }

  [[noreturn]] static void header_error() {
    std::cerr << "error in the header" << std::endl;
    std::exit(-1);
  }

private:
  std::string name_;
  std::ifstream in_;
};

// A surface file's content, checked completely before the mesh is built.
struct SurfaceText {
  std::vector<Pt> points;
  // Either empty, for formats without values, or as long as points; face_values relates to faces
  // in the same way. build() then uses 0.
  std::vector<float> point_values;
  std::vector<std::array<int, 3>> faces;
  std::vector<float> face_values;
};

// The mesh must be empty, since corner indices count from its first vertex; the loaders clear it
// beforehand.
void build(Mesh& m, const SurfaceText& text) {
  m._points.reserve(text.points.size());
  for (std::size_t i = 0; i < text.points.size(); ++i)
    append_vertex(m._points, text.points[i], static_cast<int>(i),
                  text.point_values.empty() ? 0.0f : text.point_values[i]);
  for (std::size_t i = 0; i < text.faces.size(); ++i) {
    const std::array<int, 3>& f = text.faces[i];
    append_face(m._triangles, m._points[f[0]], m._points[f[1]], m._points[f[2]],
                text.face_values.empty() ? 0.0f : text.face_values[i]);
  }
}

}  // namespace

void Mesh::stream_mesh(std::ostream& os, int type) const {
  // Coordinates are written with six decimals, so finer detail is lost. The setting stays on the
  // stream after the call and also applies to what the caller prints next.
  os << std::fixed << std::setprecision(6);
  switch (type) {
    case 1:
      os << "OFF\n" << _points.size() << ' ' << _triangles.size() << " 0\n";
      for (const Mpoint* p : _points) {
        const Pt& c = p->get_coord();
        os << c.X << ' ' << c.Y << ' ' << c.Z << '\n';
      }
      for (const Triangle* t : _triangles)
        os << "3 " << t->get_vertice(0)->get_no() << ' ' << t->get_vertice(1)->get_no() << ' '
           << t->get_vertice(2)->get_no() << " \n";
      break;
    case 2:
      os << "#ascii FS mesh\n" << _points.size() << ' ' << _triangles.size() << '\n';
      for (const Mpoint* p : _points) {
        const Pt& c = p->get_coord();
        os << c.X << ' ' << c.Y << ' ' << c.Z << ' ' << p->get_value() << '\n';
      }
      for (const Triangle* t : _triangles)
        os << t->get_vertice(0)->get_no() << ' ' << t->get_vertice(1)->get_no() << ' '
           << t->get_vertice(2)->get_no() << ' ' << t->get_value() << '\n';
      break;
    case 3:
      os << "# vtk DataFile Version 3.0\nsurface file\nASCII\nDATASET POLYDATA\n"
         << "POINTS " << _points.size() << "  float\n";
      for (const Mpoint* p : _points) {
        const Pt& c = p->get_coord();
        os << c.X << ' ' << c.Y << ' ' << c.Z << '\n';
      }
      // The second number is the count of integers that follow: each face takes four, the 3 and
      // its corners, so 20 faces give 80.
      os << "POLYGONS " << _triangles.size() << ' ' << 4 * _triangles.size() << '\n';
      for (const Triangle* t : _triangles)
        os << "3 " << t->get_vertice(0)->get_no() << ' ' << t->get_vertice(1)->get_no() << ' '
           << t->get_vertice(2)->get_no() << " \n";
      break;
    default:
      std::cout << "Invalid file Type" << std::endl;
      std::exit(-1);
  }
}

std::ostream& operator<<(std::ostream& os, const Mesh& m) {
  m.stream_mesh(os, 1);
  return os;
}

void Mesh::display() const {
  stream_mesh(std::cout, 1);
  std::cout << std::endl;
}

bool Mesh::save(const std::string& s, int type) const {
  // The name "c" means cancel here too: nothing is written, yet the result is true, as after a
  // successful save.
  if (s == "c") {
    std::cerr << "cancelled" << std::endl;
    return true;
  }
  // Checked before the file is created, so a bad type leaves no empty file.
  if (type < 1 || type > 3) {
    std::cout << "Invalid file Type" << std::endl;
    std::exit(-1);
  }
  std::ofstream f(s);
  if (!f) {
    std::cerr << "error opening file " << s << std::endl;
    return false;
  }
  stream_mesh(f, type);
  // Closing flushes the buffer, so a full disk may show up only now; testing before the close
  // could report a truncated file as saved.
  f.close();
  if (f.fail()) {
    std::cerr << "error writing file " << s << std::endl;
    return false;
  }
  return true;
}

bool Mesh::save_fs_label(const std::string& s, bool RAS) const {
  std::ofstream f(s);
  if (!f) {
    std::cerr << "error opening file " << s << std::endl;
    return false;
  }
  // The number of entries comes before them in the file but is known only after the loop, so the
  // lines are collected first. This stream has default formatting: six significant digits,
  // 123.4567 becoming 123.457.
  std::ostringstream lines;
  int count = 0;
  for (std::size_t k = 0; k < _points.size(); ++k) {
    const Mpoint* p = _points[k];
    // Only vertices with a value above 0 are listed, by their position in _points.
    if (p->get_value() > 0) {
      lines << k << ' ';
      if (RAS) {
        const Pt& c = p->get_coord();
        lines << c.X << ' ' << c.Y << ' ' << c.Z;
      } else {
        lines << "0 0 0";
      }
      lines << ' ' << p->get_value() << '\n';
      ++count;
    }
  }
  f << "#!ascii label , from subject\n" << count << '\n' << lines.str();
  f.close();
  if (f.fail()) {
    std::cerr << "error writing file " << s << std::endl;
    return false;
  }
  return true;
}

// Returns the format number that stream_mesh uses (1, 2 or 3), or 0 when cancelled. The old mesh
// is gone in every case, since clear() runs before the name is resolved.
int Mesh::load(const std::string& s) {
  clear();
  std::string name;
  if (!resolve_name(s, kMeshPrompt, name)) return 0;
  // This temporary reader only looks at the first line and closes the file; the chosen reader
  // opens it again from the start.
  const std::string first = MeshFileReader(name).first_line();
  if (first.find("OFF") != std::string::npos) {
    read_off(name);
    return 1;
  }
  if (first.find("# vtk DataFile Version 3.0") != std::string::npos) {
    read_vtk(name);
    return 3;
  }
  // A first line that matches neither format is not an error: the file is read as type 2, whose
  // reader skips that line unchecked.
  std::cout << "Read other";
  read_fs(name);
  return 2;
}

void Mesh::load_off(const std::string& s) {
  clear();
  std::string name;
  if (resolve_name(s, kMeshPrompt, name)) read_off(name);
}

void Mesh::load_vtk_ASCII(const std::string& s) {
  clear();
  std::string name;
  if (resolve_name(s, kMeshPrompt, name)) read_vtk(name);
}

void Mesh::load_fs(const std::string& s) {
  clear();
  std::string name;
  if (resolve_name(s, kMeshPrompt, name)) read_fs(name);
}

void Mesh::read_off(const std::string& name) {
  MeshFileReader in(name);
  const std::string header = in.first_line();
  if (header.find("OFF") == std::string::npos) MeshFileReader::header_error();
  // An 'n' anywhere in the first line, as in "nOFF", means that a dimension comes before the
  // counts; only 3 is accepted.
  if (header.find('n') != std::string::npos && in.read<int>() != 3) {
    std::cerr << "this program only handles triangles meshes" << std::endl;
    std::exit(-1);
  }
  SurfaceText text;
  const int nv = in.count();
  const int nf = in.count();
  in.read<int>();  // edges, unused
  // No memory is reserved from the counts, so a file that claims two billion points but holds few
  // is refused at the first missing number instead of exhausting memory.
  for (int i = 0; i < nv; ++i) text.points.push_back(in.point());
  for (int i = 0; i < nf; ++i) text.faces.push_back(in.polygon(text.points.size()));
  build(*this, text);
}

void Mesh::read_vtk(const std::string& name) {
  MeshFileReader in(name);
  if (in.first_line().find("vtk DataFile Version 3.0") == std::string::npos)
    MeshFileReader::header_error();
  for (int i = 0; i < 3; ++i) in.skip_line();  // title, encoding, dataset kind
  SurfaceText text;
  // The keywords are read past but not compared, and neither is the list size checked against the
  // number of faces; each face's own leading 3 is checked.
  in.read<std::string>();  // POINTS
  const int nv = in.count();
  in.read<std::string>();  // data type
  for (int i = 0; i < nv; ++i) text.points.push_back(in.point());
  in.read<std::string>();  // POLYGONS
  const int nf = in.count();
  in.read<std::string>();  // list size
  for (int i = 0; i < nf; ++i) text.faces.push_back(in.polygon(text.points.size()));
  build(*this, text);
}

void Mesh::read_fs(const std::string& name) {
  MeshFileReader in(name);
  in.skip_line();
  SurfaceText text;
  const int nv = in.count();
  const int nf = in.count();
  // Each point has four numbers, its position and a value. The faces below have no leading corner
  // count, which is why they use triangle() and not polygon().
  for (int i = 0; i < nv; ++i) {
    text.points.push_back(in.point());
    text.point_values.push_back(in.read<float>());
  }
  for (int i = 0; i < nf; ++i) {
    text.faces.push_back(in.triangle(text.points.size()));
    text.face_values.push_back(in.read<float>());
  }
  build(*this, text);
}

// Labels the mesh already loaded, without clearing it: listed vertices get `value` and the others
// keep theirs. On an empty mesh any listed index is refused.
void Mesh::load_fs_label(const std::string& s, const int& value) {
  std::string name;
  if (!resolve_name(s, kLabelPrompt, name)) return;
  MeshFileReader in(name);
  in.skip_line();
  const int n = in.count();
  std::vector<int> listed;
  for (int i = 0; i < n; ++i) {
    listed.push_back(in.index(_points.size()));
    // The fields must still be read to reach the next entry, and a malformed one is refused
    // although its value is not used.
    in.point();           // coordinates, unused
    in.read<double>();    // the file's value, unused
  }
  for (int i : listed) _points[i]->set_value(static_cast<float>(value));
}

}  // namespace mesh
