/*
 * Rebuilds a room's documents as of one message by choosing a single source for each name: a save
 * record, a saved version or the text on disk. Names come from records and disk together, and the
 * sorted map gives the output its order. Names left without a text are omitted.
 */
#include "api/fork_documents.h"

#include <optional>

namespace orv::api {

std::vector<std::pair<std::string, std::string>> DocumentsAfter(
    const std::vector<store::DocumentSave>& saves, const std::map<std::string, std::string>& disk,
    int64_t through, const std::string& throughTime, const VersionsOf& versions) {
  std::map<std::string, std::vector<const store::DocumentSave*>> byName;
  for (const auto& s : saves) byName[s.Filename].push_back(&s);
  // Indexing alone adds a name without records.
  for (const auto& [name, text] : disk) byName[name];

  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, records] : byName) {
    const store::DocumentSave* known = nullptr;
    for (const auto* r : records) {
      // Records come oldest first, so the last match wins: with 3, 7 and 12, message 7 picks the
      // second.
      if (r->AfterMessage <= through) known = r;
    }
    std::optional<std::string> text;
    if (known) {
      if (!known->Removed) text = known->Content;
    } else if (!records.empty() && !records.front()->Observed) {
      // Written for the first time after the message: not there yet.
    } else {
      std::vector<store::FileVersion> list;
      if (versions) list = versions(name);
      const store::FileVersion* oldest = nullptr;
      for (const auto& v : list) {
        // The fixed-width time format makes text comparison chronological.
        if (v.CreatedAt > throughTime && (!oldest || v.Version < oldest->Version)) oldest = &v;
      }
      if (oldest) {
        text = oldest->Content;
      } else if (!records.empty()) {
        if (!records.front()->Removed) text = records.front()->Content;
      } else if (auto it = disk.find(name); it != disk.end()) {
        text = it->second;
      }
    }
    if (text) out.emplace_back(name, std::move(*text));
  }
  return out;
}

}  // namespace orv::api
