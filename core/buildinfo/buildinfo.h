// What the build stamped into this program: its release channel word and its
// version text ("v0.4.22[.beta].YYYY.MM.DD.commit").
#pragma once

#include <string>
#include <string_view>

namespace vormel::buildinfo {

// The channel word exactly as the build carries it; callers validate it with
// the channel parser and refuse to start on failure.
std::string_view ChannelWord();
// The version stamp of this build.
std::string Version();
// The reverse-DNS prefix of launchd labels (a build setting).
std::string_view LabelPrefix();

namespace internal {
extern const char kChannelWord[];
extern const char kVersionBase[];
extern const char kBuildDate[];
extern const char kBuildCommit[];
extern const char kLabelPrefix[];
}  // namespace internal

}  // namespace vormel::buildinfo
