// libFuzzer entry for the two policy files root rewrites: extensions-allow
// ("<extension> <uid>" lines) and the uid opt-in list (one uid a line).
// The first byte picks the change, then a name (a two-byte length and its
// bytes) and four bytes of uid, the rest is the file as found. Oracles:
// every entry read is a valid name with a uid the reader takes; what is
// written reads back as exactly what was read plus (or minus) the change,
// or nothing is written at all; a list the reader refuses is left as it is.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/extension/name.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/root_policy/extensions_allow.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace testsupport = vormel::testsupport;
namespace policy = vormel::tenant::policy;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Same(const std::vector<policy::AllowEntry>& a, const std::vector<policy::AllowEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.Name == y.Name && x.UID == y.UID; });
}

void Fail(const char* what, std::string_view file) {
  std::fprintf(stderr, "%s\nfile: %.*s\n", what, int(file.size()), file.data());
  std::abort();
}

std::vector<policy::AllowEntry> ReadBack(const std::string& path, std::string_view file) {
  auto got = root_policy::ReadAllowForWrite(path);
  if (!got) Fail(("a written file does not read back: " + got.error().Text()).c_str(), file);
  return *got;
}

void ExtensionsAllow(const std::string& etc, bool enable, bool drop, std::string_view name, std::int64_t uid,
                     std::string_view content) {
  const std::string path = etc + "/extensions-allow";
  testsupport::PutFile(path, content);
  auto before = root_policy::ReadAllowForWrite(path);
  if (!before) {
    // Refused as a whole, and then nothing is rewritten over it.
    if (root_policy::WriteExtensionAllow(path, name, uid, enable)) Fail("a refused file was rewritten", content);
    if (root_policy::DropExtensionAllow(path, name)) Fail("a refused file was dropped from", content);
    if (Slurp(path) != content) Fail("a refused file changed", content);
    return;
  }
  for (const auto& e : *before) {
    if (!extension::IsName(e.Name) || e.UID < 1 || e.UID > policy::kUIDCeiling) Fail("an entry out of bounds", content);
  }
  // The rewrite of what was read reads back the same.
  const std::string again = etc + "/extensions-allow.again";
  if (!root_policy::ReplaceAllowFile(again, *before)) Fail("rewrite failed", content);
  if (!Same(ReadBack(again, content), *before)) Fail("a rewrite reads back different entries", content);

  std::vector<policy::AllowEntry> want;
  if (drop) {
    for (const auto& e : *before)
      if (e.Name != name) want.push_back(e);
    if (!root_policy::DropExtensionAllow(path, name)) Fail("drop failed", content);
    if (!Same(ReadBack(path, content), want)) Fail("drop left other entries", content);
    return;
  }
  bool listed = false;
  for (const auto& e : *before) {
    if (e.Name == name && e.UID == uid) {
      listed = true;
      if (!enable) continue;
    }
    want.push_back(e);
  }
  if (enable && !listed) want.push_back(policy::AllowEntry{std::string(name), uid});
  auto changed = root_policy::WriteExtensionAllow(path, name, uid, enable);
  if (!changed) {
    // A change the file could not hold is refused before anything is
    // written.
    if (Slurp(path) != content) Fail("a refused change touched the file", content);
    return;
  }
  if (*changed != (enable != listed)) Fail("changed answers wrongly", content);
  if (!Same(ReadBack(path, content), want)) Fail("a change reads back different entries", content);
}

void OptIn(const std::string& etc, std::int64_t uid, std::string_view content) {
  const std::string path = etc + "/spawn-allow";
  testsupport::PutFile(path, content);
  auto before = policy::LoadAllowlist(path);
  for (std::int64_t u : before ? *before : std::vector<std::int64_t>{}) {
    if (u < 0) Fail("a negative uid read", content);
  }
  auto added = root_policy::AppendAllowUID(path, uid);
  if (!before) {
    if (added || Slurp(path) != content) Fail("a refused list was rewritten", content);
    return;
  }
  if (!added) Fail(("append failed: " + added.error().Text()).c_str(), content);
  const bool listed = std::find(before->begin(), before->end(), uid) != before->end();
  if (*added == listed) Fail("added answers wrongly", content);
  auto after = policy::LoadAllowlist(path);
  if (!after) Fail(("an appended list does not read back: " + after.error().Text()).c_str(), content);
  auto want = *before;
  if (!listed) want.push_back(uid);
  if (*after != want) Fail("an appended list reads back different uids", content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    ::unsetenv("VORMEL_SYSTEM_ETC");
    return true;
  }();
  (void)once;
  static std::string etc;
  root_policy::configRoot = [] { return etc; };
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view name = in.Part();
  const std::int64_t uid = std::int64_t(in.Number(4));
  etc = Scratch().Fresh("etc");
  switch (pick % 4) {
    case 0: ExtensionsAllow(etc, true, false, name, uid, in.Rest()); break;
    case 1: ExtensionsAllow(etc, false, false, name, uid, in.Rest()); break;
    case 2: ExtensionsAllow(etc, false, true, name, uid, in.Rest()); break;
    default: OptIn(etc, uid & 0x7fffffff, in.Rest()); break;
  }
  return 0;
}
