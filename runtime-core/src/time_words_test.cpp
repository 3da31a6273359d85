/*
 * Checks read_time against a fixed clock, Sunday 2026-12-13 15:00 UTC, unless a case gives its
 * own. A parameterised table checks each form's window ends and the words left over. Separate
 * tests check that look-alike words are left alone, that before/after an event becomes an anchor
 * request instead of a window, that expressions are listed as written, and that extreme clocks and
 * counts still give ends in the stored four-digit-year form. The helpers `at` and `stored` add
 * "+00:00" to zone-less test text, so cases compare directly with the window's stored timestamp
 * strings.
 */
#include "time_words.hpp"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quenlith_core::time_words::AnchorRequest;
using quenlith_core::time_words::read_time;
using quenlith_core::time_words::TimeReading;
using quenlith_types::UtcDateTime;

// Parses test text as a UTC instant. A malformed literal is reported as a non-fatal failure naming
// the text, and a default UtcDateTime is returned so the test keeps running. EXPECT is used here
// because gtest's ASSERT macros only work in functions returning void.
UtcDateTime at(std::string_view text) {
    const auto parsed = quenlith_types::parse_rfc3339(std::string(text) + "+00:00");
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : UtcDateTime{};
}

// Sunday afternoon.
constexpr std::string_view kNow = "2026-12-13T15:00:00";
// The exclusive end of "up to now".
constexpr std::string_view kThrough = "2026-12-13T15:00:01";

// One table row. An empty `since` or `until` stands for an open end. `now` defaults to kNow, so
// only rows that test month lengths or year rollover need to give their own clock.
struct Case {
    std::string_view question;
    std::string_view since;  // "" when open
    std::string_view until;  // "" when open
    std::string_view rest;
    std::string_view now = kNow;
};

// Lets gtest name a failing parameter by its quoted question instead of printing the struct's raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << '"' << c.question << '"'; }

// Turns a table end into the value the window should hold. "" becomes nullopt (open), and anything
// else gets "+00:00" appended, with no fraction, matching whole-second stored text.
std::optional<std::string> stored(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text) + "+00:00";
}

class TimeWords : public testing::TestWithParam<Case> {};

// Every row must yield a window, at least one recorded expression, and no anchor. A row whose only
// time words are an event anchor therefore belongs in the anchor tests instead.
TEST_P(TimeWords, ReadsTheWindowAndKeepsTheOtherWords) {
    const Case& c = GetParam();
    const TimeReading reading = read_time(c.question, at(c.now));
    ASSERT_TRUE(reading.window.has_value());
    EXPECT_EQ(reading.window->since, stored(c.since));
    EXPECT_EQ(reading.window->until, stored(c.until));
    EXPECT_EQ(reading.rest, c.rest);
    EXPECT_FALSE(reading.expressions.empty());
    EXPECT_FALSE(reading.anchor.has_value());
}

// Worked readings at kNow: "this week" runs Monday 12-07 to 12-14, and "last week" runs 11-30 to
// 12-07. Rolling forms end at kThrough, one second past now, because `until` is exclusive. "the
// past month" read on 03-31 starts at 02-28, since February has no 31st. "December 20" resolves to
// 2025 because 2026's is still ahead, "on Feb 29" falls back to 2024, and "in December" keeps the
// current month. "after" a date starts the next day, while "until" includes it. In "yesterday and
// last week", since equals until.
INSTANTIATE_TEST_SUITE_P(Forms, TimeWords, testing::Values(
    // Days and their parts
    Case{"what happened today?", "2026-12-13T00:00:00", "2026-12-14T00:00:00", "what happened"},
    Case{"What broke YESTERDAY", "2026-12-12T00:00:00", "2026-12-13T00:00:00", "What broke"},
    Case{"yesterday's flaky tests", "2026-12-12T00:00:00", "2026-12-13T00:00:00", "flaky tests"},
    Case{"what did I say this morning?", "2026-12-13T00:00:00", "2026-12-13T12:00:00", "what did I say"},
    Case{"errors this afternoon", "2026-12-13T12:00:00", "2026-12-13T18:00:00", "errors"},
    Case{"deploys this evening", "2026-12-13T18:00:00", "2026-12-14T00:00:00", "deploys"},
    Case{"anything tonight", "2026-12-13T18:00:00", "2026-12-14T00:00:00", "anything"},
    Case{"what failed last night", "2026-12-12T18:00:00", "2026-12-13T06:00:00", "what failed"},
    Case{"yesterday afternoon's outage", "2026-12-12T12:00:00", "2026-12-12T18:00:00", "outage"},
    Case{"the day before yesterday", "2026-12-11T00:00:00", "2026-12-12T00:00:00", ""},
    // Weeks: calendar (Monday to Sunday) and rolling up to now
    Case{"notes this week", "2026-12-07T00:00:00", "2026-12-14T00:00:00", "notes"},
    Case{"which tests were flaky last week?", "2026-11-30T00:00:00", "2026-12-07T00:00:00", "which tests were flaky"},
    Case{"(last week) decisions", "2026-11-30T00:00:00", "2026-12-07T00:00:00", "decisions"},
    Case{"last week's decisions", "2026-11-30T00:00:00", "2026-12-07T00:00:00", "decisions"},
    Case{"past week", "2026-12-06T15:00:00", kThrough, ""},
    Case{"what changed in the last week", "2026-12-06T15:00:00", kThrough, "what changed"},
    Case{"over the past 7 days, which builds failed", "2026-12-06T15:00:00", kThrough, "which builds failed"},
    Case{"the last 3 days", "2026-12-10T15:00:00", kThrough, ""},
    Case{"in the last two weeks", "2026-11-29T15:00:00", kThrough, ""},
    Case{"the last 24 hours", "2026-12-12T15:00:00", kThrough, ""},
    Case{"over the past hour", "2026-12-13T14:00:00", kThrough, ""},
    Case{"the past 2 months", "2026-10-13T15:00:00", kThrough, ""},
    Case{"the past month", "2026-11-13T15:00:00", kThrough, ""},
    Case{"the past month", "2026-02-28T15:00:00", "2026-03-31T15:00:01", "", "2026-03-31T15:00:00"},
    // "N units ago": that day, week, month, year or clock hour
    Case{"3 days ago", "2026-12-10T00:00:00", "2026-12-11T00:00:00", ""},
    Case{"the bug from three days ago", "2026-12-10T00:00:00", "2026-12-11T00:00:00", "the bug"},
    Case{"two weeks ago", "2026-11-23T00:00:00", "2026-11-30T00:00:00", ""},
    Case{"a week ago", "2026-11-30T00:00:00", "2026-12-07T00:00:00", ""},
    Case{"2 months ago", "2026-10-01T00:00:00", "2026-11-01T00:00:00", ""},
    Case{"twelve months ago", "2025-12-01T00:00:00", "2026-01-01T00:00:00", ""},
    Case{"a year ago", "2025-01-01T00:00:00", "2026-01-01T00:00:00", ""},
    Case{"an hour ago", "2026-12-13T14:00:00", "2026-12-13T15:00:00", ""},
    // Weekdays: "since"/"on" count today, "last" does not
    Case{"since Monday", "2026-12-07T00:00:00", kThrough, ""},
    Case{"what broke since Friday?", "2026-12-11T00:00:00", kThrough, "what broke"},
    Case{"since sunday", "2026-12-13T00:00:00", kThrough, ""},
    Case{"on Tuesday", "2026-12-08T00:00:00", "2026-12-09T00:00:00", ""},
    Case{"on sunday", "2026-12-13T00:00:00", "2026-12-14T00:00:00", ""},
    Case{"last Tuesday", "2026-12-08T00:00:00", "2026-12-09T00:00:00", ""},
    Case{"last Sunday", "2026-12-06T00:00:00", "2026-12-07T00:00:00", ""},
    Case{"since last Wed", "2026-12-09T00:00:00", kThrough, ""},
    // Months and years
    Case{"this month", "2026-12-01T00:00:00", "2027-01-01T00:00:00", ""},
    Case{"last month", "2026-11-01T00:00:00", "2026-12-01T00:00:00", ""},
    Case{"last month", "2025-12-01T00:00:00", "2026-01-01T00:00:00", "", "2026-01-20T08:00:00"},
    Case{"what did we decide in November", "2026-11-01T00:00:00", "2026-12-01T00:00:00", "what did we decide"},
    Case{"in Nov.", "2026-11-01T00:00:00", "2026-12-01T00:00:00", ""},
    Case{"in November", "2025-11-01T00:00:00", "2025-12-01T00:00:00", "", "2026-03-05T10:00:00"},
    Case{"in December", "2026-12-01T00:00:00", "2027-01-01T00:00:00", ""},
    Case{"in November 2025", "2025-11-01T00:00:00", "2025-12-01T00:00:00", ""},
    Case{"during May", "2026-05-01T00:00:00", "2026-06-01T00:00:00", ""},
    Case{"since October", "2026-10-01T00:00:00", kThrough, ""},
    Case{"last November", "2026-11-01T00:00:00", "2026-12-01T00:00:00", ""},
    Case{"last December", "2025-12-01T00:00:00", "2026-01-01T00:00:00", ""},
    Case{"this year", "2026-01-01T00:00:00", "2027-01-01T00:00:00", ""},
    Case{"last year", "2025-01-01T00:00:00", "2026-01-01T00:00:00", ""},
    Case{"in 2025 we moved", "2025-01-01T00:00:00", "2026-01-01T00:00:00", "we moved"},
    Case{"before 2025", "", "2025-01-01T00:00:00", ""},
    // Dates
    Case{"since 2026-11-01", "2026-11-01T00:00:00", kThrough, ""},
    Case{"before 2026-11-01", "", "2026-11-01T00:00:00", ""},
    Case{"after 2026-11-01", "2026-11-02T00:00:00", "", ""},
    Case{"until 2026-11-01", "", "2026-11-02T00:00:00", ""},
    Case{"on 2026-11-03", "2026-11-03T00:00:00", "2026-11-04T00:00:00", ""},
    Case{"the 2026-11-03 deploy", "2026-11-03T00:00:00", "2026-11-04T00:00:00", "the deploy"},
    Case{"on November 3", "2026-11-03T00:00:00", "2026-11-04T00:00:00", ""},
    Case{"Nov 3rd, 2025", "2025-11-03T00:00:00", "2025-11-04T00:00:00", ""},
    Case{"on Nov 3, we rolled back", "2026-11-03T00:00:00", "2026-11-04T00:00:00", "we rolled back"},
    Case{"3rd of November", "2026-11-03T00:00:00", "2026-11-04T00:00:00", ""},
    Case{"December 20", "2025-12-20T00:00:00", "2025-12-21T00:00:00", ""},
    Case{"May 3", "2026-05-03T00:00:00", "2026-05-04T00:00:00", ""},
    Case{"on Feb 29", "2024-02-29T00:00:00", "2024-03-01T00:00:00", ""},
    Case{"since yesterday", "2026-12-12T00:00:00", kThrough, ""},
    Case{"before yesterday", "", "2026-12-12T00:00:00", ""},
    Case{"after last week", "2026-12-07T00:00:00", "", ""},
    // Several expressions: their intersection
    Case{"this week since Friday", "2026-12-11T00:00:00", kThrough, ""},
    Case{"in November, after 2026-11-20", "2026-11-21T00:00:00", "2026-12-01T00:00:00", ""},
    // Nothing can match both: an empty window
    Case{"yesterday and last week", "2026-12-12T00:00:00", "2026-12-12T00:00:00", "and"},
    // Other words stay as written, spaces collapsed
    Case{"  may I   deploy   today ", "2026-12-13T00:00:00", "2026-12-14T00:00:00", "may I deploy"}));

// Words that only look like times.
TEST(TimeWordsNegative, LeavesOrdinaryWordsAlone) {
    // Each question contains a word that can start a time expression: a bare weekday, "last"
    // without a unit, "before"/"after" not followed by an event, a number that is no year, or an
    // impossible date like "Feb 30".
    const UtcDateTime now = at(kNow);
    for (const std::string_view question : {
             "may I deploy to production?",
             "the last test that failed",
             "the last time we deployed",
             "weekly report",
             "a release note before lunch",
             "have we seen this before?",
             "what should I check before deploying",
             "what broke after we migrated",
             "after 2000 requests the cache fails",
             "is it in the cache",
             "never deploy on a Friday",
             "which 3 may fail",
             "what came last? Week two of the plan",
             "days ago",
             "monday",
             "the march to production",
             "on Feb 30",
         }) {
        // When nothing is recognised, rest must equal the question byte for byte. Punctuation and
        // spacing stay as given, unlike the positive rows, where runs of spaces collapse.
        const TimeReading reading = read_time(question, now);
        EXPECT_FALSE(reading.window.has_value()) << question;
        EXPECT_FALSE(reading.anchor.has_value()) << question;
        EXPECT_TRUE(reading.expressions.empty()) << question;
        EXPECT_EQ(reading.rest, question) << question;
    }
}

// An event anchor stops at a comma or at "and", but keeps longer phrases such as "to Postgres".
// The words after it return to rest. No window is expected, since the caller has to find the
// event's time.
TEST(TimeWordsAnchor, BeforeOrAfterAnEventAsksTheCallerToFindIt) {
    struct AnchorCase {
        std::string_view question;
        AnchorRequest::Side side;
        std::string_view anchor;
        std::string_view rest;
    };
    const UtcDateTime now = at(kNow);
    for (const AnchorCase& c : std::vector<AnchorCase>{
             {"what broke before the release?", AnchorRequest::Side::Before, "the release", "what broke"},
             {"errors after the migration to Postgres", AnchorRequest::Side::After, "the migration to Postgres",
              "errors"},
             {"what changed after the migration and why", AnchorRequest::Side::After, "the migration",
              "what changed and why"},
             {"after our outage, what did we change", AnchorRequest::Side::After, "our outage", "what did we change"},
         }) {
        const TimeReading reading = read_time(c.question, now);
        ASSERT_TRUE(reading.anchor.has_value()) << c.question;
        EXPECT_EQ(reading.anchor->side, c.side) << c.question;
        EXPECT_EQ(reading.anchor->anchor, c.anchor) << c.question;
        EXPECT_EQ(reading.rest, c.rest) << c.question;
        EXPECT_FALSE(reading.window.has_value()) << c.question;
    }
}

// The anchor text ends where "last week" begins. That date is read as its own expression, so the
// question yields both an anchor and a window, and both phrases are listed in question order.
TEST(TimeWordsAnchor, AnAnchorStopsWhereADateBegins) {
    const TimeReading reading = read_time("before the release last week", at(kNow));
    ASSERT_TRUE(reading.anchor.has_value());
    EXPECT_EQ(reading.anchor->anchor, "the release");
    ASSERT_TRUE(reading.window.has_value());
    EXPECT_EQ(reading.window->since, stored("2026-11-30T00:00:00"));
    EXPECT_EQ(reading.rest, "");
    EXPECT_EQ(reading.expressions, (std::vector<std::string>{"before the release", "last week"}));
}

// Expressions keep their written case and include the comma and year of "on Nov 3rd, 2025". The
// parentheses, commas and question mark around them are dropped from rest, leaving "What broke
// and".
TEST(TimeWords, ListsTheExpressionsAsWritten) {
    const TimeReading reading = read_time("What broke Yesterday, and (since Monday) on Nov 3rd, 2025?", at(kNow));
    EXPECT_EQ(reading.expressions, (std::vector<std::string>{"Yesterday", "since Monday", "on Nov 3rd, 2025"}));
    EXPECT_EQ(reading.rest, "What broke and");
}

// Whatever the clock reads, the reader answers without overflow, and every
// end it gives is a four-digit-year stored text a backend can compare.
TEST(TimeWords, ExtremeClocksAndCountsStayInRange) {
    // The last two clocks hold the int64 extremes of seconds, far outside years 0000..9999. Every
    // question below must still give a window.
    const std::vector<UtcDateTime> clocks = {
        at("9999-12-31T23:59:59"),
        at("0000-01-01T00:00:00"),
        at("0000-01-01T10:00:00"),
        UtcDateTime{std::numeric_limits<std::int64_t>::max(), 999'999'999},
        UtcDateTime{std::numeric_limits<std::int64_t>::min(), 0},
    };
    // The counts of 99999999999 reach far past any representable year from any of these clocks, so
    // they exercise the open or empty ends the header describes.
    const std::vector<std::string_view> questions = {
        "today",        "yesterday",  "this week",          "last week",       "last month",
        "this year",    "last year",  "since Monday",       "last Tuesday",    "in November",
        "last night",   "2 hours ago", "99999999999 days ago", "99999999999 months ago",
        "the last 99999999999 years", "the past 99999999999 hours", "Feb 29", "in 9999", "after 9999",
    };
    for (const UtcDateTime& now : clocks) {
        for (const std::string_view question : questions) {
            const TimeReading reading = read_time(question, now);
            ASSERT_TRUE(reading.window.has_value()) << question << " at " << now.seconds;
            // Open ends are allowed. Each closed end must parse back as RFC 3339, which a signed
            // year outside four digits would not give in the stored form.
            for (const auto& end : {reading.window->since, reading.window->until}) {
                if (end) {
                    EXPECT_TRUE(quenlith_types::parse_rfc3339(*end).ok()) << *end;
                }
            }
        }
    }
}

// At late 9999, "today" keeps its start but leaves `until` open, because midnight would fall in
// year 10000. "last year" read in year 0000 lies wholly before it, so the window is empty: since
// >= until, compared as text. A start billions of years back is left open, while `until` stays one
// second past now.
TEST(TimeWords, OutOfRangeWindowsAreOpenOrEmpty) {
    const TimeReading late = read_time("today", at("9999-12-31T12:00:00"));
    ASSERT_TRUE(late.window.has_value());
    EXPECT_EQ(late.window->since, stored("9999-12-31T00:00:00"));
    EXPECT_EQ(late.window->until, std::nullopt);

    const TimeReading early = read_time("last year", at("0000-06-01T00:00:00"));
    ASSERT_TRUE(early.window.has_value());
    ASSERT_TRUE(early.window->since && early.window->until);
    EXPECT_GE(*early.window->since, *early.window->until);

    const TimeReading far = read_time("the last 99999999999 years", at(kNow));
    ASSERT_TRUE(far.window.has_value());
    EXPECT_EQ(far.window->since, std::nullopt);
    EXPECT_EQ(far.window->until, stored(kThrough));
}

}  // namespace
