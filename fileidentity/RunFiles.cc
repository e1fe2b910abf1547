#include "RunFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The kernel's bound on the symbolic links it follows for one name (ELOOP).
constexpr int kMostLinks = 40;

struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string resolved;  // where the file does not exist

  bool operator==(const Identity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
  }
};

// The absolute name of the file that opening `path` reaches, as the kernel
// reaches it: the directory that holds the last component is resolved with
// every link and ".." in it (so "L/../o" with L a link to a/b is a/o, not
// o), then the last component, whose link, if it is one, is followed to its
// target, also where that target does not exist yet (opening a dangling link
// for writing creates its target), link after link as far as the kernel
// goes. A directory that does not exist yet is one the program makes: its
// names stay as written, after the part that exists.
std::string Resolved(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    const fs::path named(current);
    const std::string name = named.filename().string();
    const std::string parent = named.has_parent_path() ? named.parent_path().string() : ".";
    char* real = name.empty() || name == "." || name == ".." ? nullptr
                                                              : realpath(parent.c_str(), nullptr);
    if (real == nullptr) {
      std::error_code error;
      const fs::path absolute = fs::absolute(current, error);
      const fs::path made = fs::weakly_canonical(absolute, error);
      return (error ? absolute.lexically_normal() : made).string();
    }
    const std::string directory = real;
    std::free(real);
    const std::string file = (directory == "/" ? "" : directory) + "/" + name;
    struct stat s;
    if (links == kMostLinks || lstat(file.c_str(), &s) != 0 || !S_ISLNK(s.st_mode)) return file;
    std::error_code error;
    const fs::path target = fs::read_symlink(file, error);
    if (error) return file;
    current = target.is_absolute() ? target.string() : directory + "/" + target.string();
  }
}

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat s;
  if (stat(path.c_str(), &s) == 0) {
    id.exists = true;
    id.device = s.st_dev;
    id.inode = s.st_ino;
    return id;
  }
  id.resolved = Resolved(path);
  return id;
}

std::string DirectoryOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string Named(const std::string& role, const std::string& path) {
  return role + " '" + path + "'";
}

std::string Overwrites(const std::string& writer, const std::string& reader) {
  return writer + " is the same file as " + reader + ", which the run reads: the run would overwrite it.";
}

std::string WrittenTwice(const std::string& one, const std::string& other) {
  return one + " and " + other + " are the same file: the run would write one over the other.";
}

}  // namespace

void RunFiles::Reads(const std::string& role, const std::string& path) {
  reads_.push_back({role, path});
}

void RunFiles::Writes(const std::string& role, const std::string& path) {
  for (const File& w : writes_)
    if (w.role == role && w.path == path) return;
  writes_.push_back({role, path});
}

void RunFiles::WritesNamed(const std::string& role, const std::string& prefix,
                           std::function<bool(const std::string& name)> named) {
  // "out/" names files in out, "out/run1_" files in out starting "run1_".
  const std::string probe = prefix + "x";
  const std::string filename = fs::path(probe).filename().string();
  families_.push_back(
      {role, DirectoryOf(probe), filename.substr(0, filename.size() - 1), std::move(named)});
}

bool RunFiles::Family::Has(const std::string& name) const {
  return name.compare(0, start.size(), start) == 0 && named(name.substr(start.size()));
}

bool RunFiles::NumberedName(const std::string& name, const std::string& stem, long long* index) {
  static const std::string kExtension = ".img";
  if (name.size() <= stem.size() + kExtension.size() || name.compare(0, stem.size(), stem) != 0 ||
      name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    return false;
  const std::string digits =
      name.substr(stem.size(), name.size() - stem.size() - kExtension.size());
  if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return false;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *index = value;
  return true;
}

std::string RunFiles::FirstOverlap() const {
  std::vector<Identity> reads;
  for (const File& r : reads_) reads.push_back(IdentityOf(r.path));
  std::vector<Identity> families;
  for (const Family& f : families_) families.push_back(IdentityOf(f.directory));

  std::vector<Identity> writes;
  for (const File& w : writes_) {
    const Identity id = IdentityOf(w.path);
    // Only a file that exists can be one the run reads.
    if (id.exists)
      for (std::size_t r = 0; r < reads_.size(); ++r)
        if (id == reads[r])
          return Overwrites(Named(w.role, w.path), Named(reads_[r].role, reads_[r].path));
    for (std::size_t e = 0; e < writes.size(); ++e)
      if (id == writes[e])
        return WrittenTwice(Named(writes_[e].role, writes_[e].path), Named(w.role, w.path));
    // Where the file lands, links followed: a link to a level file is one.
    const std::string landing = Resolved(w.path);
    const Identity directory = IdentityOf(DirectoryOf(landing));
    const std::string name = fs::path(landing).filename().string();
    for (std::size_t f = 0; f < families_.size(); ++f)
      if (directory == families[f] && families_[f].Has(name))
        return WrittenTwice(
            Named(w.role, w.path),
            Named(families_[f].role, (fs::path(families_[f].directory) / name).string()));
    writes.push_back(id);
  }

  // The named files that exist already (or as links), against the files
  // the run reads and the other files it writes.
  for (std::size_t f = 0; f < families_.size(); ++f) {
    std::error_code error;
    for (fs::directory_iterator entry(families_[f].directory, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (!families_[f].Has(name)) continue;
      const std::string path = entry->path().string();
      const Identity id = IdentityOf(path);
      for (std::size_t r = 0; r < reads_.size(); ++r)
        if (id.exists && id == reads[r])
          return Overwrites(Named(families_[f].role, path), Named(reads_[r].role, reads_[r].path));
      for (std::size_t w = 0; w < writes_.size(); ++w)
        if (id == writes[w])
          return WrittenTwice(Named(writes_[w].role, writes_[w].path), Named(families_[f].role, path));
    }
  }
  return "";
}

void RunFiles::RefuseOverlaps() const {
  const std::string overlap = FirstOverlap();
  if (overlap.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "\nError: %s\n", overlap.c_str());
  std::exit(1);
}
