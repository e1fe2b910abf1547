// Sets TARVEX_SEED, the seed of the random sampling of Image3D, for the length
// of a scope, for the in-process tests of the units that sample.
#ifndef VQX_REGISTRATION_SUPPORT_TESTS_SEEDENVIRONMENT_H
#define VQX_REGISTRATION_SUPPORT_TESTS_SEEDENVIRONMENT_H

#include <cstdlib>
#include <string>

// Sets TARVEX_SEED (or unsets it) for the length of a scope.
class SeedEnvironment {
 public:
  explicit SeedEnvironment(const char* value) {
    if (const char* old = std::getenv("TARVEX_SEED")) saved_ = old, had_ = true;
    if (value != nullptr)
      setenv("TARVEX_SEED", value, 1);
    else
      unsetenv("TARVEX_SEED");
  }
  ~SeedEnvironment() {
    if (had_)
      setenv("TARVEX_SEED", saved_.c_str(), 1);
    else
      unsetenv("TARVEX_SEED");
  }
  SeedEnvironment(const SeedEnvironment&) = delete;
  SeedEnvironment& operator=(const SeedEnvironment&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

#endif
