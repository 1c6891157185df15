// multipart/form-data bodies (file uploads).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::http {

struct FormPart {
  std::string name;          // the "name" of Content-Disposition
  std::string filename;      // the "filename" as sent ("" for plain fields)
  std::string content_type;  // the part's Content-Type ("" when not sent)
  std::string data;          // the raw bytes of the part
};

// Splits a multipart body. The boundary comes from `content_type_header`
// ("multipart/form-data; boundary=..."; quoted boundaries allowed). Lines may
// end with CRLF or a bare LF. Fails on a non-multipart type, a missing
// boundary, a part without a header block end, or a body without its closing
// boundary.
Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type_header,
                                             std::string_view body);

// The first part named `name` with a file name, or null.
const FormPart* FindFile(const std::vector<FormPart>& parts, std::string_view name);
// The data of the first part named `name` ("" when absent).
std::string FormValue(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace orv::http
