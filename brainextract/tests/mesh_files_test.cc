/*
 * Checks how a triangle mesh is written to and read back from OFF, VTK and ASCII surface files,
 * and how vertex values travel through label files. The fixture gives a test its own temporary
 * directory, where it saves a generated mesh or hand-written text, then loads it and compares
 * counts, face numbers, coordinates and values. Format types run from 1 for OFF through 2 for the
 * surface layout to 3 for VTK, and load returns the type it recognised, or 0 when cancelled.
 * Console messages are compared through StreamCapture, and typed names are fed in by swapping
 * standard input. Failures that end the process run in gtest death tests, so the exit happens in a
 * child process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mesh.h"
#include "mesh_inspect.h"
#include "stream_capture.h"

namespace {

namespace fs = std::filesystem;
using mesh::Mesh;
using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. An existing file is truncated, so a name can be reused.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A final newline adds no extra entry, since getline drops the separators: "a\nb\n" gives two
// lines. The exact line counts in the tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A small mesh with distinct vertex and face values.
void valued_mesh(Mesh& m) {
  // The first coordinate has seven decimals on purpose: six-decimal text rounds 0.1234567 to
  // 0.123457, an error of 3e-7.
  build_mesh(m, {Pt(0.1234567, -2, 3.5), Pt(1, 0, 0), Pt(0, 1, 0), Pt(-1.25, -1.5, 0.75)},
             {{0, 1, 2}, {0, 2, 3}, {3, 2, 1}});
  // The running value gives the points 1.75, 3, 4.25 and 5.5, then the triangles 6, 6.5 and 7.
  // These are exact both in float and in six-decimal text, so a round trip can be compared with
  // plain equality.
  float v = 0.5f;
  for (Mpoint* p : m._points) p->set_value(v += 1.25f);
  for (Triangle* t : m._triangles) t->set_value(v += 0.5f);
}

class MeshFiles : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must live in a writable
    // string, and dir_ takes the name only after the call succeeded.
    std::string pattern = (fs::path(testing::TempDir()) / "meshfilesXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(MeshFiles, OffTextOfTheIcosahedron) {
  Mesh m;
  make_mesh_from_icosa(1, m);
  std::ostringstream os;
  os << m;
  const std::string text = os.str();
  // rfind with position 0 can match only at the start of the text, so this is a prefix test.
  EXPECT_EQ(text.rfind("OFF\n12 20 0\n0.850651 0.525731 0.000000\n", 0), 0u) << text;
  const std::vector<std::string> lines = lines_of(text);
  // One keyword line, one count line, 12 vertices and 20 faces. Vertices therefore fill indices 2
  // to 13, and the first face is at index 14, with a blank after its last number.
  ASSERT_EQ(lines.size(), 1u + 1 + 12 + 20);
  EXPECT_EQ(lines[14], "3 4 7 8 ");
  EXPECT_EQ(lines[13], "0.000000 0.850651 -0.525731");
  // The stream keeps the fixed format.
  EXPECT_TRUE(os.flags() & std::ios::fixed);
  EXPECT_EQ(os.precision(), 6);
}

TEST_F(MeshFiles, VtkHeaders) {
  Mesh m;
  // Order 1 gives 12 vertices and 20 faces, and each further order splits a face into four: order
  // 5 has 20 * 256 = 5120 faces and 2562 vertices.
  make_mesh_from_icosa(5, m);
  std::ostringstream os;
  m.stream_mesh(os, 3);
  const std::vector<std::string> lines = lines_of(os.str());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"# vtk DataFile Version 3.0", "surface file", "ASCII",
                                      "DATASET POLYDATA", "POINTS 2562  float"}));
  // The second number counts the integers in the list: each face takes its size plus three
  // indices, so 5120 * 4 = 20480.
  EXPECT_EQ(lines[5 + 2562], "POLYGONS 5120 20480");
  EXPECT_EQ(lines.size(), 5u + 2562 + 1 + 5120);

  // A mesh without points still gets the full header, with zero counts.
  Mesh empty;
  std::ostringstream es;
  empty.stream_mesh(es, 3);
  EXPECT_EQ(es.str(),
            "# vtk DataFile Version 3.0\nsurface file\nASCII\nDATASET POLYDATA\nPOINTS 0  float\n"
            "POLYGONS 0 0\n");
}

TEST_F(MeshFiles, AsciiSurfaceLayout) {
  Mesh m;
  // Type 2 appends a value to every vertex and face row; the two points left unset are written as
  // zero.
  build_mesh(m, {Pt(1, 2, 3), Pt(0.5, 0, -1), Pt(0, 0, 0)}, {{0, 1, 2}});
  m.get_point(1)->set_value(2.5f);
  m._triangles.front()->set_value(-1);
  std::ostringstream os;
  m.stream_mesh(os, 2);
  EXPECT_EQ(os.str(),
            "#ascii FS mesh\n3 1\n1.000000 2.000000 3.000000 0.000000\n"
            "0.500000 0.000000 -1.000000 2.500000\n0.000000 0.000000 0.000000 0.000000\n"
            "0 1 2 -1.000000\n");
}

TEST_F(MeshFiles, RoundTripOfEachType) {
  Mesh original;
  valued_mesh(original);
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    const std::string name = path("round" + std::to_string(type));
    ASSERT_TRUE(original.save(name, type));
    Mesh back;
    StreamCapture out(std::cout);
    EXPECT_EQ(back.load(name), type);
    // The surface reader prints this text without a newline, while the other two formats load
    // silently.
    EXPECT_EQ(out.str(), type == 2 ? "Read other" : "");
    // A fatal check, because the loop below indexes the original with the loaded mesh's count.
    ASSERT_EQ(back.nvertices(), original.nvertices());
    EXPECT_EQ(face_numbers(back), face_numbers(original));
    for (int i = 0; i < back.nvertices(); ++i) {
      const Mpoint* p = back.get_point(i);
      const Mpoint* q = original.get_point(i);
      EXPECT_EQ(p->get_no(), i);
      // The tolerance is half a unit in the sixth decimal, the largest error that rounding to six
      // decimals can cause.
      EXPECT_NEAR(p->get_coord().X, q->get_coord().X, 5e-7);
      EXPECT_NEAR(p->get_coord().Y, q->get_coord().Y, 5e-7);
      EXPECT_NEAR(p->get_coord().Z, q->get_coord().Z, 5e-7);
      // Only type 2 stores values; after loading the other types, points and triangles hold zero.
      EXPECT_EQ(p->get_value(), type == 2 ? q->get_value() : 0.0f);
    }
    auto b = back._triangles.begin();
    for (const Triangle* t : original._triangles)
      EXPECT_EQ((*b++)->get_value(), type == 2 ? t->get_value() : 0.0f);
  }
}

TEST_F(MeshFiles, NOffWithDimensionThreeReadsNormally) {
  const std::string name = path("n.off");
  // After the nOFF keyword comes the dimension, and 3 is read like plain OFF. The face 0 2 1 must
  // keep its order, not be sorted.
  write_file(name, "nOFF\n3\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 2 1\n");
  Mesh m;
  EXPECT_EQ(m.load(name), 1);
  EXPECT_EQ(m.nvertices(), 3);
  EXPECT_EQ(face_numbers(m), (std::vector<FaceNumbers>{{0, 2, 1}}));
}

TEST_F(MeshFiles, ReadersAcceptAnyWhiteSpace) {
  const std::string name = path("loose.vtk");
  // Coordinates are split across lines at odd places and the second header line is free text, so
  // the numbers have to be read as tokens rather than line by line.
  write_file(name,
             "# vtk DataFile Version 3.0\nanything\nASCII\nDATASET POLYDATA\n"
             "POINTS 3 float 0 0 0  1 0 0\n0 1\n0\nPOLYGONS 1 4\n3\n0 1 2\n");
  Mesh m;
  m.load_vtk_ASCII(name);
  EXPECT_EQ(m.nvertices(), 3);
  EXPECT_EQ(face_numbers(m), (std::vector<FaceNumbers>{{0, 1, 2}}));
}

TEST_F(MeshFiles, LabelFile) {
  Mesh m;
  make_mesh_from_icosa(1, m);
  m.get_point(7)->set_value(2.5f);
  m.get_point(9)->set_value(1);
  m.get_point(3)->set_value(-4);  // not labelled
  const std::string name = path("example.label");
  ASSERT_TRUE(m.save_fs_label(name, false));
  // With false the coordinates are written as zeros. The count 2 covers vertices 7 and 9 only:
  // those at zero and the negative one are left out.
  EXPECT_EQ(read_file(name), "#!ascii label , from subject\n2\n7 0 0 0 2.5\n9 0 0 0 1\n");

  ASSERT_TRUE(m.save_fs_label(name, true));
  EXPECT_EQ(lines_of(read_file(name))[2], "7 -0.525731 0 0.850651 2.5");

  Mesh target;
  make_mesh_from_icosa(1, target);
  target.get_point(0)->set_value(0.25f);
  // The number passed in replaces the value stored in the file, so vertex 7 becomes 5 and not 2.5.
  // Vertices the file doesn't list keep what they had, as vertex 0 shows.
  target.load_fs_label(name, 5);
  for (int i = 0; i < target.nvertices(); ++i) {
    const float expected = i == 7 || i == 9 ? 5.0f : (i == 0 ? 0.25f : 0.0f);
    EXPECT_EQ(target.get_point(i)->get_value(), expected) << i;
  }
}

TEST_F(MeshFiles, Cancelling) {
  Mesh m;
  make_mesh_from_icosa(1, m);
  {
    StreamCapture err(std::cerr);
    // The name "c" means cancel. Saving then reports success and writes its notice to the error
    // stream, whereas load prints on standard output, returns 0 and empties the mesh.
    EXPECT_TRUE(m.save("c", 3));
    EXPECT_EQ(err.str(), "cancelled\n");
  }
  EXPECT_FALSE(fs::exists("c"));
  StreamCapture out(std::cout);
  EXPECT_EQ(m.load("c"), 0);
  EXPECT_EQ(out.str(), "cancelled\n");
  EXPECT_EQ(m.nvertices(), 0);
  EXPECT_TRUE(m._triangles.empty());
}

TEST_F(MeshFiles, DisplayPrintsTheOffTextAndAnEmptyLine) {
  Mesh m;
  make_mesh_from_tetra(1, m);
  std::ostringstream expected;
  expected << m << "\n";
  StreamCapture out(std::cout);
  m.display();
  EXPECT_EQ(out.str(), expected.str());
}

TEST_F(MeshFiles, UnwritableFilesReportAndReturnFalse) {
  Mesh m;
  make_mesh_from_icosa(1, m);
  // Opening a file for writing doesn't create parent directories, so this path can't be opened.
  const std::string name = path("missing/dir/mesh.vtk");
  StreamCapture err(std::cerr);
  EXPECT_FALSE(m.save(name, 3));
  EXPECT_FALSE(m.save_fs_label(name, true));
  EXPECT_EQ(err.str(), "error opening file " + name + "\nerror opening file " + name + "\n");
  EXPECT_EQ(m.nvertices(), 12);
}

// Runs a console-reading call with standard input taken from a file.
class StdinFrom {
public:
  explicit StdinFrom(const std::string& name) {
    // The descriptor is duplicated before freopen replaces the stream, since this copy is the only
    // way back to the original input.
    saved_ = dup(STDIN_FILENO);
    EXPECT_NE(std::freopen(name.c_str(), "r", stdin), nullptr);
    // An end-of-file state left by an earlier read would make cin refuse to read; the destructor
    // clears it for the same reason, on both the C and C++ streams.
    std::cin.clear();
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
    std::cin.clear();
  }

private:
  int saved_;
};

TEST_F(MeshFiles, ManualInputEndingEarlyCancels) {
  const std::string input = path("empty_input");
  // Only blank lines are supplied, so the prompt skips them, reaches the end of input and treats
  // that as a cancel.
  write_file(input, "\n\n");
  Mesh m;
  make_mesh_from_icosa(1, m);
  StreamCapture out(std::cout);
  // Starting at -1 shows that the 0 really came from load. The inner block restores standard input
  // before the checks run.
  int result = -1;
  {
    StdinFrom in(input);
    result = m.load("manual_input");
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.str(), "loading mesh : enter file name / c to cancel: cancelled\n");
  EXPECT_EQ(m.nvertices(), 0);
}

TEST_F(MeshFiles, ManualInputReadsTheFirstNonEmptyLine) {
  Mesh source;
  make_mesh_from_octa(1, source);
  const std::string name = path("typed.off");
  ASSERT_TRUE(source.save(name, 1));
  const std::string input = path("typed_input");
  // The two blank lines are skipped and the third is taken as the file name; the text after it
  // must not be used.
  write_file(input, "\n\n" + name + "\nignored\n");
  Mesh m;
  StreamCapture out(std::cout);
  {
    StdinFrom in(input);
    EXPECT_EQ(m.load("manual_input"), 1);
  }
  EXPECT_EQ(out.str(), "loading mesh : enter file name / c to cancel: ");
  EXPECT_EQ(m.nvertices(), 6);

  Mesh labelled;
  make_mesh_from_octa(1, labelled);
  labelled.get_point(4)->set_value(1);
  const std::string label = path("typed.label");
  ASSERT_TRUE(labelled.save_fs_label(label, false));
  // The input file is rewritten and then reopened by a second StdinFrom, so reading starts at the
  // new first line.
  write_file(input, label + "\n");
  StreamCapture out2(std::cout);
  {
    StdinFrom in(input);
    m.load_fs_label("manual_input", 3);
  }
  EXPECT_EQ(out2.str(), "loading label : enter file name / c to cancel: ");
  EXPECT_EQ(m.get_point(4)->get_value(), 3.0f);
}

// Process-ending paths. Messages the library prints on standard output are
// sent to the error stream inside the dying statement so the matcher sees them.
TEST_F(MeshFiles, InvalidTypeEndsTheProcessWithoutCreatingTheFile) {
  Mesh m;
  make_mesh_from_icosa(1, m);
  const std::string name = path("never.vtk");
  // The redirection of cout happens in the child process and leaves this one untouched. The file
  // system is shared, though, so the later existence check shows that the type is rejected before
  // the file is opened.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        m.save(name, 4);
      },
      testing::ExitedWithCode(255), "^Invalid file Type\n$");
  EXPECT_FALSE(fs::exists(name));
  std::ostringstream os;
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        m.stream_mesh(os, 0);
      },
      testing::ExitedWithCode(255), "^Invalid file Type\n$");
}

TEST_F(MeshFiles, HeaderAndOpeningFailuresEndTheProcess) {
  Mesh sphere;
  make_mesh_from_icosa(1, sphere);
  const std::string vtk = path("sphere.vtk");
  const std::string off = path("sphere.off");
  ASSERT_TRUE(sphere.save(vtk, 3));
  ASSERT_TRUE(sphere.save(off, 1));
  const std::string four = path("four.off");
  // Dimension 4 with otherwise consistent rows, so the dimension alone is the cause of the
  // refusal.
  write_file(four, "nOFF\n4\n3 1 0\n0 0 0 0\n1 0 0 0\n0 1 0 0\n3 0 1 2\n");
  const std::string missing = path("missing.off");

  Mesh m;
  // Each reader is handed the other format's file. These messages need no redirection, unlike the
  // opening errors below, which are printed on standard output.
  EXPECT_EXIT(m.load_off(vtk), testing::ExitedWithCode(255), "^error in the header\n$");
  EXPECT_EXIT(m.load_vtk_ASCII(off), testing::ExitedWithCode(255), "^error in the header\n$");
  EXPECT_EXIT(m.load(four), testing::ExitedWithCode(255),
              "^this program only handles triangles meshes\n$");
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        m.load(missing);
      },
      testing::ExitedWithCode(255), "^error opening file\n$");
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        m.load_fs_label(missing, 1);
      },
      testing::ExitedWithCode(255), "^error opening file\n$");
  // A directory opens but yields nothing to read.
  EXPECT_EXIT(m.load(dir_.string()), testing::ExitedWithCode(255),
              "^error in the mesh file " + dir_.string() + "\n$");
}

TEST_F(MeshFiles, BadContentEndsTheProcessWithOneLine) {
  struct Case {
    const char* name;
    const char* text;
    int reader;  // 0 load, 1 load_off, 2 load_vtk_ASCII, 3 load_fs, 4 load_fs_label
  };
  const std::string sphere_off = [] {
    Mesh s;
    make_mesh_from_icosa(1, s);
    std::ostringstream os;
    os << s;
    return os.str();
  }();
  // Half of the text ends inside the vertex list, so the promised 12 vertices never all arrive.
  const std::string truncated = sphere_off.substr(0, sphere_off.size() / 2);
  std::string index99 = sphere_off;
  // Eight characters, including the trailing blank, are swapped in the first face row. Valid
  // indices are 0 to 11, so 99 is out of range.
  index99.replace(index99.rfind("3 4 7 8 "), 8, "3 4 99 8 ");
  std::string square = sphere_off;
  // The row announces four vertices and lists four, so it is well formed and fails only because it
  // isn't a triangle.
  square.replace(square.rfind("3 4 7 8 "), 8, "4 4 7 8 9 ");
  // The first three entries point into the strings above, which must stay alive and unchanged
  // while the table is used. Several rows sit right on a limit: index 3 with 3 vertices, or label
  // index 12 on a 12-vertex mesh.
  const Case cases[] = {
      {"truncated OFF", truncated.c_str(), 0},
      {"face index 99 of 12", index99.c_str(), 0},
      {"face with four vertices", square.c_str(), 1},
      {"negative vertex count", "OFF\n-3 1 0\n", 1},
      {"negative face count", "OFF\n3 -1 0\n0 0 0\n1 0 0\n0 1 0\n", 1},
      {"missing edge count", "OFF\n3 1", 1},
      {"letters for a coordinate", "OFF\n3 1 0\n0 0 0\n1 x 0\n0 1 0\n3 0 1 2\n", 1},
      {"negative index", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", 1},
      {"truncated VTK",
       "# vtk DataFile Version 3.0\ns\nASCII\nDATASET POLYDATA\nPOINTS 3  float\n0 0 0\n1 0 0\n", 2},
      {"VTK header lines missing", "# vtk DataFile Version 3.0\ns\n", 2},
      {"VTK polygon of two", "# vtk DataFile Version 3.0\ns\nASCII\nDATASET POLYDATA\n"
                              "POINTS 3  float\n0 0 0\n1 0 0\n0 1 0\nPOLYGONS 1 3\n2 0 1\n", 0},
      {"empty file", "", 0},
      {"surface without face value", "#ascii FS mesh\n3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1 2\n", 3},
      {"surface index 3 of 3", "#ascii FS mesh\n3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1 3 0\n", 0},
      {"label index beyond the mesh", "#!ascii label , from subject\n1\n12 0 0 0 1\n", 4},
      {"label truncated", "#!ascii label , from subject\n2\n1 0 0 0 1\n", 4},
      {"label negative count", "#!ascii label , from subject\n-1\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = path("bad");
    write_file(name, c.text);
    Mesh m;
    // The mesh starts with 12 vertices because the label cases need existing points to index into.
    make_mesh_from_icosa(1, m);
    const std::string expected = "error in the mesh file " + name + "\n$";
    switch (c.reader) {
      case 0:
        // Reader 0 goes through load, which has to recognise the format from the content, as the
        // file name "bad" has no extension.
        EXPECT_EXIT(m.load(name), testing::ExitedWithCode(255), expected);
        break;
      case 1:
        EXPECT_EXIT(m.load_off(name), testing::ExitedWithCode(255), expected);
        break;
      case 2:
        EXPECT_EXIT(m.load_vtk_ASCII(name), testing::ExitedWithCode(255), expected);
        break;
      case 3:
        EXPECT_EXIT(m.load_fs(name), testing::ExitedWithCode(255), expected);
        break;
      default:
        EXPECT_EXIT(m.load_fs_label(name, 1), testing::ExitedWithCode(255), expected);
        break;
    }
  }
}

}  // namespace
