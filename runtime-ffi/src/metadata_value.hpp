#pragma once
// Event metadata between Python values and JSON: a value goes in through
// the json module's strict writer (no NaN, no cycles) and the core's
// metadata rules, and comes back out through json.loads, so what `get`
// returns equals what `record` was given as JSON sees it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binder.hpp"
#include "convert.hpp"
#include "failure.hpp"
#include "json_text.hpp"
#include "metadata.hpp"
#include "py_ref.hpp"

namespace quenlith_runtime {

// The compact JSON text of a Python value. A value JSON cannot hold fails
// with a TypeError naming the argument; NaN, infinities, cycles and nesting
// beyond the interpreter's recursion limit fail as invalid metadata.
[[nodiscard]] inline CallResult<std::string> json_text_of(const Argument& argument) {
    PyRef json = steal(PyImport_ImportModule("json"));
    PyRef dumps = json ? steal(PyObject_GetAttrString(json.get(), "dumps")) : PyRef();
    PyRef positional = dumps ? steal(PyTuple_Pack(1, argument.value)) : PyRef();
    PyRef options = positional ? steal(Py_BuildValue("{s:O,s:(ss)}", "allow_nan", Py_False, "separators", ",", ":"))
                               : PyRef();
    if (!options) return python_error_set();
    PyRef text = steal(PyObject_Call(dumps.get(), positional.get(), options.get()));
    if (!text) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) return conversion_failed(argument);
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError)) {
            return python_error_set();
        }
        PyRef raised = steal(compat::take_raised_exception());
        PyRef detail = raised ? steal(PyObject_Str(raised.get())) : PyRef();
        const char* message = detail ? PyUnicode_AsUTF8(detail.get()) : nullptr;
        if (message == nullptr) return python_error_set();
        return runtime_error("invalid " + std::string(argument.name) + ": " + message);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return python_error_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Metadata to store; not passed or None gives JSON null.
[[nodiscard]] inline CallResult<nlohmann::json> metadata_argument(const Argument& argument) {
    if (!argument.given()) return nlohmann::json();
    CallResult<std::string> text = json_text_of(argument);
    if (!text) return quenlith_types::fail(std::move(text).error());
    auto value = quenlith_core::metadata::read(*text);
    if (!value) return runtime_error(std::move(value).error());
    return std::move(value).value();
}

// A filter on metadata: a mapping of top-level keys to scalars. Not passed
// or None gives no condition.
[[nodiscard]] inline CallResult<std::vector<quenlith_types::MetadataMatch>> metadata_filter_argument(
    const Argument& argument) {
    using Filter = std::vector<quenlith_types::MetadataMatch>;
    if (!argument.given()) return Filter();
    // Any mapping, copied into a dict for the JSON writer; a str, list or
    // tuple supports item lookup too, but is no mapping of keys.
    const bool mapping = PyDict_Check(argument.value) ||
                         (PyMapping_Check(argument.value) && !PySequence_Check(argument.value));
    if (!mapping) {
        PyRef type_name = steal(compat::type_qualified_name(Py_TYPE(argument.value)));
        if (type_name) {
            PyErr_Format(PyExc_TypeError, "argument '%s': expected a dict of keys and values, found '%U'",
                         argument.name, type_name.get());
        }
        return python_error_set();
    }
    PyRef copy = steal(PyDict_New());
    if (!copy || PyDict_Merge(copy.get(), argument.value, 1) < 0) return python_error_set();
    CallResult<std::string> text = json_text_of(Argument{argument.name, copy.get()});
    if (!text) return quenlith_types::fail(std::move(text).error());
    auto filter = quenlith_core::metadata::read_filter(*text);
    if (!filter) return runtime_error(std::move(filter).error());
    return std::move(filter).value();
}

// Stored metadata as a Python value: None, or what json.loads makes of it.
[[nodiscard]] inline PyRef metadata_object(const nlohmann::json& value) {
    if (value.is_null()) return borrow(Py_None);
    const std::string text = quenlith_types::write_json_compact(value);
    PyRef json = steal(PyImport_ImportModule("json"));
    PyRef loads = json ? steal(PyObject_GetAttrString(json.get(), "loads")) : PyRef();
    PyRef argument = loads ? steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
                           : PyRef();
    return argument ? steal(PyObject_CallOneArg(loads.get(), argument.get())) : PyRef();
}

}  // namespace quenlith_runtime
