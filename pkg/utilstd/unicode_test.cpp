#include "pkg/utilstd/unicode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utilstd {
namespace {

TEST(UnicodeTest, ToLowerRuneAcrossScripts) {
  struct Case {
    const char* block;
    char32_t upper, lower;
  };
  const std::vector<Case> cases = {
      {"Basic Latin", U'A', U'a'},
      {"Basic Latin unchanged", U'a', U'a'},
      {"Basic Latin digit", U'7', U'7'},
      {"Latin-1", U'\u00C0', U'\u00E0'},
      {"Latin-1 multiplication sign", U'\u00D7', U'\u00D7'},
      {"Latin-1 thorn", U'\u00DE', U'\u00FE'},
      {"Latin Extended-A pair", U'\u0100', U'\u0101'},
      {"Latin Extended-A lower stays", U'\u0101', U'\u0101'},
      {"Latin Extended-A dotted I", U'\u0130', U'i'},
      {"Latin Extended-A odd pairs", U'\u0139', U'\u013A'},
      {"Latin Extended-A Y diaeresis", U'\u0178', U'\u00FF'},
      {"Latin Extended-B", U'\u0181', U'\u0253'},
      {"Latin Extended-B title case", U'\u01C5', U'\u01C6'},
      {"Latin Extended-B upper", U'\u01C4', U'\u01C6'},
      {"Greek", U'\u0391', U'\u03B1'},
      {"Greek sigma", U'\u03A3', U'\u03C3'},
      {"Greek tonos", U'\u0386', U'\u03AC'},
      {"Cyrillic", U'\u0410', U'\u0430'},
      {"Cyrillic Io", U'\u0401', U'\u0451'},
      {"Cyrillic pair", U'\u0460', U'\u0461'},
      {"Armenian", U'\u0531', U'\u0561'},
      {"Georgian", U'\u10A0', U'\u2D00'},
      {"Georgian Mtavruli", U'\u1C90', U'\u10D0'},
      {"Latin Extended Additional", U'\u1E00', U'\u1E01'},
      {"Latin Extended Additional sharp s", U'\u1E9E', U'\u00DF'},
      {"Greek Extended", U'\u1F08', U'\u1F00'},
      {"Greek Extended title", U'\u1F88', U'\u1F80'},
      {"Letterlike Ohm", U'\u2126', U'\u03C9'},
      {"Letterlike Kelvin", U'\u212A', U'k'},
      {"Roman numeral", U'\u216B', U'\u217B'},
      {"Circled letter", U'\u24B6', U'\u24D0'},
      {"Fullwidth", U'\uFF21', U'\uFF41'},
      {"Deseret", U'\U00010400', U'\U00010428'},
      {"Adlam", U'\U0001E900', U'\U0001E922'},
      {"CJK unchanged", U'\u4E2D', U'\u4E2D'},
      {"beyond the tables", U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerRune(c.upper), c.lower) << c.block;
}

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string bytes;
    char32_t rune;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC3", kReplacementChar, 1},              // cut short
      {"\xC0\x80", kReplacementChar, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\x80", kReplacementChar, 1},              // stray continuation byte
      {"\xEF\xBF\xBD", kReplacementChar, 3},      // U+FFFD itself is valid
      {"", kReplacementChar, 0},
      // Each form at its smallest value, and the overlong spelling just below it.
      {"\xC1\xBF", kReplacementChar, 1},
      {"\xC2\x80", U'\u0080', 2},
      {"\xE0\x9F\xBF", kReplacementChar, 1},
      {"\xE0\xA0\x80", U'\u0800', 3},
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},
      {"\xF0\x90\x80\x80", U'\U00010000', 4},
      // Around the surrogates and the end of the code space.
      {"\xED\x9F\xBF", U'\uD7FF', 3},
      {"\xED\xBF\xBF", kReplacementChar, 1},
      {"\xEE\x80\x80", U'\uE000', 3},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      // Cut short or broken after the first byte; only that byte is consumed.
      {"\xE2\x82", kReplacementChar, 1},
      {"\xE2\x28\xA1", kReplacementChar, 1},
      {"\xF0\x9F\x98", kReplacementChar, 1},
      {"\xF0\x9F\x98\x41", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.bytes);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.bytes);
  }
}

TEST(UnicodeTest, ValidUtf8AndAppendRune) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("h\xC3\xA9llo"));
  EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x98\x80 \xE2\x82\xAC"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("ok\xE2\x82"));    // cut short at the end

  for (char32_t r : {U'A', U'\u00E9', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    AppendRune(text, r);
    EXPECT_EQ(DecodeRune(text).rune, r);
    EXPECT_EQ(DecodeRune(text).width, text.size());
  }
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string text;
    AppendRune(text, r);
    EXPECT_EQ(text, "\xEF\xBF\xBD") << static_cast<uint32_t>(r);
  }
}

// Folding agrees with lower-casing except for the lower-case letters that
// fold onto another lower-case letter, and the dotted capital I, which
// lower-cases to i but folds to nothing else.
TEST(UnicodeTest, FoldRuneWhereItDiffersFromToLowerRune) {
  struct Case {
    const char* letter;
    char32_t r, folded;
    bool lower_differs;  // ToLowerRune(r) is not `folded`
  };
  const std::vector<Case> cases = {
      {"long s", U'\u017F', U's', true},
      {"micro sign", U'\u00B5', U'\u03BC', true},
      {"final sigma", U'\u03C2', U'\u03C3', true},
      {"theta symbol", U'\u03D1', U'\u03B8', true},
      {"kappa symbol", U'\u03F0', U'\u03BA', true},
      {"prosgegrammeni", U'\u1FBE', U'\u03B9', true},
      {"long s with dot", U'\u1E9B', U'\u1E61', true},
      {"old Cyrillic ve", U'\u1C80', U'\u0432', true},
      {"dotted capital I", U'\u0130', U'\u0130', true},
      {"ASCII", U'K', U'k', false},
      {"Kelvin sign", U'\u212A', U'k', false},
      {"capital sigma", U'\u03A3', U'\u03C3', false},
      {"capital sharp s", U'\u1E9E', U'\u00DF', false},
      {"title-case dz", U'\u01C5', U'\u01C6', false},
      {"Cherokee", U'\u13A0', U'\uAB70', false},
      {"dotless i", U'\u0131', U'\u0131', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldRune(c.r), c.folded) << c.letter;
    EXPECT_EQ(ToLowerRune(c.r) != c.folded, c.lower_differs) << c.letter;
  }
}

TEST(UnicodeTest, ToLowerTexts) {
  EXPECT_EQ(ToLower("MiXeD 123"), "mixed 123");
  EXPECT_EQ(ToLower("\xCE\x91\xCE\x92\xCE\x93 ABC"), "\xCE\xB1\xCE\xB2\xCE\xB3 abc");  // ΑΒΓ
  EXPECT_EQ(ToLower("\xC4\xB0I"), "ii");  // lengths may shrink
  EXPECT_EQ(ToLower("a\xFF" "B\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(UnicodeTest, ToUpperRune) {
  struct Case {
    const char* letter;
    char32_t r, upper;
  };
  const std::vector<Case> cases = {
      {"ASCII", U'b', U'B'},
      {"ASCII capital stays", U'B', U'B'},
      {"ASCII digit", U'7', U'7'},
      {"i is plain I, not I with dot", U'i', U'I'},
      {"dotless i", U'\u0131', U'I'},
      {"I with dot stays", U'\u0130', U'\u0130'},
      {"long s", U'\u017F', U'S'},
      {"micro sign", U'\u00B5', U'\u039C'},
      {"Greek mu", U'\u03BC', U'\u039C'},
      {"final sigma", U'\u03C2', U'\u03A3'},
      {"theta symbol", U'\u03D1', U'\u0398'},
      {"theta takes its own capital", U'\u03B8', U'\u0398'},
      {"KELVIN SIGN stays", U'\u212A', U'\u212A'},
      {"k takes K, not KELVIN SIGN", U'k', U'K'},
      {"a ring takes its letter, not ANGSTROM SIGN", U'\u00E5', U'\u00C5'},
      {"omega takes its letter, not OHM SIGN", U'\u03C9', U'\u03A9'},
      {"sharp s has no simple capital", U'\u00DF', U'\u00DF'},
      {"y diaeresis", U'\u00FF', U'\u0178'},
      {"digraph dz takes DZ", U'\u01C6', U'\u01C4'},
      {"title-case Dz takes DZ", U'\u01C5', U'\u01C4'},
      {"Cyrillic", U'\u0430', U'\u0410'},
      {"old Cyrillic form", U'\u1C80', U'\u0412'},
      {"Georgian Mkhedruli", U'\u10D0', U'\u1C90'},
      {"Cherokee small", U'\uAB70', U'\u13A0'},
      {"Greek with prosgegrammeni", U'\u1F80', U'\u1F88'},
      {"Greek title case stays", U'\u1F88', U'\u1F88'},
      {"Adlam", U'\U0001E922', U'\U0001E900'},
      {"Roman numeral", U'\u2170', U'\u2160'},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUpperRune(c.r), c.upper) << c.letter;
  // Every letter that ToLowerRune gives back is upper-cased to a capital
  // that lower-cases to it again.
  for (char32_t r = 0; r < 0x20000; ++r) {
    const char32_t lower = ToLowerRune(r);
    if (lower == r) continue;
    EXPECT_EQ(ToLowerRune(ToUpperRune(lower)), lower) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(UnicodeTest, ToUpperTexts) {
  EXPECT_EQ(ToUpper("MiXeD 123"), "MIXED 123");
  EXPECT_EQ(ToUpper("byte\u017F"), "BYTES");
  EXPECT_EQ(ToUpper("\u00B5s"), "\u039CS");
  EXPECT_EQ(ToUpper("a\xFF" "b\xC3"), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}

TEST(UnicodeTest, WideTextsRoundTrip) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string back;  // FromWide(ToWide(utf8))
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII path", "C:/Program Files/relay/logs", "C:/Program Files/relay/logs"},
      {"two-byte letters", "r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9"},
      {"three-byte letters", "\xE6\x97\xA5\xE5\xBF\x97", "\xE6\x97\xA5\xE5\xBF\x97"},
      {"beyond the basic plane", "a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b"},
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromWide(ToWide(c.utf8)), c.back) << c.name;
  }
  // Code units as the system sees them.
  const std::wstring wide = ToWide("\xC3\xA9\xF0\x9F\x98\x80");
  if constexpr (sizeof(wchar_t) == 2) {
    EXPECT_EQ(wide, (std::wstring{wchar_t(0xE9), wchar_t(0xD83D), wchar_t(0xDE00)}));
  } else {
    EXPECT_EQ(wide, (std::wstring{wchar_t(0xE9), wchar_t(0x1F600)}));
  }
  // A lone surrogate half from the system becomes U+FFFD.
  if constexpr (sizeof(wchar_t) == 2) {
    EXPECT_EQ(FromWide(std::wstring{wchar_t(0xD800), L'x'}), "\xEF\xBF\xBDx");
  }
}

}  // namespace
}  // namespace utilstd
