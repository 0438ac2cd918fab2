// libFuzzer entry for what the permission relay decodes from outside: a
// reply message of the starter (its addresses, thread and body), and a
// snapshot of the host's book beside the open messages of the desk (bodies
// any sender may have written). The first byte picks the case.
// Oracles: a reply is claimed exactly when it is addressed to a harness and
// its body says it is a permission reply; a claimed reply moves once, to
// acked only when the host took the answer, else to refused with a reason;
// the host only ever hears a well formed answer of the starter that names
// the reply's own request; an announcement carries a valid request body and
// a lifetime of at least a second; only a message of the harness's own that
// holds a request of the entry's id is acked or expired.
// Built and run by `scripts/fuzz`; seed corpus:
// daemon/internal/acp_permissions/testdata/fuzz/permission_inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/protocol/text.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/acp_permissions/acp_permissions.h"

using namespace vormel;
namespace ap = vormel::acp_permissions;

namespace {

const std::string kHarness = "2026-12-16-demo/alpha";
const std::string kSelf = "alice@0123456789abcdef/h:" + kHarness;
const std::string kStarter = "alice@0123456789abcdef/d:laptop";

// Fixed ids, so an input runs the same every time.
std::string ID(int n) {
  std::string digits = std::to_string(n);
  return "01J" + std::string(23 - digits.size(), '0') + digits;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Move {
  std::string id, state, by, reason;
};

class Desk final : public ap::Desk {
 public:
  std::mutex mu;
  std::vector<protocol::Message> open;
  std::vector<protocol::MessageSendRequest> sent;
  std::vector<Move> moves;

  std::vector<protocol::Message> OpenMessages() override {
    std::lock_guard lock(mu);
    return open;
  }
  errors::Result<protocol::MessageSendResponse> Send(const messages::Sender&, const access_policy::Party&,
                                                     protocol::MessageSendRequest req) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(req));
    return protocol::MessageSendResponse{.id = ID(900 + int(sent.size())), .state = "queued"};
  }
  bool TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) override {
    std::lock_guard lock(mu);
    moves.push_back({std::string(id), std::string(state), std::string(by), std::string(reason)});
    return true;
  }
};

class Host final : public ap::Host {
 public:
  std::mutex mu;
  std::string starter = kStarter;
  spawn::PermissionSnapshot book;
  errors::Status answer_result = errors::Ok();
  std::vector<spawn::PermissionAnswer> answers;
  int polls = 0;

  errors::Status Answer(std::string_view, const spawn::PermissionAnswer& a) override {
    std::lock_guard lock(mu);
    answers.push_back(a);
    return answer_result;
  }
  bool IsACP(std::string_view h) override { return h == kHarness; }
  // One book, one poll: the watcher ends after it.
  bool Live(std::string_view) override { return false; }
  errors::Result<spawn::PermissionSnapshot> Permissions(std::string_view, std::uint64_t,
                                                        std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    if (polls++ > 0) return errors::Fail(spawn::ErrHarnessNotLive);
    return book;
  }
  std::string StartedBy(std::string_view) override {
    std::lock_guard lock(mu);
    return starter;
  }
};

class Parties final : public ap::Parties {
 public:
  std::optional<messages::Sender> Harness(std::string_view) override {
    messages::Sender s;
    s.Party.Address = kSelf;
    s.Party.Class = "agent";
    return s;
  }
  errors::Result<access_policy::Party> Starter(std::string_view address) override {
    access_policy::Party p;
    p.Address = std::string(address);
    return p;
  }
};

ap::Config ConfigOf(std::shared_ptr<Desk> desk, std::shared_ptr<Host> host) {
  ap::Config c;
  c.Desk = std::move(desk);
  c.Host = std::move(host);
  c.Parties = std::make_shared<Parties>();
  c.RetryEvery = std::chrono::milliseconds(1);
  c.ReadyWait = std::chrono::seconds(5);
  c.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  return c;
}

bool NamesAHarness(std::string_view address) {
  auto a = protocol::ParseAddress(address);
  return a && a->Tag == "h" && protocol::ParseHarnessRef(a->Name);
}

// A reply message of the starter (or of whoever the input says).
void Reply(testsupport::FuzzInput& in) {
  protocol::Message m;
  m.id = ID(1);
  m.to.address = std::string(in.Part());
  m.from.address = std::string(in.Part());
  m.thread = std::string(in.Part());
  const std::uint8_t how = in.Byte();
  m.body = std::string(in.Rest());

  auto desk = std::make_shared<Desk>();
  auto host = std::make_shared<Host>();
  if (how & 1) host->starter = m.from.address;
  if (how & 2) host->starter.clear();
  const errors::Error errs[] = {spawn::ErrNoSuchPermission,   spawn::ErrOptionNotOffered,
                                spawn::ErrPermissionAnswered, spawn::ErrPermissionClosed,
                                spawn::ErrHarnessNotLive,     errors::New("host socket gone")};
  if ((how >> 2) % 7 != 0) host->answer_result = errors::Fail(errs[(how >> 2) % 7 - 1]);
  ap::Manager mgr(ConfigOf(desk, host));

  const bool claimed = mgr.Claim(m);
  auto a = protocol::ParseAddress(m.to.address);
  const bool should = NamesAHarness(m.to.address) && a->Name == kHarness && messages::IsPermissionReplyBody(m.body);
  if (claimed != should) Fail("claimed a message that is no reply to the harness, or left a reply");
  if (!claimed) {
    if (!desk->moves.empty() || !host->answers.empty()) Fail("an unclaimed message moved or reached the host");
    return;
  }
  if (desk->moves.size() != 1) Fail("a claimed reply moves exactly once");
  const Move& mv = desk->moves[0];
  if (mv.id != m.id || mv.by != m.to.address) Fail("the move names another message or party");
  if (host->answers.size() > 1) Fail("one reply, at most one answer");
  if (!host->answers.empty()) {
    const auto& ans = host->answers[0];
    auto reply = protocol::ParsePermissionReply(m.body);
    if (!reply) Fail("the host heard a reply that does not parse");
    if (ans.ID != reply->id || ans.Option != reply->option || ans.Refused != reply->refused) {
      Fail("the answer is not the reply's");
    }
    if (!protocol::IsValidID(ans.ID) || !protocol::IsCleanText(ans.Option)) Fail("an ill-formed answer");
    if (ans.By != m.from.address || ans.By != host->starter || ans.By.empty()) Fail("an answer of another party");
    if (!m.thread.empty() && m.thread != ans.ID) Fail("an answer on another request's thread");
  }
  const bool took = !host->answers.empty() && bool(host->answer_result);
  if (took != (mv.state == "acked")) Fail("acked without the host's answer, or refused after it");
  if (!took && (mv.state != "refused" || mv.reason.empty())) Fail("a refusal without a reason");
  if (took && !mv.reason.empty()) Fail("an acked reply carries a reason");
}

std::string Pick(std::uint8_t b, std::initializer_list<const char*> words) { return words.begin()[b % words.size()]; }

// A book of the host and the desk's open messages.
void Book(testsupport::FuzzInput& in) {
  auto desk = std::make_shared<Desk>();
  auto host = std::make_shared<Host>();
  host->book.Version = 1;
  host->book.Ended = true;
  const int messages = in.Byte() % 4;
  for (int i = 0; i < messages; i++) {
    protocol::Message m;
    m.id = ID(10 + i);
    m.from.address = (in.Byte() & 1) ? kSelf : kStarter;
    m.to.address = kStarter;
    m.thread = std::string(in.Part());
    m.body = std::string(in.Part());
    desk->open.push_back(m);
  }
  const int entries = in.Byte() % 4;
  for (int i = 0; i < entries; i++) {
    spawn::PermissionEntry e;
    e.ID = std::string(in.Part());
    e.State = Pick(in.Byte(), {"open", "answered", "closed", "", "OPEN"});
    e.By = std::string(in.Part());
    e.Reason = std::string(in.Part());
    if (in.Byte() & 1) {
      protocol::PermissionRequest r;
      r.id = e.ID;  // the host files a request under its own id
      r.harness = std::string(in.Part());
      r.turn = std::string(in.Part());
      r.tool = std::string(in.Part());
      r.title = std::string(in.Part());
      r.deadline_at = std::string(in.Part());
      const int options = in.Byte() % 3;
      for (int k = 0; k < options; k++) {
        r.options.push_back({std::string(in.Part()), std::string(in.Part()), std::string(in.Part())});
      }
      e.Request = std::move(r);
    }
    host->book.Entries.push_back(std::move(e));
  }
  {
    ap::Manager mgr(ConfigOf(desk, host));
    mgr.Watch(kHarness);
    if (!mgr.Wait(std::chrono::seconds(10))) Fail("the watcher did not end after its one book");
  }
  // The messages a move may name: the harness's own, holding a request.
  std::set<std::string> movable;
  for (const auto& m : desk->open) {
    if (m.from.address != kSelf || m.thread.empty()) continue;
    protocol::PermissionRequest req;
    req.type.clear();
    if (json::Unmarshal(m.body, req) && req.type == "permission_request") movable.insert(m.id);
  }
  for (const auto& mv : desk->moves) {
    if (!movable.contains(mv.id)) Fail("moved a message that holds no request of the harness");
    if (mv.state != "acked" && mv.state != "expired") Fail("a book moves requests to acked or expired only");
  }
  for (const auto& s : desk->sent) {
    protocol::PermissionRequest req;
    if (!json::Unmarshal(s.body, req) || !req.Validate()) Fail("an announcement whose body is no valid request");
    if (s.thread != req.id || s.to != kStarter) Fail("an announcement on another thread or to another party");
    if (s.ttl_s < 1) Fail("an announcement without a lifetime");
  }
  for (const auto& a : host->answers) {
    if (!a.Refused || a.Reason.empty() || !a.Option.empty() || !a.By.empty())
      Fail("the relay's own answer is a refusal");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testsupport::FuzzInput in(data, size);
  if (in.Byte() & 1) {
    Book(in);
  } else {
    Reply(in);
  }
  return 0;
}
