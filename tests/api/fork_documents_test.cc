#include "api/fork_documents.h"

#include <gtest/gtest.h>

namespace orv::api {
namespace {

store::DocumentSave save(std::string file, std::string text, int64_t after, bool removed = false,
                         bool observed = false) {
  store::DocumentSave s;
  s.Filename = std::move(file);
  s.Content = std::move(text);
  s.AfterMessage = after;
  s.Removed = removed;
  s.Observed = observed;
  return s;
}

store::FileVersion version(int n, std::string text, std::string at) {
  store::FileVersion v;
  v.Version = n;
  v.Content = std::move(text);
  v.CreatedAt = std::move(at);
  return v;
}

using Docs = std::vector<std::pair<std::string, std::string>>;

TEST(DocumentsAfter, RecordsVersionsAndDiskByCase) {
  const std::vector<store::DocumentSave> saves = {
      save("a.md", "a1", 0),
      save("a.md", "a2", 4),
      save("a.md", "a3", 9),    // edited twice
      save("late.md", "l", 7),  // made after 5
      save("gone.md", "g", 1),
      save("gone.md", "", 3, true),  // removed before 5
      save("back.md", "b", 2),
      save("back.md", "", 6, true),            // removed after 5
      save("seen.md", "old", 8, false, true),  // found at start
  };
  const std::map<std::string, std::string> disk = {{"a.md", "a3"},
                                                   {"late.md", "l"},
                                                   {"seen.md", "old"},
                                                   {"outside.md", "now"},
                                                   {"kept.md", "same"}};
  auto versions = [](const std::string& name) {
    if (name == "seen.md")
      return std::vector<store::FileVersion>{version(1, "older", "2026-01-01 10:00:00"),
                                             version(2, "mid", "2026-01-01 12:00:00")};
    if (name == "outside.md")
      return std::vector<store::FileVersion>{version(1, "before", "2026-01-01 11:00:01")};
    return std::vector<store::FileVersion>{};
  };
  EXPECT_EQ(DocumentsAfter(saves, disk, 5, "2026-01-01 11:00:00", versions),
            (Docs{{"a.md", "a2"},            // the last record made up to message 5
                  {"back.md", "b"},          // removed only later
                  {"kept.md", "same"},       // no record, no version: as on disk
                  {"outside.md", "before"},  // replaced after the message's second
                  {"seen.md", "mid"}}));     // the oldest version replaced after it
  // Right after the newest message: the records' last state.
  EXPECT_EQ(DocumentsAfter(saves, disk, 9, "2026-01-01 13:00:00", versions),
            (Docs{{"a.md", "a3"},
                  {"kept.md", "same"},
                  {"late.md", "l"},
                  {"outside.md", "now"},
                  {"seen.md", "old"}}));
}

}  // namespace
}  // namespace orv::api
