// The sender on WinHTTP. Each call opens a session of its own, so nothing is
// pooled or shared between calls (and threads).
#include "pkg/utilhttp/http.h"

#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utilstd/base64.h"
#include "pkg/utilstd/unicode.h"

namespace utilhttp {
namespace {

// The client's error for a failed step, in words callers and tests can
// recognise ("timed out", "certificate").
utilerror::Error ClientError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine reports the socket's own time-out
      return utilerror::Error("operation timed out");
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return utilerror::Error("TLS certificate verification failed (WinHTTP error " + std::to_string(error) + ")");
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return utilerror::Error("could not connect to server");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return utilerror::Error("could not resolve host");
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return utilerror::Error("connection closed or reset");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return utilerror::Error("invalid server response");
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return utilerror::Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), error, 0,
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? utilstd::FromWide(std::wstring_view(text, n)) : std::string("HTTP client error");
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return utilerror::Error(message + " (WinHTTP error " + std::to_string(error) + ")");
}

utilerror::Error LastClientError() { return ClientError(::GetLastError()); }

struct HandleCloser {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string FileError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + reason;
}

// Time left of the exchange, for the client's per-step limits.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  int RemainingMillis() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 1 : static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
  }
  // Limits every step of the request, the wait for the answer's headers
  // included, to what is left.
  void Apply(HINTERNET request) const {
    const int left = RemainingMillis();
    ::WinHttpSetTimeouts(request, left, left, left, left);
    DWORD response = static_cast<DWORD>(left);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// The final answer's headers under canonical names, first value of a name.
std::map<std::string, std::string> ResponseHeaders(HINTERNET request) {
  std::map<std::string, std::string> headers;
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return headers;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = utilstd::FromWide(raw);
  std::size_t start = text.find("\r\n");  // after the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      headers.emplace(CanonicalHeaderKey(name), std::string(value));
    }
    start = end;
  }
  return headers;
}

// Sends the request (again, after a proxy's challenge) and waits for the
// answer's header block.
bool SendAndReceive(HINTERNET request, std::string_view content, const Deadline& deadline) {
  deadline.Apply(request);
  void* body = content.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(content.data());
  const auto length = static_cast<DWORD>(content.size());
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, 0)) return false;
  return ::WinHttpReceiveResponse(request, nullptr) != 0;
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// Reads the body in chunks and hands each to sink; the client's error when
// reading fails or the exchange's time is up. A body that ends before its
// declared length is an error too (the client reports such an end as the
// body's end); with a content coding the length is the coded one and is not
// checked.
template <class Sink>
utilerror::Error ReadBody(HINTERNET request, const std::map<std::string, std::string>& headers, const Deadline& deadline,
                          Sink&& sink) {
  std::optional<unsigned long long> declared;
  if (const auto length = headers.find("Content-Length");
      length != headers.end() && headers.count("Content-Encoding") == 0) {
    unsigned long long value = 0;
    const std::string& text = length->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) declared = value;
  }
  unsigned long long received = 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (deadline.Passed()) return ClientError(ERROR_WINHTTP_TIMEOUT);
    deadline.Apply(request);
    DWORD read = 0;
    if (!::WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) return LastClientError();
    if (read == 0) {
      if (declared && received < *declared) {
        return utilerror::Error("connection closed after " + std::to_string(received) + " of " +
                                std::to_string(*declared) + " body bytes");
      }
      return {};
    }
    received += read;
    if (utilerror::Error error = sink(buffer.data(), static_cast<std::size_t>(read))) return error;
  }
}

// The proxy's login, when its URL carries one.
struct ProxyLogin {
  std::wstring user;
  std::wstring password;
  std::string basic;  // Proxy-Authorization value for the Basic scheme
};

// The connection and request of one hop of the exchange.
struct Hop {
  Handle connection;
  Handle request;
};

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Opens the request for target on session, with the caller's headers and the
// TLS and proxy settings; redirects are left to the caller.
utilerror::Error OpenHop(HINTERNET session, const URL& target, const std::string& method, const Request& request,
                         const std::map<std::string, std::string>& headers, const std::optional<ProxyLogin>& login,
                         Hop& hop) {
  const bool tls = target.Scheme() == "https";
  INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (const std::string digits = target.Port(); !digits.empty()) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return utilerror::Error("invalid port \"" + digits + "\"");
    }
    port = static_cast<INTERNET_PORT>(value);
  }
  hop.request.reset();
  hop.connection.reset(::WinHttpConnect(session, utilstd::ToWide(target.Hostname()).c_str(), port, 0));
  if (!hop.connection) return LastClientError();

  std::string object = target.RawPath().empty() ? "/" : target.RawPath();
  if (!target.RawQuery().empty()) object += "?" + target.RawQuery();
  hop.request.reset(::WinHttpOpenRequest(hop.connection.get(), utilstd::ToWide(method).c_str(),
                                         utilstd::ToWide(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0));
  if (!hop.request) return LastClientError();
  HINTERNET r = hop.request.get();

  // Redirects are followed here, the same way on every system version.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (request.Insecure_skip_verify) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }

  std::wstring block;
  auto add = [&block](const std::string& name, const std::string& value) {
    block += utilstd::ToWide(name) + L": " + utilstd::ToWide(value) + L"\r\n";
  };
  for (const auto& [name, value] : headers) add(name, value);
  if (login) {
    if (tls) {
      // Through a tunnel the request itself reaches the target, so the proxy
      // gets the login only on the tunnel's own request.
      ::WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, login->user.c_str(),
                              login->password.c_str(), nullptr);
    } else if (headers.count("Proxy-Authorization") == 0) {
      add("Proxy-Authorization", login->basic);  // a plain request is read by the proxy
    }
  }
  if (!block.empty() && !::WinHttpAddRequestHeaders(r, block.c_str(), static_cast<DWORD>(block.size()),
                                                     WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return LastClientError();
  }
  return {};
}

}  // namespace

Response SystemSender::Send(const Request& request) {
  Response response;
  utilerror::Result<PreparedRequest> prepared = PrepareRequest(request, default_timeout_);
  if (!prepared.ok()) {
    response.Err = prepared.error();
    return response;
  }
  const Deadline deadline(prepared->limit);

  // Only the given proxy, never the system's or the environment's settings;
  // no User-Agent header.
  std::wstring proxy_name;
  if (request.Proxy) proxy_name = utilstd::ToWide(request.Proxy->Host());
  Handle session(::WinHttpOpen(nullptr, request.Proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               request.Proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    response.Err = LastClientError();
    return response;
  }
  // Where the system inflates answers it also offers the encodings; where it
  // refuses the option nothing is offered and answers come plain.
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);

  std::optional<ProxyLogin> login;
  if (request.Proxy && request.Proxy->HasUser()) {
    const std::string pair = request.Proxy->Username() + ":" + request.Proxy->Password();
    login = ProxyLogin{utilstd::ToWide(request.Proxy->Username()), utilstd::ToWide(request.Proxy->Password()),
                       "Basic " + utilstd::EncodeBase64(pair)};
  }

  URL target = prepared->target;
  std::string method = request.Request_type;
  std::string_view body = request.Body;
  Hop hop;
  DWORD status = 0;
  for (long redirects = 0;; ++redirects) {
    if (utilerror::Error error = OpenHop(session.get(), target, method, request, prepared->headers, login, hop)) {
      response.Err = error;
      return response;
    }
    HINTERNET r = hop.request.get();
    if (!SendAndReceive(r, body, deadline)) {
      response.Err = LastClientError();
      return response;
    }
    status = StatusOf(r);
    // A proxy that asks for the login gets it once; its second refusal is the
    // answer.
    if (status == HTTP_STATUS_PROXY_AUTH_REQ && login) {
      DWORD supported = 0, first = 0, target_kind = 0;
      if (::WinHttpQueryAuthSchemes(r, &supported, &first, &target_kind)) {
        const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_BASIC) != 0 ? WINHTTP_AUTH_SCHEME_BASIC : first;
        ::WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_PROXY, scheme, login->user.c_str(), login->password.c_str(),
                                nullptr);
        if (!SendAndReceive(r, body, deadline)) {
          response.Err = LastClientError();
          return response;
        }
        status = StatusOf(r);
      }
    }
    if (!IsRedirect(status)) break;
    const std::map<std::string, std::string> answer = ResponseHeaders(r);
    const auto location = answer.find("Location");
    if (location == answer.end()) break;  // nothing to follow: the redirect is the answer
    if (redirects == kMaxRedirects) {
      response.Err = ClientError(ERROR_WINHTTP_REDIRECT_FAILED);
      return response;
    }
    utilerror::Result<URL> next = RedirectTarget(target, location->second);
    if (!next.ok()) {
      response.Err = next.error();
      return response;
    }
    target = std::move(*next);
    // As browsers do: See Other always, and Moved or Found after a POST,
    // continue as a GET without a body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body = {};
    }
  }
  HINTERNET r = hop.request.get();

  response.Code = static_cast<int>(status);
  response.Headers = ResponseHeaders(r);
  if (status != 200) {
    response.Err = utilerror::Error("response code not OK (" + std::to_string(status) + ")");
    return response;
  }
  if (request.Request_type == "HEAD") return response;

  if (!request.Download_response) {
    utilerror::Error error = ReadBody(r, response.Headers, deadline, [&](const char* data, std::size_t n) {
      response.Body.append(data, n);
      return utilerror::Error();
    });
    response.Err = error;
    return response;
  }

  const std::string& path = request.Download_location;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(utilstd::ToWide(path).c_str(), L"w+b"), &std::fclose);
  if (!file) {
    response.Err = utilerror::Error("error creating file for package [" + FileError("open", path, errno) + "]");
    return response;
  }
  utilerror::Error error = ReadBody(r, response.Headers, deadline, [&](const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, file.get()) != n) return utilerror::Error(FileError("write", path, errno));
    return utilerror::Error();
  });
  const int closed = std::fclose(file.release());
  if (!error && closed != 0) error = utilerror::Error(FileError("close", path, errno));
  if (error) response.Err = utilerror::Error("error saving package [" + error.Message() + "]");
  return response;
}

}  // namespace utilhttp
