// A store's whole contents out and back (transfer.hpp).

#include "transfer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "results.hpp"

namespace quenlith_runtime::transfer {

using quenlith_core::store::BatchFailure;
using quenlith_core::store::RestoredMemory;
using quenlith_core::store::Snapshot;
using quenlith_types::Event;
using quenlith_types::fail;
using quenlith_types::MemoryTier;

namespace {

// Position matters: restored_from_mapping reads values by index. Indexes 0 to 4 are the required
// event fields, 5 and 6 are optional event fields, 7 to 10 are the memory's state (tier, salience,
// pinned, occurrence_count), and 11 is metadata.
constexpr std::array<const char*, 12> kRestoreFields = {
    "id",        "timestamp", "source",   "kind",   "content",          "importance",
    "overrides", "tier",      "salience", "pinned", "occurrence_count", "metadata"};

// Accepts either spelling a tier has at index i and casts i to MemoryTier. Both name arrays must
// therefore stay in the enum's order.
[[nodiscard]] CallResult<MemoryTier> tier_from_display(std::string_view text) {
    for (std::size_t i = 0; i < quenlith_types::kMemoryTierDisplayNames.size(); ++i) {
        if (text == quenlith_types::kMemoryTierDisplayNames[i] || text == quenlith_types::kMemoryTierTexts[i]) {
            return static_cast<MemoryTier>(i);
        }
    }
    return runtime_error("unknown tier: '" + std::string(text) + "'. Expected: Hot, Warm, Cold, Forgotten");
}

// One exported memory: the event's own fields, then the memory's state.
[[nodiscard]] CallResult<RestoredMemory> restored_from_mapping(PyObject* item) {
    // The mapping is checked against the whole field list before any field is read.
    if (auto checked = check_mapping(item, kRestoreFields, "an exported memory"); !checked) {
        return fail(std::move(checked).error());
    }
    // held keeps a reference to each value field hands back, so the pointers in values stay valid
    // until return. Absent fields stay null.
    std::array<PyRef, kRestoreFields.size()> held;
    std::array<PyObject*, kRestoreFields.size()> values{};
    for (std::size_t i = 0; i < kRestoreFields.size(); ++i) {
        CallResult<PyObject*> value = field(item, kRestoreFields[i], held[i]);
        if (!value) return fail(std::move(value).error());
        values[i] = *value;
    }
    // id, timestamp, source, kind, content: required.
    for (std::size_t i = 0; i < 5; ++i) {
        // Only the first five are checked here. Tier and salience are checked last, and the other
        // fields may be absent.
        if (values[i] == nullptr) return type_error(std::string("missing field '") + kRestoreFields[i] + "'");
    }
    PyRef event_fields = steal(PyDict_New());
    if (!event_fields) return python_error_set();
    // Starts at 1 so the id never reaches event_from_mapping. It skips 7 to 10 but passes metadata
    // at 11 as an event field.
    for (std::size_t i = 1; i < kRestoreFields.size(); ++i) {
        if (i >= 7 && i < 11) continue;  // the memory's state, read below
        if (values[i] != nullptr && PyDict_SetItemString(event_fields.get(), kRestoreFields[i], values[i]) < 0) {
            return python_error_set();
        }
    }
    // An export holds timestamps as the store wrote them: a time `record`
    // took may have become a signed year once its offset was applied
    // (9999-12-31T23:59:59-23:59 is +10000-01-01T23:58:59+00:00).
    CallResult<Event> event = event_from_mapping(event_fields.get(), quenlith_types::YearForm::FourDigitsOrSigned);
    if (!event) return fail(std::move(event).error());
    CallResult<quenlith_types::Uuid> id = id_argument(Argument{"id", values[0]});
    if (!id) return fail(std::move(id).error());
    // The exported id replaces whatever id event_from_mapping gave the event, so the memory comes
    // back under its old id.
    event->id = *id;

    // The state fields below start from RestoredMemory's own values and are overwritten only when
    // present.
    RestoredMemory restored{std::move(event).value()};
    if (values[7] != nullptr) {
        CallResult<std::string_view> tier_text = text_argument(Argument{"tier", values[7]});
        if (!tier_text) return fail(std::move(tier_text).error());
        CallResult<MemoryTier> tier = tier_from_display(*tier_text);
        if (!tier) return fail(std::move(tier).error());
        restored.tier = *tier;
    }
    if (values[8] != nullptr) {
        // JSON cannot carry an infinite salience; an export writes null for it.
        if (values[8] == Py_None) {
            // None maps back to infinity, the inverse of what an export writes. Any other value
            // must convert as a float.
            restored.salience = std::numeric_limits<double>::infinity();
        } else {
            CallResult<double> salience = float_argument(Argument{"salience", values[8]});
            if (!salience) return fail(std::move(salience).error());
            restored.salience = *salience;
        }
    }
    if (values[9] != nullptr) {
        CallResult<bool> pinned = bool_argument(Argument{"pinned", values[9]});
        if (!pinned) return fail(std::move(pinned).error());
        restored.pinned = *pinned;
    }
    if (values[10] != nullptr) {
        CallResult<std::uint64_t> count = unsigned_argument(Argument{"occurrence_count", values[10]});
        if (!count) return fail(std::move(count).error());
        // The store keeps the count as 32 bits. 4294967295 passes, while 4294967296 is refused
        // instead of wrapping to 0.
        if (*count > std::numeric_limits<std::uint32_t>::max()) {
            return runtime_error("occurrence_count out of range: " + std::to_string(*count));
        }
        restored.occurrence_count = static_cast<std::uint32_t>(*count);
    }
    // Checked after every present field has converted, so a malformed pinned is reported before an
    // absent tier. With both tier and salience absent, the message names tier.
    if (values[8] == nullptr || values[7] == nullptr) {
        return type_error(values[7] == nullptr ? "missing field 'tier'" : "missing field 'salience'");
    }
    return restored;
}

// timestamp comes first. The four counts follow in the order of the pointer array in
// snapshot_from_mapping.
constexpr std::array<const char*, 5> kSnapshotFields = {"timestamp", "hot", "warm", "cold", "forgotten"};

// One snapshot as `get_snapshots` returns it. The timestamp must be one the
// store could have written, so the history stays readable.
[[nodiscard]] CallResult<Snapshot> snapshot_from_mapping(PyObject* item) {
    if (auto checked = check_mapping(item, kSnapshotFields, "a snapshot"); !checked) {
        return fail(std::move(checked).error());
    }
    std::array<PyRef, kSnapshotFields.size()> held;
    std::array<PyObject*, kSnapshotFields.size()> values{};
    for (std::size_t i = 0; i < kSnapshotFields.size(); ++i) {
        CallResult<PyObject*> value = field(item, kSnapshotFields[i], held[i]);
        if (!value) return fail(std::move(value).error());
        // Unlike a memory, a snapshot has no optional field. All five must be present.
        if (*value == nullptr) return type_error(std::string("missing field '") + kSnapshotFields[i] + "'");
        values[i] = *value;
    }
    CallResult<std::string_view> text = text_argument(Argument{"timestamp", values[0]});
    if (!text) return fail(std::move(text).error());
    // Any timestamp a store writes, signed years of a far replay included.
    auto instant = quenlith_types::parse_rfc3339(*text, quenlith_types::YearForm::FourDigitsOrSigned);
    if (!instant) return runtime_error("invalid timestamp (expected RFC3339): " + instant.error());
    Snapshot snapshot;
    // The parsed instant is written back in the store's own format, not the text as given, so
    // equal instants compare equal against the history.
    snapshot.timestamp = quenlith_types::format_rfc3339(*instant);
    std::uint64_t* const counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
    for (std::size_t i = 0; i < 4; ++i) {
        CallResult<std::uint64_t> count = unsigned_argument(Argument{kSnapshotFields[i + 1], values[i + 1]});
        if (!count) return fail(std::move(count).error());
        // Both stores keep counts as signed 64-bit integers.
        if (*count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return runtime_error(std::string(kSnapshotFields[i + 1]) + " out of range: " + std::to_string(*count));
        }
        *counts[i] = *count;
    }
    return snapshot;
}

}  // namespace

// Every memory, and every snapshot when given, is converted before the store is touched. One bad
// mapping therefore fails the call with nothing written. On a store failure, batch_error builds
// the message from the filled-in BatchFailure and the number of memories.
CallResult<PyRef> restore(const Store& store, const Arguments& args) {
    CallResult<std::vector<RestoredMemory>> memories =
        convert_each<RestoredMemory>(args[0].value, "memories", restored_from_mapping);
    if (!memories) return fail(std::move(memories).error());
    std::vector<Snapshot> snapshots;
    if (args[1].given()) {
        CallResult<std::vector<Snapshot>> converted =
            convert_each<Snapshot>(args[1].value, "snapshots", snapshot_from_mapping, "snapshot");
        if (!converted) return fail(std::move(converted).error());
        snapshots = std::move(converted).value();
    }
    BatchFailure failure;
    const auto outcome = store.restore(*memories, snapshots, failure);
    if (!outcome) {
        return runtime_error(batch_error(failure, memories->size(), outcome.error().display()),
                             outcome.error().cause());
    }
    // The outcome holds indexes into memories. They are turned back into the ids the caller gave,
    // in text form.
    auto ids_at = [&](const std::vector<std::size_t>& indexes) {
        return new_list(indexes, [&](std::size_t index) { return id_text((*memories)[index].event.id); });
    };
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "restored", ids_at(outcome->restored)) &&
                          set_item(dict, "skipped", ids_at(outcome->skipped)) &&
                          set_item(dict, "snapshots_restored", new_unsigned(outcome->snapshots_restored)) &&
                          set_item(dict, "snapshots_skipped", new_unsigned(outcome->snapshots_skipped));
    return built(complete ? std::move(dict) : PyRef());
}

// Answers None when the store has no recorded policy, and the name otherwise.
CallResult<PyRef> recorded_policy(const Store& store) {
    const auto name = store.recorded_policy();
    if (!name) return store_failed(name);
    if (!name.value()) return borrow(Py_None);
    return built(new_text(*name.value()));
}

// Both lists come from the single read_all result. Each memory becomes a detail dict and each
// snapshot becomes a snapshot dict.
CallResult<PyRef> read_all(const Store& store) {
    const auto contents = store.read_all();
    if (!contents) return store_failed(contents);
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "memories", new_list(contents->memories, detail_dict)) &&
                          set_item(dict, "snapshots", new_list(contents->snapshots, snapshot_dict));
    return built(complete ? std::move(dict) : PyRef());
}

// Its result is discarded and any exception is swallowed, so this never fails its caller. The file
// then keeps whatever policy it already recorded.
void note_policy(const Store& store, std::string_view name, bool chosen) noexcept {
    try {
        (void)store.note_policy(name, chosen);
    } catch (...) {  // an abandoned lock shows up on the next call, with its own message
    }
}

}  // namespace quenlith_runtime::transfer
