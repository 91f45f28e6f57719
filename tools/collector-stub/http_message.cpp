#include "tools/collector-stub/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace collectorstub {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Finds the next line in buffer from pos; returns the line without its end
// (LF or CRLF) and moves pos past it, or nullopt when no line end arrived yet.
std::optional<std::string_view> NextLine(std::string_view buffer, size_t& pos) {
  const size_t lf = buffer.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = buffer.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

ParseOutcome Error(int status, std::string reason) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kError;
  out.error_status = status;
  out.error = std::move(reason);
  return out;
}

// Splits the contents of the comma-separated header value into trimmed items.
std::vector<std::string_view> CommaItems(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = Trim(value.substr(start, comma - start));
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

// Parses the request line and headers. On success fills `request`, sets
// `body_start` to the first byte after the header block and returns no error.
ParseOutcome ParseHead(std::string_view buffer, const ParseLimits& limits, HttpRequest& request,
                       size_t& body_start, bool& complete) {
  complete = false;
  size_t pos = 0;
  // Empty lines before a request line are tolerated.
  std::optional<std::string_view> line;
  for (;;) {
    line = NextLine(buffer, pos);
    if (!line) break;
    if (!line->empty()) break;
  }
  if (!line) {
    if (buffer.size() > limits.max_header_bytes) return Error(431, "request head too large");
    return {};
  }
  // Request line: method SP target SP version.
  const std::string_view request_line = *line;
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Error(400, "malformed request line");
  }
  const std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!IsToken(method)) return Error(400, "malformed method");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Error(505, "unsupported HTTP version");
  if (target.empty()) return Error(400, "empty request target");
  if (target.front() != '/') {
    // Absolute form ("http://host/path?q"): keep path and query.
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
      if (target != "*") return Error(400, "malformed request target");
    } else {
      const size_t path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    }
  }
  for (char c : target) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Error(400, "malformed request target");
  }
  request.method = std::string(method);
  request.version = std::string(version);
  request.target = std::string(target);
  if (!request.target.empty() && request.target.front() == '?') request.target.insert(0, "/");
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question + 1);

  // Header lines up to the empty line.
  for (;;) {
    line = NextLine(buffer, pos);
    if (!line) {
      if (buffer.size() > limits.max_header_bytes) return Error(431, "request head too large");
      return {};
    }
    if (pos > limits.max_header_bytes) return Error(431, "request head too large");
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') return Error(400, "folded header line");
    const size_t colon = line->find(':');
    if (colon == std::string_view::npos) return Error(400, "header line without colon");
    const std::string_view name = line->substr(0, colon);
    if (!IsToken(name)) return Error(400, "malformed header name");
    const std::string_view value = Trim(line->substr(colon + 1));
    for (char c : value) {
      const unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return Error(400, "control character in header value");
    }
    request.headers.emplace_back(Lower(name), std::string(value));
  }
  body_start = pos;
  complete = true;
  return {};
}

// Parses a chunked body starting at `pos`. Returns kComplete with consumed set,
// kIncomplete, or an error.
ParseOutcome ParseChunked(std::string_view buffer, size_t pos, const ParseLimits& limits, std::string& body) {
  body.clear();
  for (;;) {
    const size_t line_start = pos;
    std::optional<std::string_view> line = NextLine(buffer, pos);
    if (!line) {
      if (buffer.size() - line_start > 1024) return Error(400, "chunk size line too long");
      return {};
    }
    std::string_view size_text = Trim(line->substr(0, line->find(';')));
    if (size_text.empty() || size_text.size() > 15) return Error(400, "malformed chunk size");
    size_t size = 0;
    const auto result = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (result.ec != std::errc() || result.ptr != size_text.data() + size_text.size()) {
      return Error(400, "malformed chunk size");
    }
    if (size == 0) {
      // Trailer fields up to the empty line; they are read and dropped.
      for (;;) {
        const size_t trailer_start = pos;
        line = NextLine(buffer, pos);
        if (!line) {
          if (buffer.size() - trailer_start > limits.max_header_bytes) return Error(431, "trailer too large");
          return {};
        }
        if (line->empty()) break;
      }
      ParseOutcome done;
      done.kind = ParseOutcome::Kind::kComplete;
      done.consumed = pos;
      return done;
    }
    if (body.size() + size > limits.max_body_bytes) return Error(413, "request body too large");
    if (buffer.size() < pos + size) return {};
    body.append(buffer.substr(pos, size));
    pos += size;
    // The chunk data ends with CRLF (a bare LF is tolerated).
    if (buffer.size() < pos + 1) return {};
    if (buffer[pos] == '\r') {
      if (buffer.size() < pos + 2) return {};
      if (buffer[pos + 1] != '\n') return Error(400, "chunk data not followed by line end");
      pos += 2;
    } else if (buffer[pos] == '\n') {
      pos += 1;
    } else {
      return Error(400, "chunk data not followed by line end");
    }
  }
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

bool HttpRequest::KeepAlive() const {
  bool close = false;
  bool keep = false;
  for (const auto& [name, value] : headers) {
    if (name != "connection") continue;
    for (std::string_view item : CommaItems(value)) {
      if (IEquals(item, "close")) close = true;
      if (IEquals(item, "keep-alive")) keep = true;
    }
  }
  if (close) return false;
  return version == "HTTP/1.1" || keep;
}

bool HttpRequest::ExpectsContinue() const {
  const std::string* expect = Header("expect");
  return expect != nullptr && version == "HTTP/1.1" && IEquals(Trim(*expect), "100-continue");
}

ParseOutcome ParseRequest(std::string_view buffer, const ParseLimits& limits) {
  ParseOutcome out;
  size_t body_start = 0;
  bool head_complete = false;
  ParseOutcome head = ParseHead(buffer, limits, out.request, body_start, head_complete);
  if (head.kind == ParseOutcome::Kind::kError) return head;
  if (!head_complete) return out;
  out.headers_complete = true;

  // Framing of the body.
  bool chunked = false;
  std::optional<size_t> content_length;
  for (const auto& [name, value] : out.request.headers) {
    if (name == "transfer-encoding") {
      const std::vector<std::string_view> codings = CommaItems(value);
      if (codings.empty()) return Error(400, "empty transfer-encoding");
      for (size_t i = 0; i < codings.size(); ++i) {
        const bool is_chunked = IEquals(codings[i], "chunked");
        if (!is_chunked || i + 1 != codings.size() || chunked) {
          return Error(501, "unsupported transfer-encoding");
        }
        chunked = true;
      }
    } else if (name == "content-length") {
      // Repeated values ("5, 5") must agree.
      for (std::string_view item : CommaItems(value)) {
        size_t length = 0;
        if (item.size() > 18 || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return Error(400, "malformed content-length");
        }
        std::from_chars(item.data(), item.data() + item.size(), length);
        if (content_length && *content_length != length) return Error(400, "conflicting content-length");
        content_length = length;
      }
      if (!content_length) return Error(400, "malformed content-length");
    }
  }

  if (chunked) {
    ParseOutcome body = ParseChunked(buffer, body_start, limits, out.request.body);
    if (body.kind == ParseOutcome::Kind::kError) return body;
    if (body.kind == ParseOutcome::Kind::kComplete) {
      out.kind = ParseOutcome::Kind::kComplete;
      out.consumed = body.consumed;
    }
    return out;
  }
  const size_t length = content_length.value_or(0);
  if (length > limits.max_body_bytes) return Error(413, "request body too large");
  if (buffer.size() - body_start < length) {
    out.bytes_wanted = body_start + length;
    return out;
  }
  out.request.body = std::string(buffer.substr(body_start, length));
  out.kind = ParseOutcome::Kind::kComplete;
  out.consumed = body_start + length;
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string SerializeResponse(const HttpResponse& response, bool keep_alive, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += ReasonPhrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (IEquals(name, "content-length") || IEquals(name, "connection") || IEquals(name, "transfer-encoding")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

HeaderList SplitQuery(std::string_view query) {
  HeaderList pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(std::string(item), "");
      } else {
        pairs.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace collectorstub
