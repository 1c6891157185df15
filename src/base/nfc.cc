/*
 * Brings names to Unicode NFC through ICU and finds the directory entry that a given name stands
 * for. ToNFC hands its input back unchanged when conversion is needless or an ICU call fails, so
 * callers get a string and no error. NameIn compares entries by their NFC when the exact spelling
 * is absent.
 */
#include "base/nfc.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <system_error>
#include <vector>

namespace orv {

std::string ToNFC(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii &= c < 0x80;
  // Pure ASCII is already NFC. The size cap also keeps the int32_t casts below in range.
  if (ascii || s.size() > (1u << 24)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return std::string(s);
  // UTF-8 to UTF-16, normalised, back to UTF-8.
  int32_t len = 0;
  // Without a buffer ICU only reports the length needed and sets U_BUFFER_OVERFLOW_ERROR, so that
  // code is expected here. It must be cleared before the next call, because ICU functions do
  // nothing when handed a failure code.
  u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::vector<UChar> in(static_cast<size_t>(len) + 1);
  u_strFromUTF8(in.data(), len + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  if (unorm2_isNormalized(nfc, in.data(), len, &err) && U_SUCCESS(err)) return std::string(s);
  err = U_ZERO_ERROR;
  int32_t outLen = unorm2_normalize(nfc, in.data(), len, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::vector<UChar> out(static_cast<size_t>(outLen) + 1);
  unorm2_normalize(nfc, in.data(), len, out.data(), outLen + 1, &err);
  if (U_FAILURE(err)) return std::string(s);
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, out.data(), outLen, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::string result(static_cast<size_t>(bytes), '\0');
  u_strToUTF8(result.data(), bytes, nullptr, out.data(), outLen, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(s);
  return result;
}

std::string NameIn(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  if (!name.empty() && std::filesystem::exists(dir / std::string(name), ec))
    return std::string(name);
  std::string nfc = ToNFC(name);
  if (std::filesystem::exists(dir / nfc, ec)) return nfc;
  // An unreadable directory sets ec and ends the scan. If several entries share the NFC, the first
  // in the unspecified iteration order wins.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (ToNFC(entry) == nfc) return entry;
  }
  return nfc;
}

}  // namespace orv
