// A page of a listing costs about the same wherever it starts: at the top,
// deep down, or in the middle of a long run of equal saliences. The work is
// counted in SQLite's virtual machine steps, which depend on the plan and
// the data only, never on how busy the machine is.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "lookups.hpp"

namespace {

using quenlith_sqlite::runtime::Page;
using quenlith_sqlite::runtime::PageQuery;

constexpr int kMemories = 20'000;
constexpr std::uint64_t kPageSize = 20;
constexpr std::int64_t kMostSteps = 100 * static_cast<std::int64_t>(kPageSize);

struct Closer {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

// The virtual machine steps of every statement that ends while it is
// attached.
struct Work {
    std::int64_t steps = 0;
};

int count_work(unsigned /*type*/, void* context, void* statement, void* /*unused*/) {
    auto* work = static_cast<Work*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    // Reset as read: a statement that is reset and run again reports again.
    work->steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
}

void run(sqlite3* db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// A store of kMemories memories, `distinct` different saliences among them:
// 1 is one long tie. Ids are spread over the id space, unrelated to the
// order the memories were stored in.
Db store_with_saliences(int distinct) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    Db db(raw);
    EXPECT_TRUE(quenlith_sqlite::init_db(db.get()).ok());
    quenlith_sqlite::upgrade_indexes(db.get());
    const std::string count = std::to_string(kMemories);
    const std::string groups = std::to_string(distinct);
    run(db.get(),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + count + " - 1)\n"
        "INSERT INTO events (id, timestamp, source, kind, content)\n"
        "SELECT printf('%08x-0000-4000-8000-%012x', (i * 2654435761) % 4294967296, i),\n"
        "       '2024-05-01T12:30:00+00:00', 'agent', 'decision', 'event ' || i FROM n");
    run(db.get(),
        "INSERT INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed)\n"
        "SELECT id, 1.0 + (rowid % " + groups + "), 'hot', 1, timestamp FROM events");
    return db;
}

// The work of the page after `cursor` (the first page when empty).
Work page_work(sqlite3* db, const std::optional<quenlith_sqlite::runtime::PageCursor>& cursor, Page& page) {
    PageQuery query;
    query.filter.limit = kPageSize;
    query.after = cursor;
    Work work;
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, count_work, &work);
    auto read = quenlith_sqlite::lookups::read_page(db, query);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().display());
    if (read.ok()) page = std::move(read).value();
    return work;
}

class PageCost : public ::testing::TestWithParam<int> {};

TEST_P(PageCost, IsTheSameAtTheTopAndDeepDown) {
    Db db = store_with_saliences(GetParam());
    Page first;
    const Work top = page_work(db.get(), std::nullopt, first);
    ASSERT_EQ(first.memories.size(), kPageSize);
    ASSERT_TRUE(first.next);

    // Three quarters of the store in one large page, then the page after it.
    PageQuery walk;
    walk.filter.limit = kMemories * 3 / 4;
    auto skipped = quenlith_sqlite::lookups::read_page(db.get(), walk);
    ASSERT_TRUE(skipped.ok());
    ASSERT_TRUE(skipped->next);
    Page deep_page;
    const Work deep = page_work(db.get(), skipped->next, deep_page);
    ASSERT_EQ(deep_page.memories.size(), kPageSize);

    // It holds what one longer page holds in those places.
    walk.filter.limit = kMemories * 3 / 4 + kPageSize;
    auto longer = quenlith_sqlite::lookups::read_page(db.get(), walk);
    ASSERT_TRUE(longer.ok());
    for (std::size_t i = 0; i < kPageSize; ++i) {
        EXPECT_EQ(deep_page.memories[i].memory.event.id,
                  longer->memories[kMemories * 3 / 4 + i].memory.event.id) << "at " << i;
    }

    // A page reads its own rows (about 40 steps each: the memory, its
    // event, whether anything overrides it) and never the thousands before
    // it; a cursor inside a tie seeks to its id. Sorting or stepping over a
    // run of equal saliences costs tens of thousands of steps per row.
    EXPECT_LE(top.steps, kMostSteps);
    EXPECT_LE(deep.steps, kMostSteps);
}

INSTANTIATE_TEST_SUITE_P(Saliences, PageCost, ::testing::Values(1, 7, kMemories),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OneLongTie")
                                                    : info.param == kMemories ? std::string("AllDifferent")
                                                                              : "Groups" + std::to_string(info.param);
                         });

}  // namespace
