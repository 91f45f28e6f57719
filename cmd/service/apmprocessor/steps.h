// The step wrappers of transaction processing: application parameters into
// the instance's sums and averages, and the normalisation of the transaction
// and method records with settings records built from the settings in force
// (they point into those settings, which must outlive them). Each writes its
// DEBUG lines before and after.
#pragma once

#include <string>

#include "cmd/service/apmprocessor/hooks.h"
#include "internal/apm/communication/response/records.h"
#include "internal/apm/inputdata/transactiondata/applicationinfo.h"
#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utillogger/logger.h"

namespace apmprocessor {

// Non-empty "sum" and "average" maps go to the aggregation's two steps.
void ProcessAppParameters(const transactiondata::AppParameters& parameters, InstanceMetrics& metrics,
                          AppParameterAggregation& aggregation, utillogger::Log& log);

transactiondata::TransactionInfoConfig InitTransactionInfoConfig(const response::ConfigInfo& config_info);

// The cache may be null.
transactiondata::MethodInfoConfig InitMethodInfoConfig(const transactiondata::ApplicationInfo& application,
                                                       const response::ConfigInfo& config_info,
                                                       const transactiondata::RegularExpressions& expressions,
                                                       transactiondata::DatabaseDetailsCache* cache = nullptr);

void ProcessTransactionInfo(utillogger::Log& log, transactiondata::TransactionInfo& transaction,
                            const response::ConfigInfo& config_info);

void ProcessMethodInfo(utillogger::Log& log, const transactiondata::ApplicationInfo& application,
                       transactiondata::MethodInfo& method, const response::ConfigInfo& config_info,
                       const transactiondata::RegularExpressions& expressions,
                       transactiondata::DatabaseDetailsCache* cache = nullptr);

}  // namespace apmprocessor
