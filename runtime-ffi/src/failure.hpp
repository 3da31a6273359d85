#pragma once
// How a call fails on its way out to Python.
//
// Binding, conversions, argument checks and the store all report failure as
// values (CallResult). Exceptions are raised in one place: `guarded` runs a
// method body, hands its result to `deliver`, and catches every C++
// exception, so none can unwind into the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"
#include "expected.hpp"
#include "py_ref.hpp"

namespace quenlith_runtime {

// The interpreter's own API has already set the exception (a conversion
// failed, an allocation failed); it is passed on unchanged.
struct PythonErrorSet {};

// A failed check of an argument's text, or an error returned by the store:
// raised with exactly this message, as the Python class of its cause.
struct RuntimeErrorMessage {
    std::string text;
    quenlith_core::error::Cause cause;
};

using CallError = std::variant<PythonErrorSet, RuntimeErrorMessage>;

template <class T>
using CallResult = quenlith_types::Expected<T, CallError>;

[[nodiscard]] inline quenlith_types::Failure<CallError> python_error_set() {
    return {CallError{PythonErrorSet{}}};
}

// The binding's own checks refuse an argument unless they say otherwise;
// a store's error keeps the cause the store gave it.
[[nodiscard]] inline quenlith_types::Failure<CallError> runtime_error(
    std::string message, quenlith_core::error::Cause cause = quenlith_core::error::Cause::InvalidArgument) {
    return {CallError{RuntimeErrorMessage{std::move(message), cause}}};
}

// The exception classes, one per cause, all below QuenlithError (a
// RuntimeError, so `except RuntimeError` catches every one), and
// InternalFault beside them. Made once, when the module is first imported,
// and added to it; the module lives in one interpreter only, so
// process-wide objects are sound. InternalFault alone may also be made on
// first need, for a fault before the module exists.
struct ErrorClass {
    const char* name;  // "quenlith.X": the package exports it, so pickle finds it there
    const char* doc;
};

using quenlith_core::error::Cause;

inline constexpr std::size_t kCauseCount = static_cast<std::size_t>(Cause::Corrupt) + 1;

// Indexed by Cause. CommitUnknownError derives from StoreUnavailableError
// (the connection was lost either way); every other one from QuenlithError.
inline constexpr std::array<ErrorClass, kCauseCount> kErrorClasses = {{
    {"quenlith.StorageError",
     "The store failed and nothing more specific is known: an I/O error, a file that\n"
     "cannot be written, a constraint of the store. Retrying the same call is not expected to help."},
    {"quenlith.InvalidArgumentError",
     "A value passed to the call is refused (an unknown kind or tier, a malformed id or\n"
     "timestamp, a search text without words). The same call fails again; nothing was changed."},
    {"quenlith.NotFoundError",
     "The call names a memory or event that does not exist: pin or unpin of an unknown id,\n"
     "`overrides` naming no recorded event. Nothing was changed."},
    {"quenlith.StoreBusyError",
     "Another connection held the lock past the wait (`busy_timeout_ms`, the PostgreSQL\n"
     "lock timeout), or another sweep is running. Nothing was changed: retry after a pause."},
    {"quenlith.StoreUnavailableError",
     "The database server cannot be reached, or the connection dropped during the call.\n"
     "Nothing was changed (see CommitUnknownError for the exception): retry after a pause;\n"
     "the next call connects again by itself."},
    {"quenlith.CommitUnknownError",
     "The connection dropped while a write was being committed and did not come back in\n"
     "time: the write may or may not be stored. Look for the event named in the message\n"
     "(Runtime.get) before writing it again."},
    {"quenlith.NotSupportedError",
     "The store or this Runtime lacks what the call asks for (search by meaning on a backend\n"
     "without vectors, replay_to without replay_at, a server too old). Retrying does not help."},
    {"quenlith.StoreClosedError", "A call on a Runtime that has been closed: open a new Runtime."},
    {"quenlith.CorruptStoreError",
     "The file is damaged, or is not a store of this runtime (not a database at all, or one\n"
     "whose tables were changed by something else). Retrying does not help."},
}};

inline constexpr ErrorClass kQuenlithError = {
    "quenlith.QuenlithError",
    "Base of the errors the Quenlith runtime raises: each cause has its own subclass.\n"
    "A RuntimeError, so `except RuntimeError` catches them all."};

inline constexpr ErrorClass kInternalFault = {
    "quenlith.InternalFault",
    "A broken internal invariant of the Quenlith runtime. Not an ordinary error:\n"
    "the object that raised it may refuse every further call."};

struct ErrorClasses {
    PyObject* base = nullptr;                       // QuenlithError
    std::array<PyObject*, kCauseCount> by_cause{};  // strong references, never released
};

[[nodiscard]] inline ErrorClasses& error_classes() noexcept {
    static ErrorClasses classes;
    return classes;
}

// The class for broken invariants (an abandoned store lock, a clock before
// 1970, any unexpected C++ exception). It derives from BaseException so that
// an ordinary `except Exception` does not swallow a fault. Returns a borrowed
// reference, or null with the creation's exception set.
[[nodiscard]] inline PyObject* internal_fault_class() noexcept {
    static PyObject* fault_class = nullptr;
    if (fault_class == nullptr) {
        fault_class = PyErr_NewExceptionWithDoc(kInternalFault.name, kInternalFault.doc, PyExc_BaseException, nullptr);
    }
    return fault_class;
}

// Creates the classes of every cause (once); false with the exception set
// when one cannot be made.
[[nodiscard]] inline bool make_error_classes() noexcept {
    ErrorClasses& classes = error_classes();
    if (classes.base != nullptr) return true;
    PyObject* base = PyErr_NewExceptionWithDoc(kQuenlithError.name, kQuenlithError.doc, PyExc_RuntimeError, nullptr);
    if (base == nullptr) return false;
    std::array<PyObject*, kCauseCount> made{};
    for (std::size_t i = 0; i < kCauseCount; ++i) {
        PyObject* parent = i == static_cast<std::size_t>(Cause::CommitUnknown)
                               ? made[static_cast<std::size_t>(Cause::Unavailable)]
                               : base;
        made[i] = PyErr_NewExceptionWithDoc(kErrorClasses[i].name, kErrorClasses[i].doc, parent, nullptr);
        if (made[i] == nullptr) {
            for (PyObject* done : made) Py_XDECREF(done);
            Py_DECREF(base);
            return false;
        }
    }
    static_assert(static_cast<std::size_t>(Cause::Unavailable) < static_cast<std::size_t>(Cause::CommitUnknown));
    classes.base = base;
    classes.by_cause = made;
    return true;
}

inline void raise_internal_fault(const char* description) noexcept {
    if (PyObject* fault_class = internal_fault_class()) PyErr_SetString(fault_class, description);
}

// The message is built from UTF-8 text that may hold NUL characters (they come
// from the caller's str), so it is decoded with its length rather than as a C
// string. Text that is somehow not UTF-8 is shown with replacement characters
// rather than turning the error into a UnicodeDecodeError. Before the
// classes exist (a failure while the module is being made) it is a plain
// RuntimeError.
inline void raise_runtime_error(std::string_view message, Cause cause) noexcept {
    PyRef text = steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                            "replace"));
    const auto index = static_cast<std::size_t>(cause);
    PyObject* error_class = index < kCauseCount ? error_classes().by_cause[index] : nullptr;
    if (text) PyErr_SetObject(error_class ? error_class : PyExc_RuntimeError, text.get());
}

// Turns a finished call into what the interpreter expects: a new reference,
// or null with the exception set.
[[nodiscard]] inline PyObject* deliver(CallResult<PyRef>&& result) noexcept {
    if (result.ok()) {
        PyObject* value = std::move(result).value().release();
        if (value == nullptr && !PyErr_Occurred()) raise_internal_fault("a call succeeded without a result");
        return value;
    }
    const CallError& error = result.error();
    if (const auto* message = std::get_if<RuntimeErrorMessage>(&error)) {
        raise_runtime_error(message->text, message->cause);
    } else if (!PyErr_Occurred()) {
        raise_internal_fault("a call failed without setting an exception");
    }
    return nullptr;
}

// Runs `body` (returning CallResult<PyRef>) and turns every outcome into the
// interpreter's convention. quenlith_types::InternalFault is a
// std::runtime_error and lands with every other unexpected exception in the
// internal-fault class.
template <class Body>
[[nodiscard]] PyObject* guarded(Body&& body) noexcept {
    try {
        return deliver(std::forward<Body>(body)());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault("an unidentified internal fault");
    }
    return nullptr;
}

}  // namespace quenlith_runtime
