/*
 * Finds time expressions in a free-text question, turns them into half-open ranges of UTC seconds
 * relative to a given instant, and returns the question with those words removed. `read_time`
 * splits the question at white space, and at each token the `Reader` first tries a time
 * expression, optionally led by a preposition, then at most one "before/after the ..." anchor.
 * Every matched range is intersected into one running window, and the matched tokens are recorded
 * and dropped from the remaining text. The window is then written as RFC 3339 text, with bounds
 * outside years 0000 to 9999 left open.
 */
#include "time_words.hpp"

#include "civil.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace quenlith_core::time_words {
namespace {

// Wide enough that no sum or product below overflows, whatever `now` is.
__extension__ using Seconds = __int128;

constexpr std::int64_t kSecondsPerHour = 3'600;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Larger counts ("the last 99999999999 days") are read as this many: already
// far before year 0000, and small enough to keep the arithmetic in range.
constexpr std::int64_t kMaxCount = 1'000'000'000;
// An anchor is a short name for an event ("the migration to postgres").
constexpr std::size_t kMaxAnchorWords = 6;

// ---------------------------------------------------------------------------
// Civil calendar (UTC days)

using Civil = quenlith_types::civil::CivilDate;
using quenlith_types::civil::civil_from_days;
using quenlith_types::civil::days_from_civil;
using quenlith_types::civil::days_in_month;

// Division rounding toward negative infinity rather than toward zero, so one second before the
// epoch, floor_div(-1, 86400), is day -1 and not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

// Monday is 0; day 0 (1970-01-01) was a Thursday.
unsigned weekday_of(std::int64_t day) { return static_cast<unsigned>((day % 7 + 7 + 3) % 7); }

// Months counted from year 0, so that "two months before" is a subtraction.
std::int64_t month_number(std::int64_t year, unsigned month) { return year * 12 + (month - 1); }

// Inverse of month_number; floor_div keeps the month in 1..12 for negative numbers, e.g. number -1
// gives year -1, month 12.
Civil first_of_month_number(std::int64_t number) {
    const std::int64_t year = floor_div(number, 12);
    return {year, static_cast<unsigned>(number - year * 12 + 1), 1};
}

// ---------------------------------------------------------------------------
// Ranges of time, in seconds since the epoch

struct Range {
    std::optional<Seconds> since;  // inclusive
    std::optional<Seconds> until;  // exclusive
};

// Widened to Seconds before multiplying, so no day count can overflow.
Seconds start_of_day(std::int64_t day) { return Seconds{day} * kSecondsPerDay; }

// `count` whole days starting at midnight of day `first`, end exclusive.
Range days(std::int64_t first, std::int64_t count) {
    return {start_of_day(first), start_of_day(first) + Seconds{count} * kSecondsPerDay};
}

// Hours `from`..`to` (0..24) of one day.
Range hours_of_day(std::int64_t day, int from, int to) {
    // `to` may pass 24 and reach into the next day; relative_day uses 18..30 for "last night".
    return {start_of_day(day) + Seconds{from} * kSecondsPerHour, start_of_day(day) + Seconds{to} * kSecondsPerHour};
}

// Ends at the first of the following month, so a December range rolls over into January of the
// next year through first_of_month_number.
Range month_range(std::int64_t number) {
    const Civil first = first_of_month_number(number);
    const Civil next = first_of_month_number(number + 1);
    return {start_of_day(days_from_civil(first.year, first.month, 1)),
            start_of_day(days_from_civil(next.year, next.month, 1))};
}

// Midnight of January 1 of `year` up to midnight of January 1 of the next year.
Range year_range(std::int64_t year) {
    return {start_of_day(days_from_civil(year, 1, 1)), start_of_day(days_from_civil(year + 1, 1, 1))};
}

// Intersects `window` with `more`: a later start and an earlier end win, and a bound absent from
// `more` leaves the window's bound as it is. The result can be empty (since >= until); to_window
// deals with that case.
void narrow(Range& window, const Range& more) {
    if (more.since) window.since = window.since ? std::max(*window.since, *more.since) : *more.since;
    if (more.until) window.until = window.until ? std::min(*window.until, *more.until) : *more.until;
}

// The reference instant, with its epoch day and civil date computed once for every form that reads
// them.
struct Now {
    std::int64_t seconds;  // whole seconds; the fraction does not matter at this scale
    std::int64_t day;
    Civil date;

    // Members are initialised in declaration order, so `day` is set before `date` is derived from
    // it.
    explicit Now(quenlith_types::UtcDateTime instant)
        : seconds(instant.seconds),
          day(floor_div(instant.seconds, kSecondsPerDay)),
          date(civil_from_days(day)) {}

    // The exclusive end of "up to now": the next whole second, so that an
    // event stamped at this very instant is inside.
    [[nodiscard]] Seconds through() const { return Seconds{seconds} + 1; }
    // Seconds since midnight, 0..86399, because `day` is the floor of the instant.
    [[nodiscard]] Seconds time_of_day() const { return Seconds{seconds} - start_of_day(day); }
};

// ---------------------------------------------------------------------------
// Words

enum class Unit { Hour, Day, Week, Month, Year };

// ASCII digits only; an empty word is not digits.
bool is_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Saturates at kMaxCount after every digit, so "99999999999" reads as 1000000000; value * 10 + 9
// stays below 1e10 + 10 and fits int64.
std::int64_t digits_value(std::string_view w) {
    std::int64_t value = 0;
    for (const char c : w) value = std::min(kMaxCount, value * 10 + (c - '0'));
    return value;
}

// Digits, or an English number word from one to twelve (its index plus one). "a"/"an" count as one
// only when `article` is set, as in "a month ago"; rolling does not set it.
std::optional<std::int64_t> count_word(std::string_view w, bool article) {
    constexpr std::array<std::string_view, 12> kNumbers = {"one", "two",   "three", "four", "five",   "six",
                                                           "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
    if (is_digits(w)) return digits_value(w);
    if (article && (w == "a" || w == "an")) return 1;
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
        if (w == kNumbers[i]) return static_cast<std::int64_t>(i + 1);
    }
    return std::nullopt;
}

// With `plural` set, one trailing 's' is dropped, so both "day" and "days" match. Without it,
// "days" fails, so "past days" with no count is not a unit.
std::optional<Unit> unit_word(std::string_view w, bool plural) {
    constexpr std::array<std::pair<std::string_view, Unit>, 5> kUnits = {
        {{"hour", Unit::Hour}, {"day", Unit::Day}, {"week", Unit::Week}, {"month", Unit::Month}, {"year", Unit::Year}}};
    if (plural && w.ends_with('s')) w.remove_suffix(1);
    for (const auto& [name, unit] : kUnits) {
        if (w == name) return unit;
    }
    return std::nullopt;
}

// Monday is 0.
std::optional<unsigned> weekday_word(std::string_view w) {
    constexpr std::array<std::array<std::string_view, 4>, 7> kNames = {{
        {"monday", "mon", "", ""},
        {"tuesday", "tue", "tues", ""},
        {"wednesday", "wed", "", ""},
        {"thursday", "thu", "thur", "thurs"},
        {"friday", "fri", "", ""},
        {"saturday", "sat", "", ""},
        {"sunday", "sun", "", ""},
    }};
    // The name tables are padded with empty strings, so an empty word must be refused here or it
    // would match the padding.
    if (w.empty()) return std::nullopt;
    for (unsigned day = 0; day < kNames.size(); ++day) {
        if (std::find(kNames[day].begin(), kNames[day].end(), w) != kNames[day].end()) return day;
    }
    return std::nullopt;
}

// Returns the month as 1..12. "may" has no abbreviation, and rows are padded with empty strings.
std::optional<unsigned> month_word(std::string_view w) {
    constexpr std::array<std::array<std::string_view, 3>, 12> kNames = {{
        {"january", "jan", ""},
        {"february", "feb", ""},
        {"march", "mar", ""},
        {"april", "apr", ""},
        {"may", "", ""},
        {"june", "jun", ""},
        {"july", "jul", ""},
        {"august", "aug", ""},
        {"september", "sep", "sept"},
        {"october", "oct", ""},
        {"november", "nov", ""},
        {"december", "dec", ""},
    }};
    // Same guard as in weekday_word, so an empty word does not match the padding.
    if (w.empty()) return std::nullopt;
    for (unsigned m = 0; m < kNames.size(); ++m) {
        if (std::find(kNames[m].begin(), kNames[m].end(), w) != kNames[m].end()) return m + 1;
    }
    return std::nullopt;
}

struct DayNumber {
    unsigned day;
    bool ordinal;  // "3rd" rather than "3"
};

// One or two leading digits, then either nothing or an ordinal suffix. "100" is refused for its
// length. The month-specific limit is left to valid_day.
std::optional<DayNumber> day_word(std::string_view w) {
    std::size_t digits = 0;
    while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2) return std::nullopt;
    const std::string_view suffix = w.substr(digits);
    if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
    const auto day = static_cast<unsigned>(digits_value(w.substr(0, digits)));
    if (day < 1 || day > 31) return std::nullopt;
    return DayNumber{day, !suffix.empty()};
}

// Exactly four digits, so years 0000..9999.
std::optional<std::int64_t> year_word(std::string_view w) {
    if (w.size() != 4 || !is_digits(w)) return std::nullopt;
    return digits_value(w);
}

// Epoch day of a real calendar date, or nothing when the month or the day is out of range for that
// year, e.g. February 29 in a non-leap year.
std::optional<std::int64_t> valid_day(std::int64_t year, unsigned month, unsigned day) {
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    return days_from_civil(year, month, day);
}

// "2026-11-03"
std::optional<std::int64_t> iso_date_word(std::string_view w) {
    // The fixed layout YYYY-MM-DD; the values are then checked by valid_day.
    if (w.size() != 10 || w[4] != '-' || w[7] != '-') return std::nullopt;
    const std::string_view y = w.substr(0, 4), m = w.substr(5, 2), d = w.substr(8, 2);
    if (!is_digits(y) || !is_digits(m) || !is_digits(d)) return std::nullopt;
    return valid_day(digits_value(y), static_cast<unsigned>(digits_value(m)), static_cast<unsigned>(digits_value(d)));
}

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// Words after which a bare four-digit number may still be a year: "in 2025
// we moved...", but not "after 2000 requests".
bool lets_a_year_end(std::string_view w) {
    return is_one_of(w, {"and", "or",   "but",  "so",   "we",  "i",     "you",  "they", "he",   "she", "it",
                         "the", "a",    "an",   "did",  "do",  "does",  "was",  "were", "is",   "are", "when",
                         "what", "which", "who", "why", "how", "that", "about", "for",  "with", "on",  "at",
                         "to",  "of",   "from", "by",   "in"});
}

// Words that end the name of an anchor event.
bool ends_an_anchor(std::string_view w) {
    return is_one_of(w, {"and",  "or",  "but",  "so",    "because", "when", "while", "where", "which", "that",
                         "who",  "what", "why", "how",   "if",      "then", "about", "regarding",
                         "did",  "do",  "does", "was",   "were",    "is",   "are",   "has",   "have",  "had",
                         "we",   "i",   "you",  "they",  "he",      "she",  "before", "after"});
}

// ---------------------------------------------------------------------------
// Tokens: the question split at white space

struct Token {
    std::size_t begin = 0, end = 0;            // the whole token
    std::size_t core_begin = 0, core_end = 0;  // without the punctuation around it
    std::string key;                           // the core lowercased, without a possessive "'s"
    bool break_before = false;                 // punctuation before the core
    bool break_after = false;                  // punctuation after the core
    bool comma_after = false;                  // the break is exactly one comma
};

// ASCII white space only; any other byte stays inside a token.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII letters and digits only, so every other byte, non-ASCII ones included, counts as
// punctuation and is trimmed from the token's ends.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Trims non-alphanumeric characters from both ends to get the core, records whether anything was
// trimmed on either side, then removes a possessive and lowercases the rest into `key`.
Token make_token(std::string_view question, std::size_t begin, std::size_t end) {
    Token token{begin, end, begin, end, {}, false, false, false};
    while (token.core_begin < token.core_end && !is_alnum(question[token.core_begin])) ++token.core_begin;
    while (token.core_end > token.core_begin && !is_alnum(question[token.core_end - 1])) --token.core_end;
    token.break_before = token.core_begin > begin;
    token.break_after = token.core_end < end;
    // True only when exactly one trimmed character follows the core and it is a comma: "3rd,"
    // qualifies, "3rd,)" does not. Computed before the possessive is stripped.
    token.comma_after = token.core_end + 1 == end && question[token.core_end] == ',';
    std::string_view core = question.substr(token.core_begin, token.core_end - token.core_begin);
    // Strips "'s" or the right-single-quote form; the size check leaves at least one character.
    // core_end moves with it, so the written text drops the possessive while break_after stays
    // false.
    for (const std::string_view possessive : {std::string_view("'s"), std::string_view("\xE2\x80\x99s")}) {
        if (core.size() > possessive.size() && core.ends_with(possessive)) {
            core.remove_suffix(possessive.size());
            token.core_end -= possessive.size();
        }
    }
    token.key.reserve(core.size());
    for (const char c : core) token.key += lower(c);
    return token;
}

// Splits on runs of white space; the check before push_back skips the empty run left by trailing
// white space.
std::vector<Token> tokenize(std::string_view question) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < question.size()) {
        while (i < question.size() && is_space(question[i])) ++i;
        const std::size_t begin = i;
        while (i < question.size() && !is_space(question[i])) ++i;
        if (i > begin) tokens.push_back(make_token(question, begin, i));
    }
    return tokens;
}

// ---------------------------------------------------------------------------
// The grammar

// Which bare names a preposition lets stand for a time: "since Monday",
// "in May", "in 2025"; without one, "may" is a verb and "2025" a number.
struct License {
    bool weekday = false;
    bool month = false;
    bool year = false;
};

enum class Preposition { Since, Before, After, Until, Within };

struct Lead {
    Preposition preposition;
    License license;
};

// "since", "before", "after" and "until"/"till" license every bare name. "on" licenses only a
// weekday, and "in"/"during" only a month or a year. "over", "within", "for" and "from" license
// none and only wrap range forms, as in "over the past 7 days".
std::optional<Lead> lead_word(std::string_view w) {
    const License all{true, true, true};
    if (w == "since") return Lead{Preposition::Since, all};
    if (w == "before") return Lead{Preposition::Before, all};
    if (w == "after") return Lead{Preposition::After, all};
    if (w == "until" || w == "till") return Lead{Preposition::Until, all};
    if (w == "on") return Lead{Preposition::Within, {true, false, false}};
    if (w == "in" || w == "during") return Lead{Preposition::Within, {false, true, true}};
    if (is_one_of(w, {"over", "within", "for", "from"})) return Lead{Preposition::Within, {}};
    return std::nullopt;
}

// A successful parse: the token index just past it and the range it denotes.
struct Match {
    std::size_t end;  // one past the last token
    Range range;
};

// Holds references to the tokens and the clock, so it must not outlive either; read_time keeps
// both as locals for the whole loop.
class Reader {
public:
    Reader(const std::vector<Token>& tokens, const Now& now) : tokens_(tokens), now_(now) {}

    // A time expression starting at token `i`.
    [[nodiscard]] std::optional<Match> expression(std::size_t i) const {
        // A lead counts only when the next token follows with no punctuation between them. If the
        // inner form fails or apply refuses its range, the expression is read again from `i` with
        // no license, which fails for a bare preposition and leaves that token in the text.
        if (const auto lead = lead_word(key(i)); lead && joined(i + 1)) {
            if (auto inner = range_form(i + 1, lead->license)) {
                if (auto range = apply(lead->preposition, inner->range)) return Match{inner->end, *range};
            }
        }
        return range_form(i, {});
    }

    // "before the release": the end of the anchor's words, or nothing.
    [[nodiscard]] std::optional<std::size_t> anchor(std::size_t i) const {
        // Requires "before"/"after" followed, with no punctuation between, by a determiner, then
        // up to kMaxAnchorWords words. The name stops at a punctuation break, at a stop word, or
        // at a word that begins a time expression. For "before the migration to postgres, what",
        // the name is "migration to postgres", because the comma breaks at "what".
        if (key(i) != "before" && key(i) != "after") return std::nullopt;
        if (!is_one_of(next(i + 1), {"the", "our", "my", "your", "their", "that", "this", "its", "his", "her"})) {
            return std::nullopt;
        }
        std::size_t k = i + 2;
        while (k - (i + 2) < kMaxAnchorWords && !next(k).empty() && !ends_an_anchor(next(k)) && !expression(k)) ++k;
        if (k == i + 2) return std::nullopt;
        return k;
    }

private:
    // Out of range gives an empty view, so callers can look ahead past the last token without
    // checking.
    [[nodiscard]] std::string_view key(std::size_t k) const {
        return k < tokens_.size() ? std::string_view(tokens_[k].key) : std::string_view();
    }
    // Token k continues the expression only with no punctuation between.
    [[nodiscard]] bool joined(std::size_t k) const {
        return k > 0 && k < tokens_.size() && !tokens_[k - 1].break_after && !tokens_[k].break_before;
    }
    // Empty when a punctuation break separates token k from the one before it, so look-ahead never
    // crosses a comma or a period.
    [[nodiscard]] std::string_view next(std::size_t k) const { return joined(k) ? key(k) : std::string_view(); }

    // "since" needs a start and runs through now. "before" ends where the named range starts, so
    // "before May" ends at May 1, 00:00. "after" starts where it ends, so "after Monday" starts at
    // Tuesday midnight. "until" keeps the named range's end, so "until Friday" includes Friday.
    // Nothing is returned when the needed bound is absent.
    [[nodiscard]] std::optional<Range> apply(Preposition preposition, const Range& r) const {
        switch (preposition) {
            case Preposition::Since:
                if (r.since) return Range{r.since, now_.through()};
                break;
            case Preposition::Before:
                if (r.since) return Range{std::nullopt, r.since};
                break;
            case Preposition::After:
                if (r.until) return Range{r.until, std::nullopt};
                break;
            case Preposition::Until:
                if (r.until) return Range{std::nullopt, r.until};
                break;
            case Preposition::Within:
                return r;
        }
        return std::nullopt;
    }

    // The first form that matches wins, so order matters. "last week" reaches calendar_last before
    // rolling and means the calendar week, while "the last week" or "past week" falls through to
    // rolling. named comes last because it depends on the preposition's license.
    [[nodiscard]] std::optional<Match> range_form(std::size_t i, License license) const {
        if (i >= tokens_.size()) return std::nullopt;
        if (auto day = iso_date_word(key(i))) return Match{i + 1, days(*day, 1)};
        for (auto form : {&Reader::relative_day, &Reader::this_period, &Reader::calendar_last, &Reader::rolling,
                          &Reader::ago, &Reader::month_date}) {
            if (auto match = (this->*form)(i)) return match;
        }
        return named(i, license);
    }

    // "today", "yesterday (morning)", "the day before yesterday", "tonight", "last night"
    [[nodiscard]] std::optional<Match> relative_day(std::size_t i) const {
        const std::int64_t today = now_.day;
        const std::string_view w = key(i);
        if (w == "today") return Match{i + 1, days(today, 1)};
        if (w == "tonight") return Match{i + 1, hours_of_day(today, 18, 24)};
        // From 18:00 yesterday to 06:00 today.
        if (w == "last" && next(i + 1) == "night") return Match{i + 2, hours_of_day(today - 1, 18, 30)};
        if (w == "yesterday") {
            // "yesterday morning" consumes both tokens; a following word that is not a part of the
            // day is left alone.
            if (auto part = part_of_day(today - 1, next(i + 1))) return Match{i + 2, *part};
            return Match{i + 1, days(today - 1, 1)};
        }
        const bool the = w == "the";
        const std::size_t k = the ? i + 1 : i;
        // Accepts both "the day before yesterday" and "day before yesterday", with `k` pointing at
        // "day".
        if ((the ? next(k) : w) == "day" && next(k + 1) == "before" && next(k + 2) == "yesterday") {
            return Match{k + 3, days(today - 2, 1)};
        }
        return std::nullopt;
    }

    // Morning runs from midnight to noon, afternoon from noon to 18:00, evening from 18:00 to
    // midnight.
    [[nodiscard]] static std::optional<Range> part_of_day(std::int64_t day, std::string_view w) {
        if (w == "morning") return hours_of_day(day, 0, 12);
        if (w == "afternoon") return hours_of_day(day, 12, 18);
        if (w == "evening") return hours_of_day(day, 18, 24);
        return std::nullopt;
    }

    // "this morning", "this week", "this month", "this year"
    [[nodiscard]] std::optional<Match> this_period(std::size_t i) const {
        if (key(i) != "this") return std::nullopt;
        const std::string_view w = next(i + 1);
        if (auto part = part_of_day(now_.day, w)) return Match{i + 2, *part};
        // The Monday-to-Sunday week containing today, including days still to come.
        if (w == "week") return Match{i + 2, days(week_start(now_.day), 7)};
        if (w == "month") return Match{i + 2, month_range(month_number(now_.date.year, now_.date.month))};
        if (w == "year") return Match{i + 2, year_range(now_.date.year)};
        return std::nullopt;
    }

    // "last week" (the Monday-to-Sunday week before this one), "last month",
    // "last year", "last Tuesday" (one to seven days back), "last November"
    // (the latest one before this month).
    [[nodiscard]] std::optional<Match> calendar_last(std::size_t i) const {
        // Unlike rolling, these are whole calendar periods that end before the current one begins.
        if (key(i) != "last" && key(i) != "previous") return std::nullopt;
        const std::string_view w = next(i + 1);
        const Civil& date = now_.date;
        if (w == "week") return Match{i + 2, days(week_start(now_.day) - 7, 7)};
        if (w == "month") return Match{i + 2, month_range(month_number(date.year, date.month) - 1)};
        if (w == "year") return Match{i + 2, year_range(date.year - 1)};
        if (auto weekday = weekday_word(w)) {
            const std::int64_t back = days_back_to(*weekday);
            // When today is that weekday, `back` is 0 and a full week is used: on a Tuesday, "last
            // Tuesday" is seven days ago and "last Monday" is yesterday.
            return Match{i + 2, days(now_.day - (back == 0 ? 7 : back), 1)};
        }
        if (auto month = month_word(w)) {
            // A month strictly before the current one stays in this year, and the current month
            // goes to last year: during November, "last November" is a year back and "last March"
            // is this year's.
            const std::int64_t year = *month < date.month ? date.year : date.year - 1;
            return Match{i + 2, month_range(month_number(year, *month))};
        }
        return std::nullopt;
    }

    // Up to now: "the past week", "in the last 3 days", "over the past 7
    // days", "the last two weeks", "past hour".
    [[nodiscard]] std::optional<Match> rolling(std::size_t i) const {
        // Optional "the", then last/past/previous, then an optional count and a unit. After "the",
        // the keyword must follow with no punctuation between. A count allows a plural unit, and
        // no count means one.
        const bool the = key(i) == "the";
        const std::size_t k = the ? i + 1 : i;
        const std::string_view word = the ? next(k) : key(k);
        if (!is_one_of(word, {"last", "past", "previous"})) return std::nullopt;
        const auto count = count_word(next(k + 1), false);
        const std::size_t unit_at = count ? k + 2 : k + 1;
        const auto unit = unit_word(next(unit_at), count.has_value());
        if (!unit) return std::nullopt;
        // From `count` units before now through the current second, e.g. at 14:25 "past 3 hours"
        // starts at 11:25.
        return Match{unit_at + 1, Range{back_from_now(*unit, count.value_or(1)), now_.through()}};
    }

    // "3 days ago" (that day), "two weeks ago" (that week), "a month ago"
    // (that month), "a year ago", "2 hours ago" (that clock hour).
    [[nodiscard]] std::optional<Match> ago(std::size_t i) const {
        // The count may be an article, as in "a week ago". The unit and "ago" must follow with no
        // punctuation between.
        const auto count = count_word(key(i), true);
        if (!count) return std::nullopt;
        const auto unit = unit_word(next(i + 1), true);
        if (!unit || next(i + 2) != "ago") return std::nullopt;
        const std::int64_t n = *count;
        const std::size_t end = i + 3;
        switch (*unit) {
            case Unit::Hour: {
                // The whole clock hour `n` hours back: at 14:25, "2 hours ago" is 12:00 to 13:00.
                const Seconds hour = Seconds{floor_div(now_.seconds, kSecondsPerHour)} - n;
                return Match{end, {hour * kSecondsPerHour, (hour + 1) * kSecondsPerHour}};
            }
            case Unit::Day: return Match{end, days(now_.day - n, 1)};
            // The Monday-start week `n` weeks before this one, not the seven days ending `n` weeks
            // ago.
            case Unit::Week: return Match{end, days(week_start(now_.day) - 7 * n, 7)};
            // Month numbers make the step cross year boundaries: in February, "3 months ago" is
            // November of the year before.
            case Unit::Month: return Match{end, month_range(month_number(now_.date.year, now_.date.month) - n)};
            case Unit::Year: return Match{end, year_range(now_.date.year - n)};
        }
        return std::nullopt;
    }

    // "November 3", "Nov 3rd, 2025", "3 November", "3rd of Nov 2025",
    // "November 2025". Without a year, the latest such day not after today.
    [[nodiscard]] std::optional<Match> month_date(std::size_t i) const {
        // Month first: a following four-digit year gives the whole month, and a following day
        // number gives one date. The day token's comma flag lets "Nov 3rd, 2025" read the year
        // across the comma. tokens_[i + 1] exists because day_word matched a non-empty next().
        if (auto month = month_word(key(i))) {
            if (auto year = year_word(next(i + 1))) return Match{i + 2, month_range(month_number(*year, *month))};
            if (auto day = day_word(next(i + 1))) return dated(*month, day->day, i + 2, tokens_[i + 1].comma_after);
            return std::nullopt;
        }
        const auto day = day_word(key(i));
        if (!day) return std::nullopt;
        // An optional "of" between the day and the month, as in "3rd of Nov".
        const std::size_t k = next(i + 1) == "of" ? i + 2 : i + 1;
        const auto month = month_word(next(k));
        // "3 may fail" is not the third of May.
        if (!month || (*month == 5 && !day->ordinal)) return std::nullopt;
        return dated(*month, day->day, k + 1, false);
    }

    // The day, with the year at token k if there is one.
    [[nodiscard]] std::optional<Match> dated(unsigned month, unsigned day, std::size_t k, bool comma) const {
        // After a comma, next(k) would be empty because of the break, so the year is read with
        // key(k), which ignores punctuation.
        const std::optional<std::int64_t> year = comma ? year_word(key(k)) : year_word(next(k));
        const Civil& date = now_.date;
        const bool not_after_today = month < date.month || (month == date.month && day <= date.day);
        // With no year, this year is used when the date is not after today, otherwise last year.
        std::int64_t y = year ? *year : (not_after_today ? date.year : date.year - 1);
        auto first = valid_day(y, month, day);
        // "Feb 29" without a year is the latest one there was.
        for (int back = 0; !year && !first && back < 8; ++back) first = valid_day(--y, month, day);
        if (!first) return std::nullopt;
        // The match includes the year token only when a year was read.
        return Match{year ? k + 1 : k, days(*first, 1)};
    }

    // A weekday, month or year standing alone, as its preposition allows.
    [[nodiscard]] std::optional<Match> named(std::size_t i, License license) const {
        const std::string_view w = key(i);
        if (license.weekday) {
            // The latest such weekday including today, so "since Monday" on a Monday starts today.
            if (auto weekday = weekday_word(w)) return Match{i + 1, days(now_.day - days_back_to(*weekday), 1)};
        }
        if (license.month) {
            if (auto month = month_word(w)) {
                if (auto year = year_word(next(i + 1))) return Match{i + 2, month_range(month_number(*year, *month))};
                // The current month counts as its latest occurrence (<=), unlike calendar_last:
                // during November, "in November" is this November.
                const std::int64_t year = *month <= now_.date.month ? now_.date.year : now_.date.year - 1;
                return Match{i + 1, month_range(month_number(year, *month))};
            }
        }
        if (license.year) {
            const auto year = year_word(w);
            // A bare year must end the question, be followed by punctuation, or be followed by a
            // word from lets_a_year_end: "in 2025 we moved" is a year, "after 2000 requests" is
            // not.
            const bool ends = i + 1 >= tokens_.size() || tokens_[i].break_after || lets_a_year_end(next(i + 1));
            if (year && ends) return Match{i + 1, year_range(*year)};
        }
        return std::nullopt;
    }

    // The Monday that starts the week containing `day`.
    [[nodiscard]] static std::int64_t week_start(std::int64_t day) { return day - weekday_of(day); }

    // 0..6 days back to the latest `weekday`, today included.
    [[nodiscard]] std::int64_t days_back_to(unsigned weekday) const {
        // E.g. today a Thursday (3) and a Monday asked for (0): (3 + 7 - 0) % 7 = 3 days back.
        return (weekday_of(now_.day) + 7 - weekday) % 7;
    }

    // The instant `count` units before now; months and years by the calendar,
    // at the same time of day and the day clamped to the month's length.
    [[nodiscard]] Seconds back_from_now(Unit unit, std::int64_t count) const {
        // Hours, days and weeks are fixed numbers of seconds; months and years follow the
        // calendar.
        const Seconds now = now_.seconds;
        switch (unit) {
            case Unit::Hour: return now - Seconds{count} * kSecondsPerHour;
            case Unit::Day: return now - Seconds{count} * kSecondsPerDay;
            case Unit::Week: return now - Seconds{count} * 7 * kSecondsPerDay;
            case Unit::Month:
            case Unit::Year: {
                const std::int64_t months = unit == Unit::Month ? count : count * 12;
                const Civil first = first_of_month_number(month_number(now_.date.year, now_.date.month) - months);
                // Clamps the day to the target month: on the 31st, "past month" into a 30-day
                // month starts on the 30th at the same time of day.
                const unsigned day = std::min(now_.date.day, days_in_month(first.year, first.month));
                return start_of_day(days_from_civil(first.year, first.month, day)) + now_.time_of_day();
            }
        }
        return now;
    }

    const std::vector<Token>& tokens_;
    const Now& now_;
};

// ---------------------------------------------------------------------------
// The window as stored timestamp text

std::string stored_text(Seconds instant) {
    // Passes the whole-second instant with zero as its second member; to_window only passes
    // instants inside years 0000..9999, so the narrowing cast keeps the value.
    return quenlith_types::format_rfc3339({static_cast<std::int64_t>(instant), 0});
}

// Bounds at or past the start of year 0000 or year 10000 are left open. A window that holds no
// time is written with both ends set to the same instant, so it still reads as a window that
// matches nothing.
TimeWindow to_window(const Range& range) {
    const Seconds first = start_of_day(days_from_civil(0, 1, 1));
    const Seconds beyond = start_of_day(days_from_civil(10'000, 1, 1));
    const bool empty = (range.since && *range.since >= beyond) || (range.until && *range.until <= first) ||
                       (range.since && range.until && *range.since >= *range.until);
    if (empty) {
        // The shared instant is the start when it lies inside the writable years, otherwise the
        // start of year 0000.
        const std::string nothing = stored_text(range.since && *range.since > first && *range.since < beyond
                                                    ? *range.since
                                                    : first);
        return {nothing, nothing};
    }
    TimeWindow window;
    // A start at or before the first writable instant means "no lower bound", so it is omitted.
    if (range.since && *range.since > first) window.since = stored_text(*range.since);
    if (range.until && *range.until < beyond) window.until = stored_text(*range.until);
    return window;
}

// Tokens from..to-1 as the question has them, without the punctuation around.
std::string written(std::string_view question, const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    // From the first token's core to the last token's core, so surrounding punctuation is dropped;
    // requires from < to.
    const std::size_t begin = tokens[from].core_begin;
    return std::string(question.substr(begin, tokens[to - 1].core_end - begin));
}

// Kept tokens are copied with their punctuation and joined by single spaces, so the original
// spacing is not preserved.
std::string join_kept(std::string_view question, const std::vector<Token>& tokens, const std::vector<bool>& removed) {
    std::string rest;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (removed[k]) continue;
        if (!rest.empty()) rest += ' ';
        rest.append(question.substr(tokens[k].begin, tokens[k].end - tokens[k].begin));
    }
    return rest;
}

}  // namespace

TimeReading read_time(std::string_view question, quenlith_types::UtcDateTime now) {
    // The clock and the tokens are locals declared before `reader`, so the references it holds
    // stay valid through the loop.
    const Now clock(now);
    const std::vector<Token> tokens = tokenize(question);
    const Reader reader(tokens, clock);
    std::vector<bool> removed(tokens.size(), false);
    TimeReading reading;
    std::optional<Range> window;

    // Marks tokens [from, to) as consumed and records their written text.
    const auto take = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) removed[k] = true;
        reading.expressions.push_back(written(question, tokens, from, to));
    };

    // At each position an expression is tried before an anchor. On a match, scanning resumes past
    // it, otherwise at the next token.
    for (std::size_t i = 0; i < tokens.size();) {
        if (auto match = reader.expression(i)) {
            if (!window) window.emplace();
            // Several expressions narrow one another: "in May since Monday" keeps only the
            // overlap, which can be empty.
            narrow(*window, match->range);
            take(i, match->end);
            i = match->end;
            continue;
        }
        // Only the first anchor is kept; later "before the ..." phrases stay in the remaining
        // text.
        if (!reading.anchor) {
            if (auto end = reader.anchor(i)) {
                const auto side = tokens[i].key == "before" ? AnchorRequest::Side::Before : AnchorRequest::Side::After;
                // The anchor's name starts after "before"/"after", while take also removes the
                // preposition itself.
                reading.anchor = AnchorRequest{side, written(question, tokens, i + 1, *end)};
                take(i, *end);
                i = *end;
                continue;
            }
        }
        ++i;
    }
    // The window is set only when at least one expression matched; with none, `reading.window`
    // keeps its default.
    if (window) reading.window = to_window(*window);
    reading.rest = join_kept(question, tokens, removed);
    return reading;
}

}  // namespace quenlith_core::time_words
