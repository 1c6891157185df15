// Where the access token comes from when ORVANTA_TOKEN does not give it: a
// file beside the database, made on the first start with a random token, so
// that the address with the token (and a bookmark of it) stays valid across
// restarts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::api {

// The token file of the database at `dbPath`: ".orvanta-token" in its
// directory.
std::filesystem::path TokenFilePath(const std::filesystem::path& dbPath);

// The token kept in the file at `path`. A missing file is made, with mode
// 0600, holding 256 random bits as 64 hexadecimal digits; an existing one
// must hold a valid token (http::IsValidToken) and is made private to its
// owner if it was not. A symbolic link there is refused.
Result<std::string> LoadOrMakeToken(const std::filesystem::path& path);

}  // namespace orv::api
