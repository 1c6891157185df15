// Static files from one directory (the built web client).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "api/http/request.h"

namespace orv::http {

// Answers a GET of `url_path` (raw, percent-encoded, without query) from
// `root`:
//  - the path is percent-decoded and cleaned like a URL path ("." and ".."
//    resolved, never above "/") before it is joined to root, and a file
//    reached through a symbolic link that points outside root is not served;
//  - a file → 200 with the MIME type of its extension;
//  - a directory → its index.html when there is one;
//  - anything else → root/index.html when `spa_fallback` and it exists,
//    otherwise 404 "404 page not found" (text/plain).
Response ServeStatic(const std::filesystem::path& root, std::string_view url_path,
                     bool spa_fallback);

// The MIME type for a file name by its extension (case-insensitive);
// "application/octet-stream" for unknown ones.
std::string MimeType(std::string_view filename);

// Cleans a decoded URL path: the result begins with "/", has no empty, "."
// or ".." elements and no trailing slash (except "/" itself).
std::string CleanUrlPath(std::string_view path);

}  // namespace orv::http
