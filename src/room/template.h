// Project templates declared in a team's TEAM.md.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/types.h"

namespace orv::room {

// The template of the first ```project-template block of a TEAM.md body, or
// none when there is no block or it declares no entry. Phase numbers too
// large for an int are clamped to INT_MAX.
std::optional<ProjectTemplate> parseProjectTemplate(std::string_view body);

// The template's open-ended series of files (chapters): the directory they
// go into (without a trailing "/"), its owner and phase. All empty and 0
// when the template has no dynamic entry.
struct DynamicFileInfo {
  std::string Dir;
  std::string Owner;
  int Phase = 0;
};

// Whether an entry is a static file: neither a directory nor dynamic.
inline bool isStaticFile(const ProjectFile& f) { return !f.IsDir && !f.Dynamic; }

// A room's project: its template (maybe none) against its workspace. The
// questions the room asks of the template; progress is never stored, every
// query looks at the workspace again, so a file is done exactly while it
// exists there. Without a template a project owns no files, matches no
// titles and has no project or workflow block.
class Project {
 public:
  Project(std::shared_ptr<ProjectTemplate> tmpl, std::filesystem::path workspaceDir,
          std::string roomName, std::string masterName);

  const std::shared_ptr<ProjectTemplate>& projectTemplate() const { return tmpl_; }
  std::vector<ProjectFile> findOwnerFiles(const std::string& agentName) const;
  std::optional<ProjectFile> findMemberTargetFile(const std::string& member) const;
  std::optional<ProjectFile> matchTemplateFile(const std::string& title) const;
  std::string buildProjectContext(const std::string& agentName) const;
  std::string buildWorkflowStep() const;
  int currentMinPhase() const;
  // None when nothing is checked; else member name → refusal reason.
  std::optional<std::map<std::string, std::string>> validatePhaseAssignments(
      const Assignments& assignments) const;
  bool allStaticFilesDone() const;
  std::vector<ProjectFile> findPendingMasterFiles() const;
  DynamicFileInfo getDynamicFileInfo() const;
  std::vector<std::string> listChapterFiles(const std::string& dir) const;
  // The notice naming the template's static files that can never be saved
  // ("path(@owner)"; they count for no phase): the first time only, empty
  // afterwards and when there are none. The log line came at construction.
  std::string takeUnsavableNotice() const;

 private:
  const std::shared_ptr<ProjectTemplate> tmpl_;
  const std::filesystem::path dir_;
  const std::string roomName_;
  const std::string masterName_;
  std::string unsavable_;  // "path(@owner)" joined with "、"
  mutable std::atomic<bool> unsavableNoticed_{false};
};

}  // namespace orv::room
