#include "pkg/utilhttp/url.h"

#include <algorithm>
#include <cctype>

namespace utilhttp {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ContainsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The text shown in parse errors: a password in the authority becomes "***".
std::string RedactText(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

utilerror::Error ParseError(std::string_view text, const std::string& reason) {
  return utilerror::Error("parse \"" + RedactText(text) + "\": " + reason);
}

// Checks the percent escapes of a component; returns the reason on failure.
std::optional<std::string> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
    }
    i += 2;
  }
  return std::nullopt;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ":digits" or empty.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlpha(c) || IsDigit(c)) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// Validates the host part of an authority; returns the reason on failure.
std::optional<std::string> CheckHost(std::string_view host) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return "invalid port \"" + std::string(colon_port) + "\" after host";
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      colon_port = host.substr(colon);
      if (!ValidOptionalPort(colon_port)) {
        return "invalid port \"" + std::string(colon_port) + "\" after host";
      }
    }
  }
  for (char c : host) {
    if (!ValidHostChar(c)) return "invalid character \"" + std::string(1, c) + "\" in host name";
  }
  return CheckEscapes(host);
}

}  // namespace

utilerror::Result<URL> URL::Parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    has_fragment = true;
  }
  utilerror::Result<URL> parsed = ParseInternal(rest, false);
  if (!parsed.ok()) {
    return ParseError(text, parsed.error().Message());
  }
  if (has_fragment) {
    if (auto bad = CheckEscapes(fragment)) return ParseError(text, *bad);
    parsed->fragment_ = std::string(fragment);
  }
  return parsed;
}

utilerror::Result<URL> URL::ParseRequestURI(std::string_view text) {
  utilerror::Result<URL> parsed = ParseInternal(text, true);
  if (!parsed.ok()) return ParseError(text, parsed.error().Message());
  return parsed;
}

// Returns the bare reason on failure; the public functions wrap it.
utilerror::Result<URL> URL::ParseInternal(std::string_view text, bool request_uri) {
  if (ContainsControl(text)) return utilerror::Error("invalid control character in URL");
  if (text.empty() && request_uri) return utilerror::Error("empty url");
  URL url;
  if (text == "*") {
    url.path_ = "*";
    return url;
  }

  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return utilerror::Error("missing protocol scheme");
      url.scheme_ = std::string(text.substr(0, i));
      std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query_ = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme_.empty()) {
      url.opaque_ = std::string(rest);
      return url;
    }
    if (request_uri) return utilerror::Error("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return utilerror::Error("first path segment in URL cannot contain colon");
    }
  }

  bool has_authority = rest.substr(0, 2) == "//" &&
                       (!url.scheme_.empty() || (!request_uri && rest.substr(0, 3) != "///"));
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return utilerror::Error("invalid userinfo");
      if (auto bad = CheckEscapes(userinfo)) return utilerror::Error(*bad);
      url.has_user_ = true;
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        url.username_ = std::string(userinfo.substr(0, colon));
        url.password_ = std::string(userinfo.substr(colon + 1));
        url.has_password_ = true;
      } else {
        url.username_ = std::string(userinfo);
      }
    }
    if (auto bad = CheckHost(host)) return utilerror::Error(*bad);
    url.host_ = std::string(host);
  } else if (!url.scheme_.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host_ = true;
  }

  if (auto bad = CheckEscapes(rest)) return utilerror::Error(*bad);
  url.path_ = std::string(rest);
  return url;
}

std::string URL::Username() const { return PercentDecode(username_); }
std::string URL::Password() const { return PercentDecode(password_); }

std::string URL::Hostname() const {
  std::string_view host = host_;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string URL::Port() const {
  size_t colon = host_.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host_).substr(colon))) {
    return host_.substr(colon + 1);
  }
  return "";
}

std::string URL::String() const { return Build(false); }
std::string URL::Redacted() const { return Build(true); }

std::string URL::Build(bool redact) const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (!opaque_.empty()) {
    out += opaque_;
  } else {
    if (!scheme_.empty() || !host_.empty() || has_user_) {
      if (!(omit_host_ && host_.empty() && !has_user_)) {
        if (!host_.empty() || !path_.empty() || has_user_) out += "//";
        if (has_user_) {
          out += username_;
          if (has_password_) out += redact ? ":***" : ":" + password_;
          out += "@";
        }
        out += host_;
      }
    }
    if (!path_.empty() && path_[0] != '/' && !host_.empty()) out += "/";
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view segment = std::string_view(path_).substr(0, path_.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path_;
  }
  if (force_query_ || !query_.empty()) out += "?" + query_;
  if (!fragment_.empty()) out += "#" + fragment_;
  return out;
}

}  // namespace utilhttp
