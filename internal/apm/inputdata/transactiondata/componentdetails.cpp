#include "internal/apm/inputdata/transactiondata/componentdetails.h"

#include <optional>
#include <string>
#include <utility>

#include "pkg/utilhttp/url.h"
#include "pkg/utilstd/text.h"
#include "pkg/utilstd/unicode.h"

namespace transactiondata {

namespace {

// What a parser read from the host information; an absent host leaves the
// information as it was.
struct HostAndPort {
  std::optional<std::string> host;
  int64_t port = 0;
};

// A port text that is not a decimal number counts as no port.
int64_t PortNumber(std::string_view text) {
  int64_t port = 0;
  return utilstd::ParseInt64(text, port) ? port : 0;
}

// "host<separator>port" once the blanks are gone ("db1 : 3307").
HostAndPort SplitHostPort(std::string_view info, char separator) {
  const std::string compact = utilstd::RemoveWhiteSpace(info);
  const std::size_t at = compact.find(separator);
  if (at == std::string::npos) return {};
  return {compact.substr(0, at), PortNumber(std::string_view(compact).substr(at + 1))};
}

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "key=value" word of a connection string: host and port are taken,
// other keys and words without "=" are ignored.
void ReadConnectionPair(std::string_view word, HostAndPort& out) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = word.substr(0, eq);
  const std::string_view value = word.substr(eq + 1);
  if (key == "host") {
    out.host = std::string(value);
  } else if (key == "port") {
    out.port = PortNumber(value);
  }
}

// "host=pg port=6543 dbname=x": words apart by white space.
HostAndPort ReadPostgres(std::string_view info) {
  HostAndPort out;
  std::size_t i = 0;
  while (i < info.size()) {
    while (i < info.size() && IsSpace(info[i])) ++i;
    const std::size_t start = i;
    while (i < info.size() && !IsSpace(info[i])) ++i;
    if (i > start) ReadConnectionPair(info.substr(start, i - start), out);
  }
  return out;
}

// "mysql:host=10.0.0.5;port=3307;dbname=shop"; without a port, the driver's
// default port.
HostAndPort ReadDataSource(std::string_view info) {
  const std::string compact = utilstd::RemoveWhiteSpace(info);
  const std::size_t colon = compact.find(':');
  if (colon == std::string::npos) return {};
  HostAndPort out;
  std::string_view pairs = std::string_view(compact).substr(colon + 1);
  for (;;) {
    const std::size_t at = pairs.find(';');
    ReadConnectionPair(pairs.substr(0, at), out);
    if (at == std::string_view::npos) break;
    pairs.remove_prefix(at + 1);
  }
  if (out.port == 0) out.port = GetDefaultPort(std::string_view(compact).substr(0, colon));
  return out;
}

// A URL's host and port; without a port, the scheme's usual one.
HostAndPort ReadUrl(std::string_view info) {
  HostAndPort out;
  if (utilerror::Result<utilhttp::URL> url = utilhttp::URL::Parse(info); url.ok()) {
    out.host = url->Hostname();
    out.port = PortNumber(url->Port());
  }
  if (out.port == 0) {
    out.port = info.starts_with("https") ? 443 : info.starts_with("ftp") ? 21 : 80;
  }
  return out;
}

HostAndPort ReadPhp(std::string_view component, std::string_view info) {
  if (component == "mysql" || component == "mysqli" || component == "redis" || component == "memcache" ||
      component == "memcached") {
    return SplitHostPort(info, ':');
  }
  if (component == "mssql") return SplitHostPort(info, ',');
  if (component == "postgres") return ReadPostgres(info);
  if (component == "pdo") return ReadDataSource(info);
  if (component == "http") return ReadUrl(info);
  return {};
}

// ---- The address expressions as scans ----
//
// Both expressions look for their pattern anywhere in the text. The first
// group of each may start inside a longer run (only its last digits take
// part), and the last group may stop inside one (only its first digit need
// be there); the groups between stand alone between their separators.

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "[0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]" as a whole run of digits.
bool IsOctet(std::string_view digits) {
  switch (digits.size()) {
    case 1: return true;
    case 2: return digits[0] != '0';
    case 3: return digits[0] == '1' || (digits[0] == '2' && (digits[1] < '5' || (digits[1] == '5' && digits[2] <= '5')));
    default: return false;
  }
}

// "(([0-9]|...|25[0-5])\.){3}([0-9]|...|25[0-5])" anywhere: a digit and a
// dot, two octets each followed by a dot, a digit.
bool HoldsIpv4(std::string_view text) {
  for (std::size_t dot = 1; dot < text.size(); ++dot) {
    if (text[dot] != '.' || !IsDigit(text[dot - 1])) continue;
    std::size_t at = dot + 1;
    bool octets = true;
    for (int k = 0; k < 2 && octets; ++k) {
      std::size_t end = at;
      while (end < text.size() && IsDigit(text[end])) ++end;
      octets = end < text.size() && text[end] == '.' && IsOctet(text.substr(at, end - at));
      at = end + 1;
    }
    if (octets && at < text.size() && IsDigit(text[at])) return true;
  }
  return false;
}

// "((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4}" anywhere: a hex digit and
// a colon, six groups of one to four hex digits each followed by a colon, a
// hex digit.
bool HoldsIpv6(std::string_view text) {
  for (std::size_t colon = 1; colon < text.size(); ++colon) {
    if (text[colon] != ':' || !IsHexDigit(text[colon - 1])) continue;
    std::size_t at = colon + 1;
    bool groups = true;
    for (int k = 0; k < 6 && groups; ++k) {
      std::size_t end = at;
      while (end < text.size() && IsHexDigit(text[end])) ++end;
      groups = end > at && end - at <= 4 && end < text.size() && text[end] == ':';
      at = end + 1;
    }
    if (groups && at < text.size() && IsHexDigit(text[at])) return true;
  }
  return false;
}

}  // namespace

int64_t GetDefaultPort(std::string_view component) {
  const std::string name = utilstd::ToLower(component);
  if (name == "mysql" || name == "mysqli") return 3306;
  if (name == "mssql") return 1433;
  if (name == "postgres") return 5432;
  if (name == "cassandra") return 9042;
  if (name == "oci" || name == "oracle") return 1521;
  if (name == "redis") return 6379;
  if (name == "memcache" || name == "memcached") return 1121;
  return 0;
}

// The scans stand for the two built-in expressions (the only ones made);
// with one of them missing the remaining one runs.
bool IsValidIpAddress(std::string_view host, const RegularExpressions& expressions) {
  if (expressions.Internet_protocol_regexes.size() == 2) return HoldsIpv4(host) || HoldsIpv6(host);
  const re2::StringPiece text(host.data(), host.size());
  for (const auto& expression : expressions.Internet_protocol_regexes) {
    if (re2::RE2::PartialMatch(text, *expression)) return true;
  }
  return false;
}

HostParser HostParserFor(std::string_view application_type) {
  const std::string type = utilstd::ToLower(application_type);
  if (type == "php" || type == "php_windows") return HostParser::kPhp;
  if (type == "python") return HostParser::kPython;
  return HostParser::kNone;
}

void GetHostInfo(SpanInfo& span, HostParser parser, const RegularExpressions& expressions) {
  if (parser != HostParser::kNone) {
    const std::string component = utilstd::ToLower(span.Component);
    const std::string_view info = *span.Componentinfohost;
    HostAndPort read;
    if (parser == HostParser::kPhp) {
      read = ReadPhp(component, info);
    } else if (component == "http") {
      read = ReadUrl(info);
    }
    if (span.Componentinfoport == 0) {
      span.Componentinfoport = read.port != 0 ? read.port : GetDefaultPort(component);
    }
    if (read.host) span.Componentinfohost = std::move(*read.host);
  }
  span.Hosttype = IsValidIpAddress(*span.Componentinfohost, expressions) ? 2 : 1;
}

}  // namespace transactiondata
