// What every sender shares: checking the request, forming its headers and
// resolving redirects.
#include "pkg/utilhttp/http.h"

#include <algorithm>
#include <string_view>

namespace utilhttp {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// The senders speak HTTP and HTTPS only.
utilerror::Result<URL> CheckHttpScheme(URL url) {
  if (url.Scheme() != "http" && url.Scheme() != "https") {
    return utilerror::Error("unsupported protocol scheme \"" + url.Scheme() + "\"");
  }
  return url;
}

utilerror::Result<URL> ParseHttpURL(const std::string& text) {
  utilerror::Result<URL> url = URL::Parse(text);
  if (!url.ok()) return url.error();
  return CheckHttpScheme(std::move(*url));
}

}  // namespace

utilerror::Result<PreparedRequest> PrepareRequest(const Request& request, std::chrono::milliseconds default_timeout) {
  if (request.Request_type.empty()) return utilerror::Error("request type not set");
  std::string text = request.Api;
  if (text.empty()) {
    text = request.Url ? request.Url->String() : std::string();
    utilerror::Result<URL> parsed = URL::ParseRequestURI(text);
    if (!parsed.ok()) return parsed.error();
    if (parsed->Hostname().empty()) {
      return utilerror::Error("not a valid HTTP request uri (" + parsed->Redacted() + ")");
    }
  }
  PreparedRequest prepared;
  utilerror::Result<URL> target = ParseHttpURL(text);
  if (!target.ok()) return target.error();
  prepared.target = std::move(*target);

  // Content-Type first, then the caller's, canonical and last one winning.
  if (!request.Content_type.empty()) prepared.headers["Content-Type"] = request.Content_type;
  for (const auto& [name, value] : request.Headers) {
    std::string key = CanonicalHeaderKey(name);
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) {
      return utilerror::Error("invalid header field name \"" + name + "\"");
    }
    if (!ValidHeaderValue(value)) {
      return utilerror::Error("invalid header field value for \"" + key + "\"");
    }
    prepared.headers[key] = value;
  }
  prepared.limit =
      request.Time_out > 0 ? std::chrono::milliseconds(std::chrono::seconds(request.Time_out)) : default_timeout;
  return prepared;
}

utilerror::Result<URL> RedirectTarget(const URL& from, std::string_view location) {
  std::string text;
  if (location.substr(0, 2) == "//") {
    text = from.Scheme() + ":" + std::string(location);
  } else if (!location.empty() && location[0] == '/') {
    text = from.Scheme() + "://" + from.Host() + std::string(location);
  } else if (utilerror::Result<URL> absolute = URL::Parse(location); absolute.ok() && !absolute->Scheme().empty()) {
    return CheckHttpScheme(std::move(*absolute));
  } else {
    // Relative to the answering URL's folder; a lone query keeps its path.
    std::string base = from.RawPath().empty() ? "/" : from.RawPath();
    if (!location.empty() && location[0] == '?') {
      text = from.Scheme() + "://" + from.Host() + base + std::string(location);
    } else {
      text = from.Scheme() + "://" + from.Host() + base.substr(0, base.rfind('/') + 1) + std::string(location);
    }
  }
  return ParseHttpURL(text);
}

SystemSender::SystemSender(std::chrono::milliseconds default_timeout) : default_timeout_(default_timeout) {}

Response SendRequest(Request request) { return SystemSender().Send(request); }

}  // namespace utilhttp
