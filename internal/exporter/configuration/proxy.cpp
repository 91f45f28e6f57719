#include "internal/exporter/configuration/proxy.h"

#include <memory>
#include <string>

#include "pkg/utilhttp/url.h"

namespace configuration {
namespace {

// The pieces of a URL text that matter for credentials. The authority ends at
// the first '/', '?' or '#'; inside it the last '@' ends the user part, so a
// password may hold a raw '@'.
struct UrlParts {
  bool has_scheme = false;
  std::string_view scheme;
  bool has_userinfo = false;
  std::string_view userinfo;
  std::string_view rest;  // host, port and whatever follows
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UrlParts Split(std::string_view text) {
  UrlParts parts;
  std::string_view after = text;
  size_t sep = text.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    bool valid = true;
    for (size_t i = 0; i < sep && valid; ++i) valid = IsSchemeChar(text[i], i == 0);
    if (valid) {
      parts.has_scheme = true;
      parts.scheme = text.substr(0, sep);
      after = text.substr(sep + 3);
    }
  }
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = after.substr(0, at);
    parts.rest = after.substr(at + 1);
  } else {
    parts.rest = after;
  }
  return parts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utilerror::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return utilerror::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

utilerror::Error ParseError(std::string_view text, const std::string& reason) {
  return utilerror::Error("parse \"" + MaskURLPassword(text) + "\": " + reason);
}

}  // namespace

std::string ProxyURL::Redacted() const { return MaskURLPassword(url); }

std::string MaskURLPassword(std::string_view text) {
  UrlParts parts = Split(text);
  if (!parts.has_userinfo) return std::string(text);
  size_t colon = parts.userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  // userinfo is a view into text, so its offset locates the password.
  size_t password_start = static_cast<size_t>(parts.userinfo.data() - text.data()) + colon + 1;
  size_t password_end = static_cast<size_t>(parts.rest.data() - text.data()) - 1;  // the '@'
  std::string out(text.substr(0, password_start));
  out += "***";
  out += text.substr(password_end);
  return out;
}

utilerror::Result<ProxyURL> ParseProxyURL(std::string_view text) {
  UrlParts parts = Split(text);
  ProxyURL proxy;
  proxy.scheme = parts.has_scheme ? Lower(parts.scheme) : "http";

  std::string userinfo;
  if (parts.has_userinfo) {
    std::string_view user = parts.userinfo;
    std::string_view password;
    size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      password = user.substr(colon + 1);
      user = user.substr(0, colon);
      proxy.has_password = true;
    }
    auto decoded_user = Unescape(user);
    if (!decoded_user.ok()) return ParseError(text, decoded_user.error().Message());
    auto decoded_password = Unescape(password);
    if (!decoded_password.ok()) return ParseError(text, decoded_password.error().Message());
    proxy.user = *decoded_user;
    proxy.password = *decoded_password;
    userinfo = Escape(proxy.user);
    if (proxy.has_password) userinfo += ":" + Escape(proxy.password);
    userinfo += "@";
  }
  proxy.url = proxy.scheme + "://" + userinfo + std::string(parts.rest);

  // The rebuilt text must be a URL with a host name and, when it names a
  // port, one that TCP can use.
  utilerror::Result<utilhttp::URL> parsed = utilhttp::URL::Parse(proxy.url);
  if (!parsed.ok()) {
    // The parser's reason, without its own "parse ..." prefix, which names
    // the rebuilt text rather than the configured one.
    std::string reason = parsed.error().Message();
    const size_t colon = reason.find("\": ");
    if (reason.rfind("parse \"", 0) == 0 && colon != std::string::npos) reason = reason.substr(colon + 3);
    return ParseError(text, reason);
  }
  if (parsed->Hostname().empty()) return ParseError(text, "no host name");
  const std::string port = parsed->Port();
  if (!port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) {
    return ParseError(text, "port number out of range");
  }
  proxy.host = parsed->Hostname();
  if (proxy.host.find(':') != std::string::npos) proxy.host = "[" + proxy.host + "]";  // IPv6 as written
  proxy.port = port;
  return proxy;
}

}  // namespace configuration
