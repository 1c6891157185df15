/*
 * Keeps each room's schedules as one JSON file and edits them by rewriting the whole list. A
 * change takes the mutex, loads and decodes the file, alters the list in memory, then encodes and
 * saves it, all under the same lock. loadLocked and saveLocked expect the mutex to be held
 * already, while Load and Save take it themselves for a single step. An error at any point before
 * the save leaves the file as it was.
 */
#include "scheduler/file_schedules.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "scheduler/schedule_rules.h"

namespace orv::scheduler {
namespace {

constexpr char kSchedulesFile[] = "schedules.json";

std::unexpected<Error> notFound(const std::string& id) {
  return Fail(Sprintf("schedule %s not found", id.c_str()), ErrorCode::kNotFound);
}

// The first schedule with that id, or end.
std::vector<Schedule>::iterator findID(std::vector<Schedule>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const Schedule& s) { return s.ID == id; });
}

// Checks and reports a JSON value's type for ScheduleFromJson.
Status typeError(const char* key, const OrderedJson& v, const char* want) {
  return Fail(Sprintf("json: cannot unmarshal %s into schedule field %s of type %s", v.type_name(),
                      Quote(key).c_str(), want),
              ErrorCode::kInvalid);
}

// An absent key or null leaves `out` untouched, so the field keeps the default that Schedule gives
// it.
Status readString(const OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Status readBool(const OrderedJson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, *it, "bool");
  out = it->get<bool>();
  return {};
}

}  // namespace

Result<Schedule> ScheduleFromJson(const OrderedJson& j) {
  Schedule s;
  if (j.is_null()) return s;
  if (!j.is_object())
    return Fail(Sprintf("json: cannot unmarshal %s into a schedule", j.type_name()),
                ErrorCode::kInvalid);
  ORV_TRY(readString(j, "id", s.ID));
  ORV_TRY(readString(j, "room_id", s.RoomID));
  ORV_TRY(readString(j, "cron", s.Cron));
  ORV_TRY(readString(j, "message", s.Message));
  ORV_TRY(readString(j, "user_name", s.UserName));
  ORV_TRY(readBool(j, "enabled", s.Enabled));
  ORV_TRY(readBool(j, "once", s.Once));
  ORV_TRY(readString(j, "created_at", s.CreatedAt));
  ORV_TRY(readString(j, "last_run_at", s.LastRunAt));
  return s;
}

std::string EncodeSchedules(const std::vector<Schedule>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : list) arr.push_back(ToJson(s));
  // The replace handler puts U+FFFD in place of invalid UTF-8; the library's default would throw
  // from dump.
  std::string out = arr.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  EscapeHtmlInJson(out);
  return out;
}

Result<std::vector<Schedule>> DecodeSchedules(std::string_view text) {
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::vector<Schedule> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return Fail(Sprintf("json: cannot unmarshal %s into a list of schedules", parsed->type_name()),
                ErrorCode::kInvalid);
  // One bad entry fails the whole list. Skipping it instead would let the next save drop it from
  // the file for good.
  for (const auto& item : *parsed) out.push_back(ORV_TRY(ScheduleFromJson(item)));
  return out;
}

Result<std::filesystem::path> schedulesFile(const std::filesystem::path& roomsDir,
                                            const std::string& roomID) {
  // Checked before the path is joined, because ".." would leave the rooms folder and an absolute
  // id would replace it altogether.
  if (!IsSafeName(roomID)) return Fail("invalid room id " + Quote(roomID), ErrorCode::kInvalid);
  return roomsDir / roomID / kSchedulesFile;
}

Result<std::vector<Schedule>> FileSchedules::loadLocked(const std::string& roomID) const {
  auto path = ORV_TRY(schedulesFile(roomsDir_, roomID));
  auto text = ReadFile(path);
  if (!text) {
    // A room without a file has no schedules yet, which lets Create start from an empty list.
    // Other read errors are returned, since treating them as empty would let the next save
    // overwrite existing schedules.
    if (text.error().Is(ErrorCode::kNotFound)) return std::vector<Schedule>();
    return std::unexpected(std::move(text).error());
  }
  return DecodeSchedules(*text);  // the decoder's error as it is
}

Status FileSchedules::saveLocked(const std::string& roomID,
                                 const std::vector<Schedule>& list) const {
  auto path = ORV_TRY(schedulesFile(roomsDir_, roomID));
  // Saving never creates the room's folder, so a schedule cannot bring back a room whose folder is
  // gone.
  if (!IsDir(path.parent_path()))
    return Fail("write " + path.string() + ": room folder does not exist", ErrorCode::kNotFound);
  // Written beside and renamed over the old file, so that a reader or a
  // crash never sees half a list.
  auto tmp = path;
  // The temporary file sits in the same folder, which keeps the rename within one file system. Its
  // name is fixed, so writers must take turns; the mutex sees to that within this object.
  tmp += ".tmp";
  ORV_TRY(WriteFile(tmp, EncodeSchedules(list)));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Fail("rename " + tmp.string() + ": " + ec.message());
  }
  return {};
}

Result<std::vector<Schedule>> FileSchedules::Load(const std::string& roomID) {
  MutexLock lock(mu_);
  return loadLocked(roomID);
}

Status FileSchedules::Save(const std::string& roomID, const std::vector<Schedule>& list) {
  MutexLock lock(mu_);
  return saveLocked(roomID, list);
}

// The folder listing is taken before the lock; the files are then read one after another under a
// single hold of it.
Result<std::vector<Schedule>> FileSchedules::Enabled() {
  auto entries = ORV_TRY(ListDir(roomsDir_));
  std::vector<Schedule> out;
  MutexLock lock(mu_);
  for (const auto& entry : entries) {
    if (!entry.is_dir) continue;
    auto list = loadLocked(entry.name);
    // A room whose file cannot be read or decoded is passed over, so that it does not stop the
    // schedules of the other rooms.
    if (!list) continue;
    for (auto& s : *list) {
      if (!s.Enabled) continue;
      // The folder names the room, whatever the file says.
      s.RoomID = entry.name;
      out.push_back(std::move(s));
    }
  }
  return out;
}

Result<Schedule> FileSchedules::Create(Schedule sch, const std::string& now) {
  MutexLock lock(mu_);
  auto list = ORV_TRY(loadLocked(sch.RoomID));
  ORV_TRY(CheckOnceTime(sch));
  // FillNew works on a copy, because the caller is answered with the record as it was passed in.
  Schedule stored = sch;
  FillNew(stored, now);
  list.push_back(std::move(stored));
  ORV_TRY(saveLocked(sch.RoomID, list));
  return sch;
}

Status FileSchedules::Change(Schedule updated) {
  MutexLock lock(mu_);
  auto list = ORV_TRY(loadLocked(updated.RoomID));
  auto it = findID(list, updated.ID);
  if (it == list.end()) return notFound(updated.ID);
  ORV_TRY(CheckOnceTime(updated));
  // The stored creation time wins over whatever the caller sent. This must happen before the entry
  // is overwritten below.
  updated.CreatedAt = it->CreatedAt;
  if (updated.UserName.empty()) updated.UserName = it->UserName;
  *it = std::move(updated);
  // `updated` has been moved from by now, so the room id is read from the list entry.
  return saveLocked(it->RoomID, list);
}

Status FileSchedules::Remove(const std::string& roomID, const std::string& id) {
  MutexLock lock(mu_);
  auto list = ORV_TRY(loadLocked(roomID));
  auto it = findID(list, id);
  if (it == list.end()) return notFound(id);
  list.erase(it);
  return saveLocked(roomID, list);
}

Status FileSchedules::RecordRun(const std::string& roomID, const std::string& id,
                                const std::string& when, bool disable) {
  MutexLock lock(mu_);
  auto list = ORV_TRY(loadLocked(roomID));
  auto it = findID(list, id);
  // A schedule may be removed between its selection and this call, so an unknown id counts as
  // success and nothing is written.
  if (it == list.end()) return {};
  it->LastRunAt = when;
  // The flag and the run time go out in the same save, so the file never shows one without the
  // other.
  if (disable) it->Enabled = false;
  return saveLocked(roomID, list);
}

}  // namespace orv::scheduler
