/*
 * Decides where a reply goes from the given facts and the reply's text alone, and writes nothing
 * itself. RouteReply tries its targets from the most to the least specific and returns at the
 * first that fits; pickOwnedFile settles which of a member's template files is meant, or none.
 */
#include "room/reply_route.h"

#include <string_view>

#include "base/text.h"
#include "room/documents.h"
#include "room/utils.h"

namespace orv::room {
namespace {

// One of the member's several files that the reply names: by its title,
// by its first line, the first not yet written, or the last for a long reply.
std::optional<std::string> pickOwnedFile(const RouteFacts& facts, const std::string& reply) {
  const std::vector<ProjectFile>& owned = facts.owned;
  if (owned.size() == 1) return owned.front().Path;
  // A title that names another member's file is ignored, and the search goes on.
  if (facts.titleMatch && facts.titleMatch->Owner == facts.member) return facts.titleMatch->Path;
  std::string_view first = reply;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = Trim(first);
  while (!first.empty() && (first.front() == '#' || first.front() == ' ')) first.remove_prefix(1);
  // An empty string is found in every name, so without this check a blank first line would pick
  // the first file.
  if (!first.empty()) {
    for (const auto& f : owned) {
      const std::string base = withoutMd(f.Path);
      // Matches either way round: "# Project plan" names plan.md, and "# plan" also fits
      // project-plan.md.
      if (first.find(base) != std::string_view::npos || base.find(first) != std::string_view::npos)
        return f.Path;
    }
  }
  // Calling an empty std::function would throw.
  if (facts.missing) {
    for (const auto& f : owned)
      if (facts.missing(f.Path)) return f.Path;
  }
  // Exactly 200 characters is not enough; such a reply goes on to the document test.
  if (CountChars(reply) > 200) return owned.back().Path;
  return std::nullopt;
}

}  // namespace

ReplyRoute RouteReply(const RouteFacts& facts, const std::string& reply) {
  ReplyRoute route;
  if (facts.givenTarget) {
    const std::string doc = withoutMd(*facts.givenTarget);
    std::string_view trimmed = Trim(reply);
    route.kind = ReplyRoute::Kind::kGivenFile;
    route.path = *facts.givenTarget;
    route.content = trimmed.starts_with("# ") ? std::string(trimmed)
                                              : "# " + doc + "\n\n" + std::string(trimmed);
    route.artifactTitle = doc;
    return route;
  }
  if (!facts.owned.empty()) {
    if (auto target = pickOwnedFile(facts, reply)) {
      route.kind = ReplyRoute::Kind::kTemplateFile;
      route.path = *target;
      // Trimming serves only the heading test; the reply is kept with its outer whitespace.
      route.content =
          Trim(reply).starts_with("# ") ? reply : "# " + withoutMd(*target) + "\n\n" + reply;
      return route;
    }
  }
  if (isDocument(reply)) {
    std::string title = extractTitle(reply);
    route.kind = ReplyRoute::Kind::kDocument;
    // The known file wins even when the new title differs; only the announced title changes.
    route.path = facts.knownArtifact ? *facts.knownArtifact
                                     : titleToFilename(title, facts.member, facts.now);
    route.content = reply;
    route.artifactTitle = std::move(title);
    return route;
  }
  // Still the default kChat, with path and content empty.
  return route;
}

}  // namespace orv::room
