// The ACP pieces without an agent: the transcript sink over real files, the
// turn outcome helpers and the turn book.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/server.h"

namespace vormel::harness_host {
namespace {

// Reads a file line by line. A missing file yields an empty vector.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A sink on a fresh folder whose maintenance waits until released.
struct heldSink {
  testsupport::TempDir dir;
  std::vector<std::string> logs;
  std::mutex mu;
  std::condition_variable cv;
  // release and syncs are guarded by mu and shared with the maintenance thread through the
  // beforeSync hook.
  bool release = false;
  int syncs = 0;
  std::shared_ptr<acpTranscript> sink;

  heldSink() {
    sink = acpTranscript::open(dir.path(), [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    });
    // The hook counts each maintenance run and then blocks it, before Sync, until go() sets
    // release. While it blocks, busy_ stays set and every append queues.
    sink->beforeSync = [this] {
      std::unique_lock lk(mu);
      ++syncs;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    };
  }
  // Returns once n runs have reached the hook, so the sink is known to be in the queuing state.
  void waitSync(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return syncs >= n; });
  }
  void go() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> lines() { return Lines(dir.Join("transcript")); }
};

// Reduces a line to kind or kind:message. "?" marks a line that doesn't decode as a record.
std::string KindOf(const std::string& line) {
  acp_transcript::Record r;
  if (!json::Unmarshal(line, r)) return "?";
  return r.kind + (r.message.empty() ? "" : ":" + r.message);
}

// The first turn end starts the held run. Notes a, b, c and the second turn end queue behind it
// and are written in order when it drains. syncs stays 1 because close syncs directly, without the
// hook.
TEST(ACPTranscript, RecordsQueuedDuringMaintenanceLandInOrderAfterIt) {
  heldSink s;
  s.sink->mark(1, TurnMark{.Kind = "turn-end", .Message = "m1", .State = "done"});
  s.waitSync(1);
  for (std::string m : {"a", "b", "c"}) s.sink->append({.kind = "note", .message = m});
  // A second turn end while maintenance runs starts no second run.
  s.sink->mark(2, TurnMark{.Kind = "turn-end", .Message = "m2", .State = "done"});
  s.go();
  s.sink->close();
  std::vector<std::string> kinds;
  for (const auto& l : s.lines()) kinds.push_back(KindOf(l));
  EXPECT_EQ(kinds, (std::vector<std::string>{"turn-end:m1", "note:a", "note:b", "note:c", "turn-end:m2"}));
  EXPECT_EQ(s.syncs, 1);
}

// With queueBound 200, the short note fits. The 300-character note doesn't, and the one-letter
// note after it is lost as well because a loss already happened in this run. The file ends with
// the turn end, the kept note and one discontinuity record.
TEST(ACPTranscript, PastTheQueueBoundTheRestOfTheRunIsCountedInOneMarker) {
  heldSink s;
  s.sink->queueBound = 200;
  s.sink->mark(1, TurnMark{.Kind = "turn-end", .Message = "m", .State = "done"});
  s.waitSync(1);
  s.sink->append({.kind = "note", .message = "kept"});
  auto encoded = [](const acp_transcript::Record& r) {
    auto t = acp_transcript::Encode(r);
    return t ? t->size() : 0;
  };
  acp_transcript::Record big{.at = "2026-01-01T00:00:00Z", .kind = "note", .message = std::string(300, 'x')};
  acp_transcript::Record small{.at = "2026-01-01T00:00:00Z", .kind = "note", .message = "s"};
  // The stamp the sink gives is as long as this one only at a whole second.
  s.sink->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
  s.sink->append(big);
  s.sink->append(small);  // small, but after a loss in the same run
  s.go();
  s.sink->close();
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(KindOf(lines[1]), "note:kept");
  // Each lost record counts its encoded size plus one byte, summed into the single marker.
  const std::int64_t lost = std::int64_t(encoded(big) + 1 + encoded(small) + 1);
  EXPECT_EQ(lines[2], transcript::DiscontinuityRecord(lost));
}

// 12 with ok records the count. 0 with ok records restored with the count left out. 3 without ok
// writes nothing. No update line is ever written.
TEST(ACPTranscript, LoadsCountUpdatesInsteadOfRecordingThem) {
  struct tc {
    int replayed;
    bool ok;
    std::vector<std::string> want;
  };
  for (const tc& c : {tc{12, true, {R"("kind":"restored","replayed":12})"}}, tc{0, true, {R"("kind":"restored"})"}},
                      tc{3, false, {}}}) {
    SCOPED_TRACE(c.replayed);
    testsupport::TempDir dir;
    auto sink = acpTranscript::open(dir.path(), [](const std::string&) {});
    sink->beginLoad();
    for (int i = 0; i < c.replayed; ++i) sink->update(json::Raw{R"({"n":1})"});
    sink->endLoad(c.ok);
    sink->close();
    auto lines = Lines(dir.Join("transcript"));
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(c.want[i])) << lines[i];
  }
}

TEST(ACPTranscript, UpdatesAreKeptByteForByteAndEmptyOnesRefused) {
  testsupport::TempDir dir;
  std::vector<std::string> logs;
  auto sink = acpTranscript::open(dir.path(), [&](const std::string& l) { logs.push_back(l); });
  // Compact and free of the changed bytes, so this takes the direct path and its escapes stay as
  // given.
  const std::string params = R"({"sessionId":"s-1","update":{"text":"\u00e9 \"q\""}})";
  sink->update(json::Raw{params});
  // Empty params fail encoding, which produces the single log line checked at the end.
  sink->update(json::Raw{});
  // What the JSON writer would change is written as it writes it.
  sink->update(json::Raw{"{\"a\": [1, \"x y\"]}"});
  sink->update(json::Raw{R"({"t":"<b>&\"\\"})"});
  sink->update(json::Raw{"{\"t\":\"\xe2\x80\xa8\"}"});
  sink->close();
  sink->append({.kind = "note"});  // after close: dropped without a word
  auto lines = Lines(dir.Join("transcript"));
  // Four of the five updates reach the file. Only the empty one is missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(R"("kind":"update","update":)" + params + "}")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"("update":{"a":[1,"x y"]}})")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"("update":{"t":"\u003cb\u003e\u0026\"\\"}})")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(R"("update":{"t":"\u2028"}})")) << lines[3];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "harness host: transcript: update record not kept: acp_transcript: invalid record: an update record "
            "carries the update");
}

TEST(ACPTranscript, AFolderWithoutRoomForTheFileDropsEverything) {
  testsupport::TempDir dir;
  std::vector<std::string> logs;
  // The writer can't be created in a folder that doesn't exist. The only log is the one from open,
  // and both marks vanish without another log.
  auto sink = acpTranscript::open(dir.Join("missing/folder"), [&](const std::string& l) { logs.push_back(l); });
  sink->mark(1, TurnMark{.Kind = "turn-start", .Message = "m", .Prompt = "p"});
  sink->mark(1, TurnMark{.Kind = "turn-end", .Message = "m", .State = "done"});
  sink->close();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with("; this harness's records are not kept")) << logs[0];
}

TEST(ACPTurns, CleanReason) {
  // accents grows in two-byte steps to 512 bytes. After the leading x, the last whole character
  // ends at byte 511, so 510 of its bytes remain and the character across the cut is dropped.
  std::string accents;
  while (accents.size() < 511) accents += "\xc3\xa9";  // 512 bytes of two-byte characters
  struct tc {
    std::string in, want;
  };
  // The cases cover several rules: surrounding whitespace is trimmed and inner runs become single
  // spaces, control, C1, replacement and invalid bytes each become a space, text is cut at 512
  // bytes, and non-breaking and ideographic spaces are trimmed.
  for (const tc& c : {
           tc{"  refused\nby the agent\t", "refused by the agent"},
           tc{"a\x7f"
              "b\xc2\x85"
              "c\xef\xbf\xbd"
              "d\xff"
              "e",
              "a b c d e"},
           tc{std::string(600, 'r'), std::string(512, 'r')},
           tc{"x" + accents, "x" + accents.substr(0, 510)},  // the character across the cut goes
           tc{"\xc2\xa0 padded \xe3\x80\x80", "padded"},
       }) {
    EXPECT_EQ(cleanReason(c.in), c.want);
  }
}

// A stop reason alone gives done, or cancelled for cancelled. An agent RPC error or any other
// error gives failed with its cleaned text. Turn-ended errors give cancelled with harness-ended,
// except agent-exited, which gives failed even when wrapped. ErrNoTurn gives a not-ok reply with
// code turn_refused.
TEST(ACPTurns, TurnReplies) {
  auto rpc = acp_client::RPCError{.code = -32000, .message = "refused\nby the agent"}.Err();
  struct tc {
    std::string name;
    std::string stop;
    errors::Error err;
    Reply want;
  };
  std::vector<tc> cases = {
      {"done", "end_turn", {}, {.ok = true, .turn_state = "done", .stop_reason = "end_turn"}},
      {"cancelled",
       "cancelled",
       {},
       {.ok = true, .turn_state = "cancelled", .turn_reason = "cancelled", .stop_reason = "cancelled"}},
      {"agent error", "", rpc, {.ok = true, .turn_state = "failed", .turn_reason = "refused by the agent"}},
      {"ended by a client",
       "",
       TurnEndedError("ended-by alice@mac/s:build"),
       {.ok = true,
        .turn_state = "cancelled",
        .turn_reason = "harness-ended",
        .turn_ended = "ended-by alice@mac/s:build"}},
      {"host end",
       "",
       TurnEndedError("host-ended"),
       {.ok = true, .turn_state = "cancelled", .turn_reason = "harness-ended", .turn_ended = "host-ended"}},
      {"agent exit",
       "",
       gofmt::Errorf("wrapped: %w", TurnEndedError("agent-exited 1")),
       {.ok = true, .turn_state = "failed", .turn_reason = "agent-exited 1", .turn_ended = "agent-exited 1"}},
      {"no turn", "", ErrNoTurn, {.error = "harness_host: the harness takes no turn now", .code = "turn_refused"}},
      {"other", "", errors::New("broken\rpipe"), {.ok = true, .turn_state = "failed", .turn_reason = "broken pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = turnReply(c.stop, c.err);
    // Replies are compared by their JSON, so fields left empty must match as well.
    EXPECT_EQ(*json::Marshal(got), *json::Marshal(c.want));
  }
  // endMark with an error gives a failed state whose reason is the error's text.
  TurnMark m = endMark("p/a", "msg", "", ErrNotRunning);
  EXPECT_EQ(m.State, "failed");
  EXPECT_EQ(m.Reason, "harness_host: no starting or running harness of that name");
  EXPECT_EQ(TurnEndedError("agent-exited 1").Text(), "harness_host: the turn ended: agent-exited 1");
  EXPECT_TRUE(errors::Is(TurnEndedError("x"), ErrTurnEnded));
}

// A normal exit gives agent-exited with the code, and a kill or core dump gives agent-killed with
// the signal name. An unknown kind gives code -1.
TEST(ACPTurns, ExitReasons) {
  EXPECT_EQ(exitReason(CLD_EXITED, 3), "agent-exited 3");
  EXPECT_EQ(exitReason(CLD_KILLED, SIGTERM), "agent-killed SIGTERM");
  EXPECT_EQ(exitReason(CLD_DUMPED, SIGSEGV), "agent-killed SIGSEGV");
  EXPECT_EQ(exitReason(0, 0), "agent-exited -1");
}

// claim keys turns by harness and message. The first claim runs, the same message joins its slot,
// and another message on a busy harness fails with ErrTurnBusy.
TEST(ACPTurns, TheBookJoinsOneMessageAndRefusesAnother) {
  turnBook b;
  auto first = b.claim("a", "m1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->run);
  auto join = b.claim("a", "m1");
  ASSERT_TRUE(join);
  EXPECT_FALSE(join->run);
  EXPECT_EQ(join->slot, first->slot);
  auto busy = b.claim("a", "m2");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), ErrTurnBusy));
  EXPECT_TRUE(b.claim("b", "m2"));  // another harness is its own
  // finish closes the slot's done and stores the reply. An ok reply answers later claims of that
  // message, while a not-ok one lets the message run again.
  b.finish("a", first->slot, Reply{.ok = true, .turn_state = "done"});
  EXPECT_TRUE(first->slot->done->Closed());
  auto again = b.claim("a", "m1");  // the stored ok reply, not a new turn
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->run);
  EXPECT_EQ(again->slot->reply.turn_state, "done");
  auto next = b.claim("a", "m3");
  ASSERT_TRUE(next);
  b.finish("a", next->slot, errorReply(ErrNoTurn));
  auto retry = b.claim("a", "m3");  // a reply that was not ok is no answer
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->run);
}

// beginTurn returns the next turn number, or 0 when parked or once a reason is set. Refusals don't
// advance turnSeq, and the first reason set is the one endState reports.
TEST(ACPTurns, AnEndingOrParkedHarnessTakesNoTurn) {
  acpHarness a;
  EXPECT_EQ(a.beginTurn(), 1);
  a.endTurn();
  a.doneMarks();
  a.parked = true;
  EXPECT_EQ(a.beginTurn(), 0);
  a.parked = false;
  EXPECT_TRUE(a.setReason("ended-by unknown"));
  EXPECT_FALSE(a.setReason("agent-exited 0"));  // the first reason stays
  EXPECT_EQ(a.beginTurn(), 0);                  // and no turn number is used
  EXPECT_EQ(a.turnSeq, 1);
  EXPECT_EQ(a.endState().first, "ended-by unknown");
  // handoffSidecar copies the sidecar and adds the turn count, as the indented JSON shows.
  a.sidecar = acpSidecar{.session_id = "s-1", .load_session = true, .mcp_command = "/bin/true"};
  EXPECT_EQ(
      *json::MarshalIndent(a.handoffSidecar()),
      "{\n  \"session_id\": \"s-1\",\n  \"load_session\": true,\n  \"mcp_command\": \"/bin/true\",\n  \"turns\": 1\n}");
}

// Each request is refused by DecodeRequest alone: empty text, a malformed message id, all with
// prompt, argv with quota, and a relative agent argv for an acp start.
TEST(ACPTurns, BadRequestsAreRefusedBeforeAnyAgentIsTouched) {
  struct tc {
    std::string req, err;
  };
  for (
      const tc& c : {
          tc{R"({"op":"prompt","name":"c","message":"01J0000000000000000000000A","text":""})",
             "harness_host: prompt needs its text"},
          tc{R"({"op":"prompt","name":"c","message":"nope","text":"hello"})",
             "harness_host: prompt needs the message id"},
          tc{R"({"op":"prompt","name":"c","all":true,"message":"01J0000000000000000000000A","text":"x"})",
             "harness_host: prompt takes a name only"},
          tc{R"({"op":"quota","name":"c","argv":["x"]})", "harness_host: quota takes a name only"},
          tc{R"({"op":"start","name":"c","transport":"acp","agent":"a","agent_argv":["node"],"mcp_command":"/bin/true"})",
             "harness_host: an acp start needs the agent's absolute argv"},
      }) {
    SCOPED_TRACE(c.req);
    auto r = DecodeRequest(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vormel::harness_host
