// Pure text rules of workspace documents: what counts as a document and how
// a reply splits into several.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::room {

// Whether a reply counts as a document (headings, length, 《》 with lines).
bool isDocument(std::string_view text);

// The "# " headed sections of a text, each of more than 200 characters.
std::vector<std::string> splitDocuments(std::string_view text);

}  // namespace orv::room
