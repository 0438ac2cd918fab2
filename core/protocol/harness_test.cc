/*
 * Table tests for the validators, plus two JSON encoding tests. In each case a valid base record
 * is changed by one lambda, Validate runs, and the error text is compared, an empty text meaning
 * the record must pass. Most cases break one rule each, with boundary values for the numeric
 * limits. The sentinel handed to RunCases is the one the validator wraps, or nullptr for
 * session.harness, whose errors are bare. The last two tests check that unset fields are left out
 * when marshalling and that byte lines travel as base64 strings.
 */
#include "core/protocol/harness.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/json.h"
#include "core/protocol/validate_testing.h"

namespace vormel::protocol {
namespace {

// A harness reference with exactly one slash between two nonempty parts; the bad reference cases
// below each break one of these two rules.
const std::string kRef = "2025-01-02-web/claude";

using validate_testing::Case;
using validate_testing::RunCases;

// The base sets only harness and state, the fields HarnessInfo::Validate requires; every other
// field starts empty or zero and is skipped by its check.
TEST(HarnessInfo, Validate) {
  HarnessInfo base;
  base.harness = kRef;
  base.state = "running";
  // Some lambdas use the comma operator to set two or three fields in one expression, and each
  // assignment runs in order. The endpoint cases show that another harness name and an s tag both
  // fail.
  RunCases<HarnessInfo>(
      base,
      {
          {"good", [](HarnessInfo&) {}, ""},
          {"ref", [](HarnessInfo& h) { h.harness = "a/b/c"; },
           "protocol: invalid harness info: protocol: harness reference needs exactly one /: \"a/b/c\""},
          {"state", [](HarnessInfo& h) { h.state = "dead"; }, "protocol: invalid harness info: state \"dead\""},
          {"kind upper", [](HarnessInfo& h) { h.kind = "Claude"; },
           "protocol: invalid harness info: kind \"Claude\" does not match ^[a-z0-9][a-z0-9._-]{0,31}$"},
          {"endpoint", [](HarnessInfo& h) { h.endpoint = "mac/h:" + kRef; }, ""},
          {"endpoint other", [](HarnessInfo& h) { h.endpoint = "mac/h:2025-01-02-web/codex"; },
           "protocol: invalid harness info: endpoint \"mac/h:2025-01-02-web/codex\" is not this harness"},
          {"endpoint session", [](HarnessInfo& h) { h.endpoint = "mac/s:x"; },
           "protocol: invalid harness info: endpoint \"mac/s:x\" is not this harness"},
          {"started_by", [](HarnessInfo& h) { h.started_by = EndpointRef{"s:x", ""}; },
           "protocol: invalid harness info: started_by: protocol: canonical address needs user@box: \"s:x\""},
          {"transport", [](HarnessInfo& h) { h.transport = "ssh"; },
           "protocol: invalid harness info: transport \"ssh\""},
          {"agent on pty", [](HarnessInfo& h) { h.agent = "claude"; },
           "protocol: invalid harness info: agent \"claude\" on a pty harness"},
          {"acp without agent", [](HarnessInfo& h) { h.transport = "acp"; },
           "protocol: invalid harness info: an acp harness names its agent"},
          {"acp agent upper", [](HarnessInfo& h) { h.transport = "acp", h.agent = "Claude"; },
           "protocol: invalid harness info: agent \"Claude\" does not match ^[a-z0-9][a-z0-9._-]{0,31}$"},
          {"turn cancelled", [](HarnessInfo& h) { h.transport = "acp", h.agent = "claude", h.turn = "cancelled"; }, ""},
          {"turn canceled", [](HarnessInfo& h) { h.transport = "acp", h.agent = "claude", h.turn = "canceled"; },
           "protocol: invalid harness info: turn \"canceled\""},
          {"context on pty", [](HarnessInfo& h) { h.context_tokens = 200000; },
           "protocol: invalid harness info: context_tokens on a non-acp harness"},
          {"context range", [](HarnessInfo& h) { h.transport = "acp", h.agent = "claude", h.context_tokens = 1000001; },
           "protocol: invalid harness info: context_tokens 1000001 outside 100000..1000000"},
      },
      &ErrInvalidHarnessInfo);
}

// The base sets only the harness reference; "acp picks agent" passes with an empty agent, which
// HarnessInfo would refuse.
TEST(HarnessRequests, Start) {
  HarnessStartRequest base;
  base.harness = kRef;
  // The pair 99999 and 1000000 probes both ends of the inclusive context range, and "context on
  // pty" uses the lower limit to show the value alone does not help.
  RunCases<HarnessStartRequest>(
      base,
      {
          {"good", [](HarnessStartRequest&) {}, ""},
          {"ref", [](HarnessStartRequest& r) { r.harness = "x"; },
           "protocol: invalid harness request: harness.start: protocol: harness reference needs exactly one /: \"x\""},
          {"acp picks agent", [](HarnessStartRequest& r) { r.transport = "acp"; }, ""},
          {"acp cols", [](HarnessStartRequest& r) { r.transport = "acp", r.cols = 80; },
           "protocol: invalid harness request: harness.start: an acp harness has no terminal (cols, rows, term, "
           "color_term)"},
          {"acp color_term", [](HarnessStartRequest& r) { r.transport = "acp", r.color_term = "truecolor"; },
           "protocol: invalid harness request: harness.start: an acp harness has no terminal (cols, rows, term, "
           "color_term)"},
          {"pty agent", [](HarnessStartRequest& r) { r.transport = "pty", r.agent = "claude"; },
           "protocol: invalid harness request: harness.start: agent \"claude\" on a pty harness"},
          {"context 99999", [](HarnessStartRequest& r) { r.transport = "acp", r.context_tokens = 99999; },
           "protocol: invalid harness request: harness.start: context_tokens 99999 outside 100000..1000000"},
          {"context 1000000", [](HarnessStartRequest& r) { r.transport = "acp", r.context_tokens = 1000000; }, ""},
          {"context on pty", [](HarnessStartRequest& r) { r.context_tokens = 100000; },
           "protocol: invalid harness request: harness.start: context_tokens on a non-acp harness"},
      },
      &ErrInvalidHarnessRequest);
}

TEST(HarnessRequests, EndAndStream) {
  // The base is an empty record, so "neither" is the base itself and fails the exactly-one rule,
  // as setting both does.
  RunCases<HarnessEndRequest>(
      {},
      {
          {"neither", [](HarnessEndRequest&) {},
           "protocol: invalid harness request: harness.end needs exactly one of harness and project"},
          {"both", [](HarnessEndRequest& r) { r.harness = kRef, r.project = "2025-01-02-web"; },
           "protocol: invalid harness request: harness.end needs exactly one of harness and project"},
          {"harness", [](HarnessEndRequest& r) { r.harness = kRef; }, ""},
          {"project", [](HarnessEndRequest& r) { r.project = "2025-01-02-web"; }, ""},
          {"bad project", [](HarnessEndRequest& r) { r.project = "web"; },
           "protocol: invalid harness request: protocol: invalid harness project id: \"web\""},
      },
      &ErrInvalidHarnessRequest);
  HarnessStreamRequest s;
  s.harness = kRef;
  // A transcript_from_line of 5 passes while a max of -1 fails; a reference with an empty first
  // part fails inside the reference parser.
  RunCases<HarnessStreamRequest>(
      s,
      {
          {"good", [](HarnessStreamRequest& r) { r.transcript_from_line = 5; }, ""},
          {"negative", [](HarnessStreamRequest& r) { r.transcript_max_lines = -1; },
           "protocol: invalid harness request: harness.stream: negative transcript line or cap"},
          {"ref", [](HarnessStreamRequest& r) { r.harness = "/claude"; },
           "protocol: invalid harness request: harness.stream: protocol: harness reference has an empty part: "
           "\"/claude\""},
      },
      &ErrInvalidHarnessRequest);
}

// Meets every ACPAgent rule: lower-case name and kind, path equal to an absolute argv[0], scan
// source with no session, usable with no reason and a valid stamp. version stays empty, which the
// good case shows is accepted.
ACPAgent GoodAgent() {
  ACPAgent a;
  a.name = "claude-acp";
  a.kind = "claude";
  a.path = "/usr/local/bin/claude-acp";
  a.argv = {a.path, "--acp"};
  a.source = "scan";
  a.usable = true;
  a.seen_at = "2026-12-15T03:00:00Z";
  return a;
}

TEST(ACPAgent, Validate) {
  // The prefix that wrapping by the sentinel puts before every failure text in this table.
  const std::string p = "protocol: invalid acp agent: ";
  // Each case breaks one rule of GoodAgent; the last two show that usable set to false needs one
  // of the listed reasons.
  RunCases<ACPAgent>(
      GoodAgent(),
      {
          {"good", [](ACPAgent&) {}, ""},
          {"name", [](ACPAgent& a) { a.name = "Claude"; },
           p + "name \"Claude\" does not match ^[a-z0-9][a-z0-9._-]{0,31}$"},
          {"version", [](ACPAgent& a) { a.version = "1.0\x1b"; }, p + "version \"1.0\\x1b\" holds a control byte"},
          {"argv", [](ACPAgent& a) { a.argv.clear(); }, p + "empty argv"},
          {"relative", [](ACPAgent& a) { a.argv[0] = "claude"; }, p + "argv[0] \"claude\" is not absolute"},
          {"path", [](ACPAgent& a) { a.path = "/bin/other"; },
           p + "path \"/bin/other\" is not argv[0] \"/usr/local/bin/claude-acp\""},
          {"protocol", [](ACPAgent& a) { a.protocol_version = -1; }, p + "protocol_version -1"},
          {"source", [](ACPAgent& a) { a.source = "guess"; }, p + "source \"guess\""},
          {"session source", [](ACPAgent& a) { a.source = "session"; }, p + "a session source names its session"},
          {"scan session", [](ACPAgent& a) { a.session = "s1"; }, p + "session \"s1\" on a scan source"},
          {"seen_at", [](ACPAgent& a) { a.seen_at = "yesterday"; }, p + "seen_at \"yesterday\""},
          {"usable reason", [](ACPAgent& a) { a.reason = "probe-failed"; },
           p + "usable agent with reason \"probe-failed\""},
          {"unusable empty", [](ACPAgent& a) { a.usable = false; }, p + "unusable agent reason \"\""},
          {"unusable ok", [](ACPAgent& a) { a.usable = false, a.reason = "auth-required"; }, ""},
      },
      &ErrInvalidACPAgent);
}

// The base lists two agents with different names, the second unusable with an allowed reason, so
// picking it fails while the first can be picked.
TEST(ACPAgent, AgentsResponse) {
  HarnessAgentsResponse base;
  base.scanned_at = "2026-12-15T03:00:00Z";
  base.agents = {GoodAgent()};
  base.agents.push_back(GoodAgent());
  base.agents[1].name = "gemini";
  base.agents[1].usable = false;
  base.agents[1].reason = "no-mcp-servers";
  // "bad agent" expects the index first because per-agent errors are prefixed outside the
  // sentinel, and "twice" renames the second agent to duplicate the first.
  RunCases<HarnessAgentsResponse>(
      base,
      {
          {"good", [](HarnessAgentsResponse& r) { r.pick = "claude-acp"; }, ""},
          {"stamp", [](HarnessAgentsResponse& r) { r.scanned_at = ""; },
           "protocol: invalid acp agent: scanned_at \"\""},
          {"bad agent", [](HarnessAgentsResponse& r) { r.agents[1].argv.clear(); },
           "agents[1]: protocol: invalid acp agent: empty argv"},
          {"twice", [](HarnessAgentsResponse& r) { r.agents[1].name = "claude-acp"; },
           "protocol: invalid acp agent: agent \"claude-acp\" listed twice"},
          {"pick unusable", [](HarnessAgentsResponse& r) { r.pick = "gemini"; },
           "protocol: invalid acp agent: pick \"gemini\" is not a usable agent in the list"},
          {"pick unknown", [](HarnessAgentsResponse& r) { r.pick = "codex"; },
           "protocol: invalid acp agent: pick \"codex\" is not a usable agent in the list"},
      },
      &ErrInvalidACPAgent);
}

// The base is a full report: sid, a lower-case harness, a session_id and an absolute start_dir,
// with no transcript.
TEST(SessionHarness, Validate) {
  SessionHarnessRequest base;
  base.sid = "abc";
  base.harness = "claude";
  base.session_id = "5f1c-77";
  base.start_dir = "/Users/alice/web";
  const std::string p = "proto: session.harness: ";
  // nullptr because session.harness failures carry no sentinel. The pairs 128/129 and 4096/4097
  // probe the inclusive limits, and "id 128" fills the id with the highest allowed byte.
  RunCases<SessionHarnessRequest>(
      base,
      {
          {"good", [](SessionHarnessRequest& r) { r.transcript = "/Users/alice/.claude/t.jsonl"; }, ""},
          {"sid", [](SessionHarnessRequest& r) { r.sid = ""; }, p + "sid is required"},
          {"harness", [](SessionHarnessRequest& r) { r.harness = "Claude"; },
           p + "harness \"Claude\" is not a canonical name matching ^[a-z0-9][a-z0-9._-]{0,31}$"},
          {"clear alone", [](SessionHarnessRequest& r) { r.clear = true, r.session_id.clear(), r.start_dir.clear(); },
           ""},
          {"clear with transcript",
           [](SessionHarnessRequest& r) {
             // Emptying session_id and start_dir leaves the transcript as the only field that
             // clear forbids here.
             r.clear = true, r.session_id.clear(), r.start_dir.clear(), r.transcript = "/t";
           },
           p + "clear takes no session_id, start_dir or transcript"},
          {"no start_dir", [](SessionHarnessRequest& r) { r.start_dir.clear(); },
           p + "a report needs session_id and start_dir, or clear"},
          {"id 128", [](SessionHarnessRequest& r) { r.session_id.assign(128, '~'); }, ""},
          {"id 129", [](SessionHarnessRequest& r) { r.session_id.assign(129, 'a'); },
           p + "session_id exceeds 128 bytes (129)"},
          {"id dash", [](SessionHarnessRequest& r) { r.session_id = "-rf"; }, p + "session_id starts with -"},
          {"id space", [](SessionHarnessRequest& r) { r.session_id = "a b"; },
           p + "session_id byte 0x20 at index 1 is not printable ASCII"},
          {"relative", [](SessionHarnessRequest& r) { r.start_dir = "web"; }, p + "start_dir \"web\" is not absolute"},
          {"long", [](SessionHarnessRequest& r) { r.start_dir = "/" + std::string(4096, 'a'); },
           p + "start_dir exceeds 4096 bytes (4097)"},
          {"utf-8", [](SessionHarnessRequest& r) { r.transcript = "/t\xff"; }, p + "transcript is not valid UTF-8"},
          {"control", [](SessionHarnessRequest& r) { r.transcript = "/t\nx"; },
           p + "transcript holds control byte 0x0a at index 2"},
          {"del", [](SessionHarnessRequest& r) { r.start_dir = "/a\x7f"; },
           p + "start_dir holds control byte 0x7f at index 2"},
      },
      nullptr);
}

TEST(SessionDeliver, Validate) {
  // The base gives sid, then deliver, in field order; "ON" shows that the match is case-sensitive.
  RunCases<SessionDeliverRequest>(
      {"abc", "on"},
      {
          {"on", [](SessionDeliverRequest&) {}, ""},
          {"off", [](SessionDeliverRequest& r) { r.deliver = "off"; }, ""},
          {"upper", [](SessionDeliverRequest& r) { r.deliver = "ON"; },
           "protocol: invalid session delivery: deliver \"ON\""},
          {"empty", [](SessionDeliverRequest& r) { r.deliver = ""; },
           "protocol: invalid session delivery: empty deliver"},
          {"sid", [](SessionDeliverRequest& r) { r.sid = ""; }, "protocol: invalid session delivery: empty sid"},
      },
      &ErrInvalidSessionDelivery);
  // The empty pair is valid for stored delivery, and an unknown wake word fails with only the wake
  // in the text.
  EXPECT_TRUE(ValidateSessionDelivery("", ""));
  EXPECT_TRUE(ValidateSessionDelivery("push", "off"));
  auto st = ValidateSessionDelivery("mail", "on");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: invalid session delivery: wake \"mail\"");
}

TEST(HarnessRecords, InfoLeavesOutWhatIsUnset) {
  HarnessInfo h;
  h.harness = kRef;
  h.state = "running";
  h.attention = Attention{"waiting", "", 0, "", "", std::nullopt};
  // Only the set fields appear; unset strings, zeros and empty optionals are dropped, and the
  // attention record keeps only its kind.
  auto text = json::Marshal(h);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"harness\":\"2025-01-02-web/claude\",\"state\":\"running\",\"attention\":{\"kind\":\"waiting\"}}");
  HarnessInfo back;
  // An explicit exit_code of 0 comes back as an engaged optional, so a zero exit stays distinct
  // from an absent one, while the missing attention stays empty.
  ASSERT_TRUE(json::Unmarshal("{\"harness\":\"a/b\",\"state\":\"exited\",\"exit_code\":0}", back));
  ASSERT_TRUE(back.exit_code);
  EXPECT_EQ(*back.exit_code, 0);
  EXPECT_FALSE(back.attention);
}

TEST(HarnessRecords, ReadResponseCarriesBytesAsBase64) {
  HarnessReadResponse r;
  r.lines = {{'h', 'i'}, {0xff}};
  // Each byte line becomes one base64 string, the non-UTF-8 byte included, and the empty raw field
  // is left out.
  auto text = json::Marshal(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"lines\":[\"aGk=\",\"/w==\"]}");
}

}  // namespace
}  // namespace vormel::protocol
