#pragma once
// Arguments several subjects share, converted from Python values: an event's
// ID, a time given as a text or a datetime, an event or an exported memory
// given as a mapping of fields, and an iterable of them converted item by
// item with the failing item's index in the message.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binder.hpp"
#include "compat.hpp"
#include "convert.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "quenlith_types.hpp"
#include "store.hpp"

namespace quenlith_runtime {

// The one parameter of the methods that take an event's ID.
inline constexpr std::array<const char*, 1> kIdNames = {"id"};

// True when the table fits the binder: few enough names, an interned slot
// per name, and no required parameter after the positional ones.
[[nodiscard]] constexpr bool fits_binder(const Parameters& parameters) {
    return parameters.names.size() <= kMaxParameters && parameters.interned.size() == parameters.names.size() &&
           parameters.required <= parameters.positional_count();
}

template <std::size_t N>
[[nodiscard]] constexpr bool all_fit_binder(const std::array<const Parameters*, N>& tables) {
    for (const Parameters* parameters : tables) {
        if (!fits_binder(*parameters)) return false;
    }
    return true;
}

// A TypeError with this message, as the call's failure.
[[nodiscard]] quenlith_types::Failure<CallError> type_error(const std::string& message);

// `error` with `prefix` in front of its message ("event 3: ...").
[[nodiscard]] CallError prefixed(CallError error, const std::string& prefix);

[[nodiscard]] CallResult<quenlith_types::Uuid> id_argument(const Argument& argument);

// A time given as an RFC 3339 text or a timezone-aware datetime. None gives
// nothing. `years` says whether a text may carry a signed year, as the store
// writes one beyond 0000..9999.
[[nodiscard]] CallResult<std::optional<quenlith_types::UtcDateTime>> time_argument(
    const Argument& argument, quenlith_types::YearForm years = quenlith_types::YearForm::FourDigits);

// A time given as an RFC 3339 text or a timezone-aware datetime, as the
// store's timestamp text; None gives nothing.
[[nodiscard]] CallResult<std::optional<std::string>> stored_time_argument(const Argument& argument);

// An RFC 3339 text (and only a text); `what` names it in the message.
[[nodiscard]] CallResult<quenlith_types::UtcDateTime> timestamp_argument(const Argument& argument,
                                                                         std::string_view what);

// The value of `key` in `mapping` (borrowed from `held`), or null when the
// mapping has no such key; a failed lookup sets the exception.
[[nodiscard]] CallResult<PyObject*> field(PyObject* mapping, const char* key, PyRef& held);

// A mapping whose every key is one of `known`.
template <std::size_t N>
[[nodiscard]] CallResult<void> check_mapping(PyObject* item, const std::array<const char*, N>& known,
                                             const char* what) {
    // A str, list or tuple supports item lookup too, but is no mapping of fields.
    if (!PyMapping_Check(item) || (PySequence_Check(item) && !PyDict_Check(item))) {
        PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(item)));
        if (!type_name) return python_error_set();
        PyErr_Format(PyExc_TypeError, "expected a mapping with the fields of %s, found '%U'", what, type_name.get());
        return python_error_set();
    }
    PyRef keys = steal(PyMapping_Keys(item));
    if (!keys) return python_error_set();
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        bool found = false;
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
[[nodiscard]] bool mapping_has_timestamp(PyObject* item);

// The fields of `record` read from one mapping, checked as `record` checks
// its arguments and in the same order. `years` as for time_argument.
[[nodiscard]] CallResult<quenlith_types::Event> event_from_mapping(
    PyObject* item, quenlith_types::YearForm years = quenlith_types::YearForm::FourDigits);

// Runs `convert` on every item of the iterable `items`, naming the index of
// the first item that fails ("event 3: ...", or whatever `item` says).
template <class T, class Convert>
[[nodiscard]] CallResult<std::vector<T>> convert_each(PyObject* items, const char* what, Convert convert,
                                                      const char* item_name = "event") {
    PyRef iterator = steal(PyObject_GetIter(items));
    if (!iterator) {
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
            if (PyErr_Occurred()) return python_error_set();
            break;
        }
        CallResult<T> one = convert(item.get());
        if (!one) {
            const std::string prefix = std::string(item_name) + " " + std::to_string(index) + ": ";
            return quenlith_types::fail(prefixed(std::move(one).error(), prefix));
        }
        converted.push_back(std::move(one).value());
    }
    return converted;
}

// "event 3: ..." for the event a batch failed at; the message alone when
// the store names none.
[[nodiscard]] std::string batch_error(const quenlith_core::store::BatchFailure& failure, std::size_t size,
                                      const std::string& message);

}  // namespace quenlith_runtime
