#pragma once
// Tuning of the scorer and the tier rule, with the named presets.

#include <array>
#include <optional>
#include <string_view>

#include "quenlith_types.hpp"

namespace quenlith_core::policy {

struct RuntimePolicy {
    double half_life_hours = 168.0;
    double hot_threshold = 2.0;
    double warm_threshold = 0.5;
    double cold_threshold = 0.05;
    double weight_correction = 3.0;
    double weight_decision = 2.0;
    double weight_error = 1.5;
    double weight_user_action = 1.0;
    double weight_observation = 0.7;

    // The default policy, the "balanced" preset.
    static RuntimePolicy balanced();
    static RuntimePolicy coding();
    static RuntimePolicy knowledge();
    static RuntimePolicy assistant();

    // The preset whose name equals `name` byte for byte ("balanced"/"default",
    // "coding"/"code", "knowledge"/"kb", "assistant"/"personal"); nothing for
    // any other text.
    static std::optional<RuntimePolicy> from_name(std::string_view name);

    // The tier rule: a score equal to a threshold earns the higher tier; a
    // NaN fails every comparison and lands in forgotten.
    [[nodiscard]] quenlith_types::MemoryTier tier_for(double salience) const;

    friend bool operator==(const RuntimePolicy&, const RuntimePolicy&) = default;
};

// A preset under its own name and its one alias.
struct NamedPreset {
    std::string_view name;
    std::string_view alias;
    RuntimePolicy policy;
};

// Every preset, the default first: the one table the runtime, the binding
// and through it the Python side read their numbers from.
inline constexpr std::array<NamedPreset, 4> kPresets = {{
    {"balanced", "default", RuntimePolicy{}},
    {"coding", "code", RuntimePolicy{72.0, 2.0, 0.5, 0.1, 4.0, 2.0, 2.5, 1.0, 0.5}},
    {"knowledge", "kb", RuntimePolicy{720.0, 1.5, 0.3, 0.02, 4.0, 2.5, 1.0, 0.5, 1.0}},
    {"assistant", "personal", RuntimePolicy{336.0, 2.0, 0.5, 0.05, 3.0, 2.0, 1.0, 1.5, 0.7}},
}};

// The preset's own name for a policy equal to one of them; nothing for a
// policy tuned otherwise.
[[nodiscard]] std::optional<std::string_view> preset_name(const RuntimePolicy& policy) noexcept;

// What recording does to the memory a new event overrides, until the next
// sweep rescores it from its age alone: its salience is multiplied by this
// and it is held in cold. The backends' record statements bind it.
inline constexpr double kOverrideFactor = 0.25;

}  // namespace quenlith_core::policy
