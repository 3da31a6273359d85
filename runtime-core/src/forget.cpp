#include "forget.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace quenlith_core::forget {

using error::fail;

namespace {

// The ids in the order given, each once.
std::vector<quenlith_types::Uuid> distinct(std::span<const quenlith_types::Uuid> ids) {
    std::vector<quenlith_types::Uuid> unique;
    unique.reserve(ids.size());
    for (const quenlith_types::Uuid& id : ids) {
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    return unique;
}

}  // namespace

Result<Deletion> delete_many(const store::Store& store, std::span<const quenlith_types::Uuid> ids) {
    std::vector<quenlith_types::Uuid> unique = distinct(ids);
    auto erased = store.erase(unique);
    if (!erased) return fail(std::move(erased).error());
    Deletion deletion;
    deletion.deleted = std::move(erased).value();
    for (const quenlith_types::Uuid& id : unique) {
        if (std::find(deletion.deleted.begin(), deletion.deleted.end(), id) == deletion.deleted.end()) {
            deletion.absent.push_back(id);
        }
    }
    if (!deletion.deleted.empty()) {
        if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    }
    return deletion;
}

Result<bool> redact(const store::Store& store, const quenlith_types::Uuid& id, std::string_view replacement) {
    auto replaced = store.redact(id, replacement);
    if (!replaced) return replaced;
    if (!replaced.value()) return false;
    if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    return true;
}

bool has_condition(const store::PurgeFilter& filter) noexcept {
    return filter.forgotten_before || filter.before || filter.source || filter.kind;
}

Result<std::uint64_t> purge(const store::Store& store, const store::PurgeFilter& filter, bool dry_run,
                            std::uint64_t slice) {
    slice = std::max<std::uint64_t>(slice, 1);
    std::uint64_t total = 0;
    std::optional<std::int64_t> after;
    while (true) {
        auto found = store.purge_candidates(filter, after, slice);
        if (!found) return fail(std::move(found).error());
        if (found->ids.empty()) break;
        after = found->last_key;
        if (dry_run) {
            total += found->ids.size();
        } else {
            // Each slice is its own transaction: another client waits for
            // one slice at most. One another client deleted meanwhile is not
            // counted.
            auto erased = store.erase(found->ids);
            if (!erased) return fail(std::move(erased).error());
            total += erased->size();
        }
        if (found->ids.size() < slice) break;
    }
    if (!dry_run && total > 0) {
        if (auto scrubbed = store.scrub(); !scrubbed) return fail(std::move(scrubbed).error());
    }
    return total;
}

}  // namespace quenlith_core::forget
