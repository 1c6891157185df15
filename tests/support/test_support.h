// Helpers shared by the unit tests: a temporary directory and file writers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace orv::test {

// A private directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() : dir_(std::move(TempDir::Create("orvanta-test-").value())) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes `data` to `rel` below the directory, creating parents.
  std::filesystem::path Write(std::string_view rel, std::string_view data) const {
    auto p = dir_.path() / std::string(rel);
    (void)MakeDirs(p.parent_path());
    (void)WriteFile(p, data);
    return p;
  }

 private:
  TempDir dir_;
};

}  // namespace orv::test
