#include "internal/exporter/configuration/proxy.h"

#include <gtest/gtest.h>

namespace configuration {
namespace {

struct ParseCase {
  const char* text;
  const char* url;
  const char* user;
  const char* password;
  bool has_password;
  const char* host;
  const char* port;
  const char* redacted;
};

TEST(ParseProxyURL, DerivesEscapedUrlAndParts) {
  const ParseCase cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128", "", "", false, "127.0.0.1", "3128",
       "http://127.0.0.1:3128"},
      {"http://proxyuser@127.0.0.1:3128", "http://proxyuser@127.0.0.1:3128", "proxyuser", "", false,
       "127.0.0.1", "3128", "http://proxyuser@127.0.0.1:3128"},
      {"http://u:secret@localhost:8080", "http://u:secret@localhost:8080", "u", "secret", true, "localhost",
       "8080", "http://u:***@localhost:8080"},
      // A raw '@', ':' and blank in the password are escaped for the client.
      {"http://u:p@ss:w rd@localhost:8080", "http://u:p%40ss%3Aw%20rd@localhost:8080", "u", "p@ss:w rd",
       true, "localhost", "8080", "http://u:***@localhost:8080"},
      // Already escaped text is decoded once and escaped once: unchanged meaning.
      {"http://u:p%40ss@localhost", "http://u:p%40ss@localhost", "u", "p@ss", true, "localhost", "",
       "http://u:***@localhost"},
      {"http://dom%5Cuser:x@localhost", "http://dom%5Cuser:x@localhost", "dom\\user", "x", true, "localhost",
       "", "http://dom%5Cuser:***@localhost"},
      {"http://u:@localhost", "http://u:@localhost", "u", "", true, "localhost", "", "http://u:***@localhost"},
      // No scheme: an http proxy.
      {"localhost:3128", "http://localhost:3128", "", "", false, "localhost", "3128", "http://localhost:3128"},
      {"HTTPS://[::1]:443/", "https://[::1]:443/", "", "", false, "[::1]", "443", "https://[::1]:443/"},
      {"socks5://a:b@127.0.0.1:1080", "socks5://a:b@127.0.0.1:1080", "a", "b", true, "127.0.0.1", "1080",
       "socks5://a:***@127.0.0.1:1080"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseProxyURL(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->url, c.url);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->has_password, c.has_password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->Redacted(), c.redacted);
  }
}

TEST(ParseProxyURL, RejectsTextThatIsNoUrlWithoutShowingThePassword) {
  const struct {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": "},
      {"http://localhost:notaport", "parse \"http://localhost:notaport\": "},
      {"http://u:secret@localhost:99999", "parse \"http://u:***@localhost:99999\": "},
      {"http://u:bad%zz@localhost", "parse \"http://u:***@localhost\": invalid URL escape \"%zz\""},
      {"http://u:bad%4@localhost", "parse \"http://u:***@localhost\": invalid URL escape \"%4\""},
      {"http://exa mple:80", "parse \"http://exa mple:80\": "},
      {"", "parse \"\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseProxyURL(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message().rfind(c.error_prefix, 0), 0u) << parsed.error().Message();
    EXPECT_EQ(parsed.error().Message().find("secret"), std::string::npos);
  }
}

TEST(MaskURLPassword, ReplacesOnlyThePassword) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"http://localhost:3128", "http://localhost:3128"},
      {"http://user@localhost:3128", "http://user@localhost:3128"},
      {"http://user:pw@localhost:3128/x", "http://user:***@localhost:3128/x"},
      {"http://user:p@w:d@localhost", "http://user:***@localhost"},
      {"user:pw@localhost", "user:***@localhost"},
      {"http://localhost/a@b", "http://localhost/a@b"},
      {"http://u:pw@[::1", "http://u:***@[::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURLPassword(c.text), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace configuration
