#pragma once
// Reads the time an English question speaks of ("what broke last week?",
// "since Monday", "3 days ago", "before the release") so that a search can
// narrow itself to the events of that time and leave those words out of
// the words it looks for. Deterministic and pure: the caller passes `now`
// (the store's clock, the replay clock included); days are UTC days.
//
// The window's ends are in the stored timestamp text form, so that a
// backend compares them with events.timestamp as text. That holds because
// stored timestamps are written by quenlith_types::format_rfc3339: always
// UTC ("+00:00"), four-digit years, and a fraction only when non-zero. The
// window's ends are whole seconds without a fraction, and '+' sorts below
// every digit, so "…:05+00:00" < "…:05.250+00:00" < "…:06+00:00" as the
// instants do. Years outside 0000..9999 (written with a sign) do not sort
// that way, so a window never names them: an end after year 9999 or a
// start before year 0000 is left open, and a window wholly outside those
// years is empty.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timestamp.hpp"

namespace quenlith_core::time_words {

// Inclusive `since`, exclusive `until`; either may be open. A window that
// can hold nothing (for example "before 2020" intersected with "this week")
// has since >= until.
struct TimeWindow {
    std::optional<std::string> since;
    std::optional<std::string> until;

    friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// A time given by an event rather than a date: "before the release" is
// {Before, "the release"}. The caller finds when that event happened.
struct AnchorRequest {
    enum class Side { Before, After };
    Side side;
    std::string anchor;

    friend bool operator==(const AnchorRequest&, const AnchorRequest&) = default;
};

struct TimeReading {
    // The question without the time expressions (and anchor words); the
    // other words are untouched, runs of spaces collapsed to one.
    std::string rest;
    // The intersection of every recognised expression's window.
    std::optional<TimeWindow> window;
    // The first "before/after <event>" in the question.
    std::optional<AnchorRequest> anchor;
    // The recognised expressions as written, in order.
    std::vector<std::string> expressions;
};

[[nodiscard]] TimeReading read_time(std::string_view question, quenlith_types::UtcDateTime now);

}  // namespace quenlith_core::time_words
