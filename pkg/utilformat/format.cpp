#include "pkg/utilformat/format.h"

#include <charconv>
#include <cmath>

#include "pkg/utilstd/unicode.h"

namespace utilformat {
namespace internal {
namespace {

// Byte length of the first `runes` characters of text; each byte that starts
// no valid UTF-8 sequence counts as one character.
size_t PrefixBytes(std::string_view text, size_t runes) {
  size_t i = 0;
  for (; i < text.size() && runes > 0; --runes) i += utilstd::DecodeRune(text.substr(i)).width;
  return i;
}

void WriteQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Go's fraction part of a duration: v / 10^precision with trailing zeros dropped.
void AppendFraction(std::string& digits_reversed, uint64_t& v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits_reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) digits_reversed += '.';
}

void AppendIntReversed(std::string& digits_reversed, uint64_t v) {
  if (v == 0) {
    digits_reversed += '0';
    return;
  }
  while (v > 0) {
    digits_reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void WriteBadVerbStart(std::string& out, const Directive& directive) {
  out += "%!";
  utilstd::AppendRune(out, directive.verb);
  out += '(';
}

// Go's shortest form of a float ('g' with the fewest digits that read back
// exactly): exponent form when the decimal exponent is below -4 or at least 6.
void WriteFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  char digits[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const size_t integral = static_cast<size_t>(exponent) + 1;
  if (count <= integral) {
    out.append(digits, count);
    out.append(integral - count, '0');
  } else {
    out.append(digits, integral);
    out += '.';
    out.append(digits + integral, count - integral);
  }
}

bool WriteText(std::string& out, std::string_view value, const Directive& directive) {
  const bool quoted = directive.verb == 'q';
  if (!quoted && !Natural(directive)) return false;
  if (directive.precision >= 0) {
    value = value.substr(0, PrefixBytes(value, static_cast<size_t>(directive.precision)));
  }
  if (quoted) {
    WriteQuoted(out, value);
  } else {
    out.append(value);
  }
  return true;
}

void WriteDuration(std::string& out, int64_t nanoseconds) {
  const bool negative = nanoseconds < 0;
  uint64_t v = negative ? static_cast<uint64_t>(-(nanoseconds + 1)) + 1
                        : static_cast<uint64_t>(nanoseconds);
  if (v == 0) {
    out += "0s";
    return;
  }
  std::string r;  // built backwards
  constexpr uint64_t kSecond = 1000000000;
  if (v < kSecond) {
    int precision = 0;
    if (v < 1000) {
      r += "sn";
    } else if (v < 1000000) {
      precision = 3;
      r += "s\xB5\xC2";  // "µs" reversed byte-wise
    } else {
      precision = 6;
      r += "sm";
    }
    AppendFraction(r, v, precision);
    AppendIntReversed(r, v);
  } else {
    r += 's';
    AppendFraction(r, v, 9);
    AppendIntReversed(r, v % 60);
    v /= 60;
    if (v > 0) {
      r += 'm';
      AppendIntReversed(r, v % 60);
      v /= 60;
      if (v > 0) {
        r += 'h';
        AppendIntReversed(r, v);
      }
    }
  }
  if (negative) r += '-';
  out.append(r.rbegin(), r.rend());
}

void Format(std::string& out, std::string_view format, const Arg* args, size_t count) {
  size_t next = 0;  // next argument
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    if (i > literal) out.append(format.data() + literal, i - literal);
    if (i >= end) break;
    ++i;  // past '%'

    Directive directive;
    if (format.substr(i, 2) == ".*") {
      i += 2;
      int64_t precision = -1;
      if (next < count && args[next].to_int(args[next].value, precision) && precision >= 0) {
        directive.precision = precision;
      } else {
        out += "%!(BADPREC)";
      }
      if (next < count) ++next;
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const utilstd::DecodedRune verb = utilstd::DecodeRune(format.substr(i));
    directive.verb = verb.rune;
    i += verb.width;

    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      WriteBadVerbStart(out, directive);
      out += "MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    arg.write(out, arg.value, directive);
  }

  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      args[k].type_name(out);
      out += '=';
      args[k].write(out, args[k].value, Directive{});
    }
    out += ')';
  }
}

}  // namespace internal
}  // namespace utilformat
