// The five entity patterns: their texts, exactly as the module body hands them
// to re.compile, and one row per pattern that says what belongs to it; and the
// two clean-up classes that replace_chars passes to re.sub.
#pragma once

#include "core/globals.hpp"
#include "scan/matcher.hpp"

namespace entities {

// The five patterns, numbered as the engine built from their texts numbers
// them (kRows below, patterns::engine()).
enum class Pattern : uint8_t { IpAddress, PortNumber, Date, Time, TimeZone };
inline constexpr int kPatternCount = 5;
static_assert(kPatternCount <= scan::kMaxPatterns, "the five patterns fit one engine");

}  // namespace entities

namespace entities::patterns {
inline constexpr const char kIpAddress[] = R"pat(\b(?<![,+:;])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])[\.\,]){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])(?![,+:;])\b)pat";
inline constexpr const char kPortNumber[] = R"pat(\b(?<![.,+:;])(6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{2,3})(?![.,+:;])\b)pat";
inline constexpr const char kDate[] = R"pat(\b(?<![.\|\\])(?:(?:[1-9]|[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])(?![.\|\\]))\b)pat";
inline constexpr const char kTime[] = R"pat(\b(?<![.\|\\])(?:(?:(?:0[0-9]|1[0-1])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?(?:(?:\s?\(?[ APMapm]\)?){2,7})?)(?![.\|\\])\b|\b(?<![.\|\\])(?:(?:(?:[01][0-9]|2[0-3])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?)(?![.\|\\])\b)pat";
inline constexpr const char kTimeZone[] = R"pat(\b(?:(?:UTC|utc)(?:(?:[+-](?:(?:0{0,1}[1-9])|(?:1[0-2])))){0,1})\b)pat";

inline constexpr const char kNumericClass[] = R"pat([^0-9.,:])pat";
inline constexpr const char kDateTimeClass[] = R"pat([^0-9.,:UTCutcAMPamp( )+-/\\])pat";

// One pattern: the module global that the body binds to re.compile(text), the
// label of the records made from its tokens, its text and capturing groups
// (the port pattern's one group spans the whole match), and the slot where the
// import keeps the compiled pattern for the identity guards.
struct Row {
  Pattern pattern;
  const char* global;
  const char* label;
  const char* text;
  int groups;
  core::Imported slot;
};

// In binding order, which is also the order of Pattern: kRows[p] is
// the row of pattern p.
inline constexpr Row kRows[kPatternCount] = {
    {Pattern::IpAddress, "RE_IP_ADDRESS", "ip address", kIpAddress, 0, core::Imported::RE_IP_ADDRESS},
    {Pattern::PortNumber, "RE_PORT_NUMBER", "ip port", kPortNumber, 1, core::Imported::RE_PORT_NUMBER},
    {Pattern::Date, "RE_DATE", "date", kDate, 0, core::Imported::RE_DATE},
    {Pattern::Time, "RE_TIME", "time", kTime, 0, core::Imported::RE_TIME},
    {Pattern::TimeZone, "RE_TIME_ZONE", "time_zone", kTimeZone, 0, core::Imported::RE_TIME_ZONE},
};

constexpr bool rows_in_pattern_order() {
  for (int i = 0; i < kPatternCount; ++i) {
    if (static_cast<int>(kRows[i].pattern) != i) return false;
  }
  return true;
}
static_assert(rows_in_pattern_order(), "kRows[p] must be the row of pattern p");

inline constexpr const Row& row(Pattern p) { return kRows[static_cast<int>(p)]; }

// The order in which RegExp_Predict collects the tokens: address, date, time,
// time zone, port.
inline constexpr Pattern kCollectionOrder[kPatternCount] = {
    Pattern::IpAddress, Pattern::Date, Pattern::Time,
    Pattern::TimeZone, Pattern::PortNumber};

}  // namespace entities::patterns
