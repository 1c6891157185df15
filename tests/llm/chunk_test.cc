/*
 * Checks DecodeChunk, which turns the JSON text of one stream chunk into a Chunk, against fixed
 * examples and against a second decoder. The tables cover accepted values, integer bounds,
 * rejected texts and every cut-off prefix of a valid chunk. ReferenceDecode performs the same
 * extraction over a parsed Json value, with Text and Int applying the rules for absent, null and
 * mistyped fields. The last test edits valid chunks at random and requires both decoders to agree
 * on acceptance and on the values it compares, so a change of the decoding rules has to be made in
 * both.
 */
#include "llm/chunk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace orv::llm {
namespace {

// A failed decode is reported but does not stop the test, so the caller's own checks still run on
// whatever the chunk holds.
Chunk MustDecode(std::string_view text) {
  Chunk c;
  EXPECT_TRUE(DecodeChunk(text, &c)) << text;
  return c;
}

TEST(DecodeChunk, TypicalChunks) {
  Chunk c =
      MustDecode(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                 R"("model":"deepseek-chat","choices":[{"index":0,"delta":{"content":"你好"},)"
                 R"("finish_reason":null,"logprobs":null}],"usage":null})");
  EXPECT_TRUE(c.has_choices);
  EXPECT_FALSE(c.has_usage);
  EXPECT_EQ(c.content, "你好");
  EXPECT_TRUE(c.tool_calls.empty());

  // The arguments text is itself a piece of JSON cut in the middle. The decoder must hand it over
  // as a plain string and not try to parse it.
  c = MustDecode(
      R"({"choices":[{"index":0,"delta":{"content":null,"tool_calls":[{"index":1,"id":"call_1",)"
      R"("type":"function","function":{"name":"bash","arguments":"{\"cmd\""}}]}}]})");
  EXPECT_EQ(c.content, "");
  ASSERT_EQ(c.tool_calls.size(), 1u);
  EXPECT_EQ(c.tool_calls[0].index, 1);
  EXPECT_EQ(c.tool_calls[0].id, "call_1");
  EXPECT_EQ(c.tool_calls[0].type, "function");
  EXPECT_EQ(c.tool_calls[0].name, "bash");
  EXPECT_EQ(c.tool_calls[0].arguments, "{\"cmd\"");

  // An empty choices array leaves has_choices false: the flag tells that a first choice exists,
  // not that the key was present.
  c = MustDecode(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,)"
                 R"("total_tokens":15,"prompt_cache_hit_tokens":0}})");
  EXPECT_FALSE(c.has_choices);
  EXPECT_TRUE(c.has_usage);
  EXPECT_EQ(c.usage.prompt_tokens, 12);
  EXPECT_EQ(c.usage.completion_tokens, 3);
  EXPECT_EQ(c.usage.total_tokens, 15);
}

TEST(DecodeChunk, ContentEdgeCases) {
  struct Case {
    const char* json;
    std::string content;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"a\nb\t\"q\"\\\/\b\f\r"}}]})", "a\nb\t\"q\"\\/\b\f\r"},
      {R"({"choices":[{"delta":{"content":"\u00e9\u4e16\uD83D\uDE00"}}]})", "é世😀"},
      {R"({"choices":[{"delta":{"content":"x\ud800y"}}]})", "x\xEF\xBF\xBDy"},
      {R"({"choices":[{"delta":{"content":"\udc00\ud800\u0041"}}]})",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\xFF\xC3(b\"}}]}", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
      {R"({"choices":[{"delta":{"\u0063ontent":"escaped key"}}]})", "escaped key"},
      {R"({"choices":[{"delta":{"content":"first","content":"last"}}]})", "last"},
      {R"( { "choices" : [ { "delta" : { "content" : "spaced" } } ] } )", "spaced"},
      {R"({"x":{"y":[1,-2.5e+3,true,false,null,{"z":"w"}]},"choices":[{"delta":{"content":"k"}}]})",
       "k"},
      {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "one"},
      {R"({"choices":[{"delta":null}]})", ""},
      {R"({"choices":[null]})", ""},
      {R"({"choices":[{}]})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustDecode(c.json).content, c.content) << c.json;
  }
}

TEST(DecodeChunk, IntegerLimits) {
  // Both ends of the int64_t range must decode exactly, which a detour through double could not
  // do. A null counter reads as 0, like an absent one.
  Chunk c = MustDecode(
      R"({"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":-9223372036854775808,)"
      R"("total_tokens":null}})");
  EXPECT_EQ(c.usage.prompt_tokens, INT64_MAX);
  EXPECT_EQ(c.usage.completion_tokens, INT64_MIN);
  EXPECT_EQ(c.usage.total_tokens, 0);
}

TEST(DecodeChunk, RejectsMalformedOrMistyped) {
  // The first part breaks JSON syntax; the rest is well-formed but has a wrong type or an integer
  // out of range. Numbers written as 1.0 or 1e3 are refused although their value is whole, and
  // 9223372036854775808 is one above INT64_MAX.
  const char* cases[] = {
      "",
      "null",
      "[]",
      R"("text")",
      R"({"choices":[]} x)",
      R"({"choices":[],})",
      R"({"choices" []})",
      R"({choices:[]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":"x\qy"})",
      R"({"a":"\u12G4"})",
      "{\"a\":\"tab\there\"}",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"choices":{}})",
      R"({"choices":[5]})",
      R"({"choices":[{"delta":[]}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"tool_calls":{}}}]})",
      R"({"choices":[{"delta":{"tool_calls":[5]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":7}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":"f"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
      R"({"choices":[{},{"delta":{"content":5}}]})",  // later choices are checked too
      R"({"usage":[]})",
      R"({"usage":{"prompt_tokens":"1"}})",
      R"({"usage":{"prompt_tokens":9223372036854775808}})",
      R"({"usage":{"total_tokens":1e3}})",
  };
  for (const char* text : cases) {
    Chunk c;
    EXPECT_FALSE(DecodeChunk(text, &c)) << text;
  }
  // The brackets balance, so this is correct JSON and only its nesting depth can be the ground for
  // refusing it.
  std::string deep(1000, '[');
  deep = "{\"a\":" + deep + std::string(1000, ']') + "}";
  Chunk c;
  EXPECT_FALSE(DecodeChunk(deep, &c));
}

TEST(DecodeChunk, EveryTruncationIsRejected) {
  const std::string full =
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"a\u00e9","tool_calls":[{"index":0,)"
      R"("id":"x","function":{"name":"n","arguments":"{}"}}]},"finish_reason":null}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"n":-1.5e2})";
  // The complete text has to decode first; otherwise the failures below could come from a mistake
  // in the sample and not from the cut.
  MustDecode(full);
  // The lengths run from 0, the empty text, to one byte short of the end. The outer brace closes
  // only with the last byte, so no prefix is a complete document, wherever the cut falls.
  for (size_t n = 0; n < full.size(); ++n) {
    Chunk c;
    EXPECT_FALSE(DecodeChunk(std::string_view(full).substr(0, n), &c)) << n;
  }
}

// The reference: the same extraction over a JSON DOM.
bool Text(const Json& obj, const char* key, std::string* out) {
  // Clearing first makes an absent or null key succeed with an empty string. Only a present value
  // of another type is a failure.
  out->clear();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}
bool Int(const Json& obj, const char* key, int64_t* out) {
  *out = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // The parser keeps positive integers as unsigned, so 9223372036854775808 gets this far. Without
  // the check, the conversion to int64_t would turn it into a negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return false;
  *out = it->get<int64_t>();
  return true;
}
// Returns false for malformed or mistyped input. The output may then be partly filled, so callers
// compare fields only after true.
bool ReferenceDecode(std::string_view text, Chunk* out) {
  *out = Chunk{};
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object.
  // The next line therefore refuses broken text and other top-level types alike.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  if (auto u = doc.find("usage"); u != doc.end() && !u->is_null()) {
    if (!u->is_object()) return false;
    out->has_usage = true;
    if (!Int(*u, "prompt_tokens", &out->usage.prompt_tokens) ||
        !Int(*u, "completion_tokens", &out->usage.completion_tokens) ||
        !Int(*u, "total_tokens", &out->usage.total_tokens)) {
      return false;
    }
  }
  auto choices = doc.find("choices");
  if (choices == doc.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  // Only the first choice is kept, but the loop visits all of them, because a mistyped later
  // choice must still reject the whole chunk.
  for (size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = (*choices)[i];
    Chunk one;
    if (!choice.is_null()) {
      if (!choice.is_object()) return false;
      auto delta = choice.find("delta");
      if (delta != choice.end() && !delta->is_null()) {
        if (!delta->is_object() || !Text(*delta, "content", &one.content)) return false;
        auto calls = delta->find("tool_calls");
        if (calls != delta->end() && !calls->is_null()) {
          if (!calls->is_array()) return false;
          for (const Json& f : *calls) {
            // The fragment is added before the null check, so a null entry still counts as one
            // empty fragment and the list sizes stay comparable.
            ToolCallFragment& frag = one.tool_calls.emplace_back();
            if (f.is_null()) continue;
            if (!f.is_object() || !Int(f, "index", &frag.index) || !Text(f, "id", &frag.id) ||
                !Text(f, "type", &frag.type)) {
              return false;
            }
            auto fn = f.find("function");
            if (fn == f.end() || fn->is_null()) continue;
            if (!fn->is_object() || !Text(*fn, "name", &frag.name) ||
                !Text(*fn, "arguments", &frag.arguments)) {
              return false;
            }
          }
        }
      }
    }
    // A first choice that is null or has no delta also sets has_choices, with empty content and no
    // fragments.
    if (i == 0) {
      out->has_choices = true;
      out->content = one.content;
      out->tool_calls = one.tool_calls;
    }
  }
  return true;
}

// Random small edits of valid chunks: the decoder accepts exactly what the
// DOM-based reference accepts, and extracts the same values.
TEST(DecodeChunk, AgreesWithReferenceOnMutations) {
  const std::vector<std::string> bases = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"ab\"c","tool_calls":[{"index":1,)"
      R"("id":"x","type":"function","function":{"name":"n","arguments":"{\"a\":1}"}}]}}],)"
      R"("usage":null})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})",
      R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":null}}],"e":[1,2.5,true]})",
  };
  // These are characters that JSON syntax, numbers, literals and escapes are made of, so edits
  // tend to land near the border between valid and invalid text.
  const std::string alphabet = "{}[]\":,0123-.eEnul tf\\ax";
  // The fixed seed and the generator's standardized sequence produce the same texts on every run,
  // so a reported mismatch can be repeated.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text = bases[iter % bases.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing could use up the text, and the position below is taken modulo its size, which must
    // not be zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t pos = rng() % text.size();
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.erase(pos, 1);
          break;
        case 1:
          text.insert(pos, 1, ch);
          break;
        default:
          text[pos] = ch;
          break;
      }
    }
    Chunk got, want;
    bool ok = DecodeChunk(text, &got);
    bool ref = ReferenceDecode(text, &want);
    ASSERT_EQ(ok, ref) << text;
    // Both decoders refused the text, so there are no values to compare.
    if (!ok) continue;
    ++accepted;
    EXPECT_EQ(got.has_usage, want.has_usage) << text;
    EXPECT_EQ(got.usage.prompt_tokens, want.usage.prompt_tokens) << text;
    EXPECT_EQ(got.usage.completion_tokens, want.usage.completion_tokens) << text;
    EXPECT_EQ(got.usage.total_tokens, want.usage.total_tokens) << text;
    EXPECT_EQ(got.has_choices, want.has_choices) << text;
    EXPECT_EQ(got.content, want.content) << text;
    // A size mismatch must end the test here, since the loop below indexes both lists by the size
    // of one.
    ASSERT_EQ(got.tool_calls.size(), want.tool_calls.size()) << text;
    for (size_t i = 0; i < got.tool_calls.size(); ++i) {
      EXPECT_EQ(got.tool_calls[i].index, want.tool_calls[i].index) << text;
      EXPECT_EQ(got.tool_calls[i].id, want.tool_calls[i].id) << text;
      EXPECT_EQ(got.tool_calls[i].name, want.tool_calls[i].name) << text;
      EXPECT_EQ(got.tool_calls[i].arguments, want.tool_calls[i].arguments) << text;
    }
  }
  EXPECT_GT(accepted, 1000);  // the edits leave enough valid documents to compare
}

}  // namespace
}  // namespace orv::llm
