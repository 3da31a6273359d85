#include "open_store.hpp"

#include <utility>

#include "postgres_store.hpp"
#include "runtime.hpp"

namespace quenlith_open {

namespace {

// URL schemes compare without regard to case (RFC 3986, 3.1).
[[nodiscard]] bool starts_with_scheme(std::string_view location, std::string_view scheme) noexcept {
    if (location.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = location[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

bool is_postgres_location(std::string_view location) noexcept {
    return starts_with_scheme(location, "postgresql://") || starts_with_scheme(location, "postgres://");
}

quenlith_core::error::Result<std::unique_ptr<quenlith_core::store::Store>> open_store(
    std::string_view location, quenlith_core::policy::RuntimePolicy policy, quenlith_core::store::OpenOptions options) {
    if (is_postgres_location(location)) {
        auto store = quenlith_postgres::PostgresStore::open(location, std::move(policy), options);
        if (!store) return quenlith_core::error::fail(std::move(store).error());
        return std::unique_ptr<quenlith_core::store::Store>(std::move(store).value());
    }
    auto store = quenlith_sqlite::runtime::SqliteRuntime::open_with_policy(location, std::move(policy), options);
    if (!store) return quenlith_core::error::fail(std::move(store).error());
    return std::unique_ptr<quenlith_core::store::Store>(
        std::make_unique<quenlith_sqlite::runtime::SqliteRuntime>(std::move(store).value()));
}

}  // namespace quenlith_open
