// The sender on libcurl.
#include "pkg/utilhttp/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace utilhttp {
namespace {

// libcurl's process-wide setup runs once, on first use, from whichever
// thread sends first.
void EnsureCurlInitialised() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// An operating-system error in the usual "op path: reason" form.
std::string FileError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + reason;
}

// State of one exchange, shared with libcurl's callbacks.
struct Transfer {
  bool download = false;
  std::string path;

  int status = 0;             // status of the latest answer
  bool headers_done = false;  // the latest answer's header block is complete
  long final_answers = 0;     // complete header blocks of non-1xx answers
  std::map<std::string, std::string> headers;

  std::string body;
  std::FILE* file = nullptr;
  utilerror::Error file_error;
  bool refused_body = false;  // body of a non-200 answer was not read

  ~Transfer() {
    if (file != nullptr) std::fclose(file);
  }

  // Creates (or truncates) the download file; records a failure.
  bool OpenFile() {
    file = std::fopen(path.c_str(), "w+b");
    if (file == nullptr) {
      file_error = utilerror::Error("error creating file for package [" + FileError("open", path, errno) + "]");
      return false;
    }
    return true;
  }

  // Closes the download file; a failure to flush counts as a save failure.
  void CloseFile() {
    if (file == nullptr) return;
    int rc = std::fclose(file);
    file = nullptr;
    if (rc != 0 && !file_error) {
      file_error = utilerror::Error("error saving package [" + FileError("close", path, errno) + "]");
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->headers.clear();
    t->headers_done = false;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return line.size();
  }
  if (t->headers_done) return line.size();  // trailers
  if (Trim(line).empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      ++t->final_answers;
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace(CanonicalHeaderKey(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status != 200) {
    // The body of a redirect that is being followed is skipped; any other
    // answer ends the exchange here.
    if (t->status >= 300 && t->status < 400) return n;
    t->refused_body = true;
    return 0;
  }
  if (!t->download) {
    t->body.append(data, n);
    return n;
  }
  if (t->file == nullptr && !t->OpenFile()) return 0;
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->file_error = utilerror::Error("error saving package [" + FileError("write", t->path, errno) + "]");
    return 0;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

utilerror::Error ClientError(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return utilerror::Error(error_buffer);
  return utilerror::Error(curl_easy_strerror(code));
}

}  // namespace

Response SystemSender::Send(const Request& request) {
  Response response;
  utilerror::Result<PreparedRequest> prepared = PrepareRequest(request, default_timeout_);
  if (!prepared.ok()) {
    response.Err = prepared.error();
    return response;
  }
  std::map<std::string, std::string> headers = std::move(prepared->headers);
  const std::string api = prepared->target.String();
  const std::chrono::milliseconds limit = prepared->limit;

  EnsureCurlInitialised();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.Err = utilerror::Error("cannot create HTTP client");
    return response;
  }
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.download = request.Download_response;
  transfer.path = request.Download_location;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, api.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // Only the given proxy, never the environment's: an empty proxy text
  // means a direct connection.
  std::string proxy = request.Proxy ? request.Proxy->String() : std::string();
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  long verify = request.Insecure_skip_verify ? 0L : 1L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);

  std::set<std::string> suppressed;
  if (request.Request_type == "GET" && request.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.Request_type == "HEAD" && request.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Request_type != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Request_type.c_str());
    }
    // No form media type of the client's own and no "Expect" round trip.
    for (const char* name : {"Content-Type", "Expect"}) {
      if (headers.emplace(name, std::string()).second) suppressed.insert(name);
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : headers) {
    // "Name:" removes a header the client would add; "Name;" sends it empty.
    std::string line = name + (suppressed.count(name) != 0 ? ":" : value.empty() ? ";" : ": " + value);
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) {
      response.Err = utilerror::Error("cannot build request headers");
      return response;
    }
    (void)header_list.release();
    header_list.reset(next);
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(c);

  long redirects = 0;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  bool answered = transfer.headers_done && transfer.final_answers == redirects + 1 &&
                  result != CURLE_TOO_MANY_REDIRECTS;
  if (!answered) {
    response.Err = ClientError(result, error_buffer);
    return response;
  }

  response.Code = transfer.status;
  response.Headers = std::move(transfer.headers);
  if (transfer.status != 200) {
    response.Err = utilerror::Error("response code not OK (" + std::to_string(transfer.status) + ")");
    return response;
  }

  if (transfer.download) {
    if (transfer.file == nullptr && !transfer.file_error) transfer.OpenFile();
    if (!transfer.file_error && result != CURLE_OK) {
      transfer.file_error = utilerror::Error("error saving package [" + ClientError(result, error_buffer).Message() + "]");
    }
    transfer.CloseFile();
    response.Err = transfer.file_error;
    return response;
  }

  response.Body = std::move(transfer.body);
  if (result != CURLE_OK) response.Err = ClientError(result, error_buffer);
  return response;
}

}  // namespace utilhttp
