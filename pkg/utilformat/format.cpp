#include "pkg/utilformat/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/utilstd/unicode.h"

namespace utilformat {
namespace internal {
namespace {

constexpr int kMaxWidth = 1000000;  // larger widths or precisions are refused

// Characters in text; each byte that starts no valid UTF-8 sequence counts as one.
size_t CountRunes(std::string_view text) {
  size_t runes = 0;
  for (size_t i = 0; i < text.size(); i += utilstd::DecodeRune(text.substr(i)).width) ++runes;
  return runes;
}

// Byte length of the first `runes` characters of text.
size_t PrefixBytes(std::string_view text, size_t runes) {
  size_t i = 0;
  for (; i < text.size() && runes > 0; --runes) i += utilstd::DecodeRune(text.substr(i)).width;
  return i;
}

void ToUpper(std::string& out, size_t start) {
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
}

// Integer in the given verb's base, with sign, precision (minimum digits) and
// the alternate-form prefix.
void WriteIntegerDigits(std::string& out, bool negative, uint64_t magnitude, const Directive& directive,
                        int base) {
  char digits[72];
  auto result = std::to_chars(digits, digits + sizeof(digits), magnitude, base);
  size_t count = static_cast<size_t>(result.ptr - digits);
  if (directive.precision == 0 && magnitude == 0) count = 0;  // Go prints nothing here
  if (negative) {
    out += '-';
  } else if (directive.plus) {
    out += '+';
  } else if (directive.space) {
    out += ' ';
  }
  if (directive.sharp) {
    if (base == 16) out += "0x";
    if (base == 8) out += '0';
    if (base == 2) out += "0b";
  }
  if (directive.precision > 0 && static_cast<size_t>(directive.precision) > count) {
    out.append(static_cast<size_t>(directive.precision) - count, '0');
  }
  out.append(digits, count);
}

bool WriteInteger(std::string& out, bool negative, uint64_t magnitude, const Directive& directive) {
  switch (directive.verb) {
    case 'v':
    case 'd':
    case 's':
      WriteIntegerDigits(out, negative, magnitude, directive, 10);
      return true;
    case 'x':
    case 'X': {
      const size_t start = out.size();
      WriteIntegerDigits(out, negative, magnitude, directive, 16);
      if (directive.verb == 'X') ToUpper(out, start);
      return true;
    }
    case 'o':
      WriteIntegerDigits(out, negative, magnitude, directive, 8);
      return true;
    case 'b':
      WriteIntegerDigits(out, negative, magnitude, directive, 2);
      return true;
    case 'c':
      utilstd::AppendRune(out, negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(magnitude));
      return true;
    case 'q':
      out += '\'';
      utilstd::AppendRune(out, negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(magnitude));
      out += '\'';
      return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      const double value = static_cast<double>(magnitude);
      return WriteFloat(out, negative ? -value : value, directive);
    }
    default:
      return false;
  }
}

// Go's shortest form of a float ('g' with the fewest digits that read back
// exactly): exponent form when the decimal exponent is below -4 or at least 6.
void WriteShortestFloat(std::string& out, double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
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
  if (negative) out += '-';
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

void Pad(std::string& out, size_t start, const Directive& directive, bool numeric) {
  if (directive.width <= 0) return;
  const size_t runes = CountRunes(std::string_view(out).substr(start));
  if (runes >= static_cast<size_t>(directive.width)) return;
  const size_t fill = static_cast<size_t>(directive.width) - runes;
  if (directive.minus) {
    out.append(fill, ' ');
    return;
  }
  if (directive.zero) {
    size_t at = start;
    if (numeric) {
      if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
      const std::string_view rest = std::string_view(out).substr(at);
      if (rest == "Inf" || rest == "NaN") {
        out.insert(start, fill, ' ');
        return;
      }
    }
    out.insert(at, fill, '0');
    return;
  }
  out.insert(start, fill, ' ');
}

bool WriteBool(std::string& out, bool value, const Directive& directive) {
  switch (directive.verb) {
    case 't':
    case 'v':
    case 's':
    case 'd':
      out += value ? "true" : "false";
      return true;
    default:
      return false;
  }
}

bool WriteSigned(std::string& out, int64_t value, const Directive& directive) {
  const bool negative = value < 0;
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  return WriteInteger(out, negative, magnitude, directive);
}

bool WriteUnsigned(std::string& out, uint64_t value, const Directive& directive) {
  return WriteInteger(out, false, value, directive);
}

bool WriteFloat(std::string& out, double value, const Directive& directive) {
  char verb = 0;
  switch (directive.verb) {
    case 'v':
    case 's':
    case 'd':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      verb = static_cast<char>(directive.verb);
      break;
    default:
      return false;
  }
  const size_t start = out.size();
  if (std::isnan(value)) {
    if (directive.plus) out += '+';
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
    return true;
  }
  if (directive.plus && !std::signbit(value)) out += '+';
  char buffer[400];
  std::to_chars_result result{};
  switch (verb) {
    case 'e':
    case 'E':
      result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific,
                             directive.precision < 0 ? 6 : std::min(directive.precision, 300));
      break;
    case 'f':
    case 'F':
      if (std::fabs(value) >= 1e300) {
        result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
        break;
      }
      result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed,
                             directive.precision < 0 ? 6 : std::min(directive.precision, 60));
      break;
    default:
      if (directive.precision < 0) {
        WriteShortestFloat(out, value);
        if (verb == 'G') ToUpper(out, start);
        return true;
      }
      result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general,
                             directive.precision == 0 ? 1 : std::min(directive.precision, 300));
      break;
  }
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
  if (verb == 'E' || verb == 'G') ToUpper(out, start);
  return true;
}

bool WriteText(std::string& out, std::string_view value, const Directive& directive) {
  if (directive.precision >= 0) value = value.substr(0, PrefixBytes(value, static_cast<size_t>(directive.precision)));
  switch (directive.verb) {
    case 'v':
    case 's':
    case 'd':
    case 't':
      out.append(value);
      return true;
    case 'q':
      WriteQuoted(out, value);
      return true;
    case 'x':
    case 'X': {
      static const char kLower[] = "0123456789abcdef";
      static const char kUpper[] = "0123456789ABCDEF";
      const char* hex = directive.verb == 'x' ? kLower : kUpper;
      for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
      return true;
    }
    default:
      return false;
  }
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
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        directive.sharp = true;
      } else if (c == '0') {
        directive.zero = true;
      } else if (c == '+') {
        directive.plus = true;
      } else if (c == '-') {
        directive.minus = true;
      } else if (c == ' ') {
        directive.space = true;
      } else {
        break;
      }
    }

    // Width: digits or '*'.
    if (i < end && format[i] == '*') {
      ++i;
      int64_t width = 0;
      if (next < count && args[next].to_int(args[next].value, width) && width >= -kMaxWidth &&
          width <= kMaxWidth) {
        if (width < 0) {
          directive.minus = true;
          width = -width;
        }
        directive.width = static_cast<int>(width);
      } else {
        out += "%!(BADWIDTH)";
      }
      if (next < count) ++next;
    } else {
      int width = 0;
      bool present = false;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        width = std::min(width * 10 + (format[i] - '0'), kMaxWidth);
        present = true;
        ++i;
      }
      if (present) directive.width = width;
    }

    // Precision: '.' then digits or '*'.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int64_t precision = 0;
        if (next < count && args[next].to_int(args[next].value, precision) && precision >= 0 &&
            precision <= kMaxWidth) {
          directive.precision = static_cast<int>(precision);
        } else {
          out += "%!(BADPREC)";
        }
        if (next < count) ++next;
      } else {
        int precision = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          precision = std::min(precision * 10 + (format[i] - '0'), kMaxWidth);
          ++i;
        }
        directive.precision = precision;
      }
    }
    if (directive.minus) directive.zero = false;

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
    if (directive.verb == 'w') directive.verb = 'v';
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
