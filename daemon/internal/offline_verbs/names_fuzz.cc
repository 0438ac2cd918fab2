// libFuzzer entry for the offline verbs' pure readers. The first byte picks
// one: the name a key line's comment gives, the knock `devices approve`
// means by its argument, or the `devices list` text of a decoded list.
// Oracles: a comment's first word lands in exactly one of label, device and
// rejected, each meeting its own rule; an approve argument resolves to the
// fingerprint of the knock it names, or is refused with a text; the list
// text shows every fingerprint and starts with its section.
// Seed corpus: daemon/internal/offline_verbs/testdata/fuzz/names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/device_records.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/offline_verbs/verbs.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/serve/devices.h"

namespace ov = vormel::offline_verbs;
namespace protocol = vormel::protocol;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void LineName(std::string_view comment) {
  const ov::LineName n = ov::KeyLineName(comment);
  const auto words = vormel::paths::Fields(comment);
  const int given = int(!n.label.empty()) + int(!n.device.empty()) + int(!n.rejected.empty());
  if (words.empty()) {
    if (given != 0) Fail("a name from a comment of no words");
    return;
  }
  if (given != 1) Fail("the first word is not in exactly one place");
  const std::string& got = !n.label.empty() ? n.label : !n.device.empty() ? n.device : n.rejected;
  if (got != words.front()) Fail("the name is not the first word");
  if (!n.label.empty() && !vormel::serve::ValidLabel(n.label)) Fail("an invalid label");
  if (!n.device.empty() && !protocol::ValidateDevice(n.device)) Fail("an invalid device name");
  if (!n.rejected.empty() && (vormel::serve::ValidLabel(n.rejected) || protocol::ValidateDevice(n.rejected)))
    Fail("a valid name rejected");
}

void ApproveArg(vormel::testsupport::FuzzInput& in) {
  std::vector<protocol::PendingKey> pending(in.Byte() % 8);
  for (auto& p : pending) p.fp = std::string(in.Part());
  const std::string_view arg = in.Rest();
  auto fp = ov::ResolveApproveArg(pending, arg);
  if (!fp) {
    if (fp.error().Text().empty()) Fail("a refusal without text");
    if (arg.empty() && !pending.empty()) Fail("no argument refused with knocks pending");
    return;
  }
  if (arg.empty()) {
    if (pending.empty() || *fp != pending.front().fp) Fail("no argument is not the oldest knock");
    return;
  }
  const auto n = vormel::paths::ParseInt(arg);
  if (!n || *n < 1 || std::uint64_t(*n) > pending.size()) Fail("an argument out of range accepted");
  if (*fp != pending[std::size_t(*n - 1)].fp) Fail("the argument names another knock");
}

void List(std::string_view text) {
  protocol::DevicesListResponse list;
  if (!vormel::json::Unmarshal(text, list)) return;
  const std::string out = ov::FormatDevices(list.enrolled, list.pending, {}, "[--x]");
  if (list.enrolled.empty() && list.pending.empty()) {
    if (out != ov::FormatNoDevices("[--x]")) Fail("an empty list is not the no-devices text");
    return;
  }
  if (!out.starts_with(list.pending.empty() ? "APPROVED\n" : "PENDING\n")) Fail("the text starts with no section");
  if (!out.ends_with("\n")) Fail("the text does not end in a line feed");
  for (const auto& p : list.pending) {
    if (out.find(p.fp) == std::string::npos) Fail("a knock's fingerprint is missing");
  }
  for (const auto& k : list.enrolled) {
    if (out.find(k.fp) == std::string::npos) Fail("a key's fingerprint is missing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vormel::testsupport::FuzzInput in(data, size);
  switch (in.Byte() % 3) {
    case 0: LineName(in.Rest()); break;
    case 1: ApproveArg(in); break;
    default: List(in.Rest()); break;
  }
  return 0;
}
