/*
 * Turns a URL path into a file below one directory and returns its whole content as a response.
 * The path is first decoded and cleaned as text, then probed on disk, where symbolic links are
 * resolved and results outside the root are treated as missing. Index pages pass through the same
 * probe as directly requested files. A failed lookup falls through to the optional root index and
 * finally to the 404.
 */
#include "api/http/static_files.h"

#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace orv::http {
namespace {

Response NotFound() {
  Response r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "404 page not found";
  return r;
}

// True when `p` is `root` or lies below it (both canonical).
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  // Compares whole path elements, not characters, so /srv/webx is not inside /srv/web. A path
  // shorter than the root fails on the end check, before q is dereferenced.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// What `p` is once symbolic links are resolved; anything that resolves to
// a place outside the canonical `root` counts as missing.
enum class Kind { kMissing, kFile, kDir };
struct Probed {
  Kind kind = Kind::kMissing;
  std::filesystem::path real;  // the resolved path
};
Probed Probe(const std::filesystem::path& root, const std::filesystem::path& p) {
  std::error_code ec;
  Probed out;
  // A path that does not exist is no error here; it keeps its missing tail, and the status call
  // below then leaves the kind at kMissing.
  out.real = std::filesystem::weakly_canonical(p, ec);
  if (ec || !Inside(root, out.real)) return out;
  auto st = std::filesystem::status(out.real, ec);
  if (ec) return out;
  // Sockets, FIFOs and devices match neither test and stay kMissing, so they are never opened.
  if (std::filesystem::is_regular_file(st)) out.kind = Kind::kFile;
  if (std::filesystem::is_directory(st)) out.kind = Kind::kDir;
  return out;
}

// The file at `real`, typed by the name that was asked for.
Response FileResponse(const std::filesystem::path& asked, const std::filesystem::path& real) {
  auto data = ReadFile(real);
  if (!data) return NotFound();
  Response r;
  r.content_type = MimeType(asked.filename().string());
  r.body = std::move(*data);
  return r;
}

}  // namespace

std::string MimeType(std::string_view filename) {
  // Only the last dot counts: "app.min.js" gives "js". A trailing dot gives an empty extension,
  // which matches no entry.
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ToLowerAscii(filename.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string CleanUrlPath(std::string_view path) {
  std::vector<std::string_view> elems;
  for (std::string_view e : Split(path, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // At the top there is nothing to pop, so "/../a" becomes "/a", while "/a/b/../c" becomes
      // "/a/c".
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  for (auto e : elems) {
    out.push_back('/');
    out += e;
  }
  return out.empty() ? "/" : out;
}

Response ServeStatic(const std::filesystem::path& root, std::string_view url_path,
                     bool spa_fallback) {
  std::error_code ec;
  auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec || !std::filesystem::is_directory(real_root, ec)) return NotFound();

  // Decoding comes before cleaning so that "%2e%2e" is already ".." when elements are resolved.
  std::string decoded = PercentDecode(url_path);
  // System calls end a path at the first NUL, so the name opened would differ from the one
  // checked. Such a request skips the lookup but can still get the fallback page.
  if (decoded.find('\0') == std::string::npos) {
    std::string clean = CleanUrlPath(decoded);
    // The leading slash is dropped because joining an absolute path with operator/ would replace
    // the root.
    auto p = clean == "/" ? real_root : real_root / clean.substr(1);
    Probed hit = Probe(real_root, p);
    if (hit.kind == Kind::kFile) return FileResponse(p, hit.real);
    if (hit.kind == Kind::kDir) {
      // The index is probed separately because index.html may itself be a link leading out of the
      // root.
      Probed index = Probe(real_root, hit.real / "index.html");
      if (index.kind == Kind::kFile) return FileResponse(index.real, index.real);
    }
  }
  if (spa_fallback) {
    Probed index = Probe(real_root, real_root / "index.html");
    if (index.kind == Kind::kFile) return FileResponse(index.real, index.real);
  }
  return NotFound();
}

}  // namespace orv::http
