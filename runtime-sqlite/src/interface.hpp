#pragma once
// The store interface's records under the names the SQLite store uses.

#include "store.hpp"

namespace quenlith_sqlite::runtime {

using quenlith_core::store::BatchFailure;
using quenlith_core::store::CallerLock;
using quenlith_core::store::CallerStepsAside;
using quenlith_core::store::Contents;
using quenlith_core::store::MemoryDetail;
using quenlith_core::store::OpenOptions;
using quenlith_core::store::Page;
using quenlith_core::store::PageCursor;
using quenlith_core::store::PageQuery;
using quenlith_core::store::RestoredMemory;
using quenlith_core::store::RestoreOutcome;
using quenlith_core::store::Snapshot;
using quenlith_core::store::SweepResult;
using quenlith_core::store::TierCounts;
using quenlith_core::store::format_cursor;
using quenlith_core::store::parse_cursor;

}  // namespace quenlith_sqlite::runtime
