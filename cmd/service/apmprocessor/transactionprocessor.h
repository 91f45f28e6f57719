// TransactionProcessor: turns one admitted transaction record into the
// instance's metrics and traces, on the record in place, in this order:
// application parameters, RUM app key, exact URL, skip rules, grouping,
// number masking, the settings in force (key-transaction settings by the
// masked name), drops by settings (background tracking off, ignored status
// codes), error flag, normalisation of the transaction and method records,
// the name into Transaction_name_list, metrics, traces. Every outcome is
// logged; a drop ends processing with one INFO line.
//
// A record that cannot be processed (an empty name) throws
// transactiondata::FailedRecord; what earlier steps added stays.
//
// Runs on the processor's task only, with the processing lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/communication/response/instance_configuration.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// The request header that carries the page's RUM app key.
inline constexpr std::string_view kRumAppkeyHeader = "X-QUILLMET-RUM-APPKEY";

// The value of the RUM header when it is a string, else the record's Rum_appkey.
std::string TransactionRumAppkey(const transactiondata::TransactionInfo& transaction);
// A non-empty key not seen before by the record goes into Rum_appkey_list
// and Integrated_appkey_list.
void ProcessRUMAppkeys(const std::string& key, InstanceMetrics& metrics);

// Host and name for a web transaction, the name alone for the others, joined
// by one "/". Throws FailedRecord for an empty name.
std::string GetExactURL(const transactiondata::TransactionInfo& transaction);

// The status code is in the settings' http.errors.ignore.
bool CheckIfErrorCodeSetToBeIgnored(int64_t code, const response::ConfigInfo& settings);
// A status above 400, or else a first span with a non-zero "ie". A
// transaction without spans and a status of 400 or less is not an error.
bool CheckIfTransactionIsError(const transactiondata::TransactionInfo& transaction,
                               const transactiondata::MethodInfo& method);

// Whether a transaction reached the metrics, or a skip rule or a setting of
// its instance dropped it.
enum class TransactionOutcome { kProcessed, kDropped };

class TransactionProcessor {
 public:
  TransactionProcessor(utillogger::Log& log, std::shared_ptr<const transactiondata::RegularExpressions> expressions,
                       PipelineHooks hooks);

  // Processes `record` (changed in place) into `metrics` under the settings
  // of `configuration`, one version for the whole transaction.
  TransactionOutcome ProcessTransaction(InstanceMetrics& metrics, transactiondata::APMData& record,
                                        const response::InstanceConfiguration& configuration);

  const PipelineHooks& Hooks() const { return hooks_; }

 private:
  utillogger::Log& log_;
  const std::shared_ptr<const transactiondata::RegularExpressions> expressions_;
  const PipelineHooks hooks_;
  // Operation and table of queries seen before (bounded).
  transactiondata::DatabaseDetailsCache database_details_;
};

}  // namespace apmprocessor
