// The five entity pattern texts, exactly as compiled by re.compile at import,
// and the two clean-up classes passed to re.sub.
#pragma once

namespace entities::patterns {

inline constexpr const char kIpAddress[] = R"pat(\b(?<![,+:;])(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])[\.\,]){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])(?![,+:;])\b)pat";
inline constexpr const char kPortNumber[] = R"pat(\b(?<![.,+:;])(6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{2,3})(?![.,+:;])\b)pat";
inline constexpr const char kDate[] = R"pat(\b(?<![.\|\\])(?:(?:[1-9]|[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:19\d{2}|20\d{2})(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-\.\/\\:](?:[0]\d|\d|[1][0-2])[-.\/\\:](?:[0-2]\d|[3][0-1])(?![.\|\\]))\b|\b(?<![.\|\\])(?:(?:19\d{2}|20\d{2})[-.\/\\:](?:[0-2]\d|[3][0-1])[-\.\/\\:](?:[0]\d|\d|[1][0-2])(?![.\|\\]))\b)pat";
inline constexpr const char kTime[] = R"pat(\b(?<![.\|\\])(?:(?:(?:0[0-9]|1[0-1])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?(?:(?:\s?\(?[ APMapm]\)?){2,7})?)(?![.\|\\])\b|\b(?<![.\|\\])(?:(?:(?:[01][0-9]|2[0-3])(?:[:;\.][0-5][0-9]))(?:[:;\.][0-5][0-9])?(?:\.\d{1,3})?)(?![.\|\\])\b)pat";
inline constexpr const char kTimeZone[] = R"pat(\b(?:(?:UTC|utc)(?:(?:[+-](?:(?:0{0,1}[1-9])|(?:1[0-2])))){0,1})\b)pat";

inline constexpr const char kNumericClass[] = R"pat([^0-9.,:])pat";
inline constexpr const char kDateTimeClass[] = R"pat([^0-9.,:UTCutcAMPamp( )+-/\\])pat";

}  // namespace entities::patterns
