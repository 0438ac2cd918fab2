/*
 * Drives a permBook from a fixture that captures transcript records and log lines, pins the book's
 * clock to a settable time, and shortens the poll wait to two seconds. Agent requests run on async
 * threads because request blocks. Meanwhile the test thread polls with wait, answers, and checks
 * what each blocked request returned. openCount steps through versions until the expected number
 * of entries is open, so the tests never sleep for timing.
 */
#include "daemon/internal/harness_host/perm_book.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/protocol/ids.h"
#include "daemon/internal/harness_host/wire.h"

namespace vormel::harness_host {
namespace {

using namespace std::chrono_literals;

// Builds request params with an extra toolCall key the book must ignore. title is spliced in raw,
// so callers pass JSON escapes. The default options offer allow_once "ok" and reject_once "no", so
// refusals select "no".
std::string params(
    std::string_view title,
    std::string_view options =
        R"([{"optionId":"ok","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Deny","kind":"reject_once"}])") {
  return R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","title":")" + std::string(title) +
         R"(","kind":"edit","extra":1},"options":)" + std::string(options) + "}";
}

struct Fixture {
  // One mutex guards records, logs and clock, because append and now are called from request
  // threads as well as the test thread.
  std::mutex mu;
  std::vector<acp_transcript::Record> records;
  std::vector<std::string> logs;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
  // Held by shared_ptr so async requests keep the book alive until their futures resolve.
  std::shared_ptr<permBook> book;

  explicit Fixture(bool starter = true) {
    std::optional<protocol::EndpointRef> by;
    if (starter) by = protocol::EndpointRef{.address = "s:starter"};
    book = std::make_shared<permBook>(
        "2026-12-01-demo/h", by,
        [this](acp_transcript::Record r) {
          std::lock_guard lk(mu);
          records.push_back(std::move(r));
        },
        [this](const std::string& l) {
          std::lock_guard lk(mu);
          logs.push_back(l);
        });
    book->pollWait = 2s;
    // now reads the fixture clock, so advancing clock ages finished entries for pruning without
    // sleeping.
    book->now = [this] {
      std::lock_guard lk(mu);
      return clock;
    };
  }
  std::future<permOutcome> ask(std::string p) {
    // Copies the shared_ptr into the task; the future resolves only once the book closes or
    // answers the request.
    return std::async(std::launch::async, [b = book, p = std::move(p)] { return b->request(json::Raw{p}); });
  }
  // Waits until n entries are open and returns the snapshot.
  // Waits until n entries are open and returns the snapshot; what the book
  // logged when they never open.
  PermissionSnapshot openCount(std::size_t n) {
    // Version 0 never matches, so the first wait returns at once; later waits block until the
    // version moves or the two-second poll passes.
    std::uint64_t v = 0;
    for (;;) {
      auto s = book->wait(v, 0ns);
      std::size_t open = 0;
      for (const auto& e : s.entries) open += e.state == "open";
      if (open == n) return s;
      // A poll that returns the same version timed out with no change, so the expected count will
      // not arrive.
      if (s.version == v) {
        std::lock_guard lk(mu);
        ADD_FAILURE() << "never " << n << " open; log: " << (logs.empty() ? "" : logs.back());
        return s;
      }
      v = s.version;
    }
  }
  acp_transcript::Record last() {
    std::lock_guard lk(mu);
    return records.back();
  }
};

// Every case is answered by admit or by a decode failure without opening an entry, so the book
// stays empty and the last record is a permission-answer.
TEST(PermBook, ImmediateAnswers) {
  struct Case {
    const char* name;
    bool starter;
    bool turn;
    std::string params;
    std::string outcome, option, reason;
  } cases[] = {
      {"no turn, even with a reject option", true, false, params("Edit"), "cancelled", "", "no-turn"},
      {"no starter", false, true, params("Edit"), "selected", "no", "no-starter"},
      {"no starter, no reject option", false, true,
       params("Edit", R"([{"optionId":"ok","name":"Allow","kind":"allow_once"}])"), "cancelled", "", "no-starter"},
      {"does not decode", true, true, R"({"toolCall":"x"})", "cancelled", "", "invalid-request"},
      {"empty title and id", true, true,
       R"({"toolCall":{"toolCallId":"\u0001 ","title":" \n"},"options":[{"optionId":"no","name":"n","kind":"reject_once"}]})",
       "selected", "no", "invalid-request: "},
      {"no options", true, true, params("Edit", "[]"), "cancelled", "", "invalid-request: "},
  };
  // The empty-title case cleans both the whitespace title and the control-plus-space id to empty,
  // and the no-options case fails validation too. With a reject option the first is answered
  // selected "no"; without one the second is cancelled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.starter);
    // Without turnStarted message_ stays empty, so admit answers no-turn before any other check.
    if (c.turn) f.book->turnStarted(1, "01JF0000000000000000000000");
    auto got = f.book->request(json::Raw{c.params});
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.option, c.option);
    auto r = f.last();
    EXPECT_EQ(r.kind, "permission-answer");
    EXPECT_TRUE(r.reason.starts_with(c.reason)) << r.reason;
    EXPECT_TRUE(protocol::IsValidID(r.permission));
    // Immediate answers never enter entries_, so even a fresh poll sees none.
    EXPECT_EQ(f.book->wait(0, 0ns).entries.size(), 0u);
  }
}

TEST(PermBook, OpenAnswerAndRefusals) {
  Fixture f;
  f.book->turnStarted(7, "01JF0000000000000000000000");
  auto agent = f.ask(params("Edit \\u001b[31mfile"));
  auto snap = f.openCount(1);
  ASSERT_EQ(snap.entries.size(), 1u);
  const auto& e = snap.entries[0];
  ASSERT_TRUE(e.request);
  EXPECT_EQ(e.request->type, "permission_request");
  EXPECT_EQ(e.request->harness, "2026-12-01-demo/h");
  EXPECT_EQ(e.request->turn, "01JF0000000000000000000000");
  EXPECT_EQ(e.request->title, "Edit  [31mfile");
  EXPECT_EQ(e.request->tool, "edit");
  EXPECT_FALSE(e.request->deadline_at.empty());
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.records.back().kind, "permission-request");
    EXPECT_EQ(f.records.back().tool_call, "t1");
    EXPECT_EQ(f.records.back().turn, 7);
  }
  // An unknown id and an unoffered option both fail without touching the open entry, which the
  // next poll still shows open.
  EXPECT_TRUE(
      errors::Is(f.book->answer("01JF0000000000000000000001", "ok", false, "s:p", "").error(), ErrNoSuchPermission));
  EXPECT_TRUE(errors::Is(f.book->answer(e.id, "maybe", false, "s:p", "").error(), ErrOptionNotOffered));
  EXPECT_EQ(f.book->wait(0, 0ns).entries.at(0).state, "open");
  // Answering sets done and notifies, which lets the agent thread's future resolve.
  ASSERT_TRUE(f.book->answer(e.id, "ok", false, "s:p", ""));
  auto got = agent.get();
  EXPECT_EQ(got.outcome, "selected");
  EXPECT_EQ(got.option, "ok");
  EXPECT_EQ(got.result(), R"({"outcome":{"outcome":"selected","optionId":"ok"}})");
  EXPECT_TRUE(errors::Is(f.book->answer(e.id, "ok", false, "s:p", "").error(), ErrPermissionAnswered));
  auto after = f.book->wait(0, 0ns).entries.at(0);
  EXPECT_EQ(after.state, "answered");
  EXPECT_EQ(after.by, "s:p");
  EXPECT_EQ(after.reason, "reply");
  // Finished entries drop the request body from snapshots.
  EXPECT_FALSE(after.request);
  auto r = f.last();
  EXPECT_EQ(r.kind, "permission-answer");
  EXPECT_EQ(r.by, "s:p");
  EXPECT_EQ(r.message, "01JF0000000000000000000000");
}

TEST(PermBook, RefusedAndNobody) {
  Fixture f;
  f.book->turnStarted(1, "01JF0000000000000000000000");
  auto a1 = f.ask(params("one"));
  auto a2 = f.ask(params("two"));
  auto snap = f.openCount(2);
  // A named refusal is answered with reason refused; an empty by closes the entry with the
  // caller's reason cleaned. Both pick the reject_once option "no".
  ASSERT_TRUE(f.book->answer(snap.entries[0].id, "", true, "s:p", ""));
  ASSERT_TRUE(f.book->answer(snap.entries[1].id, "", true, "", "relay\tgone "));
  for (auto* a : {&a1, &a2}) {
    auto got = a->get();
    EXPECT_EQ(got.outcome, "selected");
    EXPECT_EQ(got.option, "no");
  }
  auto s = f.book->wait(0, 0ns);
  EXPECT_EQ(s.entries[0].state, "answered");
  EXPECT_EQ(s.entries[0].reason, "refused");
  EXPECT_EQ(s.entries[1].state, "closed");
  EXPECT_EQ(s.entries[1].reason, "relay gone");
  EXPECT_TRUE(errors::Is(f.book->answer(s.entries[1].id, "", true, "s:p", "").error(), ErrPermissionClosed));
}

TEST(PermBook, FourthOpenIsRefused) {
  Fixture f;
  f.book->turnStarted(1, "01JF0000000000000000000000");
  std::vector<std::future<permOutcome>> open;
  for (int i = 0; i < 3; ++i) open.push_back(f.ask(params("t" + std::to_string(i))));
  f.openCount(3);
  // Called on this thread because it never blocks: three entries are already open, so admit
  // refuses it at once.
  auto fourth = f.book->request(json::Raw{params("four")});
  EXPECT_EQ(fourth.outcome, "selected");
  EXPECT_EQ(fourth.option, "no");
  EXPECT_EQ(f.last().reason, "too-many-open");
  // Ending the turn closes all three as cancelled, not with their reject option.
  f.book->turnEnded();
  for (auto& a : open) EXPECT_EQ(a.get().outcome, "cancelled");
  for (const auto& e : f.book->wait(0, 0ns).entries) {
    EXPECT_EQ(e.state, "closed");
    EXPECT_EQ(e.reason, "turn-ended");
  }
  // No turn now.
  EXPECT_EQ(f.book->request(json::Raw{params("late")}).outcome, "cancelled");
  EXPECT_EQ(f.last().reason, "no-turn");
}

TEST(PermBook, PollDeadlineExpiresLaterRequests) {
  Fixture f;
  f.book->turnStarted(1, "01JF0000000000000000000000");
  // The 50 ms deadline applies to the next request; with second at 1 s its wait is 50 ms, after
  // which request itself closes it with the refusal outcome.
  auto s = f.book->wait(0, 50ms);  // first poll returns at once: version 1 differs from 0
  EXPECT_EQ(s.version, 1u);
  auto got = f.ask(params("slow")).get();
  EXPECT_EQ(got.outcome, "selected");
  EXPECT_EQ(got.option, "no");
  auto e = f.book->wait(0, 0ns).entries.at(0);
  EXPECT_EQ(e.state, "closed");
  EXPECT_EQ(e.reason, "deadline");
}

TEST(PermBook, PollWithoutChangeReturnsSameVersion) {
  Fixture f;
  // A short poll wait makes the second call time out rather than block for two seconds.
  f.book->pollWait = 20ms;
  auto s = f.book->wait(0, 0ns);
  auto again = f.book->wait(s.version, 0ns);
  EXPECT_EQ(again.version, s.version);
  EXPECT_FALSE(again.ended);
}

TEST(PermBook, PollerWokenByChangeAndStop) {
  Fixture f;
  const auto v = f.book->wait(0, 0ns).version;
  auto poll = std::async(std::launch::async, [&] { return f.book->wait(v, 0ns); });
  // stop bumps the version even with nothing open, which wakes the poller.
  f.book->stop();
  auto s = poll.get();
  EXPECT_TRUE(s.ended);
  EXPECT_GT(s.version, v);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  // With no entries, OmitEmpty drops the entries key.
  EXPECT_EQ(*text, R"({"version":)" + std::to_string(s.version) + R"(,"ended":true})");
  f.book->turnStarted(1, "01JF0000000000000000000000");
  // stop is permanent, so a new turn does not let requests open again.
  EXPECT_EQ(f.book->request(json::Raw{params("after stop")}).outcome, "cancelled");
  EXPECT_EQ(f.last().reason, "no-turn");
}

TEST(PermBook, PrunesToNewest32AndOlderThanAnHour) {
  Fixture f;
  f.book->turnStarted(1, "01JF0000000000000000000000");
  std::vector<std::string> ids;
  // Each request is answered before the next one is asked, so only one is ever open.
  for (int i = 0; i < 33; ++i) {
    auto a = f.ask(params("t" + std::to_string(i)));
    auto s = f.openCount(1);
    ids.push_back(s.entries.back().id);
    ASSERT_TRUE(f.book->answer(ids.back(), "ok", false, "s:p", ""));
    a.get();
  }
  auto keep = f.ask(params("still open"));
  auto s = f.openCount(1);
  // Pruning keeps the newest 32 answered entries, so ids[0] is gone and answering it reports no
  // such permission.
  ASSERT_EQ(s.entries.size(), 33u);  // 32 answered + the open one
  EXPECT_EQ(s.entries.front().id, ids[1]);
  EXPECT_TRUE(errors::Is(f.book->answer(ids[0], "ok", false, "s:p", "").error(), ErrNoSuchPermission));
  {
    std::lock_guard lk(f.mu);
    // Past kKeepFor every answered entry is pruned on the next poll, while the open one stays.
    f.clock += 61min;
  }
  s = f.book->wait(0, 0ns);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].state, "open");
  // stop cancels the still-open request, so its future returns.
  f.book->stop();
  EXPECT_EQ(keep.get().outcome, "cancelled");
}

TEST(PermBook, CleanPermissionText) {
  // 511 'a' plus a two-byte é is 513 bytes. The cut at 512 lands inside the é, so it steps back to
  // 511.
  const std::string long_text = std::string(511, 'a') + "\xc3\xa9";
  struct {
    std::string in, want;
  } cases[] = {
      {"  plain  ", "plain"},
      {"a\x01"
       "b\x7f"
       "c",
       "a b c"},
      {"\xc2\x85x\xc2\x9f", "x"},  // C1 controls become spaces, then trimmed
      {"bad \xff byte", "bad   byte"},
      {"\xef\xbf\xbd", ""},
      {long_text, std::string(511, 'a')},
      {std::string(600, 'b'), std::string(512, 'b')},
  };
  // The 600-byte case cuts at exactly 512 because byte 512 starts a character.
  for (const auto& c : cases) EXPECT_EQ(cleanPermissionText(c.in), c.want) << c.in;
  EXPECT_EQ(permissionTitle("call-1", " \n", "edit"), "call-1");
  EXPECT_EQ(permissionTitle("call-1", "Title", "edit"), "Title");
}

}  // namespace
}  // namespace vormel::harness_host
