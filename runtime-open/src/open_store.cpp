#include "open_store.hpp"

#include <new>
#include <string>
#include <utility>

#include "postgres_store.hpp"
#include "lookups.hpp"
#include "runtime.hpp"
#include "search_index.hpp"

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

// The keywords of a libpq connection string ("host=db password=..."): the
// one most people start with, and the ones that hold a secret or pick a server.
constexpr std::string_view kConnectionKeywords[] = {
    "host",    "hostaddr",         "port",        "dbname",         "user",    "password", "passfile",
    "service", "connect_timeout",  "sslmode",     "sslcert",        "sslkey",  "sslpassword", "options",
    "application_name", "target_session_attrs", "client_encoding",
};

[[nodiscard]] bool is_keyword_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

[[nodiscard]] bool same_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    return text.size() == lower.size() && starts_with_scheme(text, lower);
}

}  // namespace

bool looks_like_connection_string(std::string_view location) noexcept {
    std::size_t at = location.find_first_not_of(" \t\n");
    if (at == std::string_view::npos) return false;
    const std::size_t start = at;
    while (at < location.size() && is_keyword_char(location[at])) ++at;
    const std::string_view keyword = location.substr(start, at - start);
    while (at < location.size() && (location[at] == ' ' || location[at] == '\t')) ++at;
    if (at == location.size() || location[at] != '=') return false;
    for (std::string_view known : kConnectionKeywords) {
        if (same_ignoring_case(keyword, known)) return true;
    }
    return false;
}

bool is_postgres_location(std::string_view location) noexcept {
    return starts_with_scheme(location, "postgresql://") || starts_with_scheme(location, "postgres://");
}

std::uint64_t events_to_index(std::string_view location) noexcept {
    if (is_postgres_location(location) || looks_like_connection_string(location)) return 0;
    try {
        return quenlith_sqlite::search::events_to_index(std::string(location));
    } catch (const std::bad_alloc&) {
        return 0;  // the notice is a courtesy: without memory for a path, none
    }
}

std::optional<std::string> recorded_policy_at(std::string_view location) noexcept {
    if (looks_like_connection_string(location)) return std::nullopt;
    try {
        if (!is_postgres_location(location)) {
            return quenlith_sqlite::lookups::recorded_policy_of_file(std::string(location));
        }
        // Opened without noting a policy, and without making a store that
        // is not there: only reading the store's own.
        quenlith_core::store::OpenOptions options;
        options.create = false;
        auto store = quenlith_postgres::PostgresStore::open(location, quenlith_core::policy::RuntimePolicy::balanced(),
                                                            options);
        if (!store) return std::nullopt;
        auto recorded = store.value()->recorded_policy();
        if (!recorded) return std::nullopt;
        return std::move(recorded).value();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

quenlith_core::error::Result<std::unique_ptr<quenlith_core::store::Store>> open_store(
    std::string_view location, quenlith_core::policy::RuntimePolicy policy, quenlith_core::store::OpenOptions options) {
    if (looks_like_connection_string(location)) {
        // SQLite would take it for a file name and create that file, the
        // password in its name. The text is not repeated: it may hold one.
        return quenlith_core::error::fail(quenlith_core::error::RuntimeError::storage(
            "the location looks like a PostgreSQL connection string (key=value ...), which this runtime does not "
            "read: name the database with a URL, postgresql://USER@HOST:PORT/DBNAME (the password as "
            "?password=... or in PGPASSWORD or ~/.pgpass), or put ./ before a file name that starts so",
            quenlith_core::error::Cause::InvalidArgument));
    }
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
