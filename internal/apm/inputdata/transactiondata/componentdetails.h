// Where a span's component lives: host, port and host type, parsed from the
// host information the agent sends ("db1:3306", a data-source string, a URL)
// by the agent's type and the component's name.
//
//   const HostParser parser = HostParserFor(application_type);   // once per transaction
//   if (!span.Componentinfohost->empty()) GetHostInfo(span, parser, expressions);
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

// The port a component listens on by default ("mysql" 3306, "memcache"
// 1121, ...), the name compared lower-cased; 0 for a name it does not know.
int64_t GetDefaultPort(std::string_view component);

// True when an IPv4 or IPv6 address appears anywhere in host.
bool IsValidIpAddress(std::string_view host, const RegularExpressions& expressions);

// How an agent type's host information is read: PHP agents send several
// forms per component, Python agents only URLs, other agents are not parsed.
enum class HostParser { kNone, kPhp, kPython };
HostParser HostParserFor(std::string_view application_type);

// Parses span.Componentinfohost: for the PHP and Python parsers, the host
// replaces it and the parsed port (else the component's default port) fills
// a zero Componentinfoport; then, for every parser, Hosttype becomes 2 when
// the host holds an IP address, else 1. Unreadable information falls back,
// never fails.
void GetHostInfo(SpanInfo& span, HostParser parser, const RegularExpressions& expressions);

}  // namespace transactiondata
