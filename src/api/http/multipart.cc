#include "api/http/multipart.h"

#include <optional>

#include "base/text.h"

namespace orv::http {
namespace {

constexpr size_t kMaxBoundary = 200;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Header parameters: `type; a=b; c="d \"e\""`. Returns the lower-cased
// media type and fills `params` with lower-cased names.
std::string ParseParams(std::string_view header,
                        std::vector<std::pair<std::string, std::string>>& params) {
  size_t semi = header.find(';');
  std::string type = ToLowerAscii(TrimSpace(header.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? header.size() : semi + 1;
  while (i < header.size()) {
    while (i < header.size() && (IsSpace(header[i]) || header[i] == ';')) ++i;
    size_t name_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    std::string name = ToLowerAscii(TrimSpace(header.substr(name_start, i - name_start)));
    std::string value;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && IsSpace(header[i])) ++i;
      if (i < header.size() && header[i] == '"') {
        ++i;
        while (i < header.size() && header[i] != '"') {
          if (header[i] == '\\' && i + 1 < header.size()) ++i;
          value.push_back(header[i++]);
        }
        if (i < header.size()) ++i;  // closing quote
        while (i < header.size() && header[i] != ';') ++i;
      } else {
        size_t v = i;
        while (i < header.size() && header[i] != ';') ++i;
        value = std::string(TrimSpace(header.substr(v, i - v)));
      }
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
  return type;
}

std::optional<std::string> Param(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// Position just after the end of the line that starts at `pos` (CRLF or LF),
// or npos when there is no line end.
size_t NextLine(std::string_view s, size_t pos) {
  size_t lf = s.find('\n', pos);
  return lf == std::string_view::npos ? lf : lf + 1;
}

// A delimiter line is "--boundary" followed by optional blanks and a line
// end, or "--boundary--" (the close delimiter). Given the offset right after
// "--boundary", returns the offset after the delimiter line and whether it
// closes the body; nothing when the bytes there do not end a delimiter.
struct Delim {
  size_t next = 0;
  bool last = false;
};
std::optional<Delim> AfterBoundary(std::string_view body, size_t pos) {
  if (body.substr(pos, 2) == "--") return Delim{body.size(), true};
  size_t i = pos;
  while (i < body.size() && IsSpace(body[i])) ++i;
  if (body.substr(i, 2) == "\r\n") return Delim{i + 2, false};
  if (body.substr(i, 1) == "\n") return Delim{i + 1, false};
  return std::nullopt;
}

}  // namespace

Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type_header,
                                             std::string_view body) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string type = ParseParams(content_type_header, params);
  if (type.rfind("multipart/", 0) != 0)
    return Fail("request Content-Type isn't multipart/form-data", ErrorCode::kInvalid);
  auto boundary = Param(params, "boundary");
  if (!boundary || boundary->empty())
    return Fail("no multipart boundary param in Content-Type", ErrorCode::kInvalid);
  if (boundary->size() > kMaxBoundary)
    return Fail("multipart: boundary too long", ErrorCode::kInvalid);

  const std::string dash = "--" + *boundary;
  // The first delimiter may open the body; later ones follow a line end.
  size_t pos = 0;
  std::optional<Delim> d;
  while (true) {
    size_t at = body.find(dash, pos);
    if (at == std::string_view::npos)
      return Fail("multipart: no opening boundary", ErrorCode::kInvalid);
    if (at == 0 || body[at - 1] == '\n') d = AfterBoundary(body, at + dash.size());
    if (d) break;
    pos = at + 1;
  }

  std::vector<FormPart> parts;
  const std::string next_dash = "\n" + dash;
  while (!d->last) {
    FormPart part;
    // Headers up to the blank line.
    size_t line = d->next;
    while (true) {
      size_t end = NextLine(body, line);
      if (end == std::string_view::npos)
        return Fail("multipart: truncated part headers", ErrorCode::kInvalid);
      std::string_view text = body.substr(line, end - line);
      line = end;
      text = TrimSpace(text.substr(0, text.size() - 1));
      if (text.empty()) break;
      size_t colon = text.find(':');
      if (colon == std::string_view::npos)
        return Fail("multipart: malformed part header", ErrorCode::kInvalid);
      std::string name = ToLowerAscii(TrimSpace(text.substr(0, colon)));
      std::string_view value = TrimSpace(text.substr(colon + 1));
      if (name == "content-disposition") {
        std::vector<std::pair<std::string, std::string>> cd;
        ParseParams(value, cd);
        part.name = Param(cd, "name").value_or("");
        part.filename = Param(cd, "filename").value_or("");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // Data up to the next delimiter line. The line end before "--boundary"
    // belongs to the delimiter; with empty data it may be the blank line's.
    size_t from = line - 1;
    while (true) {
      size_t at = body.find(next_dash, from);
      if (at == std::string_view::npos)
        return Fail("multipart: truncated body (missing closing boundary)", ErrorCode::kInvalid);
      d = AfterBoundary(body, at + next_dash.size());
      if (d) {
        size_t data_end = at < line ? line : at;
        if (data_end > line && body[data_end - 1] == '\r') --data_end;
        part.data = std::string(body.substr(line, data_end - line));
        break;
      }
      from = at + 1;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

const FormPart* FindFile(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name && !p.filename.empty()) return &p;
  return nullptr;
}

std::string FormValue(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return p.data;
  return "";
}

}  // namespace orv::http
