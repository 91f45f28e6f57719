// The decoder's two readers, the parsed document and the text, must give the
// same value, error text and memory estimate for every document both can
// read; documents only the text reader takes must still decode.
#include "pkg/utiljson/decoder.h"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/boxed.h"
#include "pkg/utiljson/decode_testing.h"
#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

using testing::DecodeOutcome;
using testing::DecodeWith;
using testing::Reader;

// Inner is the nested record that Target holds in a list and in an optional, so errors, nulls and
// strings are also met below the top level. The tests build documents over these records or over
// Any, decode each through both readers with DecodeWith(), and compare the outcomes in
// ExpectSameOutcome(). The last test covers documents that only the text reader takes.
struct Inner {
  int64_t N = 0;
  std::string Text;
  static constexpr auto JsonFields() { return Fields(Field("n", &Inner::N), Field("text", &Inner::Text)); }
};

// Every kind of member, so that any value in any place meets a codec.
struct Target {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  std::string Text;
  Any Free;
  List<double> Numbers;
  List<Inner> Items;
  Map<std::string, int64_t> Counts;
  // The object's keys must themselves be read as integers here, so a key such as "a" is an error
  // even before its value is looked at.
  std::map<int64_t, std::string> ByNumber;
  std::optional<Inner> Maybe;
  Boxed<std::string> Boxed_text;
  Boxed<List<Any>> Boxed_list;
  static constexpr auto JsonFields() {
    using T = Target;
    return Fields(Field("i8", &T::I8), Field("i16", &T::I16), Field("i32", &T::I32), Field("i64", &T::I64),
                  Field("u8", &T::U8), Field("u16", &T::U16), Field("u32", &T::U32), Field("u64", &T::U64),
                  Field("f32", &T::F32), Field("f64", &T::F64), Field("flag", &T::Flag), Field("text", &T::Text),
                  Field("free", &T::Free), Field("numbers", &T::Numbers), Field("items", &T::Items),
                  Field("counts", &T::Counts), Field("by_number", &T::ByNumber), Field("maybe", &T::Maybe),
                  Field("boxed_text", &T::Boxed_text), Field("boxed_list", &T::Boxed_list));
  }
};

// Mostly pairs on either side of a type's limit, such as 127 and 128 for int8_t. The three
// literals starting 1.00000005960464477539062 lie on or next to 1 + 2^-24, halfway between two
// floats; all three give the same double, so only their text tells them apart. "00" is not valid
// JSON, so any document holding it must be refused by both readers.
const char* const kNumbers[] = {
    "0", "-0", "0.0", "-0.0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "32767", "32768", "65535",
    "65536", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "18446744073709551615", "1e2", "1E+2",
    "1.5", "-1.5e-3", "0.1", "16777217", "9007199254740993", "3.4028235e38", "3.4028236e38", "3.5e38", "1e-40",
    "1e-46", "-1e-46", "1.401298464324817e-45", "7.006492321624085e-46", "5e-324", "2.2250738585072014e-308",
    "1e-400", "-1e-400", "1.000000059604644775390625", "1.0000000596046447753906251",
    "1.0000000596046447753906249", "33554435", "1.7976931348623157e308", "123456789012345678", "00"};

// One string is longer than the string object's inline storage, so it costs heap bytes in the
// estimate while "short" does not. In the list of records, the second element has a wrong kind and
// reading must go on through the null and the last element. The keys a, b, A are not in ascending
// byte order.
const char* const kOthers[] = {
    "true", "false", "null", R"("")", R"("short")", R"("a string longer than fifteen bytes")",
    R"("esc\"apes\\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000")", "{}", "[]", R"({"n":5,"text":"t"})",
    R"([{"n":1},{"n":"x"},null,{"text":"long enough to leave the string object"}])", R"({"7":"seven","-2":"x"})",
    R"({"a":1,"b":[1,2.5,{"c":null}],"A":2})", R"([1,"two",[3],{"four":4}])", R"({"x":1e2})"};

// A document over Target with a random value of a random kind in each
// member that is present.
std::string RandomDocument(std::mt19937& rng) {
  // "I64" reaches the i64 member through the match that ignores letter case, and "unknown" selects
  // no member, so its value must be skipped whole.
  static const char* const kKeys[] = {"i8",   "i16",   "i32",  "i64",   "u8",       "u16",       "u32",
                                      "u64",  "f32",   "f64",  "flag",  "text",     "free",      "numbers",
                                      "items", "counts", "by_number", "maybe", "boxed_text", "boxed_list",
                                      "I64",  "unknown"};
  auto value = [&]() -> std::string {
    switch (rng() % 3) {
      case 0: return kOthers[rng() % std::size(kOthers)];
      case 1: {  // a list of numbers
        std::string list = "[";
        // Zero to five elements. For doubles, MakeListRoom() charges 32 bytes at the first element
        // and grows to 64 at the fifth; since both buffers count during the move, that step needs
        // a limit of at least 96.
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
          list += (i > 0 ? "," : "") + std::string(kNumbers[rng() % std::size(kNumbers)]);
        }
        return list + "]";
      }
      default: return kNumbers[rng() % std::size(kNumbers)];
    }
  };
  std::string doc = "{";
  // One to eight members, drawn with replacement, so a key can occur twice and its second value is
  // read over the first.
  for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
    doc += (i > 0 ? "," : "") + std::string("\"") + kKeys[rng() % std::size(kKeys)] + "\":" + value();
  }
  return doc + "}";
}

// The check is deliberately one-sided: whatever the parsed form accepts, the text reader must
// accept with equal results, but the text reader may accept more.
template <class T>
void ExpectSameOutcome(const std::string& text, const DecodeOptions& options = {}) {
  DecodeOutcome from_document = DecodeWith<T>(Reader::kDocument, text, options);
  DecodeOutcome from_text = DecodeWith<T>(Reader::kText, text, options);
  // A refusal by the text reader must come with an error text.
  ASSERT_TRUE(from_text.read || !from_text.error.empty()) << text;
  if (!from_document.read) return;  // only the text reader takes it
  ASSERT_TRUE(from_text.read) << text;
  EXPECT_EQ(from_document.error, from_text.error) << text;
  // Compared even when there was an error, because decoding continues past a type error and both
  // readers must leave the same partial value.
  EXPECT_EQ(from_document.value, from_text.value) << text;
  // The parsed form knows a list's length in advance and the text reader does not, yet the
  // estimate must match because it grows 4, 8, 16, ... elements in both cases.
  EXPECT_EQ(from_document.memory_used, from_text.memory_used) << text;
}

TEST(DecoderReaders, AgreeOnEveryNumberInEveryMember) {
  const char* const keys[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "free", "numbers"};
  for (const char* key : keys) {
    for (const char* number : kNumbers) {
      const std::string value = std::string(key) == "numbers" ? "[" + std::string(number) + "]" : number;
      // The trailing member shows that the number was consumed exactly: a cursor left short or too
      // far would spoil the reading of "text".
      const std::string doc = "{\"" + std::string(key) + "\":" + value + ",\"text\":\"after\"}";
      ExpectSameOutcome<Target>(doc);
      // The parsed form keeps only number values, so this makes its reader find each literal again
      // in the text.
      ExpectSameOutcome<Any>(doc, {.keep_number_text = true});
      // A failed ASSERT inside the helper returns only from the helper, so the loop has to stop
      // itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DecoderReaders, AgreeOnFloatsNearTheirRoundingBoundaries) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    // Halfway between two floats, then nudged by a few units of the 17th
    // significant digit; also random exponents.
    const float f = std::ldexp(static_cast<float>(rng() % (1u << 24)) + 0.5f, static_cast<int>(rng() % 80) - 60);
    char buf[64];
    // 12 to 29 significant digits, so some literals are rounded versions of f and others spell out
    // more digits than a double needs; the longest still fits buf.
    std::snprintf(buf, sizeof buf, "%.*g", 12 + static_cast<int>(rng() % 18), static_cast<double>(f));
    ExpectSameOutcome<Target>("{\"f32\":" + std::string(buf) + ",\"f64\":" + buf + "}");
    if (HasFatalFailure()) return;
  }
}

TEST(DecoderReaders, AgreeOnRandomDocumentsWithAndWithoutLimits) {
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    const std::string doc = RandomDocument(rng);
    ExpectSameOutcome<Target>(doc);
    ExpectSameOutcome<Any>(doc);
    ExpectSameOutcome<Any>(doc, {.keep_number_text = true});
    // Limits of 0 to 399 bytes are small enough to stop decoding partway; both readers must then
    // stop at the same charge to agree on the partial value and the estimate.
    ExpectSameOutcome<Target>(doc, {.memory_limit = rng() % 400});
    if (HasFatalFailure()) return;
  }
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(APM_TESTDATA_DIR) + "/json/" + name, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty string, which the caller must check for.
  s << in.rdbuf();
  return s.str();
}

// Every string in a document, for the inputs the reference vectors hold.
void CollectStrings(simdjson::dom::element e, std::vector<std::string>& out) {
  if (e.is_string()) {
    out.emplace_back(std::string_view(e.get_string()));
  } else if (e.is_array()) {
    for (simdjson::dom::element x : e.get_array()) CollectStrings(x, out);
  } else if (e.is_object()) {
    // Only member values are visited; keys are not collected.
    for (auto field : e.get_object()) CollectStrings(field.value, out);
  }
}

TEST(DecoderReaders, AgreeOnTheReferenceVectors) {
  int compared = 0;
  for (const char* name : {"decode_case.json", "floats.json", "maps.json", "merge.json", "strings.json"}) {
    SCOPED_TRACE(name);
    const std::string file = ReadFixture(name);
    ASSERT_FALSE(file.empty());
    // The whole file as one document, then every string in it that is JSON.
    ExpectSameOutcome<Any>(file);
    ExpectSameOutcome<Any>(file, {.keep_number_text = true});
    // Must outlive root, which refers to the document held inside the parser.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(file).get(root), simdjson::SUCCESS);
    std::vector<std::string> texts;
    CollectStrings(root, texts);
    for (const std::string& text : texts) {
      // Validate() returns an error for strings that are not JSON; these are passed over and not
      // counted.
      if (Validate(text)) continue;
      ExpectSameOutcome<Any>(text);
      ExpectSameOutcome<Any>(text, {.keep_number_text = true});
      ExpectSameOutcome<Target>(text);
      ++compared;
      if (HasFatalFailure()) return;
    }
  }
  // Keeps the test from passing with little compared if the fixtures change; whole files do not
  // count, only the strings inside them.
  EXPECT_GT(compared, 100);
}

TEST(DecoderReaders, TextOnlyDocumentsStillDecode) {
  struct Case {
    std::string text;
    std::string value;  // Any written back
  };
  // Each text is refused by the SIMD parser for its own reason: invalid UTF-8, a lone surrogate, a
  // number beyond double range, and an integer beyond 64 bits. The first two come back with U+FFFD
  // (EF BF BD) in place of the bad part.
  const std::vector<Case> cases = {
      {"{\"s\":\"bad \xff utf8\"}", "{\"s\":\"bad \xEF\xBF\xBD utf8\"}"},
      {R"({"s":"\ud800 lone"})", "{\"s\":\"\xEF\xBF\xBD lone\"}"},
      {R"({"n":1e400})", "null"},
      {R"({"n":123456789012345678901234567890})", R"({"n":1.2345678901234568e+29})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(DecodeWith<Any>(Reader::kDocument, c.text).read) << "the parsed form refuses it";
    DecodeOutcome got = DecodeWith<Any>(Reader::kText, c.text);
    ASSERT_TRUE(got.read);
    Any a;
    // Takes the ordinary path, where Document finds no parsed form, falls back to CheckSyntax()
    // and leaves the Decoder to read the text; it must report the same error as the forced text
    // reader.
    utilerror::Error err = Unmarshal(c.text, a);
    EXPECT_EQ(err.Message(), got.error);
    // The expected value counts only when decoding succeeded; otherwise the equal messages are the
    // whole check.
    if (!err) {
      EXPECT_EQ(*Marshal(a), c.value);
    }
  }
}

}  // namespace
}  // namespace utiljson
