// The bodies of the methods beyond the core seven. Like every method they
// convert their arguments, make one store call and build new Python objects;
// failures travel as values until the method wrapper raises them.

#include "interface.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compat.hpp"
#include "forget.hpp"
#include "convert.hpp"
#include "metadata_value.hpp"
#include "results.hpp"

namespace quenlith_runtime::interface {
namespace {

using quenlith_core::store::BatchFailure;
using quenlith_core::store::MemoryDetail;
using quenlith_core::store::Page;
using quenlith_core::store::PageQuery;
using quenlith_core::store::RestoredMemory;
using quenlith_core::store::Snapshot;
using quenlith_types::Event;
using quenlith_types::fail;
using quenlith_types::MemoryTier;
using quenlith_types::ScoredMemory;

// ---------------------------------------------------------------------------
// Results

[[nodiscard]] PyRef query_dict(const MemoryDetail& detail) {
    // Holds only the keys fill_query_keys writes, with no kind, pin, overrides or metadata. A
    // failed fill yields an empty reference.
    PyRef dict = steal(PyDict_New());
    return fill_query_keys(dict, detail.memory) ? std::move(dict) : PyRef();
}

// Adds kind, importance, overridden_by (a list of IDs), pinned and metadata to query_dict's keys.
// get, lineage, pin, unpin, read_all and paged listing all return this shape.
[[nodiscard]] PyRef detail_dict(const MemoryDetail& detail) {
    PyRef dict = steal(PyDict_New());
    const ScoredMemory& memory = detail.memory;
    const bool complete = fill_query_keys(dict, memory) &&
                          set_item(dict, "kind", new_text(quenlith_types::to_text(memory.event.kind))) &&
                          set_item(dict, "importance", new_text(quenlith_types::to_text(memory.event.importance))) &&
                          set_item(dict, "overridden_by", new_list(detail.overridden_by, id_text)) &&
                          set_item(dict, "pinned", new_bool(detail.pinned)) &&
                          set_item(dict, "metadata", metadata_object(memory.event.metadata));
    return complete ? std::move(dict) : PyRef();
}

// No memory gives None rather than an error, which is how get answers an unknown ID.
[[nodiscard]] CallResult<PyRef> optional_detail(const std::optional<MemoryDetail>& detail) {
    if (!detail) return borrow(Py_None);
    return built(detail_dict(*detail));
}

// ---------------------------------------------------------------------------
// Arguments

// "event 3: ..." in front of the pending exception's message, keeping its
// class and cause; an exception class that cannot be rebuilt that way is
// left as it was.
void prefix_pending_exception(const std::string& prefix) noexcept {
    // Takes ownership of the pending exception and clears it. With none pending, there is nothing
    // to prefix.
    PyRef original = steal(compat::take_raised_exception());
    if (!original) return;
    // str(original) is the text that gets prefixed. For example, ValueError('bad') with the prefix
    // "event 3: " becomes ValueError('event 3: bad').
    PyRef detail = steal(PyObject_Str(original.get()));
    PyRef message = detail ? steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), detail.get())) : PyRef();
    // The exception's own class is called with the new message alone. A class whose constructor
    // needs more arguments, such as UnicodeDecodeError, fails here, and the original is restored
    // unchanged.
    PyRef renamed = message ? steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(original.get())),
                                                        message.get()))
                            : PyRef();
    // A class whose call returns something other than an exception instance is handled the same
    // way.
    if (!renamed || !PyExceptionInstance_Check(renamed.get())) {
        // Clears the error from the failed rebuild so that only the original is raised again.
        PyErr_Clear();
        compat::restore_raised_exception(original.release());
        return;
    }
    // GetCause returns a new reference and SetCause steals it, so the cause moves over without
    // leaking. Only the cause is carried over; the original's traceback and context are not
    // copied.
    PyException_SetCause(renamed.get(), PyException_GetCause(original.get()));
    compat::restore_raised_exception(renamed.release());
}

// A RuntimeErrorMessage is still plain text, so the prefix goes straight into it. Any other error
// goes to prefix_pending_exception, which leaves things as they are when nothing is pending.
[[nodiscard]] CallError prefixed(CallError error, const std::string& prefix) {
    if (auto* message = std::get_if<RuntimeErrorMessage>(&error)) {
        message->text.insert(0, prefix);
    } else {
        prefix_pending_exception(prefix);
    }
    return error;
}

// Raises a TypeError at once and returns the marker for an error already set in Python.
[[nodiscard]] quenlith_types::Failure<CallError> type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return python_error_set();
}

// Converts to text first, then parses the UUID. The argument's name goes into the message, so
// Argument{"id", ...} with bad text gives "invalid id UUID: " followed by the parser's reason.
[[nodiscard]] CallResult<quenlith_types::Uuid> id_argument(const Argument& argument) {
    CallResult<std::string_view> text = text_argument(argument);
    if (!text) return fail(std::move(text).error());
    auto id = quenlith_types::parse_uuid(*text);
    if (!id) return runtime_error("invalid " + std::string(argument.name) + " UUID: " + id.error());
    return *id;
}

// datetime.datetime and datetime.timezone.utc, looked up once.
struct DateTimeTypes {
    // Both hold references kept for the interpreter's lifetime. datetime stays null until every
    // lookup has succeeded, and the check below tests it.
    PyObject* datetime = nullptr;
    PyObject* utc = nullptr;
};

// Imports once per interpreter. A failed import or lookup returns null with its exception pending
// and leaves types untouched, so the next call tries again.
[[nodiscard]] const DateTimeTypes* datetime_types() {
    static DateTimeTypes types;  // guarded by the interpreter lock; lives as long as the interpreter
    if (types.datetime == nullptr) {
        PyRef module = steal(PyImport_ImportModule("datetime"));
        if (!module) return nullptr;
        PyRef datetime = steal(PyObject_GetAttrString(module.get(), "datetime"));
        PyRef timezone = datetime ? steal(PyObject_GetAttrString(module.get(), "timezone")) : PyRef();
        PyRef utc = timezone ? steal(PyObject_GetAttrString(timezone.get(), "utc")) : PyRef();
        if (!utc) return nullptr;
        // References are released into types only after all the lookups succeeded, so types is
        // filled whole or not at all.
        types.utc = utc.release();
        types.datetime = datetime.release();
    }
    return &types;
}

// A time given as an RFC 3339 text or a timezone-aware datetime, as the
// store's timestamp text. None gives nothing. `years` says whether a text
// may carry a signed year, as the store writes one beyond 0000..9999.
[[nodiscard]] CallResult<std::optional<quenlith_types::UtcDateTime>> time_argument(
    const Argument& argument, quenlith_types::YearForm years = quenlith_types::YearForm::FourDigits) {
    using Instant = std::optional<quenlith_types::UtcDateTime>;
    // Missing or None gives an empty optional, not an error.
    if (!argument.given()) return Instant();
    // Holds the isoformat string whose UTF-8 buffer text views, so the view stays valid until the
    // parse below.
    PyRef text_object;
    std::string_view text;
    // A str skips all datetime handling and goes straight to parsing.
    if (PyUnicode_Check(argument.value)) {
        CallResult<std::string_view> converted = text_argument(argument);
        if (!converted) return fail(std::move(converted).error());
        text = *converted;
    } else {
        const DateTimeTypes* types = datetime_types();
        if (types == nullptr) return python_error_set();
        // Subclasses of datetime.datetime pass this check, and -1 means the check itself raised.
        const int is_datetime = PyObject_IsInstance(argument.value, types->datetime);
        if (is_datetime < 0) return python_error_set();
        if (is_datetime == 0) {
            PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(argument.value)));
            if (!type_name) return python_error_set();
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': '%U' object is not a time; give an RFC 3339 str or a timezone-aware "
                         "datetime",
                         argument.name, type_name.get());
            return python_error_set();
        }
        PyRef offset = steal(PyObject_CallMethod(argument.value, "utcoffset", nullptr));
        if (!offset) return python_error_set();
        // utcoffset() returns None for a naive datetime, which names no fixed instant.
        if (offset.get() == Py_None) {
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a naive datetime names no instant; give a timezone-aware one, "
                         "e.g. datetime.now(timezone.utc)",
                         argument.name);
            return python_error_set();
        }
        // Converting to UTC makes isoformat end in +00:00, so the text parsed below has the same
        // form as a str argument given in UTC.
        PyRef in_utc = steal(PyObject_CallMethod(argument.value, "astimezone", "O", types->utc));
        if (!in_utc) return python_error_set();
        text_object = steal(PyObject_CallMethod(in_utc.get(), "isoformat", nullptr));
        if (!text_object) return python_error_set();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text_object.get(), &size);
        if (data == nullptr) return python_error_set();
        text = std::string_view(data, static_cast<std::size_t>(size));
    }
    // FourDigits, the default, rejects signed years; readers of store-written texts pass
    // FourDigitsOrSigned instead.
    auto instant = quenlith_types::parse_rfc3339(text, years);
    if (!instant) {
        return runtime_error("invalid " + std::string(argument.name) + " (expected RFC3339): " + instant.error());
    }
    return Instant(*instant);
}

// ---------------------------------------------------------------------------
// Events given as mappings

// The fields of `record`, and the id a caller may give an event so that a
// later event of the same batch can override it.
constexpr std::array<const char*, 8> kEventFields = {"source",    "kind",      "content", "importance",
                                                     "overrides", "timestamp", "id",      "metadata"};
// Positions are relied on. Positions 0 to 4 (id, timestamp, source, kind, content) are required, 7
// to 10 (tier, salience, pinned, occurrence_count) are the memory's state, and the rest go to
// event_from_mapping.
constexpr std::array<const char*, 12> kRestoreFields = {
    "id",        "timestamp", "source",   "kind",   "content",          "importance",
    "overrides", "tier",      "salience", "pinned", "occurrence_count", "metadata"};

// The value of `key` in `mapping` (borrowed from `held`), or null when the
// mapping has no such key; a failed lookup sets the exception.
[[nodiscard]] CallResult<PyObject*> field(PyObject* mapping, const char* key, PyRef& held) {
    // PyMapping_GetItemString returns a new reference. held owns it, so the returned borrowed
    // pointer stays valid while held lives.
    held = steal(PyMapping_GetItemString(mapping, key));
    if (held) return held.get();
    // Only a KeyError means the field is absent. Any other lookup error, such as one raised by a
    // custom __getitem__, is reported.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return python_error_set();
    PyErr_Clear();
    return static_cast<PyObject*>(nullptr);
}

// A mapping whose every key is one of `known`.
template <std::size_t N>
[[nodiscard]] CallResult<void> check_mapping(PyObject* item, const std::array<const char*, N>& known,
                                             const char* what) {
    // A str, list or tuple supports item lookup too, but is no mapping of fields.
    if (!PyMapping_Check(item) || (PySequence_Check(item) && !PyDict_Check(item))) {
        // Reached for non-mappings and for sequences other than dicts. A dict subclass never gets
        // here, because PyDict_Check accepts subclasses.
        PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(item)));
        if (!type_name) return python_error_set();
        PyErr_Format(PyExc_TypeError, "expected a mapping with the fields of %s, found '%U'", what, type_name.get());
        return python_error_set();
    }
    // PyMapping_Keys returns a list, which the unchecked PyList macros below rely on.
    PyRef keys = steal(PyMapping_Keys(item));
    if (!keys) return python_error_set();
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        bool found = false;
        // Every key must be a str naming a known field, so a non-str key such as 1 is reported as
        // unexpected. Missing fields are not checked here but by the caller.
        for (const char* name : known) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) found = true;
        }
        if (!found) {
            PyErr_Format(PyExc_TypeError, "unexpected field %R; the fields are those of %s", key, what);
            return python_error_set();
        }
    }
    return {};
}

// Whether a mapping of `record`'s fields names its own timestamp.
[[nodiscard]] bool mapping_has_timestamp(PyObject* item) {
    // Any lookup failure is cleared and read as no timestamp, and None counts as none too, as
    // time_argument treats it. In record_many this runs only after event_from_mapping has accepted
    // the mapping.
    PyRef value = steal(PyMapping_GetItemString(item, "timestamp"));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    return value.get() != Py_None;
}

// The fields of `record` read from one mapping, checked as `record` checks
// its arguments and in the same order. `years` as for time_argument.
[[nodiscard]] CallResult<Event> event_from_mapping(
    PyObject* item, quenlith_types::YearForm years = quenlith_types::YearForm::FourDigits) {
    // Errors surface in a fixed order: unknown keys, lookup errors, missing required fields, text
    // types, then the kind and importance values, overrides, timestamp, id and metadata. So
    // {"source": 1, "kind": "bogus", "content": "x"} reports the type of source, not the kind.
    if (auto checked = check_mapping(item, kEventFields, "record"); !checked) return fail(std::move(checked).error());
    // held owns the looked-up values and values borrows them, so both arrays must live until the
    // last conversion.
    std::array<PyRef, kEventFields.size()> held;
    std::array<PyObject*, kEventFields.size()> values{};
    for (std::size_t i = 0; i < kEventFields.size(); ++i) {
        CallResult<PyObject*> value = field(item, kEventFields[i], held[i]);
        if (!value) return fail(std::move(value).error());
        values[i] = *value;
    }
    // kEventFields positions 0 to 2 are source, kind and content, the fields that have no default.
    for (std::size_t i = 0; i < 3; ++i) {
        if (values[i] == nullptr) return type_error(std::string("missing field '") + kEventFields[i] + "'");
    }
    std::array<std::string_view, 3> texts;
    for (std::size_t i = 0; i < 3; ++i) {
        CallResult<std::string_view> text = text_argument(Argument{kEventFields[i], values[i]});
        if (!text) return fail(std::move(text).error());
        texts[i] = *text;
    }
    // importance defaults to "normal" when the key is absent.
    std::string_view importance_text = "normal";
    if (values[3] != nullptr) {
        CallResult<std::string_view> text = text_argument(Argument{"importance", values[3]});
        if (!text) return fail(std::move(text).error());
        importance_text = *text;
    }
    CallResult<std::optional<std::string_view>> overrides = optional_text_argument(Argument{"overrides", values[4]});
    if (!overrides) return fail(std::move(overrides).error());
    // kind and importance are parsed only after every text field has converted, so type errors are
    // reported before value errors.
    auto kind = quenlith_types::parse_event_kind(texts[1]);
    if (!kind) return runtime_error(kind.error());
    auto importance = quenlith_types::parse_importance(importance_text);
    if (!importance) return runtime_error(importance.error());

    // The fields set below change create's result only where the mapping gave a value.
    Event event = Event::create(std::string(texts[0]), *kind, std::string(texts[2]));
    event.importance = *importance;
    if (*overrides) {
        auto target = quenlith_types::parse_uuid(**overrides);
        if (!target) return runtime_error("invalid overrides UUID: " + target.error());
        event.overrides = *target;
    }
    CallResult<std::optional<quenlith_types::UtcDateTime>> timestamp =
        time_argument(Argument{"timestamp", values[5]}, years);
    if (!timestamp) return fail(std::move(timestamp).error());
    if (*timestamp) event.timestamp = **timestamp;
    // An id of None counts as not given, like a missing key.
    if (values[6] != nullptr && values[6] != Py_None) {
        CallResult<quenlith_types::Uuid> id = id_argument(Argument{"id", values[6]});
        if (!id) return fail(std::move(id).error());
        event.id = *id;
    }
    // metadata is converted even when the key is absent, with a null value; metadata_argument
    // decides what that yields.
    CallResult<nlohmann::json> metadata = metadata_argument(Argument{"metadata", values[7]});
    if (!metadata) return fail(std::move(metadata).error());
    event.metadata = std::move(metadata).value();
    return event;
}

// Runs `convert` on every item of the iterable `items`, naming the index of
// the first item that fails ("event 3: ...", or whatever `item` says).
template <class T, class Convert>
[[nodiscard]] CallResult<std::vector<T>> convert_each(PyObject* items, const char* what, Convert convert,
                                                      const char* item_name = "event") {
    // Items are pulled one at a time and all converted before the caller stores anything, so a
    // generator is consumed once and a bad item stops the call early.
    PyRef iterator = steal(PyObject_GetIter(items));
    if (!iterator) {
        // Only a TypeError from iter() is reworded to name the argument; other errors pass through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(items)));
            if (!type_name) return python_error_set();
            PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not iterable", what, type_name.get());
        }
        return python_error_set();
    }
    std::vector<T> converted;
    for (std::size_t index = 0;; ++index) {
        PyRef item = steal(PyIter_Next(iterator.get()));
        if (!item) {
            // PyIter_Next returns null both at the end and on error, and only a pending exception
            // tells the two apart.
            if (PyErr_Occurred()) return python_error_set();
            break;
        }
        CallResult<T> one = convert(item.get());
        if (!one) {
            // The index counts from 0, so the third item fails as "event 2: ..." ("snapshot 2: "
            // or "id 2: " with another item_name).
            return fail(prefixed(std::move(one).error(), std::string(item_name) + " " + std::to_string(index) + ": "));
        }
        converted.push_back(std::move(one).value());
    }
    return converted;
}

// Accepts either spelling at position i and casts i to MemoryTier, so both name arrays must follow
// the enum's order. An export may hold either form.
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
    // Required fields are checked before any conversion, and tier and salience only after every
    // other conversion.
    if (auto checked = check_mapping(item, kRestoreFields, "an exported memory"); !checked) {
        return fail(std::move(checked).error());
    }
    std::array<PyRef, kRestoreFields.size()> held;
    std::array<PyObject*, kRestoreFields.size()> values{};
    for (std::size_t i = 0; i < kRestoreFields.size(); ++i) {
        CallResult<PyObject*> value = field(item, kRestoreFields[i], held[i]);
        if (!value) return fail(std::move(value).error());
        values[i] = *value;
    }
    // id, timestamp, source, kind, content: required.
    for (std::size_t i = 0; i < 5; ++i) {
        if (values[i] == nullptr) return type_error(std::string("missing field '") + kRestoreFields[i] + "'");
    }
    // A fresh dict of just the event's own fields lets event_from_mapping check them as record
    // would. id is left out here and set separately below.
    PyRef event_fields = steal(PyDict_New());
    if (!event_fields) return python_error_set();
    for (std::size_t i = 1; i < kRestoreFields.size(); ++i) {
        // Positions 7 to 10 are tier, salience, pinned and occurrence_count.
        if (i >= 7 && i < 11) continue;  // the memory's state, read below
        // PyDict_SetItemString takes its own references, so values stays borrowed from held.
        if (values[i] != nullptr && PyDict_SetItemString(event_fields.get(), kRestoreFields[i], values[i]) < 0) {
            return python_error_set();
        }
    }
    // An export holds timestamps as the store wrote them: a time `record`
    // took may have become a signed year once its offset was applied
    // (9999-12-31T23:59:59-23:59 is +10000-01-01T23:58:59+00:00).
    CallResult<Event> event = event_from_mapping(event_fields.get(), quenlith_types::YearForm::FourDigitsOrSigned);
    if (!event) return fail(std::move(event).error());
    // id is required here, unlike in record, and replaces whatever id the event was created with.
    CallResult<quenlith_types::Uuid> id = id_argument(Argument{"id", values[0]});
    if (!id) return fail(std::move(id).error());
    event->id = *id;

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
            // A null written for an infinite salience therefore reads back as +infinity.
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
        // The count must fit in 32 bits: 4294967295 is kept, while 4294967296 is an error.
        if (*count > std::numeric_limits<std::uint32_t>::max()) {
            return runtime_error("occurrence_count out of range: " + std::to_string(*count));
        }
        restored.occurrence_count = static_cast<std::uint32_t>(*count);
    }
    // tier and salience are required but checked last, so a bad pinned value or count is reported
    // first. When both are missing, the message names tier.
    if (values[8] == nullptr || values[7] == nullptr) {
        return type_error(values[7] == nullptr ? "missing field 'tier'" : "missing field 'salience'");
    }
    return restored;
}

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
        // Every snapshot field is required, unlike the restore fields.
        if (*value == nullptr) return type_error(std::string("missing field '") + kSnapshotFields[i] + "'");
        values[i] = *value;
    }
    CallResult<std::string_view> text = text_argument(Argument{"timestamp", values[0]});
    if (!text) return fail(std::move(text).error());
    // Any timestamp a store writes, signed years of a far replay included.
    auto instant = quenlith_types::parse_rfc3339(*text, quenlith_types::YearForm::FourDigitsOrSigned);
    if (!instant) return runtime_error("invalid timestamp (expected RFC3339): " + instant.error());
    Snapshot snapshot;
    // Parsing and then formatting stores the timestamp in the store's canonical text, whatever
    // offset or spelling the caller used.
    snapshot.timestamp = quenlith_types::format_rfc3339(*instant);
    // Follows the order of kSnapshotFields[1..4], so counts[i] receives field i + 1.
    std::uint64_t* const counts[] = {&snapshot.hot, &snapshot.warm, &snapshot.cold, &snapshot.forgotten};
    for (std::size_t i = 0; i < 4; ++i) {
        CallResult<std::uint64_t> count = unsigned_argument(Argument{kSnapshotFields[i + 1], values[i + 1]});
        if (!count) return fail(std::move(count).error());
        // Both stores keep counts as signed 64-bit integers.
        if (*count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            // 9223372036854775807 is the largest count accepted.
            return runtime_error(std::string(kSnapshotFields[i + 1]) + " out of range: " + std::to_string(*count));
        }
        *counts[i] = *count;
    }
    return snapshot;
}

// An index at or past the batch size points at no event, so the message is left bare. For example,
// index 1 of a batch of 3 gives "event 1: " followed by the message.
[[nodiscard]] std::string batch_error(const BatchFailure& failure, std::size_t size, const std::string& message) {
    if (failure.index >= size) return message;
    return "event " + std::to_string(failure.index) + ": " + message;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

CallResult<PyRef> record_many(const Store& store, const Embedder* embedder, const Arguments& args) {
    // A replay's "now" is its clock's: events without a timestamp of their own
    // happen at the replay's current instant, as with `record`.
    const std::optional<quenlith_types::UtcDateTime> replay_now =
        store.replaying() ? std::optional(store.now()) : std::nullopt;
    // Each mapping is converted as record converts its arguments. During a replay, a mapping
    // without its own timestamp takes replay_now.
    CallResult<std::vector<Event>> events =
        convert_each<Event>(args[0].value, "events", [&](PyObject* item) -> CallResult<Event> {
            CallResult<Event> event = event_from_mapping(item);
            // Only a converted event is changed. mapping_has_timestamp looks the key up again and
            // treats None as absent.
            if (event && replay_now && !mapping_has_timestamp(item)) event->timestamp = *replay_now;
            return event;
        });
    if (!events) return fail(std::move(events).error());
    // The ids are made before the events are stored: once the store has
    // committed, nothing may fail and hide that they are in.
    PyRef ids = new_list(*events, [](const Event& event) { return new_text(event.id.to_hyphenated()); });
    // A failure here returns before the store is touched.
    if (!ids) return python_error_set();
    BatchFailure failure;
    // Without an embedder, or recording without waiting for it, the events
    // are stored as they are; the latter's vectors come later.
    if (embedder == nullptr || embedder->backlog != nullptr || events->empty()) {
        const auto stored = store.record_many(*events, failure);
        if (!stored) {
            // The store's failure index becomes an "event i: " prefix, and its cause is passed on.
            return runtime_error(batch_error(failure, events->size(), stored.error().display()),
                                 stored.error().cause());
        }
        if (embedder != nullptr && embedder->backlog != nullptr && !events->empty()) embedder->backlog->deferred();
        return ids;
    }
    // One call of the embedder for the whole batch, before anything is stored.
    std::vector<std::string_view> texts;
    // texts views each event's content, in event order. events does not change before the store
    // call, so the views stay valid.
    texts.reserve(events->size());
    for (const Event& event : *events) texts.push_back(event.content);
    // An embedding failure returns before anything is stored.
    CallResult<Vectors> vectors = embed(*embedder, texts);
    if (!vectors) return fail(std::move(vectors).error());
    // The vectors, tagged with the embedder's name, go in the same store call as the events.
    const auto stored = store.record_many_with_vectors(*events, embedder->name, *vectors, failure);
    if (!stored) {
        return runtime_error(batch_error(failure, events->size(), stored.error().display()),
                             stored.error().cause());
    }
    return ids;
}

// An unknown ID gives None; only a malformed ID or a store failure is an error.
CallResult<PyRef> get(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto found = store.get(*id);
    if (!found) return store_failed(found);
    return optional_detail(found.value());
}

CallResult<PyRef> lineage(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto chain = store.lineage(*id);
    if (!chain) return store_failed(chain);
    // Returns None when the store has no chain for the ID. Otherwise each link becomes a detail
    // dict, in the store's order.
    if (!chain.value()) return borrow(Py_None);
    return built(new_list(*chain.value(), detail_dict));
}

namespace {

// Unlike get, an unknown ID is an error here, a RuntimeError with Cause::NotFound. On success, the
// memory's detail after the change is returned.
template <class Change>
[[nodiscard]] CallResult<PyRef> change_pin(const Arguments& args, Change change) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    const auto changed = change(*id);
    if (!changed) return store_failed(changed);
    if (!changed.value()) return runtime_error("no memory has the id " + id->to_hyphenated(), Cause::NotFound);
    return built(detail_dict(*changed.value()));
}

}  // namespace

// pin and unpin differ only in the store call they hand to change_pin.
CallResult<PyRef> pin(const Store& store, const Arguments& args) {
    return change_pin(args, [&](const quenlith_types::Uuid& id) { return store.pin(id); });
}

CallResult<PyRef> unpin(const Store& store, const Arguments& args) {
    return change_pin(args, [&](const quenlith_types::Uuid& id) { return store.unpin(id); });
}

// Memories and then snapshots are all converted before the store is called, so one malformed item
// fails the call with nothing restored.
CallResult<PyRef> restore(const Store& store, const Arguments& args) {
    CallResult<std::vector<RestoredMemory>> memories =
        convert_each<RestoredMemory>(args[0].value, "memories", restored_from_mapping);
    if (!memories) return fail(std::move(memories).error());
    std::vector<Snapshot> snapshots;
    // snapshots missing or None means that no snapshots are restored.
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
    // outcome reports positions in memories, and ids_at maps them back to IDs. For example,
    // restored {0, 2} gives the IDs of the first and third memories.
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

// Returns None when the store records no policy name.
CallResult<PyRef> recorded_policy(const Store& store) {
    const auto name = store.recorded_policy();
    if (!name) return store_failed(name);
    if (!name.value()) return borrow(Py_None);
    return built(new_text(*name.value()));
}

// Every memory becomes a detail dict and every snapshot goes through snapshot_dict, under
// "memories" and "snapshots".
CallResult<PyRef> read_all(const Store& store) {
    const auto contents = store.read_all();
    if (!contents) return store_failed(contents);
    PyRef dict = steal(PyDict_New());
    const bool complete = dict && set_item(dict, "memories", new_list(contents->memories, detail_dict)) &&
                          set_item(dict, "snapshots", new_list(contents->snapshots, snapshot_dict));
    return built(complete ? std::move(dict) : PyRef());
}

// True as soon as any of the kFilterCount arguments from kFirstFilter on has been passed.
bool has_filters(const Arguments& args) {
    for (std::size_t i = kFirstFilter; i < kFirstFilter + kFilterCount; ++i) {
        if (args[i].passed()) return true;
    }
    return false;
}

// Turns a text or an aware datetime into the store's timestamp text. That text may carry a signed
// year, as restored_from_mapping's comment shows, so readers of it parse with FourDigitsOrSigned.
CallResult<std::optional<std::string>> stored_time_argument(const Argument& argument) {
    CallResult<std::optional<quenlith_types::UtcDateTime>> instant = time_argument(argument);
    if (!instant) return fail(std::move(instant).error());
    if (!*instant) return std::optional<std::string>();
    return std::optional<std::string>(quenlith_types::format_rfc3339(**instant));
}

// Arguments sit at fixed offsets from kFirstFilter: kind, since, until, include_forgotten, then
// the cursor after. All are converted before kind and the cursor are parsed, so type errors are
// reported first.
CallResult<PyRef> list_filtered(const Store& store, quenlith_types::MemoryQuery filter, const Arguments& args,
                                bool as_page) {
    PageQuery query;
    query.filter = std::move(filter);
    const std::size_t first = kFirstFilter;
    CallResult<std::optional<std::string_view>> kind = optional_text_argument(args[first]);
    if (!kind) return fail(std::move(kind).error());
    // i = 1 fills since and i = 2 fills until, both as store timestamp text.
    for (std::size_t i = 1; i <= 2; ++i) {
        CallResult<std::optional<std::string>> instant = stored_time_argument(args[first + i]);
        if (!instant) return fail(std::move(instant).error());
        (i == 1 ? query.since : query.until) = std::move(instant).value();
    }
    // include_forgotten keeps PageQuery's default unless it is passed.
    if (args[first + 3].passed()) {
        CallResult<bool> include = bool_argument(args[first + 3]);
        if (!include) return fail(std::move(include).error());
        query.include_forgotten = *include;
    }
    CallResult<std::optional<std::string_view>> after = optional_text_argument(args[first + 4]);
    if (!after) return fail(std::move(after).error());
    if (*kind) {
        auto parsed = quenlith_types::parse_event_kind(**kind);
        if (!parsed) return runtime_error(parsed.error());
        query.filter.kind = *parsed;
    }
    if (*after) {
        // The cursor text is one that format_cursor wrote as an earlier page's next.
        auto cursor = quenlith_core::store::parse_cursor(**after);
        if (!cursor) return runtime_error("invalid cursor: " + cursor.error());
        query.after = std::move(cursor).value();
    }
    if (as_page) {  // `query` has no metadata parameter: its dicts carry none
        CallResult<std::vector<quenlith_types::MetadataMatch>> metadata = metadata_filter_argument(args[kPageMetadata]);
        if (!metadata) return fail(std::move(metadata).error());
        query.metadata = std::move(metadata).value();
    }

    const auto page = store.query_page(query);
    if (!page) return store_failed(page);
    // query results are a bare list of query dicts. Page results are a dict holding detail dicts
    // and next.
    if (!as_page) return built(new_list(page->memories, query_dict));
    PyRef dict = steal(PyDict_New());
    // next is None on the last page.
    PyRef next = page->next ? new_text(quenlith_core::store::format_cursor(*page->next)) : borrow(Py_None);
    const bool complete = dict && set_item(dict, "memories", new_list(page->memories, detail_dict)) &&
                          set_item(dict, "next", std::move(next));
    return built(complete ? std::move(dict) : PyRef());
}

// Best effort: the result is dropped and any exception is swallowed, because an exception escaping
// this noexcept function would end the process.
void note_policy(const Store& store, std::string_view name, bool chosen) noexcept {
    try {
        (void)store.note_policy(name, chosen);
    } catch (...) {  // an abandoned lock shows up on the next call, with its own message
    }
}

// ---------------------------------------------------------------------------
// Forgetting on request (forget.hpp)

CallResult<PyRef> delete_one(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    // The single ID goes through delete_many as a one-element span over id, which lives past the
    // call.
    const auto deletion = quenlith_core::forget::delete_many(store, std::span(&*id, 1));
    if (!deletion) return store_failed(deletion);
    // Only a non-empty deleted list gives True, so an ID no event has gives False.
    return built(new_bool(!deletion->deleted.empty()));
}

CallResult<PyRef> delete_many(const Store& store, const Arguments& args) {
    // The label "id" prefixes a bad item's message, e.g. "id 0: invalid id UUID: ..." for the
    // first item. All IDs are parsed before anything is deleted.
    CallResult<std::vector<quenlith_types::Uuid>> ids = convert_each<quenlith_types::Uuid>(
        args[0].value, "ids", [](PyObject* item) { return id_argument(Argument{"id", item}); }, "id");
    if (!ids) return fail(std::move(ids).error());
    const auto deletion = quenlith_core::forget::delete_many(store, *ids);
    if (!deletion) return store_failed(deletion);
    PyRef dict = steal(PyDict_New());
    // deleted and absent each become a list of ID texts; any failed step gives built an empty
    // reference.
    const bool complete = dict && set_item(dict, "deleted", new_list(deletion->deleted, id_text)) &&
                          set_item(dict, "absent", new_list(deletion->absent, id_text));
    return built(complete ? std::move(dict) : PyRef());
}

CallResult<PyRef> redact(const Store& store, const Arguments& args) {
    CallResult<quenlith_types::Uuid> id = id_argument(args[0]);
    if (!id) return fail(std::move(id).error());
    // Kept unless a replacement is passed, which must then convert as text.
    std::string_view replacement = "[redacted]";
    if (args[1].passed()) {
        CallResult<std::string_view> text = text_argument(args[1]);
        if (!text) return fail(std::move(text).error());
        replacement = *text;
    }
    const auto replaced = quenlith_core::forget::redact(store, *id, replacement);
    if (!replaced) return store_failed(replaced);
    return built(new_bool(replaced.value()));
}

CallResult<PyRef> purge(const Store& store, const Arguments& args) {
    quenlith_core::store::PurgeFilter filter;
    // Filters are read in names-table order, and each time becomes store timestamp text.
    CallResult<std::optional<std::string>> forgotten_before = stored_time_argument(args[0]);
    if (!forgotten_before) return fail(std::move(forgotten_before).error());
    filter.forgotten_before = std::move(forgotten_before).value();
    CallResult<std::optional<std::string_view>> source = optional_text_argument(args[1]);
    if (!source) return fail(std::move(source).error());
    if (*source) filter.source = std::string(**source);
    CallResult<std::optional<std::string_view>> kind = optional_text_argument(args[2]);
    if (!kind) return fail(std::move(kind).error());
    if (*kind) {
        auto parsed = quenlith_types::parse_event_kind(**kind);
        if (!parsed) return runtime_error(parsed.error());
        filter.kind = *parsed;
    }
    CallResult<std::optional<std::string>> before = stored_time_argument(args[3]);
    if (!before) return fail(std::move(before).error());
    filter.before = std::move(before).value();
    bool dry_run = false;
    if (args[4].passed()) {
        CallResult<bool> flag = bool_argument(args[4]);
        if (!flag) return fail(std::move(flag).error());
        dry_run = *flag;
    }
    // Checked only after every argument has converted. dry_run alone does not count as a
    // condition.
    if (!quenlith_core::forget::has_condition(filter)) {
        return runtime_error("purge needs at least one of forgotten_before, source, kind or before");
    }
    const auto count = quenlith_core::forget::purge(store, filter, dry_run);
    if (!count) return store_failed(count);
    // A count of memories deleted, or, with dry_run, of those that would be deleted.
    return built(new_unsigned(count.value()));
}

}  // namespace quenlith_runtime::interface
