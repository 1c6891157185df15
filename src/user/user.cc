/*
 * Keeps the default user's settings and profile in memory and in two files, USER.md and
 * PROFILE.md. Load parses the YAML front matter of USER.md into a Config and fills some gaps with
 * defaults; FormatConfig writes a Config back, quoting values that YAML would read as something
 * else. Readers take mu_ shared and get copies. The save methods take save_mu_ first, then mu_ for
 * the change in memory, and write the file after releasing mu_.
 */
#include "user/user.h"

#include <cstdint>
#include <mutex>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "llm/providers.h"

namespace orv::user {
namespace {

// Compared exactly, case included. Words such as "yes" and "on" are booleans in YAML 1.1, so a
// user named "No" would otherwise not read back as text.
constexpr std::string_view kSpecialWords[] = {
    "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
    "yes",   "Yes",   "YES",   "no",    "No",    "NO",   "on",   "On",    "ON",    "off",
    "Off",   "OFF",   "y",     "Y",     "n",     "N",    ".inf", ".Inf",  ".INF",  "+.inf",
    "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<",    "=",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal integers and floats, and 0x / 0o / 0b integers, as a YAML reader
// would resolve them to numbers.
bool looksNumeric(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  // "0x1F" is a number here. "0b12" passes as well, since any decimal digit is accepted after the
  // prefix; the cost is just a pair of needless quotes. A bare "0x" is too short and fails further
  // down.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    for (char c : rest.substr(2)) {
      bool ok = c == '_' || isDigit(c) ||
                (rest[1] == 'x' && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!ok) return false;
    }
    return true;
  }
  // At least one real digit is required, so "." and "_" are plain text while ".5", "5." and
  // "1_000" are numbers.
  bool digits = false;
  size_t j = 0;
  while (j < rest.size() && (isDigit(rest[j]) || rest[j] == '_')) digits |= isDigit(rest[j++]);
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    while (j < rest.size() && (isDigit(rest[j]) || rest[j] == '_')) digits |= isDigit(rest[j++]);
  }
  if (!digits) return false;
  if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    size_t start = j;
    while (j < rest.size() && isDigit(rest[j])) ++j;
    // An exponent needs digits: "1e" is text, "1.5e3" is a number.
    if (j == start) return false;
  }
  // Anything left over makes it text: in "1.2.3" the scan stops at the second dot, j = 3 of 5.
  return j == rest.size();
}

// A date or timestamp: four digits, "-", one or two digits, "-", ...
bool looksDate(std::string_view s) {
  // Eight characters is the shortest date, as in "2024-1-5". Just the first six are checked, so
  // "2024-1abc" is quoted too, which does no harm.
  return s.size() >= 8 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
         s[4] == '-' && isDigit(s[5]);
}

// True when the text cannot be written as a plain YAML scalar that reads
// back as the same string.
bool needsQuotes(std::string_view s) {
  // An empty plain scalar would read back as null.
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  // These characters have a meaning to YAML at the start of a scalar; further in, most are
  // ordinary text.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  // A colon before a space or at the end marks a mapping key, and a space before # starts a
  // comment. "a:b" and "a#b" can stay plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return true;
  }
  // unsigned char keeps UTF-8 bytes from 0x80 up from comparing as negative and passing for
  // control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  // Line and paragraph separators, NEL and the byte-order mark.
  for (std::string_view u : {"\u0085", "\u2028", "\u2029", "\uFEFF"}) {
    if (s.find(u) != std::string_view::npos) return true;
  }
  for (std::string_view w : kSpecialWords) {
    if (s == w) return true;
  }
  return looksNumeric(s) || looksDate(s);
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view rest = s.substr(i);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // A raw line break inside double quotes would be folded into a space on reading.
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02X", c);
    } else if (rest.starts_with("\u0085")) {
      out += "\\N";
      // Skips the rest of the character: U+0085 has two bytes in UTF-8, the three below have three
      // each. Other multi-byte characters are copied byte by byte.
      ++i;
    } else if (rest.starts_with("\u2028")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\u2029")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\uFEFF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string scalar(std::string_view s) { return needsQuotes(s) ? doubleQuoted(s) : std::string(s); }

}  // namespace

Result<Config> parseFrontmatter(std::string_view data) {
  Frontmatter fm = ORV_TRY(SplitFrontmatter(data));
  YAML::Node map = ORV_TRY(ParseYamlMapping(fm.yaml));
  Config cfg;
  ORV_TRY(YamlString(map, "name", cfg.Name));
  ORV_TRY(YamlString(map, "description", cfg.Description));
  ORV_TRY(YamlString(map, "provider", cfg.Provider));
  ORV_TRY(YamlString(map, "model", cfg.Model));
  ORV_TRY(YamlString(map, "api_key_env", cfg.APIKeyEnv));
  ORV_TRY(YamlString(map, "avatar_color", cfg.AvatarColor));
  YAML::Node prefs = ORV_TRY(YamlMapping(map, "preferences"));
  // Without a preferences section, language and tone keep their defaults.
  if (prefs.IsDefined()) {
    ORV_TRY(YamlString(prefs, "language", cfg.Preferences.Language));
    ORV_TRY(YamlString(prefs, "tone", cfg.Preferences.Tone));
  }
  return cfg;
}

std::string FormatConfig(const Config& cfg) {
  std::string out = "---\n";
  // Each value goes through scalar(), so the name "yes" is written as name: "yes". Keys are
  // written as they are and must match those in parseFrontmatter; a new field has to be added in
  // both places.
  auto line = [&out](std::string_view indent, std::string_view key, std::string_view value) {
    out.append(indent).append(key).append(": ").append(scalar(value)).append("\n");
  };
  line("", "name", cfg.Name);
  line("", "description", cfg.Description);
  line("", "provider", cfg.Provider);
  line("", "model", cfg.Model);
  line("", "api_key_env", cfg.APIKeyEnv);
  line("", "avatar_color", cfg.AvatarColor);
  out.append("preferences:\n");
  // The indent places these two keys inside the preferences mapping.
  line("    ", "language", cfg.Preferences.Language);
  line("    ", "tone", cfg.Preferences.Tone);
  out.append("---\n");
  return out;
}

const std::string& DefaultUserMd() {
  // Built on the first call and shared from then on; C++ makes this initialisation thread-safe.
  // The colour is put in quotes because a leading # would turn it into a comment.
  static const std::string text =
      "---\nname: 用户\ndescription: \nprovider: " + std::string(llm::kFallbackProvider) +
      "\nmodel: " + std::string(llm::kFallbackModel) +
      "\napi_key_env: " + std::string(llm::kDefaultKeyEnv) + "\navatar_color: \"" +
      std::string(kDefaultAvatarColor) + "\"\n---\n";
  return text;
}

Result<std::shared_ptr<User>> User::Load(const std::filesystem::path& usersDir) {
  std::filesystem::path dir = usersDir / "default";
  std::string data = ORV_TRY_CTX(ReadDefinitionFile(dir / "USER.md"), "read USER.md");
  Config cfg = ORV_TRY_CTX(parseFrontmatter(data), "parse USER.md");
  // The profile is optional: any failure to read it gives an empty one, whereas a bad USER.md
  // makes Load fail.
  std::string profile = ReadDefinitionFile(dir / "PROFILE.md").value_or("");
  // An empty provider, key variable or colour gets its default. An empty name or model is left
  // empty.
  if (cfg.Provider.empty()) cfg.Provider = llm::kFallbackProvider;
  if (cfg.APIKeyEnv.empty()) cfg.APIKeyEnv = llm::kDefaultKeyEnv;
  if (cfg.AvatarColor.empty()) cfg.AvatarColor = kDefaultAvatarColor;
  return std::make_shared<User>(std::move(cfg), std::move(profile), std::move(dir));
}

// Builds the user in memory without reading or writing a file; a later save goes to the same
// directory that Load uses.
std::shared_ptr<User> User::Default(const std::filesystem::path& usersDir) {
  Config cfg;
  cfg.Name = "用户";
  cfg.Provider = llm::kFallbackProvider;
  cfg.Model = llm::kFallbackModel;
  cfg.APIKeyEnv = llm::kDefaultKeyEnv;
  cfg.AvatarColor = kDefaultAvatarColor;
  return std::make_shared<User>(std::move(cfg), std::string(kDefaultProfileMd),
                                usersDir / "default");
}

Status User::SaveProfile(std::string_view content) {
  // Held through the file write, so two saves at once reach memory and disk in the same order. mu_
  // is released earlier, so readers do not wait for the disk. If the write fails, memory keeps the
  // new text and the caller gets the error.
  MutexLock save(save_mu_);
  {
    WriterLock lock(mu_);
    profile_ = std::string(content);
  }
  return WriteFile(dir_ / "PROFILE.md", content);
}

// Locks in the same order as SaveProfile. cfg is stored as given, without the defaults that Load
// fills in.
Status User::SaveConfig(const Config& cfg) {
  MutexLock save(save_mu_);
  {
    WriterLock lock(mu_);
    config_ = cfg;
  }
  // Formats the argument rather than config_, so mu_ is not needed here.
  return WriteFile(dir_ / "USER.md", FormatConfig(cfg));
}

std::string User::BuildUserXML() const {
  // One lock covers the whole text, so name and description come from the same saved config.
  ReaderLock lock(mu_);
  std::string out = "<user_info>\n";
  out.append("  <name>").append(config_.Name).append("</name>\n");
  out.append("  <description>").append(config_.Description).append("</description>\n");
  // No line break is added after the profile; the closing tag gets its own line when the profile
  // ends with one.
  if (!profile_.empty()) out.append("  <profile>\n").append(profile_).append("  </profile>\n");
  out.append("</user_info>");
  return out;
}

// The getters return copies, because a reference would outlive the lock while SaveConfig may
// assign a new value.
std::string User::GetName() const {
  ReaderLock lock(mu_);
  return config_.Name;
}
std::string User::GetProvider() const {
  ReaderLock lock(mu_);
  return config_.Provider;
}
std::string User::GetModel() const {
  ReaderLock lock(mu_);
  return config_.Model;
}
std::string User::GetAPIKeyEnv() const {
  ReaderLock lock(mu_);
  return config_.APIKeyEnv;
}
std::string User::GetAvatarColor() const {
  ReaderLock lock(mu_);
  return config_.AvatarColor;
}
// Use this when fields must agree: between GetProvider() and GetModel() a SaveConfig may replace
// both.
Config User::GetConfig() const {
  ReaderLock lock(mu_);
  return config_;
}
std::string User::Profile() const {
  ReaderLock lock(mu_);
  return profile_;
}

}  // namespace orv::user
