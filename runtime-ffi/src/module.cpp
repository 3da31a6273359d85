// The extension module quenlith_runtime: the Runtime class, a thin boundary
// around the store, its exception classes, and the functions that need no
// store. Each method binds and converts its arguments, validates them,
// makes one store call, and converts the result to new Python objects.
// Failures travel as values (CallResult) until `guarded` raises them.
//
// The binding is laid out by subject: the Runtime type and its lifetime
// (runtime_type), the instance and its borrowing (runtime_object), the
// method wrappers (methods) and table (method_table), then one file per
// subject: records, tiers, search, meaning, forgetting, transfer and
// glance (the dashboard's reads); conversions live in convert, arguments
// and results.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binder.hpp"
#include "failure.hpp"
#include "forgetting.hpp"
#include "glance.hpp"
#include "meaning.hpp"
#include "methods.hpp"
#include "py_ref.hpp"
#include "records.hpp"
#include "runtime_type.hpp"
#include "search.hpp"
#include "tiers.hpp"
#include "transfer.hpp"

namespace quenlith_runtime {
namespace {

using quenlith_types::fail;

// ---------------------------------------------------------------------------
// The module
//
// The module is bound to the first interpreter that imports it, so one set of
// process-wide statics (the module, the type, that interpreter's id) is all
// the state there is. m_size 0 rather than -1 makes the interpreter call the
// init function again on a re-import, which is how a second interpreter gets
// its ImportError instead of a copy of the first one's module.

// The module's functions, which need no store (glance.hpp).
PyObject* policies_function(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
    return guarded([] { return glance::policies(); });
}

PyObject* events_to_index_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(glance::kEventsToIndexParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        return glance::events_to_index(*bound);
    });
}

PyObject* recorded_policy_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<Arguments> bound = bind(glance::kRecordedPolicyAtParameters, args, nargs, kwnames);
        if (!bound) return fail(std::move(bound).error());
        return glance::recorded_policy_at(*bound);
    });
}

PyMethodDef g_functions[] = {
    {"policies", as_method(&policies_function), METH_NOARGS, glance::kPoliciesDoc},
    {"events_to_index", as_method(&events_to_index_function), METH_FASTCALL | METH_KEYWORDS,
     glance::kEventsToIndexDoc},
    {"recorded_policy", as_method(&recorded_policy_function), METH_FASTCALL | METH_KEYWORDS,
     glance::kRecordedPolicyAtDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quenlith_runtime",
    "",
    0,
    g_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
PyObject* g_runtime_type = nullptr;
std::optional<std::int64_t> g_interpreter_id;

// Adds `value` under `name` and lists the name in __all__ (created when missing).
[[nodiscard]] bool export_object(PyObject* module, const char* name, PyObject* value) {
    if (PyModule_AddObjectRef(module, name, value) < 0) return false;
    PyObject* namespace_dict = PyModule_GetDict(module);
    PyRef all_key = steal(PyUnicode_InternFromString("__all__"));
    if (!all_key) return false;
    PyRef all = borrow(PyDict_GetItemWithError(namespace_dict, all_key.get()));
    if (!all) {
        if (PyErr_Occurred()) return false;
        all = steal(PyList_New(0));
        if (!all || PyDict_SetItem(namespace_dict, all_key.get(), all.get()) < 0) return false;
    }
    PyRef exported = steal(PyUnicode_FromString(name));
    return exported && PyList_Append(all.get(), exported.get()) == 0;
}

// QuenlithError, one class per cause, and InternalFault, under their short names.
[[nodiscard]] bool export_error_classes(PyObject* module) {
    if (!make_error_classes() || internal_fault_class() == nullptr) return false;
    auto add = [&](const ErrorClass& spec, PyObject* value) {
        const std::string_view name(spec.name);
        return export_object(module, std::string(name.substr(name.rfind('.') + 1)).c_str(), value);
    };
    if (!add(kQuenlithError, error_classes().base)) return false;
    for (std::size_t i = 0; i < kCauseCount; ++i) {
        if (!add(kErrorClasses[i], error_classes().by_cause[i])) return false;
    }
    return add(kInternalFault, internal_fault_class());
}

// Interns the names of every parameter table of a subject.
template <std::size_t N>
[[nodiscard]] bool intern_all(const std::array<const Parameters*, N>& tables) {
    for (const Parameters* parameters : tables) {
        if (!intern_parameter_names(*parameters)) return false;
    }
    return true;
}

[[nodiscard]] bool prepare_shared_objects() {
    const bool interned = intern_all(lifetime::kParameters) && intern_all(records::kParameters) &&
                          intern_all(tiers::kParameters) && intern_all(searching::kParameters) &&
                          intern_all(meaning::kParameters) && intern_all(forgetting::kParameters) &&
                          intern_all(transfer::kParameters) && intern_all(glance::kParameters);
    if (!interned) return false;
    if (g_runtime_type == nullptr) g_runtime_type = lifetime::make_runtime_type();
    return g_runtime_type != nullptr;
}

[[nodiscard]] CallResult<PyRef> initialise_module() {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) return python_error_set();
    if (g_interpreter_id && *g_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "quenlith_runtime can be imported in one interpreter per process only, "
                        "and another interpreter has already imported it");
        return python_error_set();
    }
    if (g_module != nullptr) return borrow(g_module);
    g_interpreter_id = interpreter_id;

    PyRef module = steal(PyModule_Create(&g_module_def));
    if (!module) return python_error_set();
    if (!prepare_shared_objects() || !export_object(module.get(), "Runtime", g_runtime_type) ||
        !export_error_classes(module.get())) {
        return python_error_set();
    }
    // The functions are in the module already (g_functions); __all__ lists them too.
    for (const PyMethodDef* function = g_functions; function->ml_name != nullptr; ++function) {
        PyRef object = steal(PyObject_GetAttrString(module.get(), function->ml_name));
        if (!object || !export_object(module.get(), function->ml_name, object.get())) return python_error_set();
    }
    g_module = Py_NewRef(module.get());
    return module;
}

}  // namespace
}  // namespace quenlith_runtime

PyMODINIT_FUNC PyInit_quenlith_runtime(void) {
    return quenlith_runtime::guarded(quenlith_runtime::initialise_module);
}
