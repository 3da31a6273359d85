// Arguments several subjects share (arguments.hpp).

#include "arguments.hpp"

#include <utility>

#include "metadata_value.hpp"

namespace quenlith_runtime {

using quenlith_core::store::BatchFailure;
using quenlith_types::Event;
using quenlith_types::fail;

namespace {

// "event 3: ..." in front of the pending exception's message, keeping its
// class and cause; an exception class that cannot be rebuilt that way is
// left as it was.
void prefix_pending_exception(const std::string& prefix) noexcept {
    // With no exception pending there is nothing to prefix.
    PyRef original = steal(compat::take_raised_exception());
    if (!original) return;
    PyRef detail = steal(PyObject_Str(original.get()));
    // %U inserts the str of the original exception, so the new message is the prefix followed by
    // the old text.
    PyRef message = detail ? steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), detail.get())) : PyRef();
    // Calls the exception's own type with the single message argument, so a ValueError stays a
    // ValueError.
    PyRef renamed = message ? steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(original.get())),
                                                        message.get()))
                            : PyRef();
    // If any step failed, or the type returned something that is not an exception, whatever that
    // step raised is cleared and the original goes back unchanged.
    if (!renamed || !PyExceptionInstance_Check(renamed.get())) {
        PyErr_Clear();
        compat::restore_raised_exception(original.release());
        return;
    }
    // PyException_GetCause returns a new reference and PyException_SetCause steals one, so the
    // original's cause passes to the rebuilt exception without leaking.
    PyException_SetCause(renamed.get(), PyException_GetCause(original.get()));
    compat::restore_raised_exception(renamed.release());
}

// datetime.datetime and datetime.timezone.utc, looked up once.
struct DateTimeTypes {
    PyObject* datetime = nullptr;
    PyObject* utc = nullptr;
};

[[nodiscard]] const DateTimeTypes* datetime_types() {
    static DateTimeTypes types;  // guarded by the interpreter lock; lives as long as the interpreter
    if (types.datetime == nullptr) {
        PyRef module = steal(PyImport_ImportModule("datetime"));
        // A failed import leaves its exception set and leaves the static empty, so a later call
        // tries again.
        if (!module) return nullptr;
        PyRef datetime = steal(PyObject_GetAttrString(module.get(), "datetime"));
        PyRef timezone = datetime ? steal(PyObject_GetAttrString(module.get(), "timezone")) : PyRef();
        PyRef utc = timezone ? steal(PyObject_GetAttrString(timezone.get(), "utc")) : PyRef();
        // The lookups are chained, so a null utc covers a failure at any of the three steps, and
        // nothing is stored until all of them have succeeded.
        if (!utc) return nullptr;
        // The references are released into the static and never dropped, which keeps both objects
        // alive for as long as the interpreter.
        types.utc = utc.release();
        types.datetime = datetime.release();
    }
    return &types;
}

// The fields of `record`, and the id a caller may give an event so that a
// later event of the same batch can override it.
constexpr std::array<const char*, 8> kEventFields = {"source",    "kind",      "content", "importance",
                                                     "overrides", "timestamp", "id",      "metadata"};

}  // namespace

[[nodiscard]] CallError prefixed(CallError error, const std::string& prefix) {
    // A message of our own is prefixed in place; any other error is a pending Python exception,
    // which is rebuilt with the prefix.
    if (auto* message = std::get_if<RuntimeErrorMessage>(&error)) {
        message->text.insert(0, prefix);
    } else {
        prefix_pending_exception(prefix);
    }
    return error;
}

[[nodiscard]] quenlith_types::Failure<CallError> type_error(const std::string& message) {
    // python_error_set reports the TypeError just set as the call's failure.
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return python_error_set();
}

[[nodiscard]] CallResult<quenlith_types::Uuid> id_argument(const Argument& argument) {
    CallResult<std::string_view> text = text_argument(argument);
    if (!text) return fail(std::move(text).error());
    auto id = quenlith_types::parse_uuid(*text);
    if (!id) return runtime_error("invalid " + std::string(argument.name) + " UUID: " + id.error());
    return *id;
}

CallResult<std::optional<quenlith_types::UtcDateTime>> time_argument(const Argument& argument,
                                                                    quenlith_types::YearForm years) {
    using Instant = std::optional<quenlith_types::UtcDateTime>;
    if (!argument.given()) return Instant();
    // Declared outside the branch so that the isoformat str, whose UTF-8 bytes `text` views, lives
    // until the parse below.
    PyRef text_object;
    std::string_view text;
    if (PyUnicode_Check(argument.value)) {
        CallResult<std::string_view> converted = text_argument(argument);
        if (!converted) return fail(std::move(converted).error());
        text = *converted;
    } else {
        const DateTimeTypes* types = datetime_types();
        if (types == nullptr) return python_error_set();
        // PyObject_IsInstance returns -1 when the check itself raised.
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
        // utcoffset returns None for a naive datetime.
        if (offset.get() == Py_None) {
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a naive datetime names no instant; give a timezone-aware one, "
                         "e.g. datetime.now(timezone.utc)",
                         argument.name);
            return python_error_set();
        }
        // Converting to UTC and taking isoformat turns a datetime into text, so both forms go
        // through the same RFC 3339 parse with the same `years` rule.
        PyRef in_utc = steal(PyObject_CallMethod(argument.value, "astimezone", "O", types->utc));
        if (!in_utc) return python_error_set();
        text_object = steal(PyObject_CallMethod(in_utc.get(), "isoformat", nullptr));
        if (!text_object) return python_error_set();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text_object.get(), &size);
        if (data == nullptr) return python_error_set();
        text = std::string_view(data, static_cast<std::size_t>(size));
    }
    auto instant = quenlith_types::parse_rfc3339(text, years);
    if (!instant) {
        return runtime_error("invalid " + std::string(argument.name) + " (expected RFC3339): " + instant.error());
    }
    return Instant(*instant);
}

CallResult<std::optional<std::string>> stored_time_argument(const Argument& argument) {
    CallResult<std::optional<quenlith_types::UtcDateTime>> instant = time_argument(argument);
    if (!instant) return fail(std::move(instant).error());
    if (!*instant) return std::optional<std::string>();
    // Formatted again, so the stored text has the store's form whatever offset the caller gave.
    return std::optional<std::string>(quenlith_types::format_rfc3339(**instant));
}

[[nodiscard]] CallResult<quenlith_types::UtcDateTime> timestamp_argument(const Argument& argument,
                                                                         std::string_view what) {
    CallResult<std::string_view> text = text_argument(argument);
    if (!text) return fail(std::move(text).error());
    // Only four-digit years are accepted here; signed years are refused.
    auto instant = quenlith_types::parse_rfc3339(*text, quenlith_types::YearForm::FourDigits);
    if (!instant) return runtime_error("invalid " + std::string(what) + " (expected RFC3339): " + instant.error());
    return *instant;
}

// The value of `key` in `mapping` (borrowed from `held`), or null when the
// mapping has no such key; a failed lookup sets the exception.
[[nodiscard]] CallResult<PyObject*> field(PyObject* mapping, const char* key, PyRef& held) {
    // held owns the new reference from PyMapping_GetItemString, and the pointer returned is
    // borrowed from it.
    held = steal(PyMapping_GetItemString(mapping, key));
    if (held) return held.get();
    // Only a KeyError means the field is missing; any other exception from the lookup is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return python_error_set();
    PyErr_Clear();
    return static_cast<PyObject*>(nullptr);
}

// Whether a mapping of `record`'s fields names its own timestamp.
[[nodiscard]] bool mapping_has_timestamp(PyObject* item) {
    // Every lookup failure is cleared and read as no timestamp, and a timestamp of None also
    // counts as none.
    PyRef value = steal(PyMapping_GetItemString(item, "timestamp"));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    return value.get() != Py_None;
}

CallResult<Event> event_from_mapping(PyObject* item, quenlith_types::YearForm years) {
    // Unknown keys are refused before any value is read.
    if (auto checked = check_mapping(item, kEventFields, "record"); !checked) return fail(std::move(checked).error());
    std::array<PyRef, kEventFields.size()> held;
    std::array<PyObject*, kEventFields.size()> values{};
    // All eight fields are looked up first, in the order of kEventFields, so a failing lookup is
    // reported before any value is checked.
    for (std::size_t i = 0; i < kEventFields.size(); ++i) {
        CallResult<PyObject*> value = field(item, kEventFields[i], held[i]);
        if (!value) return fail(std::move(value).error());
        values[i] = *value;
    }
    // Source, kind and content are required; the other five fields may be absent.
    for (std::size_t i = 0; i < 3; ++i) {
        if (values[i] == nullptr) return type_error(std::string("missing field '") + kEventFields[i] + "'");
    }
    std::array<std::string_view, 3> texts;
    for (std::size_t i = 0; i < 3; ++i) {
        CallResult<std::string_view> text = text_argument(Argument{kEventFields[i], values[i]});
        if (!text) return fail(std::move(text).error());
        texts[i] = *text;
    }
    // An absent importance reads as "normal".
    std::string_view importance_text = "normal";
    if (values[3] != nullptr) {
        CallResult<std::string_view> text = text_argument(Argument{"importance", values[3]});
        if (!text) return fail(std::move(text).error());
        importance_text = *text;
    }
    CallResult<std::optional<std::string_view>> overrides = optional_text_argument(Argument{"overrides", values[4]});
    if (!overrides) return fail(std::move(overrides).error());
    // The kind and importance texts are parsed only after every type check has passed, matching
    // the order in which record checks its arguments.
    auto kind = quenlith_types::parse_event_kind(texts[1]);
    if (!kind) return runtime_error(kind.error());
    auto importance = quenlith_types::parse_importance(importance_text);
    if (!importance) return runtime_error(importance.error());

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
    // Without a timestamp, the event keeps the timestamp Event::create gave it.
    if (*timestamp) event.timestamp = **timestamp;
    // An id of None counts as not given, and event.id stays as Event::create set it.
    if (values[6] != nullptr && values[6] != Py_None) {
        CallResult<quenlith_types::Uuid> id = id_argument(Argument{"id", values[6]});
        if (!id) return fail(std::move(id).error());
        event.id = *id;
    }
    CallResult<nlohmann::json> metadata = metadata_argument(Argument{"metadata", values[7]});
    if (!metadata) return fail(std::move(metadata).error());
    event.metadata = std::move(metadata).value();
    return event;
}

[[nodiscard]] std::string batch_error(const BatchFailure& failure, std::size_t size, const std::string& message) {
    // An index at or past the batch size means the store named no event, so the message goes out
    // alone. Index 3 of 5 gives "event 3: " followed by the message.
    if (failure.index >= size) return message;
    return "event " + std::to_string(failure.index) + ": " + message;
}

}  // namespace quenlith_runtime
