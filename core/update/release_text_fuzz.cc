// libFuzzer entry for the release texts from outside: build stamps and
// release tags, a listing page's Link header and a listing page's body.
// Oracles: the stamp order is antisymmetric and a stamp equals itself, no
// build is newer than itself, a channel is production or beta, a next link
// is no longer than its header,
// and a page either fails with the listing's error or keeps only the
// component's releases of the channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/testsupport/fuzz_input.h"
#include "core/update/release.h"
#include "core/update/stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vormel::update;
  vormel::testsupport::FuzzInput in(data, size);
  const std::string a(in.Part()), b(in.Part()), link(in.Part());
  const std::string_view page = in.Rest();

  if (CmpStamp(a, b) != -CmpStamp(b, a)) std::abort();
  if (CmpStamp(a, a) != 0 || NewerBuildAvailable(a, a)) std::abort();
  for (const auto& s : {a, b}) {
    const Channel ch = ChannelOf(s);
    if (ch != kProduction && ch != kBeta) std::abort();
  }
  const std::string next = internal::NextLink(link);
  if (next.size() > link.size()) std::abort();

  std::vector<Release> out;
  const Channel ch = ChannelOf(a);
  if (auto st = internal::DecodeReleasePage(page, "vormeld", ch, out); !st) {
    if (st.error().Text().rfind("parse release index: ", 0) != 0) std::abort();
    if (!out.empty()) std::abort();
  } else {
    for (const auto& r : out) {
      if (r.Semver.empty() || TagSemver(r.Tag, "vormeld") != r.Semver || ChannelOf(r.Tag) != ch) std::abort();
    }
  }
  return 0;
}
