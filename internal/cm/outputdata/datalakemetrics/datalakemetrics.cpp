#include "internal/cm/outputdata/datalakemetrics/datalakemetrics.h"

namespace datalakemetrics {

TagKey TagKeyOf(const TagMap& tags) {
  // A map of texts always encodes.
  utilerror::Result<utilstd::HashCode> code = utilstd::MapToHashCode(tags);
  return code.ok() ? *code : TagKey{};
}

}  // namespace datalakemetrics
