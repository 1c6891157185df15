// Installing teams from a Git repository or a ZIP archive, updating a
// Git-installed team, and the file utilities that installation uses.
//
// Layout for a team installed as T:
//   teams/T/team.yaml        the record (hub/team.h)
//   agents/T/                the repository's "agents" folder (and TEAM.md)
//   agents/T/knowledge/      the team's knowledge files
//   skills/T/                the repository's "skills" folder
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/team.h"

namespace orv::hub {

// The environment setting with the base URL for short "owner/repo"
// references, and its default.
inline constexpr const char* kGitBaseURLEnv = "ORVANTA_GIT_BASE_URL";
inline constexpr const char* kDefaultGitBaseURL = "https://github.com/";

// Bounds of one archive's extraction: the sum of its entries' sizes, one
// entry's size and the number of entries. Past any of them the extraction
// stops with an error (ErrorCode::kTooLarge).
struct ZipLimits {
  uint64_t total_bytes = 256ull << 20;
  uint64_t entry_bytes = 64ull << 20;
  uint64_t entries = 10000;
};

// Installs the team of a Git repository: a full URL ("http…", "git@…") or a
// short "owner/repo" reference that is resolved against the base URL.
// Agents and skills are copied over what is installed; the knowledge files
// too, except those the user edited since the hub wrote them (and files
// the hub did not write), which are kept and named in `kept` by their
// source path ("knowledge/规范.md").
Result<Team> Install(std::string_view repo, const std::filesystem::path& agentsDir,
                     const std::filesystem::path& skillsDir, const std::filesystem::path& teamsDir,
                     std::vector<std::string>* kept = nullptr);

// Installs the team of a ZIP archive on disk; the installation name comes
// from the archive's file name ("team-main.zip" installs as "team"). Files
// are placed as by Install.
Result<Team> InstallZIP(const std::filesystem::path& archive,
                        const std::filesystem::path& agentsDir,
                        const std::filesystem::path& skillsDir,
                        const std::filesystem::path& teamsDir, const ZipLimits& limits = {},
                        std::vector<std::string>* kept = nullptr);

// The installed files a re-install of the archive would overwrite with a
// different text: paths relative to the team ("agents/writer/AGENT.md",
// "skills/count/SKILL.md"), in order. Empty when the team is not installed
// or the archive matches. Nothing is written.
Result<std::vector<std::string>> ChangedByZIP(const std::filesystem::path& archive,
                                              const std::filesystem::path& agentsDir,
                                              const std::filesystem::path& skillsDir,
                                              const std::filesystem::path& teamsDir,
                                              const ZipLimits& limits = {});

// Updates a Git-installed team from its recorded repository. Every agent's
// "memory" directory and local files the repository lacks are kept. The
// project template (agents/TEAM.md) and the knowledge files are replaced
// unless the user edited them since they were installed: those are kept
// and named in `kept` ("agents/TEAM.md", "knowledge/规范.md").
Result<Team> Update(std::string_view name, const std::filesystem::path& agentsDir,
                    const std::filesystem::path& skillsDir, const std::filesystem::path& teamsDir,
                    std::vector<std::string>* kept = nullptr);

// Copies a directory tree, merging into the destination; files are written
// as regular 0644 files, streamed in blocks. A missing source is no error.
// Symbolic links that resolve outside the source tree are skipped.
Status CopyDir(const std::filesystem::path& src, const std::filesystem::path& dst);

// Extracts a ZIP archive below `dst`. An entry with an absolute name or a
// ".." element stops the extraction before anything of it is written; so
// does passing one of the limits (checked against the sizes the archive
// declares and again against the bytes actually written).
Status ExtractZIP(const std::filesystem::path& archive, const std::filesystem::path& dst,
                  const ZipLimits& limits = {});

// Steps exposed for tests.

// The clone URL of a repository reference.
std::string cloneURL(std::string_view repo);
// The installation name of a clone URL: its last element without ".git".
// Fails for a name that is not a single safe path element.
Result<std::string> extractRepoName(std::string_view url);
// The installation name of an archive path: its file name without ".zip",
// then "-main", then "-master".
Result<std::string> zipInstallName(const std::filesystem::path& archive);
// Name, description and author from src/TEAM.md, with `fallback` as the name
// and "团队描述" as the description when they are empty.
Team readTeamMeta(const std::filesystem::path& src, std::string_view fallback);

}  // namespace orv::hub
