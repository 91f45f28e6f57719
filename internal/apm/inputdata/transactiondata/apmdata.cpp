#include "internal/apm/inputdata/transactiondata/apmdata.h"

#include <utility>

namespace transactiondata {

utilerror::Result<DataPayload> DecodeDataPayload(std::string_view json, const utiljson::DecodeOptions& options) {
  // Decoded in place: the filled record is not moved on the way out.
  utilerror::Result<DataPayload> payload{DataPayload()};
  if (utilerror::Error err = utiljson::Unmarshal(json, *payload, options)) return err;
  return payload;
}

}  // namespace transactiondata
