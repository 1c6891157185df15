/*
 * Decodes one JSON chunk of a chat completion straight into a Chunk, without building a tree. A
 * single cursor moves through the text: a value parser starts on the first byte of its value and,
 * on success, leaves the cursor just past it. Object and Array handle separators and nesting and
 * hand the values to callbacks, which choose a parser by member name; unknown members go to Skip,
 * which still checks their syntax. A false result travels up through the callers and ends the
 * decoding, so the Chunk may then be partly filled.
 */
#include "llm/chunk.h"

#include <cstring>
#include <limits>

namespace orv::llm {
namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 256;

// Takes the place of an invalid byte or an unpaired surrogate escape, so that bad text does not
// cost the whole chunk.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The lead byte carries the length and the top bits, and the bytes after it six bits each: 0x20AC
// becomes E2 82 AC. The range is not checked here; Escape passes neither surrogates nor values
// above 0x10FFFF.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at p (whose first byte is >= 0x80), or
// 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  // Tests the end before reading, so a sequence cut off by the end of the text counts as invalid
  // and no byte past it is read.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second-byte ranges shut out overlong forms after E0 and F0, surrogates after ED
  // and code points above U+10FFFF after F4. For example ED A0 80 would be U+D800, so it gives 0.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Reached for stray continuation bytes (80 to BF), for C0 and C1, which could start only
  // overlong forms, and for F5 and above.
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A one-pass reader over a text it does not own: the text must outlive the Decoder. Parsers that
// take a depth pass on the one their callback received, so that nesting is counted across the
// different kinds of value.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Decode(Chunk* out) {
    // Everything is reset first, so a Chunk can be reused without values of the previous one
    // showing through where members are absent.
    out->has_usage = false;
    out->usage = Usage{};
    out->has_choices = false;
    out->content.clear();
    out->reasoning.clear();
    out->tool_calls.clear();
    out->finished = false;
    out->finish_reason.clear();
    out->refusal.clear();
    out->has_error = false;
    out->error_message.clear();
    out->error_type.clear();
    out->error_code.clear();
    Ws();
    if (!Peek('{')) return false;
    bool ok = Object(0, [&](std::string_view key, int depth) {
      if (key == "usage") return UsageValue(out, depth);
      if (key == "choices") return Choices(out, depth);
      if (key == "error") return ErrorValue(out, depth);
      return Skip(depth);
    });
    if (!ok) return false;
    Ws();
    // Text after the closing brace makes the chunk invalid; trailing whitespace does not.
    return p_ == end_;
  }

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Peek(char c) const { return p_ < end_ && *p_ == c; }
  // Moves the cursor only on a match. What follows the word is not looked at here: in "nullx" the
  // "x" is refused by the caller, which expects a separator or a closing bracket.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Null() { return Peek('n') && Literal("null"); }

  // {"key": value, …} with p_ on "{". `member(key, depth)` parses the value
  // (p_ on its first byte) and is called before the next key is read.
  template <class F>
  bool Object(int depth, F&& member) {
    // The outermost object is level 1, so 256 nested levels pass and the 257th is refused before
    // its content is read.
    if (++depth > kMaxDepth) return false;
    ++p_;
    Ws();
    if (Peek('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      Ws();
      std::string_view key;
      if (!Key(&key)) return false;
      Ws();
      if (!Peek(':')) return false;
      ++p_;
      Ws();
      if (!member(key, depth)) return false;
      Ws();
      if (Peek(',')) {
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
        // refused.
        ++p_;
      } else if (Peek('}')) {
        ++p_;
        return true;
      } else {
        return false;
      }
    }
  }

  // [value, …] with p_ on "[". `element(i, depth)` parses the i-th value.
  template <class F>
  bool Array(int depth, F&& element) {
    if (++depth > kMaxDepth) return false;
    ++p_;
    Ws();
    if (Peek(']')) {
      ++p_;
      return true;
    }
    for (size_t i = 0;; ++i) {
      Ws();
      if (!element(i, depth)) return false;
      Ws();
      if (Peek(',')) {
        // As in Object, a comma must be followed by another value; "[1,]" fails in the element
        // parser.
        ++p_;
      } else if (Peek(']')) {
        ++p_;
        return true;
      } else {
        return false;
      }
    }
  }

  // A member name: a view of the raw bytes when it has no escapes, else
  // decoded into key_.
  bool Key(std::string_view* key) {
    if (!Peek('"')) return false;
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
           static_cast<unsigned char>(*q) < 0x80) {
      ++q;
    }
    // The fast path copies nothing. It stops at a backslash, a control character or a non-ASCII
    // byte, and then String reads the name again from its opening quote, with its full checks.
    if (q < end_ && *q == '"') {
      *key = std::string_view(start, q - start);
      p_ = q + 1;
      return true;
    }
    // The view then points into key_, which the next such name overwrites, possibly in a nested
    // object. Callbacks must therefore compare the key before they parse the value.
    if (!String(&key_)) return false;
    *key = key_;
    return true;
  }

  // A string with p_ on its opening quote; decoded into *out unless null.
  bool String(std::string* out) {
    ++p_;
    if (out) out->clear();
    for (;;) {
      // Plain ASCII is appended as whole runs; only escapes, non-ASCII bytes and the closing quote
      // leave the inner loop.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      if (out && p_ > run) out->append(run, p_ - run);
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // JSON requires control characters to be escaped, so a raw line feed inside a string refuses
      // the chunk.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          if (out) out->append(kReplacement);
          // Only one byte is passed over, so that a valid character right behind a broken sequence
          // is kept. E2 82 followed by "a" gives two replacement characters and then "a".
          ++p_;
        } else {
          if (out) out->append(p_, n);
          p_ += n;
        }
        continue;
      }
      if (!Escape(out)) return false;
    }
  }

  // An escape with p_ on the backslash.
  bool Escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (plain != 0) {
      if (out) out->push_back(plain);
      return true;
    }
    int32_t cp = Hex4();
    if (cp < 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with an immediately following low one.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        // The result may also be -1 for bad digits. The cursor then goes back as well, and the
        // malformed escape is refused when String reaches it again.
        int32_t lo = Hex4();
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // Each half gives ten bits: D83D and DE00 yield 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          if (out) AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
          return true;
        }
        p_ = save;  // not a pair: the next escape stands on its own
      }
      if (out) out->append(kReplacement);
      return true;
    }
    // A low surrogate that gets here had no high one directly before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (out) out->append(kReplacement);
      return true;
    }
    if (out) AppendUtf8(out, static_cast<uint32_t>(cp));
    return true;
  }

  // Reads four hex digits, or returns -1 without moving the cursor.
  int32_t Hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexValue(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A number; *integral tells whether it has neither fraction nor exponent.
  bool Number(const char** start, bool* integral) {
    *start = p_;
    *integral = true;
    if (Peek('-')) ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone: for "012" the cursor stops at "1", which the caller then
    // refuses as a missing separator.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (Peek('.')) {
      *integral = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (Peek('e') || Peek('E')) {
      *integral = false;
      ++p_;
      if (Peek('+') || Peek('-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // An integer member: null reads as 0; fractions, exponents and values
  // beyond 64 bits are refused.
  bool Int(int64_t* v) {
    if (Null()) {
      *v = 0;
      return true;
    }
    const char* start;
    bool integral;
    if (!Number(&start, &integral) || !integral) return false;
    const bool negative = *start == '-';
    // The negative range reaches one further. Its magnitude 2^63 is accumulated unsigned, where
    // negating it cannot overflow, and converts to the smallest int64_t.
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t acc = 0;
    for (const char* q = start + (negative ? 1 : 0); q < p_; ++q) {
      const uint64_t d = static_cast<uint64_t>(*q - '0');
      // Tests acc * 10 + d > limit without overflowing. With the limit 9223372036854775807 and acc
      // 922337203685477580, a last digit of 7 passes and 8 is refused.
      if (acc > (limit - d) / 10) return false;
      acc = acc * 10 + d;
    }
    *v = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
  }

  // A text member: null reads as empty.
  bool Text(std::string* out) {
    if (Null()) {
      out->clear();
      return true;
    }
    return Peek('"') && String(out);
  }

  // Checks a value of whatever kind and drops it. Strings get a null target, so they are
  // validated, escapes included, without being stored.
  bool Skip(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth, [this](std::string_view, int d) { return Skip(d); });
      case '[':
        return Array(depth, [this](size_t, int d) { return Skip(d); });
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        const char* start;
        bool integral;
        return Number(&start, &integral);
      }
    }
  }

  bool UsageValue(Chunk* out, int depth) {
    // Resetting here makes the last of duplicate "usage" members win whole, rather than mix with
    // the earlier one.
    out->has_usage = false;
    out->usage = Usage{};
    if (Null()) return true;
    if (!Peek('{')) return false;
    out->has_usage = true;
    have_cached_ = false;
    Usage& u = out->usage;
    return Object(depth, [&](std::string_view key, int d) {
      if (key == "prompt_tokens") return Int(&u.prompt_tokens);
      if (key == "completion_tokens") return Int(&u.completion_tokens);
      if (key == "total_tokens") return Int(&u.total_tokens);
      if (key == "completion_tokens_details")
        return Details(d, "reasoning_tokens", &u.reasoning_tokens);
      if (key == "prompt_tokens_details") {
        // The -1 tells a missing or unusable count from a real 0, because Details leaves the
        // variable alone in those cases.
        int64_t cached = -1;
        if (!Details(d, "cached_tokens", &cached)) return false;
        if (cached >= 0) {
          u.cached_tokens = cached;
          have_cached_ = true;
        }
        return true;
      }
      if (key == "prompt_cache_hit_tokens") {  // DeepSeek's name
        int64_t hit = 0;
        if (!Lenient([&] { return Int(&hit); }, d)) return false;
        // The details count wins in either order: read earlier, it has set have_cached_; read
        // later, it overwrites this value.
        if (!have_cached_) u.cached_tokens = hit;
        return true;
      }
      return Skip(d);
    });
  }

  // An object holding the count `name` (the usage details); any other form
  // is skipped. *v is left alone when the count is missing.
  bool Details(int depth, std::string_view name, int64_t* v) {
    if (!Peek('{')) return Skip(depth);
    return Object(depth, [&](std::string_view key, int d) {
      // The detail counts are optional extras, so an odd form such as 3.0 is skipped. The three
      // main token counts go through Int directly, and there it fails the chunk.
      if (key == name) return Lenient([&] { return Int(v); }, d);
      return Skip(d);
    });
  }

  // Runs parse on the value at p_; a value it refuses is skipped instead.
  template <class F>
  bool Lenient(F&& parse, int depth) {
    // The cursor is put back so that Skip sees the whole value. parse must not store anything
    // before it succeeds, which Int observes. Malformed JSON still fails, in Skip.
    const char* start = p_;
    if (parse()) return true;
    p_ = start;
    return Skip(depth);
  }

  // Every choice is checked; only the first one is kept.
  bool Choices(Chunk* out, int depth) {
    // A repeated "choices" member replaces the earlier one. With null or an empty array
    // has_choices stays false.
    out->has_choices = false;
    out->content.clear();
    out->reasoning.clear();
    out->tool_calls.clear();
    out->finished = false;
    out->finish_reason.clear();
    out->refusal.clear();
    if (Null()) return true;
    if (!Peek('[')) return false;
    return Array(depth, [&](size_t i, int d) {
      // The position in the array decides; a choice's own "index" member is skipped like other
      // unknown names.
      if (i == 0) {
        out->has_choices = true;
        if (!Choice(&out->content, &out->reasoning, &out->tool_calls, &out->finish_reason,
                    &out->refusal, d))
          return false;
        // An empty finish_reason counts as not finished, the same as a null or missing one.
        out->finished = !out->finish_reason.empty();
        return true;
      }
      // Parsing into scratch members applies the same checks to the later choices, so a malformed
      // one fails the chunk, while the first choice's output stays untouched.
      return Choice(&other_content_, &other_reasoning_, &other_calls_, &scratch_, &other_refusal_,
                    d);
    });
  }

  bool Choice(std::string* content, std::string* reasoning, std::vector<ToolCallFragment>* calls,
              std::string* finish_reason, std::string* refusal, int depth) {
    content->clear();
    reasoning->clear();
    calls->clear();
    finish_reason->clear();
    refusal->clear();
    if (Null()) return true;
    if (!Peek('{')) return false;
    return Object(depth, [&](std::string_view key, int d) {
      if (key == "delta") return Delta(content, reasoning, calls, refusal, d);
      if (key == "finish_reason") {
        // Null is the expected form until the choice ends; other non-string values are skipped
        // too.
        if (!Peek('"')) return Skip(d);
        return String(finish_reason);
      }
      return Skip(d);
    });
  }

  // The "error" member: an object with message, type and code, or a text.
  bool ErrorValue(Chunk* out, int depth) {
    out->has_error = false;
    if (Null()) return true;
    if (Peek('"')) {
      out->has_error = true;
      return String(&out->error_message);
    }
    if (!Peek('{')) return Skip(depth);
    out->has_error = true;
    return Object(depth, [&](std::string_view key, int d) {
      if (key == "message" && Peek('"')) return String(&out->error_message);
      if (key == "type" && Peek('"')) return String(&out->error_type);
      if (key == "code" && Peek('"')) return String(&out->error_code);
      // Some codes come as numbers. Their source text is kept, so 429 becomes "429" without any
      // conversion. If no number can be read, the cursor goes back and Skip judges the value,
      // which lets null or true pass.
      if (key == "code" && !Peek('{') && !Peek('[')) {
        const char* start = p_;
        bool integral;
        if (Number(&start, &integral)) {
          out->error_code.assign(start, p_ - start);
          return true;
        }
        p_ = start;
      }
      return Skip(d);
    });
  }

  bool Delta(std::string* content, std::string* reasoning, std::vector<ToolCallFragment>* calls,
             std::string* refusal, int depth) {
    // Clearing here lets a repeated "delta" start afresh for these fields.
    content->clear();
    reasoning->clear();
    calls->clear();
    if (Null()) return true;
    if (!Peek('{')) return false;
    bool have_reasoning_content = false;
    return Object(depth, [&](std::string_view key, int d) {
      // Content must be a string or null, otherwise the chunk is refused; a refusal or reasoning
      // of another type is merely skipped.
      if (key == "content") return Text(content);
      if (key == "tool_calls") return ToolCalls(calls, d);
      if (key == "refusal") {
        if (!Peek('"')) return Skip(d);
        return String(refusal);
      }
      // reasoning_content (DeepSeek, vLLM, llama.cpp) wins over reasoning
      // (OpenRouter, Ollama) when a chunk has both.
      if (key == "reasoning_content" || (key == "reasoning" && !have_reasoning_content)) {
        // A null does not set the flag below, so with "reasoning_content": null a text in
        // "reasoning" is still taken.
        if (!Peek('"')) return Skip(d);
        if (key == "reasoning_content") have_reasoning_content = true;
        // String clears its target first, so a reasoning_content that comes second replaces the
        // reasoning text instead of joining it.
        return String(reasoning);
      }
      return Skip(d);
    });
  }

  bool ToolCalls(std::vector<ToolCallFragment>* calls, int depth) {
    calls->clear();
    if (Null()) return true;
    if (!Peek('[')) return false;
    return Array(depth, [&](size_t, int d) {
      // The reference stays valid while this element is parsed, since nothing in between appends
      // to the vector. A null element leaves a fragment with its default values.
      ToolCallFragment& f = calls->emplace_back();
      if (Null()) return true;
      if (!Peek('{')) return false;
      return Object(d, [&](std::string_view key, int d2) {
        if (key == "index") return Int(&f.index);
        if (key == "id") return Text(&f.id);
        if (key == "type") return Text(&f.type);
        if (key == "function") return Function(&f, d2);
        return Skip(d2);
      });
    });
  }

  // The arguments stay undecoded text: the string is unescaped, but the JSON it may hold is not
  // parsed, so a partial piece is accepted.
  bool Function(ToolCallFragment* f, int depth) {
    f->name.clear();
    f->arguments.clear();
    if (Null()) return true;
    if (!Peek('{')) return false;
    return Object(depth, [&](std::string_view key, int d) {
      if (key == "name") return Text(&f->name);
      if (key == "arguments") return Text(&f->arguments);
      return Skip(d);
    });
  }

  // The next unread byte. Only the backtracking in Escape, Lenient and ErrorValue moves it
  // backwards.
  const char* p_;
  const char* end_;
  std::string key_;  // a member name that needed unescaping
  // Choices after the first: checked, then dropped.
  std::string other_content_;
  std::string other_reasoning_;
  std::vector<ToolCallFragment> other_calls_;
  std::string other_refusal_;
  std::string scratch_;       // finish_reason of the other choices
  // UsageValue clears it, so that it speaks for the current usage object alone.
  bool have_cached_ = false;  // prompt_tokens_details.cached_tokens was read
};

}  // namespace

// A fresh Decoder per call, so no state carries over between chunks except what the caller keeps
// in *out, which Decode resets.
bool DecodeChunk(std::string_view json, Chunk* out) { return Decoder(json).Decode(out); }

}  // namespace orv::llm
