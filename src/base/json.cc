/*
 * Turns JSON values into text and text into values under one set of escaping and size rules.
 * Dumping goes through DumpImpl, where the library writes the text and the HTML characters are
 * rewritten afterwards; AppendJsonString writes valid UTF-8 directly and falls back to DumpImpl
 * for the rest. Both parsers run CheckText before handing the text to the library.
 * ParseOrderedJson then feeds an OrderedBuilder, whose stack of open containers decides where each
 * value lands. Library exceptions during parsing come back as kInvalid errors.
 */
#include "base/json.h"

#include <unordered_map>
#include <vector>

#include "base/log.h"

namespace orv {

void EscapeHtmlInJson(std::string& text) {
  size_t extra = 0;
  for (char c : text) {
    // One character becomes six, so each adds five bytes to the reserved size.
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  text.swap(out);
}

namespace {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF), the case in which DumpJson copies the bytes unchanged.
bool ValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the view.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms decode to a value that fits a shorter sequence: C0 AF gives 0x2F, below the
    // 0x80 minimum for two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

template <class J>
std::string DumpImpl(const J& value) {
  // Indent -1 gives compact text, and false leaves non-ASCII characters as UTF-8. The replace
  // handler substitutes U+FFFD for invalid bytes where the default would throw.
  std::string out = value.dump(-1, ' ', false, J::error_handler_t::replace);
  EscapeHtmlInJson(out);
  return out;
}

// Builds an OrderedJson from the parser's events in time linear in the text:
// the library's own builder looks each key up in the object's list of
// fields, quadratic in the number of keys. Here every open object has an
// index of its keys; a repeated key keeps its first place and takes the
// later value, as the library does.
class OrderedBuilder : public nlohmann::json_sax<OrderedJson> {
 public:
  explicit OrderedBuilder(size_t max_keys) : max_keys_(max_keys) {}

  bool null() override { return Put(OrderedJson(nullptr)); }
  bool boolean(bool v) override { return Put(OrderedJson(v)); }
  bool number_integer(number_integer_t v) override { return Put(OrderedJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(OrderedJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(OrderedJson(v)); }
  bool string(string_t& v) override { return Put(OrderedJson(std::move(v))); }
  bool binary(binary_t& v) override { return Put(OrderedJson::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    // The container is attached to its parent while still empty and then filled in place. The
    // pointer stays good because the parent cannot grow until this container is closed and popped.
    OrderedJson* o = Place(OrderedJson::object());
    open_.push_back({o, {}});
    return true;
  }
  bool key(string_t& k) override {
    OpenValue& top = open_.back();
    // The cast reaches the vector beneath the ordered map, whose emplace_back appends without the
    // map's own linear search for the key. Uniqueness therefore rests on the index alone.
    auto& fields = static_cast<OrderedJson::object_t::Container&>(
        top.value->get_ref<OrderedJson::object_t&>());
    // The index copies the key, so it can still be moved into the fields below. For
    // {"a":1,"b":2,"a":3} the second "a" finds place 0, its slot is overwritten, and the result is
    // {"a":3,"b":2}.
    auto [it, fresh] = top.index.try_emplace(k, fields.size());
    if (fresh) {
      // Repeated keys don't count towards the limit. Returning false stops the parser, so the
      // index entry just made without a field is never used.
      if (fields.size() >= max_keys_) {
        error_ = Sprintf("json: an object has more than %zu keys", max_keys_);
        return false;
      }
      fields.emplace_back(std::move(k), OrderedJson());
    }
    // Taken after the append, which may have moved the fields. It is used by the very next value,
    // before this object can gain another key.
    slot_ = &fields[it->second].second;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    OrderedJson* a = Place(OrderedJson::array());
    open_.push_back({a, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  OrderedJson& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct OpenValue {
    OrderedJson* value;
    std::unordered_map<std::string, size_t> index;  // objects: key → place
  };

  // Stores a value where the text puts it: the root, the slot of the last
  // key, or the end of the innermost array.
  OrderedJson* Place(OrderedJson v) {
    // Nothing is open only for the outermost value, so a bare scalar such as 5 becomes the root
    // too.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OrderedJson* top = open_.back().value;
    if (top->is_array()) {
      auto& items = top->get_ref<OrderedJson::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Put(OrderedJson v) {
    Place(std::move(v));
    return true;
  }

  size_t max_keys_;
  OrderedJson root_;
  // Innermost container last; an array leaves its index empty.
  std::vector<OpenValue> open_;
  OrderedJson* slot_ = nullptr;
  std::string error_;
};

Status CheckText(std::string_view text) {
  // The parser ends its input at a NUL byte and would ignore what follows;
  // JSON text never holds one.
  if (text.find('\0') != std::string_view::npos)
    return Fail("json: invalid character NUL in input", ErrorCode::kInvalid);
  // The count stops at kMaxJsonDepth + 1, which is enough to exceed the limit here: 64 levels
  // pass, and the 65th opening bracket fails.
  if (JsonNestingDepth(text) > kMaxJsonDepth)
    return Fail(Sprintf("json: nesting deeper than %zu levels", kMaxJsonDepth),
                ErrorCode::kInvalid);
  return {};
}

template <class J>
Result<J> ParseImpl(std::string_view text) {
  ORV_TRY(CheckText(text));
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorCode::kInvalid);
  }
}

}  // namespace

// Counts brackets without matching their kinds or checking syntax, so malformed text gets a depth
// too and is left for the parser to reject.
size_t JsonNestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // The depth is unsigned: a stray closing bracket at depth 0 would otherwise wrap round to
        // a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // The library decides how many replacement characters a broken sequence yields, so such text
  // takes its path to keep the output identical to DumpJson.
  if (!ValidUtf8(s)) {
    out += DumpImpl(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    // Declared outside the switch because esc may point into it until the append below.
    char buf[7];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        if (c < 0x20) {
          buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
          buf[4] = kHex[c >> 4], buf[5] = kHex[c & 0xF], buf[6] = '\0';
          esc = buf;
        }
    }
    if (esc == nullptr) continue;
    out.append(s.data() + run, i - run);
    out.append(esc);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string DumpJson(const Json& value) { return DumpImpl(value); }
std::string DumpJson(const OrderedJson& value) { return DumpImpl(value); }

std::string JsonBody(const Json& value) {
  std::string out = DumpImpl(value);
  out.push_back('\n');
  return out;
}
std::string JsonBody(const OrderedJson& value) {
  std::string out = DumpImpl(value);
  out.push_back('\n');
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text, size_t max_object_keys) {
  ORV_TRY(CheckText(text));
  OrderedBuilder builder(max_object_keys);
  bool ok = false;
  try {
    ok = OrderedJson::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorCode::kInvalid);
  }
  // The builder refuses by returning false, not by throwing; its message is either the parser's or
  // the one about too many keys.
  if (!ok) return Fail(builder.error(), ErrorCode::kInvalid);
  // root() returns a reference, so the move is what avoids copying the whole tree out of the local
  // builder.
  return std::move(builder.root());
}

}  // namespace orv
