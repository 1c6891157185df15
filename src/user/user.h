// The local user: identity and preferences in <users>/default/USER.md (a
// frontmatter document), free text about the user in PROFILE.md, and the
// XML block that tells the agents whom they work for.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace orv::user {

// The avatar colour of a user that names none.
inline constexpr std::string_view kDefaultAvatarColor = "#5865F2";

// The files written for a user that could not be loaded (129 and 146
// bytes); USER.md holds the defaults of llm/providers.h.
const std::string& DefaultUserMd();
inline constexpr std::string_view kDefaultProfileMd =
    "# 我的简介\n"
    "\n"
    "## 我是谁\n"
    "（介绍你的身份、职业背景）\n"
    "\n"
    "## 工作风格\n"
    "- 喜欢的沟通方式\n"
    "- 重视的点\n"
    "- 不喜欢的内容\n";

struct Preferences {
  std::string Language;  // language
  std::string Tone;      // tone
};

// The YAML block of USER.md.
struct Config {
  std::string Name;               // name: display name and default sender name
  std::string Description;        // description
  std::string Provider;           // provider: llm::kFallbackProvider when empty
  std::string Model;              // model: no default
  std::string APIKeyEnv;          // api_key_env: llm::kDefaultKeyEnv when empty
  std::string AvatarColor;        // avatar_color: kDefaultAvatarColor when empty
  user::Preferences Preferences;  // preferences: language, tone
};

// Reads USER.md text into a Config (no defaults applied; the body is
// ignored). Fails with "missing frontmatter", "invalid frontmatter" or the
// YAML reader's error, unwrapped.
Result<Config> parseFrontmatter(std::string_view data);

// USER.md text for `cfg`: "---", the keys in a fixed order (all of them,
// empty values as ""), "---".
std::string FormatConfig(const Config& cfg);

class User {
 public:
  // A user with exactly these fields; no defaults are applied.
  User(Config cfg, std::string profile, std::filesystem::path dir)
      : config_(std::move(cfg)), profile_(std::move(profile)), dir_(std::move(dir)) {}

  // Reads <usersDir>/default: "read USER.md: <cause>" when USER.md cannot be
  // read, "parse USER.md: <cause>" when it does not parse. A missing
  // PROFILE.md is an empty profile.
  static Result<std::shared_ptr<User>> Load(const std::filesystem::path& usersDir);
  // The user held in memory when Load fails: the values of DefaultUserMd(),
  // the profile kDefaultProfileMd and the directory <usersDir>/default.
  // Nothing is written.
  static std::shared_ptr<User> Default(const std::filesystem::path& usersDir);

  // Replace the profile (or the whole configuration) in memory, then write
  // PROFILE.md (or USER.md). The new value stays in memory when the write
  // fails; the write's error is returned.
  Status SaveProfile(std::string_view content);
  Status SaveConfig(const Config& cfg);

  // <user_info> with name, description and (when not empty) the profile;
  // values are not escaped.
  std::string BuildUserXML() const;

  std::string GetName() const;
  std::string GetProvider() const;
  std::string GetModel() const;
  std::string GetAPIKeyEnv() const;
  std::string GetAvatarColor() const;
  Config GetConfig() const;
  std::string Profile() const;
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  // Guards config_ and profile_: taken for writing while SaveProfile and
  // SaveConfig replace them (not during the file write), for reading by
  // the getters and BuildUserXML.
  mutable SharedMutex mu_;
  Config config_ GUARDED_BY(mu_);
  std::string profile_ GUARDED_BY(mu_);

  // Held for the whole of SaveProfile and SaveConfig, file write included,
  // so that concurrent saves reach the disk in the order they changed the
  // record; readers never take it.
  Mutex save_mu_ ACQUIRED_BEFORE(mu_);

  const std::filesystem::path dir_;  // <users>/default; never changes
};

}  // namespace orv::user
