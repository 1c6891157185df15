// Which text each workspace document had right after a given message: the
// rule a fork rebuilds its workspace by, as pure code.
//
// Every write through the workspace is recorded with the room's newest
// message id at that moment. A document's text after message N is that of
// its last record made while N was still the newest message or earlier;
// a removal record means the document was gone. A document whose first
// record is a write made after N did not exist yet.
//
// What the records cannot tell (a file that predates them, or was written
// outside the server) falls back on the saved versions, which keep each
// replaced text with the second of its replacement: the oldest version
// replaced after N's second is the text N saw; without one, the text first
// found on disk (or, with no record at all, the text on disk now).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/records.h"
#include "store/store.h"

namespace orv::api {

// The file versions of one document (any order).
using VersionsOf = std::function<std::vector<store::FileVersion>(const std::string& name)>;

// (name, text) of every document as it stood right after message `through`
// written at `throughTime` (UTC "YYYY-MM-DD HH:MM:SS"), in name order.
// `saves` are the room's document records oldest first, `disk` the
// documents in the workspace now.
std::vector<std::pair<std::string, std::string>> DocumentsAfter(
    const std::vector<store::DocumentSave>& saves, const std::map<std::string, std::string>& disk,
    int64_t through, const std::string& throughTime, const VersionsOf& versions);

}  // namespace orv::api
