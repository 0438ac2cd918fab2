/*
 * Exposes the build-stamped constants and assembles the version text, adding ".beta" only when the
 * channel word is exactly "beta".
 */
#include "core/buildinfo/buildinfo.h"

namespace vormel::buildinfo {

std::string_view ChannelWord() { return internal::kChannelWord; }

std::string_view LabelPrefix() { return internal::kLabelPrefix; }

std::string Version() {
  std::string v = "v";
  v += internal::kVersionBase;
  if (ChannelWord() == "beta") v += ".beta";
  v += ".";
  v += internal::kBuildDate;
  v += ".";
  v += internal::kBuildCommit;
  return v;
}

}  // namespace vormel::buildinfo
