// URL is a parsed URL: scheme, optional user information, host (with optional
// port), path, query and fragment. Parsing follows the common web rules:
//
//   scheme:opaque?query#fragment
//   scheme://[user[:password]@]host[:port]/path?query#fragment
//
// Components are kept as they were written (percent escapes included), so
// String() gives back the text that was parsed for any valid input. Parse
// errors read "parse \"<text>\": <reason>"; a password inside the text is
// shown as "***" in the error.
//
// A URL is a plain value; it is safe to copy and to read from many threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace utilhttp {

class URL {
 public:
  URL() = default;

  // Parses absolute or relative URL text, with an optional "#fragment".
  static utilerror::Result<URL> Parse(std::string_view text);

  // Parses the text of an HTTP request target: an absolute URL or an
  // absolute path. A fragment is not split off.
  static utilerror::Result<URL> ParseRequestURI(std::string_view text);

  const std::string& Scheme() const { return scheme_; }  // lower case
  const std::string& Opaque() const { return opaque_; }
  bool HasUser() const { return has_user_; }
  std::string Username() const;  // decoded
  std::string Password() const;  // decoded; empty when none
  bool HasPassword() const { return has_password_; }
  const std::string& Host() const { return host_; }  // host or host:port
  std::string Hostname() const;  // host without port and IPv6 brackets
  std::string Port() const;      // port digits; empty when none
  const std::string& RawPath() const { return path_; }
  const std::string& RawQuery() const { return query_; }
  const std::string& Fragment() const { return fragment_; }

  // The URL as text.
  std::string String() const;
  // The URL as text with the password, when there is one, shown as "***".
  std::string Redacted() const;

 private:
  static utilerror::Result<URL> ParseInternal(std::string_view text, bool request_uri);
  std::string Build(bool redact) const;

  std::string scheme_;
  std::string opaque_;
  bool has_user_ = false;
  bool has_password_ = false;
  std::string username_;  // as written (escaped)
  std::string password_;  // as written (escaped)
  std::string host_;
  bool omit_host_ = false;  // "scheme:/path": no "//"
  bool force_query_ = false;  // text ended in a lone "?"
  std::string path_;
  std::string query_;
  std::string fragment_;  // as written (escaped)
};

}  // namespace utilhttp
