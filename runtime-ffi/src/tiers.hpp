/*
 * Declares the decay and tier methods of Runtime: doc strings in CPython's text-signature form and
 * a Parameters table for each method that takes arguments. Each implementation receives a Store
 * and, where it has parameters, the Arguments bound by its table. sweep, inspect and
 * get_salience_distribution take only self, so they have no table. sweep_pausing_method alone
 * takes the raw self object and a pause callable, because it must check that the Runtime is open
 * itself. replay_to needs a Runtime opened with replay_at; afterwards, sweeps and records without
 * their own timestamp happen at the moved clock.
 */
#pragma once
// Decay and tiers: sweep and rescore, the tier counts and their history,
// the salience distribution, pinning, and the replay clock that sweeps run
// by. Doc strings and parameter tables side by side.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "arguments.hpp"
#include "binder.hpp"
#include "failure.hpp"
#include "py_ref.hpp"
#include "store.hpp"

namespace quenlith_runtime::tiers {

using quenlith_core::store::Store;

// No parameters, so there is no table. The counts it returns are those sweep_dict builds:
// total_processed, promoted, demoted and forgotten.
inline constexpr char kSweepDoc[] = "sweep($self)\n--\n\nRun a decay sweep across all memories.";

// Answers the total number of events and the count in each of the four tiers.
inline constexpr char kInspectDoc[] = "inspect($self)\n--\n\nInspect memory state: counts per tier.";

// Its default of 100 must match kDefaultSnapshotLimit, which get_snapshots uses when limit is not
// passed.
inline constexpr char kGetSnapshotsDoc[] =
    "get_snapshots($self, limit=100)\n--\n\nGet historical tier snapshots for timeline charts.";
inline constexpr std::array<const char*, 1> kGetSnapshotsNames = {"limit"};
inline constinit std::array<PyObject*, 1> g_get_snapshots_interned{};
// No parameter is required, and limit may be given by position or by name.
inline constexpr Parameters kGetSnapshotsParameters{"Runtime", "get_snapshots", kGetSnapshotsNames, 0,
                                             g_get_snapshots_interned};

inline constexpr char kGetSalienceDistributionDoc[] =
    "get_salience_distribution($self)\n--\n\nGet salience values for all active memories (for histogram).";

// Only the clock moves. It fails with NotSupported on a Runtime opened without replay_at.
inline constexpr char kReplayToDoc[] =
    "replay_to($self, timestamp)\n--\n\nMove the replay clock of a Runtime opened with replay_at to an RFC3339 "
    "timestamp.\n\nLater records (without a timestamp of their own) and sweeps happen as of that instant.";
inline constexpr std::array<const char*, 1> kReplayToNames = {"timestamp"};
inline constinit std::array<PyObject*, 1> g_replay_to_interned{};
// timestamp is required. It is converted before the Runtime is checked for replay.
inline constexpr Parameters kReplayToParameters{"Runtime", "replay_to", kReplayToNames, 1, g_replay_to_interned};

// Only rescore has a keyword-only flag in this header. With include_forgotten=False, the result
// still has the "revived" key beside the sweep counts.
inline constexpr char kRescoreDoc[] =
    "rescore($self, *, include_forgotten=True)\n--\n\n"
    "Re-evaluate every memory under this Runtime's policy, forgotten ones included, then sweep.\n\n"
    "A sweep rescores live memories only, so a memory once forgotten stays forgotten whatever\n"
    "policy the file is opened with later. This first scores each forgotten memory as of now\n"
    "and brings back those the policy keeps (in short transactions), then runs a sweep, which\n"
    "appends a snapshot. Returns the sweep's dict plus \"revived\": how many came back.\n"
    "With include_forgotten=False it is a sweep.";
inline constexpr std::array<const char*, 1> kRescoreNames = {"include_forgotten"};
inline constinit std::array<PyObject*, 1> g_rescore_interned{};
// Nothing is required, and the `*` in the doc leaves no positional parameter.
inline constexpr Parameters kRescoreParameters{"Runtime", "rescore", kRescoreNames, 0, g_rescore_interned, 0};

// Pinning an id that no memory has raises a NotFound error naming that id.
inline constexpr char kPinDoc[] =
    "pin($self, id)\n--\n\n"
    "Pin a memory: no sweep demotes or forgets it. It keeps at least the tier and salience it\n"
    "has now; a forgotten memory comes back with the salience it would have if recorded now.\n"
    "Returns the memory.";
inline constinit std::array<PyObject*, 1> g_pin_interned{};
// pin and unpin share kIdNames, the single "id" parameter, but each has its own interned array.
inline constexpr Parameters kPinParameters{"Runtime", "pin", kIdNames, 1, g_pin_interned};

inline constexpr char kUnpinDoc[] =
    "unpin($self, id)\n--\n\n"
    "Unpin a memory: it decays again from the salience it holds now. Returns the memory.";
inline constinit std::array<PyObject*, 1> g_unpin_interned{};
// Like pin, this raises a NotFound error when no memory has the id.
inline constexpr Parameters kUnpinParameters{"Runtime", "unpin", kIdNames, 1, g_unpin_interned};

// The five tables of the methods that take parameters. The order here has no effect on the methods
// themselves.
inline constexpr std::array<const Parameters*, 5> kParameters = {
    &kGetSnapshotsParameters, &kReplayToParameters, &kRescoreParameters, &kPinParameters, &kUnpinParameters};
// A table the binder cannot hold stops the build here.
static_assert(all_fit_binder(kParameters));

// Each of these returns the Python result or an error for the caller to raise. None of them
// touches the interpreter's error state on success.
[[nodiscard]] CallResult<PyRef> sweep(const Store& store);
[[nodiscard]] CallResult<PyRef> inspect(const Store& store);
[[nodiscard]] CallResult<PyRef> get_snapshots(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> get_salience_distribution(const Store& store);
[[nodiscard]] CallResult<PyRef> rescore(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> replay_to(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> pin(const Store& store, const Arguments& args);
[[nodiscard]] CallResult<PyRef> unpin(const Store& store, const Arguments& args);

// Not part of the interface: a sweep that calls `pause` between its read
// and its writes, for tests that act there as another client.
PyObject* sweep_pausing_method(PyObject* self, PyObject* pause) noexcept;

}  // namespace quenlith_runtime::tiers
