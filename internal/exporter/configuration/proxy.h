// Proxy URL handling for the configuration record.
//
// ParseProxyURL turns the "proxy.url" text into a ProxyURL whose `url` is safe
// to hand to the HTTP client: the user name and password are percent-escaped,
// so a password written as typed ("p@ss:w rd") reaches the proxy unchanged.
// A text without "scheme://" is taken as an http proxy ("proxy.local:3128").
//
// MaskURLPassword returns a text fit for logs and error messages: the password
// of the user part, when there is one, is replaced by "***"; it works on texts
// that do not parse as well.
#pragma once

#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace configuration {

struct ProxyURL {
  std::string scheme;    // lower case, e.g. "http"
  std::string user;      // decoded; empty when the URL has no user part
  std::string password;  // decoded
  bool has_password = false;
  std::string host;      // as written in the URL ("[::1]" for IPv6)
  std::string port;      // decimal text; empty when the URL names none
  std::string url;       // full URL with escaped credentials, for the HTTP client

  // The URL with the password shown as "***".
  std::string Redacted() const;

  bool operator==(const ProxyURL&) const = default;
};

utilerror::Result<ProxyURL> ParseProxyURL(std::string_view text);

std::string MaskURLPassword(std::string_view text);

}  // namespace configuration
