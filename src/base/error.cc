/*
 * Builds chains of errors and searches them from the outermost inward, so a prefix added by Wrap
 * hides neither the cause's code nor its message.
 */
#include "base/error.h"

namespace orv {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.code_ = cause.code_;
  // The move comes last because the lines above still read from cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

bool Error::Has(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_ == message) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

}  // namespace orv
