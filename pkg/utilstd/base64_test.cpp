#include "pkg/utilstd/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace utilstd {
namespace {

TEST(Base64Test, DecodesAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // decoded bytes, or the error text
  };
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
      ASSERT_TRUE(r.ok()) << testing::PrintToString(c.text) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << testing::PrintToString(c.text);
    } else {
      ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
      EXPECT_EQ(r.error().Message(), c.want) << testing::PrintToString(c.text);
    }
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string data;
  unsigned state = 12345;
  for (int len = 0; len < 300; ++len) {
    std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    encoded.resize(static_cast<std::size_t>(n));
    auto r = DecodeBase64Encoded(encoded);
    ASSERT_TRUE(r.ok()) << len;
    ASSERT_EQ(*r, data) << len;
    state = state * 1103515245 + 12345;
    data.push_back(static_cast<char>(state >> 16));
  }
}

}  // namespace
}  // namespace utilstd
