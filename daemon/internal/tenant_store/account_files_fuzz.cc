// libFuzzer entry for the files of an account's tenant folder the daemon
// reads: the key file `authorized_keys` (keys with their comment tokens),
// the knock queue `pending.json` and `box_name`. The first byte picks the
// file, the rest is its content. Oracles: the key listing and the trust
// list agree key for key; a key added after any content is listed with
// every key that was listed before (nothing is lost); the knock queue is
// within its bound, newest knock first, and a new knock joins it; a box
// name that reads writes back and reads the same.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64/base64.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/tenant_store/folders.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

// A data folder with the account's tenant folder in it.
std::string DataDir(std::string_view leaf) {
  const std::string data = Scratch().Fresh(leaf);
  if (::mkdir((data + "/tenants").c_str(), 0711) != 0 || ::mkdir((data + "/tenants/alice").c_str(), 0700) != 0) {
    std::abort();
  }
  return data;
}

std::string EdKey(char fill) {
  std::string blob;
  ssh_key::AppendString(blob, "ssh-ed25519");
  ssh_key::AppendString(blob, std::string(32, fill));
  return "ssh-ed25519 " + base64::StdEncoding.Encode(blob);
}

gotime::Time Now() { return *gotime::ParseRFC3339("2026-12-10T08:00:00Z"); }

void Keys(const std::string& data) {
  auto listed = tenant_store::ListKeys(data, "alice");
  auto trust = tenant_store::LoadTrustKeys(data, "alice");
  if (bool(listed) != bool(trust)) std::abort();
  if (!listed) return;
  if (listed->size() != trust->size()) std::abort();
  for (std::size_t i = 0; i < listed->size(); i++) {
    if ((*listed)[i].FP != (*trust)[i].Fingerprint()) std::abort();
  }
  const std::string added = EdKey('\x5a');
  if (!tenant_store::AddKey(data, "alice", added, "fuzz device=box")) return;
  auto after = tenant_store::ListKeys(data, "alice");
  if (!after) std::abort();
  auto has = [&](std::string_view fp) {
    return std::any_of(after->begin(), after->end(), [&](const auto& k) { return k.FP == fp; });
  };
  if (!has(ssh_key::ParseAuthorizedKey(added)->key.Fingerprint())) std::abort();
  for (const auto& k : *listed) {
    if (!has(k.FP)) std::abort();
  }
}

void Pending(const std::string& data) {
  const std::string knock = EdKey('\x33');
  const std::string fp = ssh_key::ParseAuthorizedKey(knock)->key.Fingerprint();
  auto list = tenant_store::ListPending(data, "alice", Now());
  bool known = false;
  if (list) {
    if (list->size() > tenant_store::kPendingLimit) std::abort();
    for (std::size_t i = 1; i < list->size(); i++) {
      if ((*list)[i - 1].LastSeen < (*list)[i].LastSeen) std::abort();
    }
    known = std::any_of(list->begin(), list->end(), [&](const auto& p) { return p.FP == fp; });
  }
  if (!tenant_store::RecordPending(data, "alice", knock, "phone", Now())) return;
  auto after = tenant_store::ListPending(data, "alice", Now());
  if (!after || after->size() > tenant_store::kPendingLimit) std::abort();
  // A key the file did not hold joins as seen now: listed after the entries
  // the file dates later than now (a clock set back), before all others.
  // A key the file already holds is refreshed from the dates the file gives
  // it, which may leave it expired.
  if (known) return;
  auto at = std::find_if(after->begin(), after->end(), [&](const auto& p) { return p.FP == fp; });
  if (at == after->end() || at->LastSeen != Now()) std::abort();
  for (auto it = after->begin(); it != at; ++it) {
    if (it->LastSeen < Now()) std::abort();
  }
}

void BoxName(const std::string& data) {
  const tenant_store::BoxName got = tenant_store::ReadBoxName(data, "alice");
  if (got.fp.empty()) return;
  const std::string out = DataDir("out");
  if (!tenant_store::WriteBoxName(out, "alice", got.fp, got.name)) std::abort();
  const tenant_store::BoxName back = tenant_store::ReadBoxName(out, "alice");
  if (back.fp != got.fp || back.name != got.name) std::abort();
}

}  // namespace

// The process runs as the account would: not root, and the account is this
// process's user with its home in the scratch folder.
struct AsAccount {
  std::string home = Scratch().path();
  osys::Override<decltype(osys::Geteuid)> euid{osys::Geteuid, [] { return uid_t(4242); }};
  osys::Override<decltype(osys::LookupUser)> lookup{
      osys::LookupUser, [h = home](std::string_view name) -> errors::Result<osys::User> {
        return osys::User{std::string(name), ::geteuid(), ::getegid(), h, "/bin/sh"};
      }};
  osys::Override<decltype(tenant_store::userRoot)> root{
      tenant_store::userRoot, [h = home](std::string_view, std::string_view) -> errors::Result<paths::RootResult> {
        return paths::RootResult{h + "/.vormel", "default"};
      }};
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static AsAccount as;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte() % 3;
  const std::string dir = DataDir("in");
  static constexpr const char* kFiles[] = {"authorized_keys", "pending.json", "box_name"};
  testsupport::PutFile(dir + "/tenants/alice/" + kFiles[pick], in.Rest());
  switch (pick) {
    case 0: Keys(dir); break;
    case 1: Pending(dir); break;
    case 2: BoxName(dir); break;
  }
  return 0;
}
