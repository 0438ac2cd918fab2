// libFuzzer entry for what a turn takes from outside: a stored message (its
// addresses, id, class, kind, time, lifetime and body, which any sender
// shapes) and the result an agent's turn comes back with (state, stop
// reason, reason, end), run through one lane of a real manager.
// Oracles: a harness address names a valid reference that reads back the
// same; a message is taken exactly when it names a harness; the agent gets
// the prompt line, a blank line and the body unchanged; every published
// turn is valid, the first one running unless the harness had ended; the
// last move is acked for a done turn and refused, with a reason of clean
// text, otherwise; nothing raw from the agent reaches the receipt unchecked.
// Built and run by `scripts/fuzz`; seed corpus:
// daemon/internal/acp_turns/testdata/fuzz/turn_inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/protocol/text.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/acp_turns/acp_turns.h"

using namespace vormel;
namespace at = vormel::acp_turns;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Move {
  std::string state, by, reason;
};

class Desk final : public at::Desk {
 public:
  std::mutex mu;
  protocol::Message stored;
  std::string state = "queued";
  bool expire_on_check = false;  // the desk finds the message expired once asked again
  int pendings = 0;
  std::vector<Move> moves;

  std::optional<at::PendingMessage> Pending(std::string_view id) override {
    std::lock_guard lock(mu);
    if (id != stored.id) return std::nullopt;
    if (pendings++ > 0 && expire_on_check && (state == "queued" || state == "delivered")) state = "expired";
    return at::PendingMessage{stored, state};
  }
  bool TurnMove(std::string_view id, std::string_view to, std::string_view by, std::string_view reason) override {
    std::lock_guard lock(mu);
    if (id != stored.id) Fail("a move of a message never stored");
    moves.push_back({std::string(to), std::string(by), std::string(reason)});
    if (state == "acked" || state == "expired" || state == "refused") return false;
    state = std::string(to);
    return true;
  }
};

class Prompter final : public at::Prompter {
 public:
  std::mutex mu;
  spawn::TurnResult result;
  int busy = 0;  // answers "no turn now" this many times first
  bool ended_before = false;
  std::vector<std::string> prompts;

  errors::Status Cancel(std::string_view) override { return errors::Ok(); }
  std::pair<spawn::TurnResult, bool> Ended(std::string_view) override {
    std::lock_guard lock(mu);
    if (!ended_before) return {{}, false};
    return {result, true};
  }
  bool IsACP(std::string_view) override { return true; }
  errors::Result<spawn::TurnResult> Prompt(std::string_view, std::string_view, std::string_view text) override {
    std::lock_guard lock(mu);
    prompts.emplace_back(text);
    if (busy > 0) {
      --busy;
      return errors::Fail(spawn::ErrNoTurn);
    }
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  protocol::Message m;
  m.to.address = std::string(in.Part());
  m.from.address = std::string(in.Part());
  m.id = std::string(in.Part());
  m.class_ = std::string(in.Part());
  m.kind = std::string(in.Part());
  m.at = std::string(in.Part());
  m.ttl_s = std::int64_t(in.Number(8));
  const std::uint8_t how = in.Byte();
  spawn::TurnResult result{.State = std::string(in.Part()),
                           .StopReason = std::string(in.Part()),
                           .Reason = std::string(in.Part()),
                           .Ended = std::string(in.Part())};
  m.body = std::string(in.Rest());

  const auto harness = at::HarnessOf(m.to.address);
  if (harness) {
    if (!protocol::ParseHarnessRef(*harness)) Fail("a harness address names no valid reference");
    const std::string again = protocol::Address{.Tag = "h", .Name = *harness}.String();
    if (at::HarnessOf(again) != harness) Fail("a harness address does not read back");
  }
  const std::string text = at::PromptText(m);
  if (!text.starts_with("vormel message ") || !text.ends_with("\n\n" + m.body)) Fail("a prompt without its body");

  auto desk = std::make_shared<Desk>();
  auto prompter = std::make_shared<Prompter>();
  desk->stored = m;
  desk->expire_on_check = how & 1;
  prompter->result = result;
  prompter->busy = (how >> 1) & 3;
  prompter->ended_before = how & 8;
  std::mutex pub_mu;
  std::vector<protocol::HarnessTurn> published;
  at::Config cfg;
  cfg.Desk = desk;
  cfg.Prompter = prompter;
  cfg.Publish = [&](std::string_view, const protocol::HarnessTurn& t) {
    std::lock_guard lock(pub_mu);
    published.push_back(t);
  };
  cfg.RetryEvery = std::chrono::milliseconds(1);
  cfg.CancelGrace = std::chrono::milliseconds(50);
  cfg.Settle = std::chrono::milliseconds(1);
  {
    at::Manager mgr(cfg);
    if (mgr.Deliver(m) != harness.has_value()) Fail("took a message to no harness, or left one to a harness");
    if (!mgr.Wait(std::chrono::seconds(20))) Fail("the lane did not end");
    if (harness && !desk->moves.empty()) {
      // The lane reports the last turn's end.
      const std::string turn = mgr.Turn(*harness);
      if (turn != "done" && turn != "failed" && turn != "cancelled") Fail("the lane shows no final state");
    }
  }
  if (!harness) {
    if (!desk->moves.empty() || !prompter->prompts.empty()) Fail("a message to no harness moved or was prompted");
    return 0;
  }
  for (const auto& p : prompter->prompts) {
    if (p != text) Fail("the agent got another prompt than the message's");
  }
  for (const auto& t : published) {
    if (!t.Validate()) Fail("an invalid turn was published");
    if (t.harness != *harness || t.message != m.id) Fail("a turn of another harness or message");
  }
  // The desk holds the message open, so its turn always ends with a move.
  if (desk->moves.empty()) Fail("a taken message was never finished");
  for (const auto& mv : desk->moves) {
    if (mv.by != m.to.address) Fail("a move by another party");
  }
  const Move& last = desk->moves.back();
  if (last.state != "acked" && last.state != "refused") Fail("the last move is not final");
  if (last.state == "refused" && (last.reason.empty() || !protocol::IsCleanText(last.reason))) {
    Fail("a refusal whose reason is empty or raw");
  }
  if (last.state == "acked" && !last.reason.empty()) Fail("an ack with a reason");
  if (prompter->ended_before && !prompter->prompts.empty()) Fail("an ended harness was prompted");
  // A message that expires before its turn starts is never delivered; one
  // that reaches the agent always is, first.
  if (!prompter->ended_before && !prompter->prompts.empty() && desk->moves.front().state != "delivered") {
    Fail("a turn started without delivery");
  }
  if (prompter->prompts.empty() && !prompter->ended_before && desk->moves.front().state == "delivered" &&
      last.state == "acked") {
    Fail("a message acked without a prompt");
  }
  if (!published.empty()) {
    const auto& end = published.back().state;
    if (end != "done" && end != "failed" && end != "cancelled") Fail("the last published turn has not ended");
    if ((end == "done") != (last.state == "acked")) Fail("the receipt does not follow the turn");
  }
  return 0;
}
