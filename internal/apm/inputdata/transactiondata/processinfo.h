// The normalisation steps as the pipeline runs them: the settings records
// built from the settings in force, and ApplyConfigInfo of each record with
// its DEBUG lines ("Processing Transactioninfo" / "Processed Transactioninfo",
// "Processing Methodinfo" / "Processed Methodinfo").
//
//   ProcessTransactionInfo(log, apm.Transaction_info, config_info);   // may throw FailedRecord
//   ProcessMethodInfo(log, apm.Application_info, apm.Method_info, config_info, *expressions, &cache);
//
// The settings records point into config_info (its ignore lists), which must
// outlive them.
#pragma once

#include "internal/apm/communication/response/records.h"
#include "internal/apm/inputdata/transactiondata/applicationinfo.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utillogger/logger.h"

namespace transactiondata {

TransactionInfoConfig InitTransactionInfoConfig(const response::ConfigInfo& config_info);

// The cache may be null.
MethodInfoConfig InitMethodInfoConfig(const ApplicationInfo& application, const response::ConfigInfo& config_info,
                                      const RegularExpressions& expressions, DatabaseDetailsCache* cache = nullptr);

void ProcessTransactionInfo(utillogger::Log& log, TransactionInfo& transaction,
                            const response::ConfigInfo& config_info);

void ProcessMethodInfo(utillogger::Log& log, const ApplicationInfo& application, MethodInfo& method,
                       const response::ConfigInfo& config_info, const RegularExpressions& expressions,
                       DatabaseDetailsCache* cache = nullptr);

}  // namespace transactiondata
