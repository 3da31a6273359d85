// SqliteRuntime: opening a store.
#include "runtime_connection.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "lib.hpp"

namespace quenlith_sqlite::runtime {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Opening never fails on the index: a file that cannot be written now
// (read-only, or busy past the timeout) is indexed by its first search.
void prepare_search_index(Connection& conn) {
    auto current = search::bring_file_index_up_to_date(conn.db());
    if (current && current.value()) conn.search_index().placement = search::Placement::File;
}

// For an open that must not create: a database without the store's tables
// (an empty file, or another program's) holds no store.
Result<void> holds_a_store(sqlite3* db) {
    auto statement = Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'",
                                        Kind::Storage);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (row.value()) return {};
    const char* file = sqlite3_db_filename(db, "main");
    return fail(RuntimeError::storage(std::string("no store in the database at ") + (file != nullptr ? file : ""),
                                      Cause::NotFound));
}

}  // namespace

SqliteRuntime::SqliteRuntime(HeuristicScorer scorer, RuntimePolicy policy, std::unique_ptr<Connection> conn)
    : scorer_(std::move(scorer)), policy_(policy), conn_(std::move(conn)) {}

SqliteRuntime::SqliteRuntime(SqliteRuntime&&) noexcept = default;
SqliteRuntime& SqliteRuntime::operator=(SqliteRuntime&&) noexcept = default;
SqliteRuntime::~SqliteRuntime() = default;

Result<SqliteRuntime> SqliteRuntime::open_with_policy(std::string_view path, RuntimePolicy policy,
                                                      OpenOptions options) {
    if (!options.replay_start) return open_with(path, policy, std::make_shared<const SystemClock>(), options);
    auto replay_clock = std::make_shared<quenlith_core::clock::ManualClock>(*options.replay_start);
    auto opened = open_with(path, policy, replay_clock, options);
    if (opened) opened->replay_clock_ = std::move(replay_clock);
    return opened;
}

Result<SqliteRuntime> SqliteRuntime::open_with(std::string_view path, RuntimePolicy policy, ClockHandle clock,
                                               OpenOptions options) {
    const auto nul = path.find('\0');
    if (nul != std::string_view::npos) {
        return fail(RuntimeError::storage("nul byte found in provided data at position: " + std::to_string(nul),
                                          Cause::InvalidArgument));
    }
    const std::string c_path(path);
    const CallerStepsAside aside(options.caller_lock);
    // Declared first: it outlives the connection, whose busy handler uses it.
    auto busy_wait = std::make_unique<BusyWait>(options.busy_timeout);
    auto opened = open_connection(c_path, options.create ? kOpenFlags : kOpenFlags & ~SQLITE_OPEN_CREATE, *busy_wait);
    // Without SQLITE_OPEN_CREATE a missing file cannot be opened; one that is
    // there and still cannot be opened keeps SQLite's own message.
    std::error_code unknown;
    if (!opened && !options.create && opened.error().cause() == Cause::Storage &&
        !std::filesystem::exists(c_path, unknown)) {
        return fail(RuntimeError::storage("no database at " + c_path, Cause::NotFound));
    }
    if (!opened) return fail(std::move(opened).error());
    DbHandle db = readable_connection(std::move(opened).value(), *busy_wait);
    if (auto configured = configure_connection(db.get()); !configured) return fail(std::move(configured).error());
    if (!options.create) {
        if (auto held = holds_a_store(db.get()); !held) return fail(std::move(held).error());
    }
    use_write_ahead_log(db.get(), *busy_wait);
    auto initialised = init_db(db.get());
    if (!initialised) return fail(std::move(initialised).error());
    if (auto plain = check_no_foreign_objects(db.get()); !plain) return fail(std::move(plain).error());
    upgrade_indexes(db.get());
    if (auto registered = search::register_functions(db.get()); !registered) return fail(std::move(registered).error());
    auto connection = std::make_unique<Connection>(std::move(db), std::move(busy_wait), options.caller_lock);
    prepare_search_index(*connection);
    return SqliteRuntime(HeuristicScorer(std::move(clock), policy), policy, std::move(connection));
}

}  // namespace quenlith_sqlite::runtime
