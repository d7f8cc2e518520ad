#ifndef STERFIT_SCAN_TESTS_SHAREDINPUTSET_H
#define STERFIT_SCAN_TESTS_SHAREDINPUTSET_H

// One small generated input set per test program, made on first use and
// removed at the program's end.  Plain globals, so that a death test's child
// neither removes it nor loses it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "InputGenerator.h"
#include "TestSupport.h"

namespace scantest {

inline testsupport::TempDir* shared_input_dir = nullptr;

class SharedInputSetRelease : public ::testing::Environment {
 public:
  void TearDown() override {
    delete shared_input_dir;
    shared_input_dir = nullptr;
  }
};

inline ::testing::Environment* const shared_input_set_release =
    ::testing::AddGlobalTestEnvironment(new SharedInputSetRelease);

// The set's folder, generated with `seed` at scale 0.03 on the first call.
inline std::string SharedInputSet(std::uint64_t seed) {
  if (!shared_input_dir) {
    shared_input_dir = new testsupport::TempDir;
    sterfit::GeneratorOptions options;
    options.folder = shared_input_dir->Path("set");
    options.seed = seed;
    options.scale = 0.03;
    testsupport::Quietly([&] { sterfit::GenerateInputs(options); });
  }
  return shared_input_dir->Path("set");
}

}  // namespace scantest

#endif
