#include "api/http/piece_body.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace orv::http {
namespace {

// The length of an unfinished UTF-8 sequence at the end of `s` (0-3), kept
// back so that a piece never ends inside a character.
size_t UnfinishedTail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool FileSource::Next(std::string_view& piece, bool& more) {
  more = true;
  if (stage_ == 0) {
    stage_ = 1;
    piece = file_->prefix;
    return true;
  }
  if (stage_ == 1) {
    size_t carried = raw_.size();
    raw_.resize(carried + kPiece);
    ssize_t n;
    do {
      n = ::read(file_->fd, raw_.data() + carried, kPiece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    raw_.resize(carried + static_cast<size_t>(n));
    bool eof = n == 0;
    if (!file_->json_string) {
      out_.swap(raw_);
      raw_.clear();
    } else {
      size_t keep = eof ? 0 : UnfinishedTail(raw_);
      out_.clear();
      AppendJsonString(out_, std::string_view(raw_).substr(0, raw_.size() - keep));
      // Without the quotes that AppendJsonString puts around the text.
      out_.erase(0, 1);
      out_.pop_back();
      raw_.erase(0, raw_.size() - keep);
    }
    if (eof) stage_ = 2;
    piece = out_;
    return true;
  }
  if (stage_ == 2) {
    stage_ = 3;
    piece = file_->suffix;
    more = false;
    return true;
  }
  piece = {};
  more = false;
  return true;
}

}  // namespace orv::http
