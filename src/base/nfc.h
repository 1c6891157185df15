// The one form of a name: Unicode NFC, so that "bé" typed as one code point
// and as "e" with a combining accent names one room, agent or team.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// `s` in NFC. Text that is not valid UTF-8 is returned as it is.
std::string ToNFC(std::string_view s);

// The form under which a name given from outside is kept in `dir` (one
// directory per agent or team): the name as given when it exists there,
// else an entry whose NFC is the name's (a name stored in another form
// stays reachable), else the name's NFC (a new name).
std::string NameIn(const std::filesystem::path& dir, std::string_view name);

}  // namespace orv
