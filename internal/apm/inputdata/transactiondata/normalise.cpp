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

std::string ReplaceNumber(std::string_view name, const RegularExpressions& expressions) {
  std::string masked(name);
  if (expressions.Replace_number_regex) re2::RE2::GlobalReplace(&masked, *expressions.Replace_number_regex, "*");
  return masked;
}

namespace {

// "transaction/http" or "transaction/bckgrnd", joined to the name by one "/".
void ProcessTransactionName(TransactionInfo& transaction) {
  if (transaction.Request_url.empty()) throw FailedRecord("transaction name is empty");
  std::string prefix = transaction.Transaction_type == 1 ? "transaction/http" : "transaction/bckgrnd";
  if (transaction.Request_url.front() != '/') prefix += '/';
  transaction.Request_url.insert(0, prefix);
}

}  // namespace

void ApplyConfigInfo(TransactionInfo& transaction, const TransactionInfoConfig& /*config*/) {
  ProcessTransactionName(transaction);
  transaction.Transaction_duration = transaction.End_time - transaction.Start_time;
}

void ApplyConfigInfo(MethodInfo& method, const MethodInfoConfig& /*config*/) {
  method.Method_count = static_cast<int64_t>(method.Span_info.size());
}

}  // namespace transactiondata
