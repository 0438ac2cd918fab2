// libFuzzer entry for the two grants files of an account: the standing
// grants its user writes by hand (one grant command a line) and the issued
// grants file the store keeps (JSON). The first byte picks, the rest is the
// file. Oracles: every standing grant parsed is a valid request, and the
// file as the daemon reads it gives exactly those grants or none; every
// issued grant loaded passes the issued checks, and what is loaded saves
// and loads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/access_policy/grants_file.h"

namespace testsupport = vormel::testsupport;
using namespace vormel;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

std::string JSON(const std::vector<protocol::Grant>& grants) {
  auto text = json::Marshal(grants);
  if (!text) std::abort();
  return *text;
}

void Standing(std::string_view content) {
  auto reqs = access_policy::ParseStanding(content);
  if (reqs) {
    for (const auto& r : *reqs) {
      if (!r.Validate()) std::abort();
    }
  }
  const std::string home = Scratch().Fresh("home");
  std::filesystem::create_directories(home + "/.config/vormel");
  testsupport::PutFile(home + "/.config/vormel/grants", content);
  auto file = access_policy::StandingFile::AccountStanding(
      "alice",
      [&](std::string_view) -> errors::Result<std::pair<std::string, std::int64_t>> {
        return std::pair<std::string, std::int64_t>{home, std::int64_t(::geteuid())};
      },
      nullptr);
  const auto grants = file->Grants();
  if (grants.size() != (reqs ? reqs->size() : 0)) std::abort();
  for (std::size_t i = 0; i < grants.size(); i++) {
    if (grants[i].agent != (*reqs)[i].agent || grants[i].target != (*reqs)[i].target || !grants[i].standing) {
      std::abort();
    }
  }
}

void Issued(std::string_view content) {
  const std::string dir = Scratch().Fresh("issued");
  const std::string in = dir + "/grants.json", out = dir + "/again.json";
  testsupport::PutFile(in, content);
  auto at = [](std::string path) {
    return [path]() -> errors::Result<std::pair<std::string, std::int64_t>> {
      return std::pair<std::string, std::int64_t>{path, std::int64_t(::geteuid())};
    };
  };
  access_policy::IssuedFile file(at(in));
  const auto grants = file.Load();
  for (const auto& g : grants) {
    if (!access_policy::ValidIssued(g)) std::abort();
  }
  if (grants.empty()) return;
  access_policy::IssuedFile again(at(out));
  if (!again.Save(grants)) std::abort();
  if (JSON(again.Load()) != JSON(grants)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  if (in.Byte() % 2 == 0) {
    Standing(in.Rest());
  } else {
    Issued(in.Rest());
  }
  return 0;
}
