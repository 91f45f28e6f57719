// The step wrappers of transaction processing: application parameters into
// the instance's sums and averages, and the normalisation of the transaction
// and method records with settings records built from the settings in force.
// Each writes its DEBUG lines before and after.
#pragma once

#include <string>

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/communication/response/records.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// Non-empty "sum" and "average" maps go to the aggregation's two steps.
void ProcessAppParameters(const transactiondata::AppParameters& parameters, InstanceMetrics& metrics,
                          AppParameterAggregation& aggregation, utillogger::Log& log);

// The transaction's settings record; its ignore lists point into `settings`.
transactiondata::TransactionInfoConfig TransactionInfoConfigFrom(const response::ConfigInfo& settings);
// The method's settings record for an agent type.
transactiondata::MethodInfoConfig MethodInfoConfigFrom(const std::string& application_type,
                                                       const response::ConfigInfo& settings,
                                                       const transactiondata::RegularExpressions& expressions);

// ApplyConfigInfo of the transaction record (prefixes its name; may throw
// transactiondata::FailedRecord).
void ProcessTransactionInfo(transactiondata::TransactionInfo& transaction, const response::ConfigInfo& settings,
                            utillogger::Log& log);
// ApplyConfigInfo of the method record.
void ProcessMethodInfo(transactiondata::MethodInfo& method, const std::string& application_type,
                       const response::ConfigInfo& settings, const transactiondata::RegularExpressions& expressions,
                       utillogger::Log& log);

}  // namespace apmprocessor
