// libFuzzer entry for what typing into an agent's terminal reads or pastes:
// the session's delivery switch and attempted-message list, a prompt style
// file of the account's, and the messages' own text. The first byte picks
// the input. Oracles: pasted text never holds a byte that acts on a
// terminal (ESC, CR, other controls, DEL); a batch takes messages in order,
// at least the first, and stays within the limit once it holds two; ids
// added to the attempted list are listed after.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/pty_delivery/pty_delivery.h"

using namespace vormel;
namespace pd = vormel::pty_delivery;

namespace {

testsupport::FuzzFolder& Scratch() {
  static testsupport::FuzzFolder f;
  return f;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckPasteable(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) Fail("pasted text holds a control byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  switch (pick % 4) {
    case 0: {
      const std::string dir = Scratch().Fresh();
      testsupport::PutFile(dir + "/" + std::string(pd::kDeliverFile), in.Part());
      testsupport::PutFile(dir + "/" + std::string(pd::kAttemptsFile), in.Rest());
      (void)pd::DeliverOf(dir);
      const auto before = pd::Attempted(dir);
      if (!pd::AddAttempts(dir, {"fuzz-id"})) break;
      const auto after = pd::Attempted(dir);
      bool found = false;
      for (const auto& id : after) found = found || id == "fuzz-id";
      if (!found) Fail("an added attempt is not listed");
      if (!pd::ForgetAttempts(dir, {"fuzz-id"})) Fail("forgetting a listed attempt failed");
      for (const auto& id : pd::Attempted(dir)) {
        if (id == "fuzz-id") Fail("a forgotten attempt is still listed");
      }
      (void)before;
      break;
    }
    case 1: {
      const std::string dir = Scratch().Fresh();
      const std::string name(in.Part());
      testsupport::PutFile(dir + "/claude.json", in.Rest());
      (void)pd::LoadPrompt(dir, name);
      auto [prompt, ok] = pd::LoadPrompt(dir, "claude");
      if (ok) (void)prompt.SubmitBytes();
      break;
    }
    case 2: {
      CheckPasteable(pd::Sanitize(in.Rest()));
      break;
    }
    default: {
      const std::size_t limit = 16 + std::size_t(in.Number(2)) % 4096;
      std::vector<protocol::Message> ms;
      while (ms.size() < 8) {
        protocol::Message m;
        m.id = std::string(in.Part());
        m.from.address = std::string(in.Part());
        m.ref = std::string(in.Part());
        m.body = std::string(in.Part());
        ms.push_back(std::move(m));
        if (in.Rest().empty()) break;
      }
      const pd::Batch b = pd::Compose(ms, limit);
      CheckPasteable(b.text);
      if (b.ids.empty() || b.ids.size() > ms.size()) Fail("a batch does not take the first message");
      for (std::size_t i = 0; i < b.ids.size(); ++i) {
        if (b.ids[i] != ms[i].id) Fail("a batch takes messages out of order");
      }
      if (b.ids.size() > 1 && b.text.size() > limit) Fail("a batch of several messages is over the limit");
      if (b.pointer_ids.size() > b.ids.size()) Fail("more pointers than messages");
      break;
    }
  }
  return 0;
}
