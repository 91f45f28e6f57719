#include "pkg/utilhttp/url.h"

#include <gtest/gtest.h>

namespace utilhttp {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme, host, hostname, port, path, query, fragment;
};

TEST(URLTest, ParsesComponentsAndGivesTheTextBack) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:8080/arh/data?license.key=k&x=1", "http", "127.0.0.1:8080", "127.0.0.1", "8080",
       "/arh/data", "license.key=k&x=1", ""},
      {"HTTPS://collector.test", "https", "collector.test", "collector.test", "", "", "", ""},
      {"http://[::1]:9/a%20b#frag", "http", "[::1]:9", "::1", "9", "/a%20b", "", "frag"},
      {"http://user:p%40ss@proxy.test:3128", "http", "proxy.test:3128", "proxy.test", "3128", "", "", ""},
      {"/relative/path?q", "", "", "", "", "/relative/path", "q", ""},
      {"relative", "", "", "", "", "relative", "", ""},
      {"http://host/?", "http", "host", "host", "", "/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::Parse(c.text);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(url->Scheme(), c.scheme);
    EXPECT_EQ(url->Host(), c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->RawPath(), c.path);
    EXPECT_EQ(url->RawQuery(), c.query);
    EXPECT_EQ(url->Fragment(), c.fragment);
    std::string expected = c.text;
    if (c.scheme == "https" && c.text.rfind("HTTPS", 0) == 0) expected = "https" + c.text.substr(5);
    EXPECT_EQ(url->String(), expected);
  }
}

TEST(URLTest, UserInformationIsDecodedAndRedacted) {
  auto url = URL::Parse("http://user:p%40ss@proxy.test:3128/");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->HasUser());
  EXPECT_TRUE(url->HasPassword());
  EXPECT_EQ(url->Username(), "user");
  EXPECT_EQ(url->Password(), "p@ss");
  EXPECT_EQ(url->Redacted(), "http://user:***@proxy.test:3128/");

  auto no_password = URL::Parse("http://user@proxy.test/");
  ASSERT_TRUE(no_password.ok());
  EXPECT_FALSE(no_password->HasPassword());
  EXPECT_EQ(no_password->Redacted(), "http://user@proxy.test/");
}

TEST(URLTest, RejectsMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/\n", "parse \"http://host/\n\": invalid control character in URL"},
      {"a:b/c", ""},  // opaque URL with scheme "a": valid
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      // The password never appears in the error.
      {"http://u:secret@host:x/", "parse \"http://u:***@host:x/\": invalid port \":x\" after host"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto url = URL::Parse(text);
    if (error.empty()) {
      EXPECT_TRUE(url.ok());
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().Message(), error);
    }
  }
}

TEST(URLTest, RequestURIMustBeAbsolute) {
  EXPECT_TRUE(URL::ParseRequestURI("http://host/p?q#not-a-fragment").ok());
  EXPECT_TRUE(URL::ParseRequestURI("/only/path").ok());
  auto relative = URL::ParseRequestURI("relative/path");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(), "parse \"relative/path\": invalid URI for request");
  auto empty = URL::ParseRequestURI("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "parse \"\": empty url");
}

}  // namespace
}  // namespace utilhttp
