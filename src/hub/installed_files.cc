/*
 * Keeps a per-team map from source path to a fingerprint of the text last written, so that files
 * edited since then survive a new installation. Load reads the map, Place and Record change it in
 * memory, and Save writes it back; without Save the changes are lost.
 */
#include "hub/installed_files.h"

#include <cstdint>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace orv::hub {
namespace {

constexpr char kRecordFile[] = "installed.json";

// FNV-1a over the text, as 16 hex digits: enough to tell an edited file
// from the one written.
std::string fingerprint(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    // The product wraps modulo 2^64. A changed hash would no longer match saved prints, so
    // unedited files would count as edited.
    h *= 1099511628211ull;
  }
  return Sprintf("%016llx", static_cast<unsigned long long>(h));
}

}  // namespace

InstalledFiles InstalledFiles::Load(const fs::path& teamDir) {
  InstalledFiles out;
  out.file_ = teamDir / kRecordFile;
  auto text = ReadFile(out.file_);
  if (!text) return out;
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->items())
    if (value.is_string()) out.prints_[key] = value.get<std::string>();
  return out;
}

void InstalledFiles::Record(const std::string& key, std::string_view text) {
  prints_[key] = fingerprint(text);
}

Status InstalledFiles::Place(const fs::path& from, const fs::path& to, const std::string& key,
                             std::vector<std::string>& kept) {
  std::string text = ORV_TRY(ReadFile(from));
  // Text equal to the new one falls through to the write and gets recorded, even without an
  // earlier print.
  if (auto mine = ReadFile(to); mine && *mine != text) {
    auto it = prints_.find(key);
    if (it == prints_.end() || it->second != fingerprint(*mine)) {
      kept.push_back(key);
      return {};
    }
  } else if (!mine && !mine.error().Is(ErrorCode::kNotFound)) {
    // Something is there that cannot be read: left alone.
    kept.push_back(key);
    return {};
  }
  ORV_TRY(MakeDirs(to.parent_path()));
  ORV_TRY(WriteFile(to, text));
  // Recorded after the write, so a failed write leaves the old print.
  Record(key, text);
  return {};
}

Status InstalledFiles::Save() const {
  Json j = Json::object();
  for (const auto& [key, print] : prints_) j[key] = print;
  ORV_TRY(MakeDirs(file_.parent_path()));
  return WriteFile(file_, DumpJson(j));
}

}  // namespace orv::hub
