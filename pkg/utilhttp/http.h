// One HTTP(S) request, described completely by a Request, answered by one
// Response. Only status 200 is success: a call succeeded exactly when
// Response::Err is empty.
//
//   utilhttp::Request request;
//   request.Request_type = "POST";
//   request.Api = "https://collector.example/arh/data?license.key=...";
//   request.Content_type = "application/json";
//   request.Body = json;
//   request.Time_out = 30;
//   utilhttp::Response response = utilhttp::SendRequest(request);
//   if (response.Err) log("... [%v]", response.Err);
//
// Contract of every sender:
// - The whole exchange (connect, send, redirects, body) is limited to
//   Time_out seconds; 0 means the default of 10 seconds.
// - The request goes through Proxy when one is given and directly otherwise;
//   proxy settings of the process environment are never used.
// - Insecure_skip_verify turns off certificate and host name checks.
// - Up to 10 redirects are followed; compressed answers are inflated.
// - Headers entries are sent under their canonical names ("content-type" is
//   sent as "Content-Type"), after Content_type, replacing earlier values.
// - Download mode writes a status-200 body to Download_location in chunks;
//   any other answer neither creates nor truncates that file.
// - Nothing is logged, retried or kept between calls; any number of threads
//   may send at once.
//
// Errors: "request type not set", the URL parser's error, "not a valid HTTP
// request uri (%s)", "unsupported protocol scheme \"%s\"", the client's error (no answer: Code 0), "response code
// not OK (%d)" (Code holds the status), "error creating file for package
// [%v]", "error saving package [%v]", or the read error of a status-200 body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pkg/utilerror/error.h"
#include "pkg/utilhttp/url.h"

namespace utilhttp {

// Limit of one exchange when Request::Time_out is 0.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);
// Most redirects followed within one exchange.
inline constexpr long kMaxRedirects = 10;

struct Request {
  int64_t Time_out = 0;            // seconds; 0 means kDefaultTimeout
  bool Enable_proxy = false;       // carried for callers; Proxy alone decides
  bool Download_response = false;  // write a status-200 body to Download_location
  std::string Body;
  std::optional<URL> Url;          // forms Api when Api is empty
  std::optional<URL> Proxy;        // absent: direct connection
  bool Insecure_skip_verify = false;
  std::string Api;                 // full request URL text
  std::string Request_type;        // "GET", "POST", ...
  std::string Content_type;        // empty: no Content-Type header
  std::string Download_location;
  std::map<std::string, std::string> Headers;
};

struct Response {
  int Code = 0;      // status of the answer; 0 when none was received
  std::string Body;  // status-200 body in memory mode; empty otherwise
  utilerror::Error Err;
  // Headers of the final answer under their canonical names (first value of
  // a repeated name).
  std::map<std::string, std::string> Headers;
};

// Sends requests. Implementations follow the contract above.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Response Send(const Request& request) = 0;
};

// The sender on the system's HTTP client: libcurl on Linux, WinHTTP on
// Windows. Stateless between calls; thread-safe.
class SystemSender : public Sender {
 public:
  // default_timeout replaces a Time_out of 0.
  explicit SystemSender(std::chrono::milliseconds default_timeout = kDefaultTimeout);
  Response Send(const Request& request) override;

 private:
  std::chrono::milliseconds default_timeout_;
};

// Sends one request with a SystemSender and the default settings.
Response SendRequest(Request request);

// Header name in canonical form: first letter and every letter after a
// hyphen in upper case, the others in lower case. A name holding a space or
// another character not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// What a sender needs of a checked request.
struct PreparedRequest {
  URL target;                                  // scheme "http" or "https"
  std::map<std::string, std::string> headers;  // canonical names
  std::chrono::milliseconds limit;             // of the whole exchange
};

// Checks the request and forms what every sender sends: the target from Api
// (or Url when Api is empty); Content-Type from Content_type, then Headers
// under their canonical names, a later value replacing an earlier one; the
// exchange's limit from Time_out, default_timeout when it is 0. Fails with
// "request type not set", the parser's error, "not a valid HTTP request uri
// (%s)", "unsupported protocol scheme \"%s\"", "invalid header field name
// \"%s\"" or "invalid header field value for \"%s\"".
utilerror::Result<PreparedRequest> PrepareRequest(const Request& request, std::chrono::milliseconds default_timeout);

// The target of a redirect: location resolved against the URL that answered
// with it. Fails with the parser's error or "unsupported protocol scheme
// \"%s\"".
utilerror::Result<URL> RedirectTarget(const URL& from, std::string_view location);

}  // namespace utilhttp
