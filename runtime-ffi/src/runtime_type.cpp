// The Runtime type and its lifetime (runtime_type.hpp).
//
// The interpreter lock is released while the store works or waits (the
// store lets go of it through the CallerLock it is opened with) and held
// whenever a Python object is touched.

#include "runtime_type.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "compat.hpp"
#include "convert.hpp"
#include "embedding.hpp"
#include "meaning.hpp"
#include "open_store.hpp"
#include "policy.hpp"
#include "results.hpp"
#include "runtime_object.hpp"
#include "search.hpp"
#include "store.hpp"
#include "transfer.hpp"
#include "vector_backlog.hpp"

namespace quenlith_runtime::lifetime {
namespace {

using quenlith_core::policy::RuntimePolicy;
using quenlith_core::store::OpenOptions;
using quenlith_types::fail;
namespace vector_backlog = quenlith_core::vector_backlog;

// ---------------------------------------------------------------------------
// Construction

[[nodiscard]] CallResult<RuntimePolicy> resolve_policy(const Argument& name_argument) {
    if (!name_argument.given()) return RuntimePolicy::balanced();
    CallResult<std::string_view> name = text_argument(name_argument);
    if (!name) return fail(std::move(name).error());
    std::optional<RuntimePolicy> policy = RuntimePolicy::from_name(*name);
    if (!policy) {
        return runtime_error("unknown policy: '" + std::string(*name) +
                             "'. Expected: balanced, coding, knowledge, assistant");
    }
    return *policy;
}

// The preset's own name, whichever of its names the caller used.
[[nodiscard]] std::string_view policy_name(const RuntimePolicy& policy) {
    return quenlith_core::policy::preset_name(policy).value_or(quenlith_core::policy::kPresets[0].name);
}

// Moves an open store into a newly allocated object. If the allocation
// fails, the store is closed by its owner as the caller unwinds.
// The callers' own functions given to the constructor besides the store.
struct Callables {
    std::optional<Embedder> embedder;
    bool embed_on_record = true;
    PyRef reranker;
};

[[nodiscard]] CallResult<PyRef> adopt_store(PyTypeObject* type, StoreOwner& store, const Callables& callables) {
    const Embedder* embedder = callables.embedder ? &*callables.embedder : nullptr;
    PyRef name = embedder ? new_text(embedder->name) : PyRef();
    if (embedder && !name) return python_error_set();
    PyRef object = steal(type->tp_alloc(type, 0));
    if (!object) return python_error_set();
    RuntimeObject& runtime = as_runtime(object.get());
    new (runtime.owner_bytes) StoreOwner(std::move(store));
    runtime.borrows = 0;
    runtime.closed = false;
    runtime.embedder = embedder ? Py_NewRef(embedder->callable.get()) : nullptr;
    runtime.embedder_name = name.release();
    runtime.reranker = callables.reranker ? Py_NewRef(callables.reranker.get()) : nullptr;
    runtime.embeds_later = embedder != nullptr && !callables.embed_on_record;
    new (runtime.backlog_bytes) vector_backlog::Backlog();
    // Only the caller's functions can lead back to the Runtime; without
    // them the collector has nothing to look at.
    if (!embedder && !callables.reranker) PyObject_GC_UnTrack(object.get());
    return object;
}

// Longer waits than this (about 24.8 days) are refused rather than wrapped.
constexpr std::uint64_t kMaxBusyTimeoutMs = 2147483647;

[[nodiscard]] CallResult<OpenOptions> open_options(const Argument& busy_timeout_ms, const Argument& replay_at) {
    OpenOptions options;
    options.caller_lock = kInterpreterLock;
    if (busy_timeout_ms.passed()) {
        CallResult<std::uint64_t> milliseconds = unsigned_argument(busy_timeout_ms);
        if (!milliseconds) return fail(std::move(milliseconds).error());
        if (*milliseconds > kMaxBusyTimeoutMs) {
            PyErr_SetString(PyExc_OverflowError, "busy_timeout_ms must be at most 2147483647");
            return python_error_set();
        }
        options.busy_timeout = std::chrono::milliseconds(*milliseconds);
    }
    if (replay_at.given()) {
        CallResult<quenlith_types::UtcDateTime> start = timestamp_argument(replay_at, "replay_at");
        if (!start) return fail(std::move(start).error());
        options.replay_start = *start;
    }
    return options;
}


// The policy is resolved before the file is touched, so a bad policy name
// leaves no database behind.
[[nodiscard]] CallResult<PyRef> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CallResult<Arguments> bound = bind(kNewParameters, args, kwargs);
    if (!bound) return fail(std::move(bound).error());
    CallResult<std::string_view> path = text_argument((*bound)[0]);
    if (!path) return fail(std::move(path).error());
    CallResult<RuntimePolicy> policy = resolve_policy((*bound)[1]);
    if (!policy) return fail(std::move(policy).error());
    CallResult<OpenOptions> options = open_options((*bound)[2], (*bound)[3]);
    if (!options) return fail(std::move(options).error());
    bool reembed = false;
    Callables callables;
    for (auto [index, flag] : {std::pair{std::size_t{5}, &reembed}, std::pair{std::size_t{6}, &callables.embed_on_record},
                               std::pair{std::size_t{8}, &options->create}}) {
        if (!(*bound)[index].passed()) continue;
        CallResult<bool> given = bool_argument((*bound)[index]);
        if (!given) return fail(std::move(given).error());
        *flag = *given;
    }
    CallResult<PyRef> reranker = searching::reranker_argument((*bound)[7]);
    if (!reranker) return fail(std::move(reranker).error());
    callables.reranker = std::move(reranker).value();
    CallResult<std::optional<Embedder>> embedder = meaning::resolve_embedder((*bound)[4]);
    if (!embedder) return fail(std::move(embedder).error());
    auto store = quenlith_open::open_store(*path, *policy, *options);
    if (!store) return store_failed(store);
    transfer::note_policy(*store.value(), policy_name(*policy), (*bound)[1].given());
    if (*embedder) {
        if (auto checked = meaning::check_embedding_model(*store.value(), **embedder, reembed); !checked) {
            return fail(std::move(checked).error());
        }
    }
    callables.embedder = std::move(embedder).value();
    return adopt_store(type, store.value(), callables);
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return construct(type, args, kwargs); });
}

// ---------------------------------------------------------------------------
// close

// Destroys the store once no call is using it. New calls are refused from
// the moment the object is marked closed; calls already inside the store
// (which run without the interpreter lock) are waited for, so the store is
// never destroyed under one of them.
[[nodiscard]] CallResult<PyRef> close_runtime(PyObject* self) {
    RuntimeObject& runtime = as_runtime(self);
    if (runtime.closed) return borrow(Py_None);
    if (SharedAccess::inside_call_on(runtime)) {
        return runtime_error("close() was called from inside another call on the same Runtime", Cause::NotSupported);
    }
    runtime.closed = true;
    while (runtime.borrows > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    runtime.owner().~StoreOwner();
    return borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Collection and deallocation

// Deallocation may run while another exception is propagating; that one is
// put back after the fault has been reported.
void report_unraisable_fault(PyObject* context, const char* description) noexcept {
    PyRef pending = steal(compat::take_raised_exception());
    raise_internal_fault(description);
    PyErr_WriteUnraisable(context);
    compat::restore_raised_exception(pending.release());
}

// Closing the store is not expected to throw (its destructor ignores a
// failed close); should that ever change, the fault is reported rather than
// allowed to reach the interpreter, and the memory is freed all the same.
// The embedder may hold the Runtime (a bound method of an object that keeps
// it), so the collector is told of the references a Runtime holds.
int runtime_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_runtime(self).embedder);
    Py_VISIT(as_runtime(self).embedder_name);
    Py_VISIT(as_runtime(self).reranker);
    return 0;
}

int runtime_clear(PyObject* self) noexcept {
    Py_CLEAR(as_runtime(self).embedder);
    Py_CLEAR(as_runtime(self).embedder_name);
    Py_CLEAR(as_runtime(self).reranker);
    return 0;
}

void runtime_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)runtime_clear(self);
    try {
        if (!as_runtime(self).closed) as_runtime(self).owner().~StoreOwner();
    } catch (const std::exception& fault) {
        report_unraisable_fault(reinterpret_cast<PyObject*>(type), fault.what());
    } catch (...) {
        report_unraisable_fault(reinterpret_cast<PyObject*>(type), "an unidentified fault while closing a Runtime");
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot g_runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRuntimeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&runtime_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&runtime_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&runtime_clear)},
    {Py_tp_free, reinterpret_cast<void*>(&PyObject_GC_Del)},
    {Py_tp_methods, g_runtime_methods},
    {0, nullptr},
};

// No BASETYPE (not subclassable), GC for the embedder an instance may
// hold, no dict or weak-reference slots. The type is shared by the whole
// process, so it is also immutable. The class belongs to no importable
// module: the dotted name gives it __name__ "Runtime" and __module__
// "builtins" (a heap type named without a dot would have no __module__ at
// all, and creating it raises a DeprecationWarning).
PyType_Spec g_runtime_spec = {
    "builtins.Runtime",
    static_cast<int>(sizeof(RuntimeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_runtime_slots,
};

}  // namespace

PyObject* close_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&] { return close_runtime(self); });
}

PyObject* enter_method(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        if (as_runtime(self).closed) return closed_error();
        return borrow(self);
    });
}

PyObject* exit_method(PyObject* self, PyObject* /*args*/) noexcept {
    return guarded([&]() -> CallResult<PyRef> {
        CallResult<PyRef> closed = close_runtime(self);
        if (!closed) return closed;
        return borrow(Py_False);
    });
}

PyObject* make_runtime_type() noexcept { return PyType_FromSpec(&g_runtime_spec); }

}  // namespace quenlith_runtime::lifetime
