#include "RunFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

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

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat s;
  if (stat(path.c_str(), &s) == 0) {
    id.exists = true;
    id.device = s.st_dev;
    id.inode = s.st_ino;
    return id;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  id.resolved = (error ? absolute : resolved).string();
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
    const Identity directory = IdentityOf(DirectoryOf(w.path));
    const std::string name = fs::path(w.path).filename().string();
    for (std::size_t f = 0; f < families_.size(); ++f)
      if (directory == families[f] && families_[f].Has(name))
        return WrittenTwice(
            Named(w.role, w.path),
            Named(families_[f].role, (fs::path(families_[f].directory) / name).string()));
    writes.push_back(id);
  }

  // The named files that exist already, against the files the run reads.
  for (std::size_t f = 0; f < families_.size(); ++f) {
    std::error_code error;
    for (fs::directory_iterator entry(families_[f].directory, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (!families_[f].Has(name)) continue;
      const std::string path = entry->path().string();
      const Identity id = IdentityOf(path);
      for (std::size_t r = 0; r < reads_.size(); ++r)
        if (id == reads[r])
          return Overwrites(Named(families_[f].role, path), Named(reads_[r].role, reads_[r].path));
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
