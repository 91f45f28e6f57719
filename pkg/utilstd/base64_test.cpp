/*
 * Holds the base64 encoder and decoder against fixed texts, the system's encoder and a plain model
 * of the decoding rules. Fixed cases pin results and error offsets, and a growing pseudo-random
 * text is encoded both ways and decoded again. Randomly damaged texts then go through ModelDecode
 * and both decoding functions, which must agree on success, bytes and message. One output buffer
 * is carried through those rounds, so bytes left from an earlier text would show.
 */
#include "pkg/utilstd/base64.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utilstd/base64_reference.h"

namespace utilstd {
namespace {

TEST(Base64Test, DecodesAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // decoded bytes, or the error text
  };
  // Offsets count from 0 in the text as given, line ends included: in "Y\nW*j" the star is the
  // third character kept but is reported at 3. When the kept length is not a multiple of 4, the
  // offset is the start of the incomplete group, so "YWJjZA" gives 4.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YWJjZA==", true, "abcd"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"YW\r\nJj\n", true, "abc"},  // line ends are skipped anywhere
      {"\r\n", true, ""},
      {"YQ=\n=", true, "a"},
      {"YR==", true, "a"},  // leftover bits are ignored
      {"YQ", false, "illegal base64 data at input byte 0"},
      {"YWJjZA", false, "illegal base64 data at input byte 4"},
      {"YQ=", false, "illegal base64 data at input byte 0"},
      {"Y===", false, "illegal base64 data at input byte 1"},
      {"====", false, "illegal base64 data at input byte 0"},
      {"YQ=a", false, "illegal base64 data at input byte 3"},
      {"YQ==YQ==", false, "illegal base64 data at input byte 2"},
      {"YW J", false, "illegal base64 data at input byte 2"},
      {"YW-_", false, "illegal base64 data at input byte 2"},  // URL alphabet
      {"Y\nW*j", false, "illegal base64 data at input byte 3"},
      {"YWJj\t", false, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = DecodeBase64Encoded(c.text);
    if (c.ok) {
      // ASSERT rather than EXPECT, as the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << testing::PrintToString(c.text) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << testing::PrintToString(c.text);
    } else {
      ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
      EXPECT_EQ(r.error().Message(), c.want) << testing::PrintToString(c.text);
    }
  }
}

TEST(Base64Test, EncodesTheStandardVectors) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(EncodeBase64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Encoding agrees with the system's encoder, and decoding gives the bytes back.
TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string data;
  // A fixed seed gives the same bytes in every run.
  unsigned state = 12345;
  // The data grows by one byte a round, so lengths 0 to 299 are tried and with them all three
  // sizes of the last group.
  for (int len = 0; len < 300; ++len) {
    const std::string encoded = ReferenceBase64Encode(data);
    ASSERT_EQ(EncodeBase64(data), encoded) << len;
    auto r = DecodeBase64Encoded(encoded);
    ASSERT_TRUE(r.ok()) << len;
    ASSERT_EQ(*r, data) << len;
    state = state * 1103515245 + 12345;
    // Unsigned arithmetic wraps by definition. The byte comes from bits 16 to 23, as the lowest
    // bits of such a generator repeat after short periods.
    data.push_back(static_cast<char>(state >> 16));
  }
}


std::string Encode(const std::string& data) { return ReferenceBase64Encode(data); }

// A plain character-at-a-time model of the decoding rules, error offsets
// included, to hold the table-driven decoder against.
utilerror::Result<std::string> ModelDecode(std::string_view text) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  std::vector<std::size_t> where;  // offset in `text` of each clean character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    where.push_back(i);
  }
  auto illegal = [&](std::size_t at) {
    // An index into `clean` is turned back into an offset in `text`, so skipped line ends count.
    return utilerror::Error("illegal base64 data at input byte " +
                            std::to_string(at < where.size() ? where[at] : text.size()));
  };
  // The length is judged before any character: "A*" is reported at 0, the start of its group, and
  // not at the star.
  if (clean.size() % 4 != 0) return illegal(clean.size() / 4 * 4);
  std::string out;
  for (std::size_t q = 0; q < clean.size(); q += 4) {
    const bool last = q + 4 == clean.size();
    unsigned bits = 0;
    int data_chars = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[q + k];
      const std::size_t v = kAlphabet.find(c);
      // A letter in the fourth place after "=" in the third is refused even though it is in the
      // alphabet: "YQ=a" fails at 3.
      const bool after_pad = k == 3 && clean[q + 2] == '=';
      if (v != std::string_view::npos && !after_pad) {
        // The four characters fill 24 bits from the top, with shifts 18, 12, 6 and 0. "YWJj" has
        // the values 24, 22, 9 and 35, which make 0x616263, the bytes of "abc".
        bits |= static_cast<unsigned>(v) << (18 - 6 * k);
        ++data_chars;
        continue;
      }
      // Padding counts only in the last two places of the last group: "YQ==YQ==" fails at 2 and
      // "Y===" at 1.
      if (last && k >= 2 && c == '=') continue;  // "xx==" or "xxx="
      return illegal(q + k);
    }
    // n data characters give n - 1 bytes, read from the top. "YR==" makes 0x611000 and gives the
    // one byte 0x61; the bits below it are never looked at.
    for (int b = 0; b < data_chars - 1; ++b) out.push_back(static_cast<char>(bits >> (16 - 8 * b)));
  }
  return out;
}

TEST(Base64Test, AgreesWithModelOnDamagedText) {
  std::mt19937 rng(20240607);
  // A mix of characters that are skipped, valid, padding or refused. The explicit lengths are
  // needed for the zero byte.
  const std::string kDamage = std::string("=\n\r -_*A/+\t", 11) + std::string("\0\xff", 2);
  std::string reused = std::string(5000, 'x');  // a buffer carried across decodes
  for (int round = 0; round < 20000; ++round) {
    std::string data(rng() % 64, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string text = Encode(data);
    // Line ends here and there, and usually one at the end as on the wire.
    for (unsigned ends = rng() % 4 == 0 ? rng() % 3 : 0; ends > 0; --ends) {
      // The + 1 allows a place after the last character and keeps the divisor above zero for an
      // empty text.
      text.insert(rng() % (text.size() + 1), rng() % 2 ? "\n" : "\r\n");
    }
    if (rng() % 4 != 0) text += rng() % 2 ? "\n" : "\r\n";
    // Erasing can empty the text, so that is tested before each step; rng() % 0 would be
    // undefined.
    for (unsigned damage = rng() % 3; damage > 0 && !text.empty(); --damage) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = kDamage[rng() % kDamage.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, kDamage[rng() % kDamage.size()]);
          break;
      }
    }
    const utilerror::Result<std::string> want = ModelDecode(text);
    const utilerror::Result<std::string> got = DecodeBase64Encoded(text);
    const utilerror::Error into = DecodeBase64Into(text, reused);
    ASSERT_EQ(got.ok(), want.ok()) << testing::PrintToString(text);
    // An Error is true on failure while ok() is true on success, hence the negation.
    ASSERT_EQ(static_cast<bool>(into), !want.ok()) << testing::PrintToString(text);
    if (want.ok()) {
      ASSERT_EQ(*got, *want) << testing::PrintToString(text);
      ASSERT_EQ(reused, *want) << testing::PrintToString(text);
    } else {
      ASSERT_EQ(got.error().Message(), want.error().Message()) << testing::PrintToString(text);
      ASSERT_EQ(into.Message(), want.error().Message()) << testing::PrintToString(text);
    }
  }
}

// The texts get shorter, 3000 bytes, then 2, then none, so a buffer that is not cut to the new
// length fails.
TEST(Base64Test, ReusedBufferHoldsOnlyTheLatestText) {
  std::string out;
  ASSERT_FALSE(DecodeBase64Into(Encode(std::string(3000, 'a')) + "\n", out));
  EXPECT_EQ(out, std::string(3000, 'a'));
  ASSERT_FALSE(DecodeBase64Into("YWI=\r\n", out));
  EXPECT_EQ(out, "ab");
  ASSERT_FALSE(DecodeBase64Into("\n", out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace utilstd
