/*
 * Checks a user record that lives both in memory and in two files of a "default" directory:
 * USER.md holds the settings as YAML between two "---" markers, PROFILE.md holds free text. Load
 * reads both files, SaveConfig and SaveProfile each replace one file and the matching part in
 * memory, and BuildUserXML renders the name, description and profile from memory. FormatConfig and
 * parseFrontmatter must be inverses of each other, or saved settings would change on the next
 * load. The last test runs readers against a writer, because one User may be shared between
 * threads.
 */
#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/test_support.h"

namespace orv::user {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(DefaultFilesTest, SizesAndContent) {
  EXPECT_EQ(DefaultUserMd(),
            "---\nname: 用户\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\navatar_color: \"#5865F2\"\n---\n");
  // Sizes are in bytes, not characters: the two characters of the name take six bytes in UTF-8.
  EXPECT_EQ(DefaultUserMd().size(), 129u);
  EXPECT_EQ(kDefaultProfileMd.size(), 146u);
  auto cfg = parseFrontmatter(DefaultUserMd());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "用户");
  // A key with nothing after the colon is null in YAML, and it has to read back as an empty string
  // rather than as an error.
  EXPECT_EQ(cfg->Description, "");
  EXPECT_EQ(cfg->Provider, "deepseek");
  EXPECT_EQ(cfg->Model, "deepseek-chat");
  EXPECT_EQ(cfg->APIKeyEnv, "DEEPSEEK_API_KEY");
  EXPECT_EQ(cfg->AvatarColor, "#5865F2");
}

TEST(DefaultUserTest, MatchesTheDefaultFiles) {
  auto u = User::Default("/data/users");
  EXPECT_EQ(u->GetName(), "用户");
  EXPECT_EQ(u->GetProvider(), "deepseek");
  EXPECT_EQ(u->GetModel(), "deepseek-chat");
  EXPECT_EQ(u->GetAPIKeyEnv(), "DEEPSEEK_API_KEY");
  EXPECT_EQ(u->GetAvatarColor(), "#5865F2");
  Config c = u->GetConfig();
  EXPECT_EQ(c.Description, "");
  EXPECT_EQ(c.Preferences.Language, "");
  EXPECT_EQ(c.Preferences.Tone, "");
  EXPECT_EQ(u->Profile(), kDefaultProfileMd);
  // Default is given the parent of the user directory and appends "default" itself, as Load does.
  // The constructor, in contrast, takes the final directory.
  EXPECT_EQ(u->Dir(), fs::path("/data/users/default"));
}

TEST(UserLoadTest, ReadsConfigAndProfile) {
  test::ScratchDir d;
  // The extra and unknown keys check that unrecognised settings are skipped at both levels. The
  // text below the closing marker must not end up in the profile, which comes from PROFILE.md
  // alone.
  d.Write("default/USER.md",
          "---\n"
          "name: 小明\n"
          "description: 产品经理\n"
          "provider: kimi\n"
          "model: moonshot-v1-8k\n"
          "api_key_env: KIMI_KEY\n"
          "avatar_color: \"#112233\"\n"
          "preferences:\n"
          "  language: zh\n"
          "  tone: 简洁\n"
          "  extra: ignored\n"
          "unknown: 1\n"
          "---\n"
          "text after the marker is not read\n");
  d.Write("default/PROFILE.md", "# 我\n");
  auto u = User::Load(d.path());
  ASSERT_TRUE(u) << u.error().message();
  Config c = (*u)->GetConfig();
  EXPECT_EQ(c.Name, "小明");
  EXPECT_EQ(c.Description, "产品经理");
  EXPECT_EQ(c.Provider, "kimi");
  EXPECT_EQ(c.Model, "moonshot-v1-8k");
  EXPECT_EQ(c.APIKeyEnv, "KIMI_KEY");
  EXPECT_EQ(c.AvatarColor, "#112233");
  EXPECT_EQ(c.Preferences.Language, "zh");
  EXPECT_EQ(c.Preferences.Tone, "简洁");
  EXPECT_EQ((*u)->Profile(), "# 我\n");
  EXPECT_EQ((*u)->Dir(), d.path() / "default");
}

TEST(UserLoadTest, EmptyYamlGetsDefaults) {
  test::ScratchDir d;
  // Absent keys are not treated alike: provider, key variable and avatar colour get defaults,
  // while name and model stay empty. PROFILE.md is absent too, which gives an empty profile and no
  // failure.
  d.Write("default/USER.md", "---\n---\n");
  auto u = User::Load(d.path());
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ((*u)->GetProvider(), "deepseek");
  EXPECT_EQ((*u)->GetAPIKeyEnv(), "DEEPSEEK_API_KEY");
  EXPECT_EQ((*u)->GetAvatarColor(), "#5865F2");
  EXPECT_EQ((*u)->GetName(), "");
  EXPECT_EQ((*u)->GetModel(), "");
  EXPECT_EQ((*u)->Profile(), "");
}

// Each failure names the step that broke and wraps the underlying error as its cause. The opening
// marker must be the very first line, so a leading blank line counts as missing frontmatter, while
// an opening marker without a closing one is reported as invalid.
TEST(UserLoadTest, Failures) {
  struct Case {
    const char* label;
    std::string user_md;  // "-" for no file
    std::string prefix;   // the message begins with it
    std::string cause;    // the wrapped cause's message; empty to skip
  } cases[] = {
      {"no USER.md", "-", "read USER.md: open ", ""},
      {"no frontmatter", "name: x\n", "parse USER.md: missing frontmatter", "missing frontmatter"},
      {"blank line first", "\n---\nname: x\n---\n", "parse USER.md: missing frontmatter",
       "missing frontmatter"},
      {"no closing marker", "---\nname: x\n", "parse USER.md: invalid frontmatter",
       "invalid frontmatter"},
      {"bad YAML", "---\nname: [x\n---\n", "parse USER.md: yaml: ", ""},
      {"preferences not a mapping", "---\npreferences: [a]\n---\n", "parse USER.md: yaml: ", ""},
      {"tone not a string", "---\npreferences:\n  tone: [a]\n---\n", "parse USER.md: yaml: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDir d;
    if (c.user_md != "-") d.Write("default/USER.md", c.user_md);
    auto u = User::Load(d.path());
    ASSERT_FALSE(u);
    EXPECT_THAT(u.error().message(), StartsWith(c.prefix));
    // The cause is dereferenced below, so a null here has to end the test.
    ASSERT_NE(u.error().cause(), nullptr);
    if (!c.cause.empty()) {
      EXPECT_EQ(u.error().cause()->message(), c.cause);
      EXPECT_TRUE(u.error().Has(c.cause));
    }
  }
  // Wrapping must not hide the code of the underlying error: callers can still tell a missing file
  // by kNotFound.
  test::ScratchDir d;
  auto missing = User::Load(d.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

TEST(BuildUserXMLTest, Cases) {
  struct Case {
    const char* label;
    std::string name;
    std::string desc;
    std::string profile;
    std::string want;
  } cases[] = {
      {"no profile", "小明", "PM", "",
       "<user_info>\n  <name>小明</name>\n  <description>PM</description>\n</user_info>"},
      {"profile kept as written", "a", "", "line 1\nline 2",
       "<user_info>\n  <name>a</name>\n  <description></description>\n"
       "  <profile>\nline 1\nline 2  </profile>\n</user_info>"},
      {"no escaping", "A&B <x>", "\"q\"", "p\n",
       "<user_info>\n  <name>A&B <x></name>\n  <description>\"q\"</description>\n"
       "  <profile>\np\n  </profile>\n</user_info>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg;
    cfg.Name = c.name;
    cfg.Description = c.desc;
    User u(cfg, c.profile, "/nowhere");
    EXPECT_EQ(u.BuildUserXML(), c.want);
  }
}

TEST(BuildUserXMLTest, MissingProfileFileLeavesProfileOut) {
  test::ScratchDir d;
  d.Write("default/USER.md", "---\nname: n\ndescription: d\n---\n");
  auto u = User::Load(d.path());
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->BuildUserXML(),
            "<user_info>\n  <name>n</name>\n  <description>d</description>\n</user_info>");
}

TEST(SaveConfigTest, WritesEveryKeyInOrder) {
  test::ScratchDir d;
  // Saving rewrites the whole file from the Config, so both the old name and the text after the
  // marker disappear.
  d.Write("default/USER.md", "---\nname: old\n---\nbody that goes away\n");
  d.Write("default/PROFILE.md", "profile stays");
  auto loaded = User::Load(d.path());
  ASSERT_TRUE(loaded);
  std::shared_ptr<User> u = *loaded;

  Config cfg;
  cfg.Name = "用户";
  cfg.Provider = "deepseek";
  cfg.Model = "deepseek-chat";
  cfg.APIKeyEnv = "DEEPSEEK_API_KEY";
  cfg.AvatarColor = "#5865F2";
  ASSERT_TRUE(u->SaveConfig(cfg));
  EXPECT_EQ(ReadFile(d.path() / "default/USER.md").value(),
            "---\n"
            "name: 用户\n"
            "description: \"\"\n"
            "provider: deepseek\n"
            "model: deepseek-chat\n"
            "api_key_env: DEEPSEEK_API_KEY\n"
            "avatar_color: \"#5865F2\"\n"
            "preferences:\n"
            "    language: \"\"\n"
            "    tone: \"\"\n"
            "---\n");
  // The mask keeps the read, write and execute bits for owner, group and others, so the comparison
  // looks at nothing else.
  EXPECT_EQ(fs::status(d.path() / "default/USER.md").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_EQ(ReadFile(d.path() / "default/PROFILE.md").value(), "profile stays");

  // Empty fields are still written, as quoted empty strings. Bare keys would be null in YAML.
  Config all_empty;
  ASSERT_TRUE(u->SaveConfig(all_empty));
  EXPECT_EQ(ReadFile(d.path() / "default/USER.md").value(),
            "---\nname: \"\"\ndescription: \"\"\nprovider: \"\"\nmodel: \"\"\napi_key_env: \"\"\n"
            "avatar_color: \"\"\npreferences:\n    language: \"\"\n    tone: \"\"\n---\n");
  EXPECT_EQ(u->GetProvider(), "");  // stored as given, no defaults
}

TEST(SaveConfigTest, ValuesReadBackUnchanged) {
  // Most of these would change meaning as bare YAML: "#5865F2" would start a comment, "a: b" would
  // be a mapping, "true" and "123" would not be strings, and outer spaces would be lost. The
  // formatter has to quote or escape them so that the exact bytes return.
  const char* values[] = {
      "plain text",
      "中文 名字",
      "#5865F2",
      "a: b",
      "a #b",
      "trailing:",
      " lead",
      "trail ",
      "- item",
      "[list]",
      "{map}",
      "*alias",
      "&anchor",
      "!tag",
      "|",
      ">",
      "'single'",
      "\"dq\"",
      "say \"hi\"",
      "back\\slash",
      "%",
      "@",
      "`",
      "true",
      "False",
      "yes",
      "off",
      "null",
      "~",
      "123",
      "-1.5e3",
      "0x1F",
      ".inf",
      "2025-03-15",
      "12:30",
      "line\nbreak",
      "tab\there",
      "ctl\x01",
      "a,b",
      "a?b",
      "?x",
      "x?",
      "\xEF\xBB\xBF"
      "bom",
      "\u2028sep",
      "deepseek-chat",
      "v1.0",
      "4o",
  };
  test::ScratchDir d;
  ASSERT_TRUE(MakeDirs(d.path() / "default"));
  User u(Config{}, "", d.path() / "default");
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Config cfg;
    cfg.Name = v;
    cfg.Description = v;
    cfg.Model = v;
    cfg.AvatarColor = v;
    cfg.Preferences.Language = v;
    cfg.Preferences.Tone = v;
    ASSERT_TRUE(u.SaveConfig(cfg));
    // The text is parsed from disk rather than read from the User, whose copy in memory would
    // match even if the file were wrong.
    std::string text = ReadFile(d.path() / "default/USER.md").value();
    auto back = parseFrontmatter(text);
    ASSERT_TRUE(back) << text << back.error().message();
    EXPECT_EQ(back->Name, v) << text;
    EXPECT_EQ(back->Description, v);
    EXPECT_EQ(back->Model, v);
    EXPECT_EQ(back->AvatarColor, v);
    EXPECT_EQ(back->Preferences.Language, v);
    EXPECT_EQ(back->Preferences.Tone, v);
    // Two markers, six plain keys, the preferences line and its two nested keys make 11 lines. A
    // value such as "line\nbreak" must be escaped within its line, or the count would rise.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
  }
  // Values that need no quotes are written plain.
  Config cfg;
  cfg.Name = "deepseek-chat";
  EXPECT_THAT(FormatConfig(cfg), StartsWith("---\nname: deepseek-chat\n"));
}

TEST(SaveConfigTest, FailedWriteKeepsTheNewConfig) {
  // The directory does not exist, so both saves fail on disk. The new values still replace the old
  // ones in memory, so a false result does not mean that the User is unchanged.
  User u(Config{}, "old profile", "/nonexistent/dir/default");
  Config cfg;
  cfg.Name = "new";
  cfg.Preferences.Tone = "t";
  EXPECT_FALSE(u.SaveConfig(cfg));
  EXPECT_EQ(u.GetName(), "new");
  EXPECT_EQ(u.GetConfig().Preferences.Tone, "t");
  EXPECT_FALSE(u.SaveProfile("new profile"));
  EXPECT_EQ(u.Profile(), "new profile");
}

TEST(SaveProfileTest, ReplacesFileAndMemory) {
  test::ScratchDir d;
  d.Write("default/USER.md", "---\nname: n\n---\n");
  auto loaded = User::Load(d.path());
  ASSERT_TRUE(loaded);
  std::shared_ptr<User> u = *loaded;
  ASSERT_TRUE(u->SaveProfile("# 新简介\n"));
  EXPECT_EQ(u->Profile(), "# 新简介\n");
  EXPECT_EQ(ReadFile(d.path() / "default/PROFILE.md").value(), "# 新简介\n");
  EXPECT_EQ(u->BuildUserXML(),
            "<user_info>\n  <name>n</name>\n  <description></description>\n"
            "  <profile>\n# 新简介\n  </profile>\n</user_info>");
  // Saving the profile must leave the settings file byte for byte as it was.
  EXPECT_EQ(ReadFile(d.path() / "default/USER.md").value(), "---\nname: n\n---\n");
}

TEST(UserTest, ReadersSeeWholeRecordsConcurrent) {
  test::ScratchDir d;
  ASSERT_TRUE(MakeDirs(d.path() / "default"));
  User u(Config{}, "", d.path() / "default");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Config c = u.GetConfig();
        // The writer gives these three fields the same value in each Config, and they start out
        // all empty, so a difference means that a reader saw parts of two records.
        if (c.Name != c.Description || c.Name != c.Preferences.Tone) ++torn;
        std::string xml = u.BuildUserXML();
        std::string p = u.Profile();
        // Each saved profile repeats a single letter, so a second letter in it reveals a mix of
        // two writes. The empty one is the starting value, before the first save.
        if (!p.empty() && p != std::string(p.size(), p[0])) ++torn;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    Config c;
    c.Name = c.Description = c.Preferences.Tone = "v" + std::to_string(i);
    ASSERT_TRUE(u.SaveConfig(c));
    // Length and letter both change from one round to the next: round 0 writes 100 times "a",
    // round 27 writes 127 times "b".
    ASSERT_TRUE(u.SaveProfile(std::string(100 + i, static_cast<char>('a' + i % 26))));
  }
  // The readers loop until they see this flag, so it has to be set before the joins, which would
  // otherwise wait for ever.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // After the last round the file must hold a complete record too, the one from i = 99.
  auto back = parseFrontmatter(ReadFile(d.path() / "default/USER.md").value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "v99");
}

}  // namespace
}  // namespace orv::user
