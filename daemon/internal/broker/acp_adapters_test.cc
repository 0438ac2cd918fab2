// ACP turns and permission requests as the broker wires them: the desk's
// hooks, the turn queue over the in-memory backend's harnesses, the
// "harness.turn" notices, the relay's messages to the starter, and
// notifications from inside a hosted harness.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::broker {
namespace {

using testsupport::ErrText;

// Shared by the fixture and the tests: the host fingerprint, the device key fingerprint, and the
// harness ref "<project>/alpha".
const std::string kBox = "0123456789abcdef";
const std::string kFP = "SHA256:" + std::string(43, 'A');
const std::string kProject = "2026-12-16-demo";
const std::string kRef = kProject + "/alpha";

// A parse failure records a test failure and leaves a default Address in the stamp, so the caller
// still gets an identity.
AttachIdentity Stamped(std::string_view from, std::string_view klass) {
  AttachIdentity w = Who(kFP);
  auto addr = protocol::ParseCanonicalAddress(from);
  EXPECT_TRUE(addr) << ErrText(addr);
  w.Stamp.From = addr.value_or(protocol::Address{});
  w.Stamp.Class = std::string(klass);
  return w;
}

// One FakeBackend serves as both the session backend and the harness backend, so prompts and
// permission requests can be set and read on it directly.
struct ACPFixture {
  testsupport::TempDir dir;
  testsupport::FakeBackend hb{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<Broker> b;
  notice_board::Subscription sub;
  const std::string person = kUser + "@" + kBox + "/d:laptop~" + kFP;

  ACPFixture() {
    // Set before the broker is built over the backend.
    hb.SetSessionRoot(dir.path());
    messages::Config cfg;
    // Held by the fixture so tests can read the refusal history and hand it to a rebuilt broker.
    cfg.History = history;
    b = Broker::New(&hb, kUser, {WithMessageStore(cfg), WithHostFP(kBox), WithHarnessBackend(&hb)});
    b->Messages().Start();
    auto [s, initial] = b->Notices().Subscribe({.Topics = {"harness.turn"}}, nullptr, "");
    sub = std::move(s);
  }
  // Expects ACP work to stop within 30 s, and only then stops the message store.
  ~ACPFixture() {
    EXPECT_TRUE(b->StopACPWork(std::chrono::seconds(30)));
    b->Messages().Stop();
  }
  // Defaults to an ACP harness started by the fixture's person, who is then the starter that
  // permission requests go to.
  void Start(std::string transport = "acp", std::optional<std::string> starter = std::nullopt) {
    spawn::HarnessStart s;
    s.Ref = kRef;
    s.Transport = std::move(transport);
    s.StartedBy = protocol::EndpointRef{starter.value_or(person), kBox};
    ASSERT_OK(b->StartHostedHarness(s));
  }
  // Goes the way a client send goes: sender and target come from the stamped identity. A target
  // that cannot be resolved is returned as the send's error.
  errors::Result<protocol::MessageSendResponse> SendAs(const std::string& from, const std::string& klass,
                                                       protocol::MessageSendRequest req) {
    auto who = Stamped(from, klass);
    auto sender = b->MessageSender(context::Background(), who);
    auto to = b->MessageTarget(context::Background(), who, req.to);
    if (!to) return errors::Fail(to.error());
    return b->Messages().Send(sender, *to, std::move(req));
  }
  // Reads as the fixture's person. On failure it records a test failure and returns an empty
  // response, whose state matches no expected value.
  protocol::MessageStatusResponse Status(const std::string& id) {
    access_policy::Party me = access_policy::FromStamp(person, "human", kUser, nullptr);
    auto st = b->Messages().Status(me, id);
    EXPECT_OK(st);
    return st ? *st : protocol::MessageStatusResponse{};
  }
  // Until the message reaches one of states.
  protocol::MessageStatusResponse Await(const std::string& id, std::set<std::string> states) {
    for (;;) {
      auto st = Status(id);
      if (states.contains(st.state)) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Blocks until n notices are in, skipping frames without a notice.
  std::vector<protocol::Notice> Turns(std::size_t n) {
    std::vector<protocol::Notice> out;
    while (out.size() < n) {
      protocol::NoticeFrame f;
      if (sub.Frames().TryNext(f) == notice_board::FrameQueue::Pop::kFrame) {
        if (f.notice) out.push_back(*f.notice);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return out;
  }
  // Each history line is copied from its bytes into a string, in the backend's order.
  std::vector<std::string> Prompts() {
    auto page = hb.HarnessHistory(kUser, kRef, 0, std::nullopt);
    EXPECT_OK(page);
    std::vector<std::string> out;
    if (page) {
      for (const auto& l : page->Lines) out.emplace_back(l.begin(), l.end());
    }
    return out;
  }
};

// A message to an ACP harness: receipts queued, delivered and acked, one prompt, and a running
// then a done "harness.turn" notice.
TEST(ACPTurns, AMessageToAHarnessBecomesOnePromptAndTwoNotices) {
  ACPFixture f;
  f.Start();
  auto sent = f.SendAs(f.person, "human", {.to = "h:" + kRef, .body = "please look"});
  ASSERT_OK(sent);
  auto st = f.Await(sent->id, {"acked", "refused"});
  EXPECT_EQ(st.state, "acked");
  std::vector<std::string> states;
  for (const auto& r : st.receipts) states.push_back(r.state + "/" + r.via);
  EXPECT_EQ(states, (std::vector<std::string>{"queued/", "delivered/acp", "acked/"}));
  auto prompts = f.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  // The fake backend's history line is the prompt prefixed by "<id>: ". The prompt itself is a
  // header with id, sender and class, a blank line, then the body.
  EXPECT_EQ(prompts[0],
            sent->id + ": vormel message " + sent->id + " from " + f.person + " (human, text)\n\nplease look");
  auto notices = f.Turns(2);
  EXPECT_EQ(notices[0].fields.at("state").text(), "running");
  EXPECT_EQ(notices[1].fields.at("state").text(), "done");
  // 604800 s is seven days.
  EXPECT_EQ(notices[1].ttl_s, 604800);
  // The notice's subject is the harness's own address, user@box/h:<ref>.
  EXPECT_EQ(notices[1].subject, kUser + "@" + kBox + "/h:" + kRef);
  auto info = f.b->HostedHarnessStatus(kRef);
  ASSERT_OK(info);
  EXPECT_EQ(info->turn, "done");
  // The project listing must show the same turn state as the single harness status.
  auto rows = f.b->HostedHarnesses(kProject);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].turn, "done");
}

// A "pty" harness gets no turns: the message stays queued, no prompt is written and the turn is
// empty. The state is read once, right after the send.
TEST(ACPTurns, ATerminalHarnessTakesNoTurnAndShowsNone) {
  ACPFixture f;
  f.Start("pty");
  auto sent = f.SendAs(f.person, "human", {.to = "h:" + kRef, .body = "hello"});
  ASSERT_OK(sent);
  EXPECT_EQ(f.Status(sent->id).state, "queued");
  EXPECT_TRUE(f.Prompts().empty());
  EXPECT_EQ(f.b->HostedHarnessStatus(kRef)->turn, "");
}

// A bash request on the harness with two options and a deadline 300 s ahead; each test gives it
// its own id.
protocol::PermissionRequest Request(const std::string& id) {
  protocol::PermissionRequest r;
  r.id = id;
  r.harness = kRef;
  r.turn = "01J00000000000000000000050";
  r.tool = "bash";
  r.title = "Run ls";
  r.options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}};
  r.deadline_at = gotime::UTCStamp(std::chrono::system_clock::now() + std::chrono::seconds(300));
  return r;
}

TEST(ACPPermissions, TheStarterIsAskedAndItsReplyIsClaimed) {
  ACPFixture f;
  f.Start();
  const std::string pid = "01J00000000000000000000077";
  // The request is in the fake backend before any message. It is only seen once the first message
  // starts the harness's watcher.
  f.hb.AddPermissionRequest(kRef, Request(pid));
  // The first message to the harness starts its watcher.
  auto first = f.SendAs(f.person, "human", {.to = "h:" + kRef, .body = "go"});
  ASSERT_OK(first);
  access_policy::Party me = access_policy::FromStamp(f.person, "human", kUser, nullptr);
  std::optional<protocol::Message> ask;
  // Polls the person's inbox until a message threaded on the request id appears; no time limit.
  while (!ask) {
    auto inbox = f.b->Messages().Inbox(me, {});
    for (const auto& e : inbox.messages) {
      if (e.message.thread == pid) ask = e.message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The question comes from the harness's address, not from the broker or the starter.
  EXPECT_EQ(ask->from.address, kUser + "@" + kBox + "/h:" + kRef);
  protocol::PermissionRequest body;
  ASSERT_OK(json::Unmarshal(ask->body, body));
  EXPECT_EQ(body.type, "permission_request");

  struct Case {
    std::string name;
    std::string from;
    std::string thread;
    std::string body;
    std::string state, reason;
  };
  // A well-formed reply choosing an offered option. "other" is a different user and device on the
  // same box.
  const std::string reply = R"({"type":"permission_reply","id":")" + pid + R"(","option":"allow"})";
  const std::string other = "alice@" + kBox + "/d:phone~SHA256:" + std::string(43, 'B');
  // Three replies are refused, each with its reason on the last receipt. A threadless "allow" is
  // treated as an ordinary turn. The starter's valid reply is acked.
  const std::vector<Case> cases = {
      {"another address", other, pid, reply, "refused", "only the harness's starter may answer"},
      {"a wrong thread", f.person, "01J00000000000000000000099", reply, "refused", "thread does not match the request"},
      {"an option not offered", f.person, pid, R"({"type":"permission_reply","id":")" + pid + R"(","option":"maybe"})",
       "refused", "option not offered"},
      {"not a reply: an ordinary message", f.person, "", "allow", "queued", ""},
      {"the starter's reply", f.person, pid, reply, "acked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = f.SendAs(c.from, "human", {.to = "h:" + kRef, .body = c.body, .thread = c.thread});
    ASSERT_OK(sent);
    // Read right after the send, so a refusal or an acked reply must already be settled when Send
    // returns.
    auto st = f.Status(sent->id);
    // Not a reply, so it goes through the turn queue; the test waits until it settles.
    if (c.state == "queued") {
      // Taken as a turn instead.
      st = f.Await(sent->id, {"acked", "refused"});
      EXPECT_EQ(st.state, "acked");
      continue;
    }
    EXPECT_EQ(st.state, c.state);
    ASSERT_FALSE(st.receipts.empty());
    EXPECT_EQ(st.receipts.back().reason, c.reason);
  }
  // The request is answered: its message is acked.
  auto st = f.Await(ask->id, {"acked", "expired"});
  EXPECT_EQ(st.state, "acked");
}

TEST(ACPPermissions, ARequestClosedAtItsDeadlineExpiresItsMessageAndIsAudited) {
  testsupport::TempDir data;
  ACPFixture f;
  auto rec = std::make_shared<audit::Recorder>(data.path(), kUser, "vormeld", "");
  // The first broker is destroyed before the new one is built over the same backend and history.
  // The fixture's destructor then stops the new one.
  f.b = nullptr;
  messages::Config cfg;
  cfg.History = f.history;
  f.b = Broker::New(&f.hb, kUser,
                    {WithMessageStore(cfg), WithHostFP(kBox), WithHarnessBackend(&f.hb), WithPermissionAudit(rec)});
  f.Start();
  const std::string pid = "01J00000000000000000000078";
  f.hb.AddPermissionRequest(kRef, Request(pid));
  ASSERT_OK(f.SendAs(f.person, "human", {.to = "h:" + kRef, .body = "go"}));
  access_policy::Party me = access_policy::FromStamp(f.person, "human", kUser, nullptr);
  std::optional<protocol::Message> ask;
  while (!ask) {
    for (const auto& e : f.b->Messages().Inbox(me, {}).messages) {
      if (e.message.thread == pid) ask = e.message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Closed on the backend without any reply, so the watcher must expire the question message.
  f.hb.ClosePermissionRequest(kRef, pid);
  auto st = f.Await(ask->id, {"acked", "expired"});
  EXPECT_EQ(st.state, "expired");
  // The expiry's receipt gives "deadline" as its reason.
  EXPECT_EQ(st.receipts.back().reason, "deadline");
  // ACP work is stopped before the audit directory is read, so the expiry record is expected to be
  // on disk by then.
  ASSERT_TRUE(f.b->StopACPWork(std::chrono::seconds(30)));
  std::string log;
  // Every regular file under the audit directory is read and joined, wherever the recorder put it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
    if (e.is_regular_file()) log += testsupport::ReadText(e.path().string());
  }
  std::size_t n = 0;
  // Counts every occurrence of the event name. Exactly one means the expiry was audited once.
  for (std::size_t at = 0; (at = log.find("harness.permission.expired", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << log;
}

TEST(ACPNotify, BlockedQuestionFromInsideAHarnessBecomesItsAttention) {
  ACPFixture f;
  f.Start();
  auto rec = f.hb.HarnessRecord(kUser, kRef);
  ASSERT_OK(rec);
  protocol::NotifyEnqueueRequest req;
  // The notification claims to come from the harness's own session.
  req.origin_sid = rec->ID;
  req.notification = {.id = "01J00000000000000000000088",
                      .code = "blocked.question",
                      .from = "alice@box/0123abcd",
                      .ref = kProject,
                      .at = "2026-12-14T06:20:00Z"};
  // A foreign agent may not write to the harness.
  NoticeSender stranger{access_policy::FromStamp("bob@" + kBox + "/s:0123", "agent", kUser, nullptr), ""};
  auto refused = f.b->NotifyEnqueue(context::Background(), nullptr, stranger, req);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ErrText(refused).empty());
  // The refusal is recorded once in the desk's history, and the harness gets no attention from it.
  EXPECT_EQ(f.history->Of("refusal").size(), 1u) << "recorded on the desk";
  EXPECT_FALSE(f.b->HostedHarnessStatus(kRef)->attention) << "no signal";
  // The harness itself may.
  NoticeSender self{access_policy::FromStamp(kUser + "@" + kBox + "/h:" + kRef, "agent", kUser, nullptr), ""};
  auto ok = f.b->NotifyEnqueue(context::Background(), nullptr, self, req);
  ASSERT_OK(ok);
  // The result reads false for a new notification and true for a repeat of the same id. The repeat
  // still succeeds.
  EXPECT_FALSE(*ok);
  auto again = f.b->NotifyEnqueue(context::Background(), nullptr, self, req);
  ASSERT_OK(again);
  EXPECT_TRUE(*again) << "the same id is a duplicate";
  auto info = f.b->HostedHarnessStatus(kRef);
  ASSERT_OK(info);
  ASSERT_TRUE(info->attention);
  // A "blocked.question" notification shows on the harness as attention of kind "question".
  EXPECT_EQ(info->attention->kind, "question");
}

}  // namespace
}  // namespace vormel::broker
