// Replays every input kept in fuzz/corpus/ (seeds and the inputs of faults
// found by fuzzing) through the fuzz entry functions, so that the normal
// build checks every property on every input without a fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entries.h"

namespace encore::fuzz {

// Names the target in test output instead of dumping its bytes.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.Name; }

namespace {

namespace fs = std::filesystem;

// A separate type lets the replay loop catch broken properties alone. Another exception from an
// entry function passes through the loop and fails the test at once.
struct PropertyBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing leaves the entry function at the first broken property and returns control to the
// replay loop, which can then go on with the next input.
[[noreturn]] void throwOnFailure(std::string_view what) { throw PropertyBroken(std::string(what)); }

fs::path corpusRoot() { return ENCORE_FUZZ_CORPUS; }

std::vector<fs::path> inputsOf(std::string_view target) {
  std::vector<fs::path> inputs;
  const fs::path folder = corpusRoot() / target;
  // A missing folder gives the same empty list as a folder without files, and the caller reports
  // both with one assertion.
  if (!fs::is_directory(folder)) return inputs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  // Directory iteration has no fixed order. Sorting gives the same sequence on each run and
  // machine.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::string readFile(const fs::path& path) {
  // The string gets its full size before the read, and binary mode keeps each byte as it is on
  // disk.
  std::string data(fs::file_size(path), '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

class FuzzCorpusReplay : public ::testing::TestWithParam<FuzzTarget> {
 protected:
  // The throwing handler is installed around each test and taken out again in TearDown, so it does
  // not stay behind for other tests.
  void SetUp() override { setFuzzFailureHandler(throwOnFailure); }
  void TearDown() override { setFuzzFailureHandler(nullptr); }
};

TEST_P(FuzzCorpusReplay, EveryInputKeepsEveryProperty) {
  const FuzzTarget& target = GetParam();
  const std::vector<fs::path> inputs = inputsOf(target.Name);
  // Without this check a target with no inputs would pass, since the loop below would run zero
  // times.
  ASSERT_FALSE(inputs.empty()) << "no seeds in " << (corpusRoot() / target.Name);
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    const std::string data = readFile(input);
    EXPECT_LE(data.size(), target.MaxLength) << "a seed longer than the fuzzer would ever make";
    try {
      target.Entry(data);
    } catch (const PropertyBroken& broken) {
      // The failure is recorded without leaving the loop, so one run lists each input that breaks
      // a property.
      ADD_FAILURE() << "property broken: " << broken.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusReplay, ::testing::ValuesIn(fuzzTargets().begin(), fuzzTargets().end()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& param) {
                           // The target's name becomes part of the test's name. GoogleTest accepts
                           // only letters, digits and underscores there, and the names must be
                           // unique.
                           return std::string(param.param.Name);
                         });

// The replay goes from targets to folders, and this test goes the other way. The inputs in a
// misspelled folder would otherwise be skipped without notice.
TEST(FuzzCorpusTest, EveryCorpusFolderBelongsToATarget) {
  for (const auto& entry : fs::directory_iterator(corpusRoot())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_TRUE(entry.is_directory());
    EXPECT_NE(findFuzzTarget(entry.path().filename().string()), nullptr);
  }
}

}  // namespace
}  // namespace encore::fuzz
