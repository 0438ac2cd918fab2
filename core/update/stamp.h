// Build stamps and release tags: which channel they belong to and which of
// two builds is newer. A stamp is "v", major.minor.patch, "beta" on the beta
// channel, the build date as year.month.day and the short commit, joined by
// dots ("v0.4.22.2026.12.10.32c5a9c6"); a release tag is the component, "/"
// and the stamp of the build it ships. Anything from the first "-" on is
// ignored. A stamp without a readable version (a dev build) is behind every
// release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vormel::update {

using Channel = std::string;

inline constexpr std::string_view kProduction = "production";
inline constexpr std::string_view kBeta = "beta";

// "beta" when the fourth field of a stamp or tag is exactly "beta" after
// three numbers; "production" for everything else, "dev" and "" included.
Channel ChannelOf(std::string_view stamp);

// The stamp without white space, without anything up to the first "/", one
// leading "v" and anything from the first "-"; and that split on ".".
std::string_view StampBody(std::string_view s);
std::vector<std::string_view> SplitStampFields(std::string_view s);

// The tag's major.minor.patch when it is "<component>/..."; "" otherwise.
std::string TagSemver(std::string_view tag, std::string_view component);

// The build date as year*10000+month*100+day and the commit; date 0 (and
// no commit) when the stamp carries no readable date.
struct StampDate {
  std::int64_t date = 0;
  std::string commit;
  bool operator==(const StampDate&) const = default;
};
StampDate TagStamp(std::string_view s);

// -1, 0 or +1 on major.minor.patch texts; 0 when either has fewer than three
// fields, and a field that is no number counts as 0.
int CmpSemver(std::string_view a, std::string_view b);
// The versions first, then the dates; a stamp without a date equals any
// stamp of its version.
int CmpStamp(std::string_view a, std::string_view b);
// Whether the build of `tag` is newer than `current`: a later version or
// date, or another commit of the same version and day.
bool NewerBuildAvailable(std::string_view current, std::string_view tag);

}  // namespace vormel::update
