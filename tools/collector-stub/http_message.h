// HTTP/1.1 messages of the collector stub: a request parser that works on the
// bytes received so far, and a response serializer.
//
// ParseRequest is stateless: the connection keeps appending received bytes to
// one buffer and calls it again; it answers "incomplete" (with how far it got),
// "complete" (with the request and the number of bytes it used, so pipelined
// requests stay in the buffer) or "error" (with the status to answer before
// closing). Bodies come with Content-Length or chunked transfer coding; other
// transfer codings are refused with 501.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collectorstub {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   // as sent, an absolute-form target reduced to its path and query
  std::string path;     // target before "?"
  std::string query;    // target after "?", without it
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;   // names in lower case, in arrival order
  std::string body;     // decoded (chunks joined)

  // First header of that (lower-case) name, or nullptr.
  const std::string* Header(std::string_view lower_name) const;
  // Whether the connection stays open after the answer.
  bool KeepAlive() const;
  // Whether the client waits for "100 Continue" before sending its body.
  bool ExpectsContinue() const;
};

struct ParseLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 256 * 1024 * 1024;
};

struct ParseOutcome {
  enum class Kind { kIncomplete, kComplete, kError };
  Kind kind = Kind::kIncomplete;
  // kIncomplete: the header block has arrived (request holds the head).
  bool headers_complete = false;
  // kIncomplete: total buffer size needed before parsing again makes sense
  // (known once a Content-Length body is announced), else 0.
  size_t bytes_wanted = 0;
  // kComplete: bytes of the buffer that belong to this request.
  size_t consumed = 0;
  // kError: status to answer and a short reason.
  int error_status = 0;
  std::string error;
  HttpRequest request;
};

ParseOutcome ParseRequest(std::string_view buffer, const ParseLimits& limits);

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // sent as given; Content-Length and Connection are added
  std::string body;
};

// Standard reason phrase of a status, "Unknown" for codes without one.
std::string_view ReasonPhrase(int status);

// The bytes of a response. `head_only` leaves the body out (answers to HEAD)
// while keeping its Content-Length.
std::string SerializeResponse(const HttpResponse& response, bool keep_alive, bool head_only = false);

// Splits "a=1&b=2" into pairs, without percent-decoding.
HeaderList SplitQuery(std::string_view query);

// Decodes %XX escapes; malformed escapes stay as they are.
std::string PercentDecode(std::string_view text);

}  // namespace collectorstub
