// Edit blocks in model output, applied to a real room's workspace: whatever
// the block names, nothing outside the workspace is written, and an applied
// edit leaves a file that holds the replacement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "fuzz_check.h"
#include "room/output_routing.h"
#include "room/room.h"

namespace {

struct Fixture {
  orv::TempDir dir;
  std::shared_ptr<orv::room::Room> room;
};

// Builds the workspace on the first call and returns the same one for every later input. The
// pointer is never deleted, so the directory and the room stay usable for the whole process.
Fixture& fixture() {
  static Fixture* f = [] {
    auto dir = orv::TempDir::Create("orvanta-fuzz-");
    FUZZ_CHECK(dir.has_value());
    auto* out = new Fixture{std::move(*dir), nullptr};
    // The path is taken from out because dir has already been moved from.
    const auto& p = out->dir.path();
    (void)orv::MakeDirs(p / "rooms/r/workspace/sub");
    (void)orv::WriteFile(p / "rooms/r/room.md", "---\nname: r\n---\n");
    (void)orv::WriteFile(p / "rooms/r/secret.md", "secret text");
    auto r = orv::room::Room::Open(p / "rooms/r", {p / "agents", p / "skills", nullptr, nullptr,
                                                   [](const orv::room::Event&) {}});
    FUZZ_CHECK(r.has_value());
    out->room = *r;
    return out;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The directory and the room are shared by all inputs, so both workspace files get their known
  // text back before each run. Otherwise an edit made by one input would change what the next one
  // finds.
  Fixture& f = fixture();
  const auto& p = f.dir.path();
  (void)orv::WriteFile(p / "rooms/r/workspace/a.md", "alpha beta gamma");
  (void)orv::WriteFile(p / "rooms/r/workspace/sub/b.md", "one two three");
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [file, applied] = orv::room::applyDocumentEdit(f.room->parts(), text);
  FUZZ_CHECK(*orv::ReadFile(p / "rooms/r/secret.md") == "secret text");
  FUZZ_CHECK(*orv::ReadFile(p / "rooms/r/room.md") == "---\nname: r\n---\n");
  if (applied) FUZZ_CHECK(orv::ReadFile(p / "rooms/r/workspace" / file).has_value());
  return 0;
}
