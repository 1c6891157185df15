// Helpers shared by the unit tests: a temporary directory and file writers.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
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

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace orv::test
