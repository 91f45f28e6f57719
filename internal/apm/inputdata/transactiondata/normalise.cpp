#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

namespace {

std::unique_ptr<const re2::RE2> Compile(std::string_view pattern, utillogger::Log& log, const char* failure_line) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto expression = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!expression->ok()) {
    log.LogMessage(utillogger::WARNING, failure_line, utilerror::Error(expression->error()));
    return nullptr;
  }
  return expression;
}

}  // namespace

std::shared_ptr<const RegularExpressions> InitialiseRegularExpressions(utillogger::Log& log) {
  auto expressions = std::make_shared<RegularExpressions>();
  expressions->Replace_number_regex =
      Compile("[a-zA-Z0-9_$!-]*[0-9]+[a-zA-Z0-9_$!-]*", log, "Replace number regexp compile failed [%v]");
  static constexpr std::pair<const char*, const char*> kDatabaseClasses[] = {
      {"select-insert-delete", R"(^(\s)*(?i)(select|insert|delete).*(\s)+(from|into)(\s)+(`)?([\w]+)(`)?.*)"},
      {"update", R"(^(\s)*(?i)(update)(\s)+(`)?([\w]+)(`)?.*)"},
      {"create-drop",
       R"(^(\s)*(?i)(create|drop)(\s)+(procedure|database|table|keyspace)(\s)+((IF NOT EXISTS|IF EXISTS)(\s)+)?(`)?([\w]+)(`)?.*)"},
      {"alter", R"(^(\s)*(?i)(alter)+(\s)+(table)(\s)+(`)?([\w]+)(`)?.*)"},
      {"call-execute", R"(^(\s)*(?i)(call|execute)(\s)+(`)?([\w]+)(`)?.*)"},
      {"connect", R"(^(\s)*(?i)(connect)\s*-\s*(.*)?.*)"},
  };
  for (const auto& [name, pattern] : kDatabaseClasses) {
    if (auto expression = Compile(pattern, log, "Database regexp compile failed [%v]")) {
      expressions->Database_operation_regexes.emplace_back(name, std::move(expression));
    }
  }
  for (const char* pattern : {R"((\d+))", R"('(.*?)')"}) {
    if (auto expression = Compile(pattern, log, "SqlParametrize regexp compile failed [%v]")) {
      expressions->Sql_parametrize_regexes.push_back(std::move(expression));
    }
  }
  const char* kOctet = "([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])";
  const std::string ipv4 = std::string("(") + kOctet + R"(\.){3})" + kOctet;
  if (auto expression = Compile(ipv4, log, "IPv4 regexp compile failed [%v]")) {
    expressions->Internet_protocol_regexes.push_back(std::move(expression));
  }
  if (auto expression = Compile(R"(((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})", log,
                                "IPv6 regexp compile failed [%v]")) {
    expressions->Internet_protocol_regexes.push_back(std::move(expression));
  }
  return expressions;
}

namespace {

// The characters of the masking expression's word class: letters, digits, "_$!-".
constexpr bool IsNameWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '!' || c == '-';
}

}  // namespace

// The expression's leftmost-first matches are exactly the maximal runs of the
// word class that hold a digit (a run without one cannot match at all, and a
// match that starts in a run always reaches its end), so one pass over the
// runs gives what replacing every match gives. Bytes outside ASCII never
// belong to a run, whatever UTF-8 they form.
std::string ReplaceNumber(std::string_view name, const RegularExpressions& expressions) {
  if (!expressions.Replace_number_regex) return std::string(name);
  std::string masked;
  masked.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    if (!IsNameWordByte(static_cast<unsigned char>(name[i]))) {
      masked.push_back(name[i++]);
      continue;
    }
    const std::size_t start = i;
    bool digit = false;
    for (; i < name.size() && IsNameWordByte(static_cast<unsigned char>(name[i])); ++i) {
      digit = digit || (name[i] >= '0' && name[i] <= '9');
    }
    if (digit) {
      masked.push_back('*');
    } else {
      masked.append(name.substr(start, i - start));
    }
  }
  return masked;
}

}  // namespace transactiondata
