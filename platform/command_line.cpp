#include "platform/command_line.h"

namespace platform {
namespace {

// The rules of the C runtime: backslashes are literal unless they precede a
// quote; 2n backslashes before a quote give n backslashes and end or begin
// quoting, 2n+1 give n backslashes and a literal quote.
void AppendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out += '"';
}

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    AppendQuoted(out, arg);
  }
  return out;
}

}  // namespace platform
