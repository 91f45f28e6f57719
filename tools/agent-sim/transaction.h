// Builds the lines a language agent sends on the data port: one base64 line
// holding a JSON data payload with one transaction record (and, on request,
// custom metrics), or a "message:" log line.
//
// The transaction is realistic rather than random: a web transaction (a PHP or
// Python request to "/shop/checkout") or a background task ("ImportOrders"),
// whose spans are a root span, then internal calls, database queries and
// external HTTP calls in turn, nested under the internal calls, each with
// times inside its parent. An error transaction answers 500 and carries an
// exception record and a stack trace on its root span; an exception class
// puts an exception record on an internal call of a transaction that does not
// fail. Everything derives from
// the options, so equal options give equal bytes (the sequence number varies
// trace and span ids between otherwise equal transactions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agentsim {

enum class TransactionKind { kWeb, kBackground };

struct TransactionOptions {
  TransactionKind kind = TransactionKind::kWeb;
  int transaction_type = -1;  // "transaction_type"; -1: by kind (web 1, background 0)
  std::string instance_id;  // the "instance.id" of a status reply; empty: unknown
  std::string application_name = "Shop";
  std::string application_type = "PHP";
  std::string name;   // "t_name"; empty: "/shop/checkout" (web) or "ImportOrders" (background)
  int spans = 4;      // spans in the record, the root span included; 0: none
  bool error = false; // failed transaction: status 500, exception on the root span
  // Non-empty: an exception record of this class, with a stack frame, on the
  // first internal call (the root span when there is none); neither the span
  // nor the transaction fails.
  std::string exception_class;
  int async = 0;      // "async": 0 complete transaction, >0 one part of a split one
  std::string trace_id;     // empty: derived from `sequence`
  int64_t end_time_ms = 0;  // 0: now
  int64_t duration_ms = 120;
  uint64_t sequence = 1;
  std::string rum_appkey;       // sent as request header X-QUILLMET-RUM-APPKEY
  bool custom_metrics = false;  // add a "datalake" member with a few metrics
  std::string datalake_json;    // JSON text of the "datalake" member (replaces the built-in metrics)
  bool apm = true;              // false: no "apm" member
};

// The JSON text of the data payload ({"apm": {...}} and maybe "datalake";
// with apm false only "datalake", or an empty object).
std::string BuildDataPayloadJson(const TransactionOptions& options);

// The data line: base64 of the payload JSON followed by a line feed.
std::string BuildDataLine(const TransactionOptions& options);

// A log line: "message:" + text + line feed; line ends inside the text become
// blanks so that the line stays one line.
std::string BuildMessageLine(std::string_view text);

// A name part made of letters only, different for every `index` (digits
// would be masked by the service): "aaa", "aab", ...
std::string LetterTag(uint64_t index);

// Parses "web" / "background" (also "bg").
bool ParseTransactionKind(std::string_view text, TransactionKind& kind);

}  // namespace agentsim
