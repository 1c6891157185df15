// Changing one field of an AGENT.md file in place.
#include <string>

#include "agent/agent.h"
#include "base/frontmatter.h"
#include "base/yaml.h"

namespace orv::agent {

// Sets the model in an AGENT.md text by replacing or adding a single frontmatter line, then gives
// back the whole text. The input must parse before it is touched, and the result is parsed again
// before it is returned. The part after the second marker is copied unchanged.
Result<std::string> WithModel(std::string_view agentMd, std::string_view model) {
  if (model.empty() || model.size() > 200)
    return Fail("model must be 1 to 200 bytes", ErrorCode::kInvalid);
  for (unsigned char c : model)
    if (c < 0x20 || c == 0x7f) return Fail("model holds a control character", ErrorCode::kInvalid);
  ORV_TRY(ParseAgentMd(agentMd));
  auto parts = SplitAtMarkers(agentMd);
  if (parts.size() != 3) return Fail("invalid frontmatter");
  std::string yaml(parts[1]);
  const std::string line = "model: " + YamlScalar(model);
  // The top-level `model:` line, wherever it stands in the frontmatter.
  size_t at = std::string::npos;
  for (size_t pos = 0; pos < yaml.size();) {
    size_t end = yaml.find('\n', pos);
    if (end == std::string::npos) end = yaml.size();
    std::string_view l(yaml.data() + pos, end - pos);
    // Only an unindented key matches, so a `model:` nested under another key is left alone.
    if (l.starts_with("model:")) {
      at = pos;
      size_t cut = end;
      if (cut > pos && yaml[cut - 1] == '\r') --cut;  // keep a CRLF line's ending
      yaml.replace(pos, cut - pos, line);
      break;
    }
    pos = end + 1;
  }
  if (at == std::string::npos) {
    if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
    yaml += line + "\n";
  }
  std::string out = std::string(parts[0]) + "---" + yaml + "---" + std::string(parts[2]);
  auto parsed = ORV_TRY(ParseAgentMd(out));
  // A model that does not read back exactly as given ends in an error, not in an altered text.
  if (parsed.first.Model != model) return Fail("model could not be set", ErrorCode::kInvalid);
  return out;
}

}  // namespace orv::agent
