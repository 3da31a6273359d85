#include "limit_rule.hpp"

#include <string>

namespace quenlith_core::limits {

error::Result<void> check_limit(std::uint64_t limit, error::RuntimeError::Kind kind) {
    if (limit <= kMaxLimit) return {};
    std::string detail(kLimitTooLarge);
    switch (kind) {
        case error::RuntimeError::Kind::Query:
            return error::fail(error::RuntimeError::query(std::move(detail)));
        case error::RuntimeError::Kind::Search:
            return error::fail(error::RuntimeError::search(std::move(detail)));
        case error::RuntimeError::Kind::Storage:
            break;
    }
    return error::fail(error::RuntimeError::storage(std::move(detail)));
}

}  // namespace quenlith_core::limits
