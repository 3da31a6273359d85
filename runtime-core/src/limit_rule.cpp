/*
 * Refuses any limit above the largest signed 64-bit value with one fixed message, as an
 * InvalidArgument error of the caller's kind.
 */
#include "limit_rule.hpp"

#include <string>

namespace quenlith_core::limits {

error::Result<void> check_limit(std::uint64_t limit, error::RuntimeError::Kind kind) {
    if (limit <= kMaxLimit) return {};
    return error::fail(error::RuntimeError::of_kind(kind, std::string(kLimitTooLarge), error::Cause::InvalidArgument));
}

}  // namespace quenlith_core::limits
