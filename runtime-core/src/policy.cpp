/*
 * Resolves preset policies from the kPresets table by position, name or alias. It names a policy
 * back by exact equality of every field, and maps a salience to a tier by the policy's three
 * thresholds.
 */
#include "policy.hpp"

namespace quenlith_core::policy {

using quenlith_types::MemoryTier;

RuntimePolicy RuntimePolicy::balanced() { return kPresets[0].policy; }
RuntimePolicy RuntimePolicy::coding() { return kPresets[1].policy; }
RuntimePolicy RuntimePolicy::knowledge() { return kPresets[2].policy; }
RuntimePolicy RuntimePolicy::assistant() { return kPresets[3].policy; }

std::optional<RuntimePolicy> RuntimePolicy::from_name(std::string_view name) {
    for (const NamedPreset& preset : kPresets) {
        // This is an exact byte comparison, so a change of case, a space or a trailing newline
        // gives no match.
        if (name == preset.name || name == preset.alias) return preset.policy;
    }
    return std::nullopt;
}

std::optional<std::string_view> preset_name(const RuntimePolicy& policy) noexcept {
    for (const NamedPreset& preset : kPresets) {
        if (policy == preset.policy) return preset.name;
    }
    return std::nullopt;
}
// Thresholds are checked highest first: under balanced, 0.7 fails 2.0 and passes 0.5, so it is
// Warm.
MemoryTier RuntimePolicy::tier_for(double salience) const {
    if (salience >= hot_threshold) return MemoryTier::Hot;
    if (salience >= warm_threshold) return MemoryTier::Warm;
    if (salience >= cold_threshold) return MemoryTier::Cold;
    return MemoryTier::Forgotten;
}

}  // namespace quenlith_core::policy
