// libFuzzer entry for what the doctor reads from outside itself: the
// sessions verdict a root re-run is handed on its command line, the
// version words of the running record, the ExecStart lines of the boot
// unit, and the system-uid opt-in list its --fix appends to. The first byte
// picks, then (for the opt-in) four bytes of uid, the rest is the text.
// Oracles: a decoded verdict has a non-empty detail with no control byte
// and no edge blank, and encodes to a text that decodes the same; version
// order is strict; every ExecStart problem names a line of the unit; an
// opt-in written over a list the daemon reads is that list plus the uid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/doctor/doctor.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace testsupport = vormel::testsupport;
namespace dc = vormel::doctor_checks;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

void CheckDetail(std::string_view d) {
  if (d.empty()) Fail("an empty verdict detail", d);
  if (d.front() == ' ' || d.back() == ' ') Fail("a verdict detail with an edge blank", d);
  for (char c : d) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) Fail("a control byte in a verdict detail", d);
  }
}

void Verdict(std::string_view text) {
  auto v = dc::DecodeSessionsVerdict(text);
  if (v && *v) {
    CheckDetail((*v)->detail);
    if ((*v)->code != doctor::kOutcomeOK && (*v)->code != doctor::kOutcomeNote)
      Fail("a verdict of another outcome", text);
    auto enc = dc::EncodeSessionsVerdict(*v);
    if (!enc) Fail("a decoded verdict does not encode", text);
    auto back = dc::DecodeSessionsVerdict(*enc);
    if (!back || !*back || (*back)->code != (*v)->code || (*back)->detail != (*v)->detail)
      Fail("a verdict round trip differs", *enc);
  }
  if (v && !*v && !text.empty()) Fail("a non-empty verdict decodes to none", text);
  // Any detail the doctor measured travels: encoded, it decodes to its
  // sanitized self, or is not sent at all.
  for (int code : {doctor::kOutcomeOK, doctor::kOutcomeNote}) {
    auto enc = dc::EncodeSessionsVerdict(dc::Coded{code, std::string(text)});
    if (!enc) continue;
    auto back = dc::DecodeSessionsVerdict(*enc);
    const std::string clean = dc::SanitizeVerdictDetail(text);
    if (clean.empty()) {
      if (back) Fail("a verdict with no detail travels", *enc);
      continue;
    }
    if (!back || !*back || (*back)->code != code || (*back)->detail != clean)
      Fail("a measured verdict does not travel", *enc);
  }
}

void Versions(std::string_view text) {
  const auto cut = text.find('\0');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  for (std::string_view v : {a, b}) {
    auto p = dc::SemverParts(v);
    if (!p) continue;
    for (long x : *p) {
      if (x < 0) Fail("a negative version part", v);
    }
    const std::string again = std::to_string((*p)[0]) + "." + std::to_string((*p)[1]) + "." + std::to_string((*p)[2]);
    if (dc::SemverParts(again) != p) Fail("a version's parts do not read back", again);
    if (dc::VersionOlder(v, v)) Fail("a version older than itself", v);
  }
  if (dc::VersionOlder(a, b) && dc::VersionOlder(b, a)) Fail("two versions each older than the other", text);
}

void Unit(const std::string& dir, std::string_view text) {
  dc::Config c;
  c.goos = "linux";
  c.system_unit_dir = dir;
  c.names.SystemdUnit = "vormeld.service";
  testsupport::PutFile(dir + "/vormeld.service", text);
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  if (!text.empty() && text.back() != '\n') lines++;
  const std::string prefix = dir + "/vormeld.service:";
  const auto problems = c.BootUnitExecStartProblems();
  if (problems.size() > lines) Fail("more problems than lines", text);
  for (const auto& p : problems) {
    if (!p.starts_with(prefix)) Fail("a problem of another file", p);
    const long line = std::strtol(p.c_str() + prefix.size(), nullptr, 10);
    if (line < 1 || std::size_t(line) > lines) Fail("a problem on no line of the unit", p);
  }
}

void OptIn(const std::string& dir, std::int64_t uid, std::string_view text) {
  dc::Config c;
  c.system_uid_allowlist = dir + "/spawn-allow-system-uids";
  testsupport::PutFile(c.system_uid_allowlist, text);
  auto before = tenant::policy::LoadAllowlist(c.system_uid_allowlist);
  if (auto st = c.WriteSystemUIDOptIn(uid); !st) return;
  auto after = tenant::policy::LoadAllowlist(c.system_uid_allowlist);
  if (!before) return;
  if (!after) Fail(("an opt-in over a readable list is unreadable: " + after.error().Text()).c_str(), text);
  auto want = *before;
  want.push_back(uid);
  if (*after != want) Fail("an opt-in changed the list's other uids", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::string etc;
  root_policy::configRoot = [] { return etc; };
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  switch (pick % 4) {
    case 0: Verdict(in.Rest()); break;
    case 1: Versions(in.Rest()); break;
    case 2:
      etc = Scratch().Fresh("etc");
      Unit(etc, in.Rest());
      break;
    default: {
      const std::int64_t uid = std::int64_t(in.Number(4) & 0x7fffffff);
      etc = Scratch().Fresh("etc");
      OptIn(etc, uid, in.Rest());
      break;
    }
  }
  return 0;
}
