/*
 * Serves files from a scratch directory tree and compares status, body and content type with
 * tables of expected values. The fixture builds a root named dist with ordinary files, secrets
 * beside it and symbolic links that point both inside and outside. ServeStatic is called directly,
 * without a server or router, and the two path helpers are tested on their own. The spa flag
 * decides whether a path that cannot be served gives the index page or a plain 404.
 */
#include "api/http/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace orv::http {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    dir.Write("dist/index.html", "<html>index</html>");
    dir.Write("dist/app.js", "console.log(1)");
    dir.Write("dist/css/site.css", "body{}");
    dir.Write("dist/docs/index.html", "docs index");
    dir.Write("dist/images/Logo.PNG", "png");
    dir.Write("dist/blob", "raw");
    // A directory without an index page: 404 normally, the root's index page in spa mode.
    fs::create_directories(dir.path() / "dist/empty");
    dir.Write("secret.txt", "top secret");
    dir.Write("dist2/secret.txt", "neighbour secret");
    // Link targets are resolved from the directory that holds the link, so "../secret.txt" is the
    // file next to dist.
    fs::create_symlink("../secret.txt", root() / "link");
    fs::create_symlink("app.js", root() / "inlink");
    fs::create_symlink("..", root() / "outdir");
    // dist2 starts with the same letters as dist, so a check that only compares path strings by
    // prefix would let this link through.
    fs::create_symlink("../dist2/secret.txt", root() / "prefixlink");
    fs::create_symlink("docs", root() / "docslink");
  }
  fs::path root() const { return dir.path() / "dist"; }
  test::ScratchDir dir;
};

TEST_F(StaticFilesTest, Serves) {
  struct Case {
    const char* path;
    bool spa;
    int status;
    const char* body;
    const char* type;
  };
  const char* kHtml = "text/html; charset=utf-8";
  const char* kText = "text/plain; charset=utf-8";
  const char* kIndex = "<html>index</html>";
  const char* kMissing = "404 page not found";
  // An escaped path is decoded before it is judged, so "/..%2fsecret.txt" fares like
  // "/../secret.txt". The type follows the requested name and not the link's target: "/inlink"
  // delivers app.js as application/octet-stream because "inlink" has no extension.
  const Case cases[] = {
      {"/app.js", false, 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/app%2Ejs", false, 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/css/site.css", false, 200, "body{}", "text/css; charset=utf-8"},
      {"/images/Logo.PNG", false, 200, "png", "image/png"},
      {"/blob", false, 200, "raw", "application/octet-stream"},
      {"/", false, 200, kIndex, kHtml},
      {"", false, 200, kIndex, kHtml},
      {"/index.html", false, 200, kIndex, kHtml},
      {"/docs", false, 200, "docs index", kHtml},
      {"/docs/", false, 200, "docs index", kHtml},
      {"/docslink/", false, 200, "docs index", kHtml},
      {"/empty/", false, 404, kMissing, kText},
      {"/empty/", true, 200, kIndex, kHtml},
      {"/missing", false, 404, kMissing, kText},
      {"/room/abc/settings", true, 200, kIndex, kHtml},
      {"/css/../app.js", false, 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"//css//./site.css", false, 200, "body{}", "text/css; charset=utf-8"},
      // Nothing leaves the root.
      {"/../secret.txt", false, 404, kMissing, kText},
      {"/../secret.txt", true, 200, kIndex, kHtml},
      {"/%2e%2e/secret.txt", false, 404, kMissing, kText},
      {"/..%2fsecret.txt", false, 404, kMissing, kText},
      {"/..%2F..%2Fsecret.txt", false, 404, kMissing, kText},
      {"/a/../../secret.txt", false, 404, kMissing, kText},
      {"/..\\secret.txt", false, 404, kMissing, kText},
      {"/%00", false, 404, kMissing, kText},
      // Symbolic links are followed only while they stay inside.
      {"/link", false, 404, kMissing, kText},
      {"/outdir/secret.txt", false, 404, kMissing, kText},
      {"/prefixlink", false, 404, kMissing, kText},
      {"/inlink", false, 200, "console.log(1)", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.spa ? " (spa)" : ""));
    Response r = ServeStatic(root(), c.path, c.spa);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
  }
}

TEST_F(StaticFilesTest, RelativeAndMissingRoots) {
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before any check runs.
  fs::current_path(dir.path());
  Response r = ServeStatic("dist", "/app.js", true);
  fs::current_path(old);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1)");

  // Even in spa mode the answer is 404, because a missing root has no index page to fall back to.
  Response missing = ServeStatic(dir.path() / "nope", "/", true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
}

TEST(StaticHelpersTest, MimeTypes) {
  // Only the last extension counts, in any letter case: "a.js.map" is JSON, "a.tar.gz" is unknown
  // and "a.JPG" is a JPEG.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.js.map", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"a.webp", "image/webp"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.wasm", "application/wasm"},
      {"Makefile", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(MimeType(name), type) << name;
}

TEST(StaticHelpersTest, CleanUrlPath) {
  // Works on the text alone. In "/a/../../b" the first ".." removes a, the second has nothing left
  // to remove, and the result is "/b". Three dots are an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},       {"/", "/"},           {"/a/b/", "/a/b"},  {"a/./b", "/a/b"},
      {"/../a", "/a"}, {"/a/../../b", "/b"}, {"//a//b", "/a/b"}, {"/a/b/..", "/a"},
      {"/..", "/"},    {"/...", "/..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanUrlPath(in), out) << in;
}

}  // namespace
}  // namespace orv::http
