// What every sender shares: checking the request and forming its headers.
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

utilerror::Result<std::string> ValidateRequest(const Request& request) {
  if (request.Request_type.empty()) return utilerror::Error("request type not set");
  if (!request.Api.empty()) return request.Api;
  std::string text = request.Url ? request.Url->String() : std::string();
  utilerror::Result<URL> parsed = URL::ParseRequestURI(text);
  if (!parsed.ok()) return parsed.error();
  if (parsed->Hostname().empty()) {
    return utilerror::Error("not a valid HTTP request uri (" + parsed->Redacted() + ")");
  }
  return text;
}

utilerror::Result<std::map<std::string, std::string>> RequestHeaders(const Request& request) {
  // Content-Type first, then the caller's, canonical and last one winning.
  std::map<std::string, std::string> headers;
  if (!request.Content_type.empty()) headers["Content-Type"] = request.Content_type;
  for (const auto& [name, value] : request.Headers) {
    std::string key = CanonicalHeaderKey(name);
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) {
      return utilerror::Error("invalid header field name \"" + name + "\"");
    }
    if (!ValidHeaderValue(value)) {
      return utilerror::Error("invalid header field value for \"" + key + "\"");
    }
    headers[key] = value;
  }
  return headers;
}

Response SendRequest(Request request) { return SystemSender().Send(request); }

}  // namespace utilhttp
