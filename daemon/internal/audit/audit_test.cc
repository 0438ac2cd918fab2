#include "daemon/internal/audit/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::audit {
namespace {

using testsupport::TempDir;

constexpr std::int64_t kNoon = 1765368000;  // 2025-12-10T12:00:00Z
const std::string kSID = "0123456789abcdef0123456789abcdef";

struct Clock {
  std::int64_t now = kNoon;
  std::function<std::int64_t()> fn() {
    return [this] { return now; };
  }
};

TEST(Sanitize, Cases) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {{"SHA256:ab/cd+ef", "ab_cd_ef"},
                        {"", "unknown"},
                        {"SHA256:", "unknown"},
                        {"..", "unknown"},
                        {".", "unknown"},
                        {"vormeld", "vormeld"},
                        {"a.b_c-D9", "a.b_c-D9"},
                        {"x\xc3\xa9", "x__"},
                        {"SHA256:..", "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFP(c.in), c.want);
  }
}

TEST(Lines, KeysAndPlaces) {
  TempDir tmp;
  Clock clock;
  Recorder rec(tmp.path(), "alice", "SHA256:ab/cd+ef", "203.0.113.7", clock.fn());
  rec.Attach(kSID, "lab", "tui", "1.2.3");
  rec.PolicyCheck("alice@box/s:x", "alice@box/h:p/a", "message.send", Decision{false, "owner-only", "", "not yours"});
  rec.Exec("lab", "/bin/true", 0, "");
  rec.Exec("lab", "/bin/none", std::nullopt, "not found");
  rec.SessionRefused(kSID, "restart");
  rec.GrantsDropped("alice@box/s:x", {protocol::Grant{.id = "01A"}, protocol::Grant{.id = "01B"}});
  const std::string file = tmp.Join("audit/ab_cd_ef/2025-12-10/audit.jsonl");
  const std::string head = R"({"ts":1765368000,)";
  const std::string who = R"("fp":"SHA256:ab/cd+ef","client_ip":"203.0.113.7",)";
  EXPECT_EQ(
      testsupport::ReadText(file),
      head + R"("ev":"attach",)" + who + R"("sid":")" + kSID +
          R"(","user":"alice","by":"lab","kind":"tui","version":"1.2.3"})"
          "\n" +
          head + R"("ev":"policy.check",)" + who +
          R"("user":"alice","reason":"not yours","op":"message.send","from":"alice@box/s:x","to":"alice@box/h:p/a","rule":"owner-only","allowed":false})"
          "\n" +
          head + R"("ev":"exec",)" + who +
          R"("user":"alice","by":"lab","path":"/bin/true","exit_code":0})"
          "\n" +
          head + R"("ev":"exec",)" + who +
          R"("user":"alice","by":"lab","reason":"not found","path":"/bin/none"})"
          "\n" +
          head + R"("ev":"session_refused",)" + who + R"("sid":")" + kSID +
          R"(","user":"alice","reason":"stopped","op":"restart"})"
          "\n" +
          head + R"("ev":"grant.dropped",)" + who +
          R"("user":"alice","reason":"an ended grant could not be recorded, so the issued grants file was dropped: these grants still apply until vormeld restarts, then end","from":"alice@box/s:x","grant_ids":["01A","01B"]})"
          "\n");
  EXPECT_EQ(testsupport::PermBits(file), 0600);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("audit")), 0700);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("audit/ab_cd_ef/2025-12-10")), 0700);

  // The broker's own recorder and a refused handshake's: no proven key.
  Recorder relay(tmp.path(), "alice", "", "", clock.fn());
  relay.HarnessPermission("harness.permission.expired", "p/a", "perm-1", "alice@box/s:x", "timeout");
  Recorder refused(tmp.path(), "alice", "", "203.0.113.7", clock.fn());
  refused.AuthRefused("SHA256:k", "bad signature");
  EXPECT_EQ(
      testsupport::ReadText(tmp.Join("audit/unknown/2025-12-10/audit.jsonl")),
      R"({"ts":1765368000,"ev":"harness.permission.expired","fp":"","user":"alice","reason":"timeout","to":"alice@box/s:x","harness":"p/a","permission":"perm-1"})"
      "\n"
      R"({"ts":1765368000,"ev":"auth.refused","fp":"","client_ip":"203.0.113.7","user":"alice","reason":"bad signature","key":"SHA256:k"})"
      "\n");
}

TEST(Lines, RefusalsNameThePeerUid) {
  TempDir tmp;
  Clock clock;
  Recorder refused(tmp.path(), "alice", "", "", clock.fn());
  refused.AuthRefused("", "serve: peer uid 1002 is not account \"alice\"", 1002);
  refused.AuthRefusalsSkipped(1002, 37);
  Recorder relayed(tmp.path(), "", "", "203.0.113.7", clock.fn());
  relayed.AuthRefusalsSkipped(std::nullopt, 2);
  EXPECT_EQ(
      testsupport::ReadText(tmp.Join("audit/unknown/2025-12-10/audit.jsonl")),
      R"({"ts":1765368000,"ev":"auth.refused","fp":"","user":"alice","reason":"serve: peer uid 1002 is not account \"alice\"","peer_uid":1002})"
      "\n"
      R"({"ts":1765368000,"ev":"auth.refused.skipped","fp":"","reason":"more refusals of this peer than the audit log takes in a minute; these were not recorded","count":37,"peer_uid":1002})"
      "\n"
      R"({"ts":1765368000,"ev":"auth.refused.skipped","fp":"","client_ip":"203.0.113.7","reason":"more refusals of this peer than the audit log takes in a minute; these were not recorded","count":2})"
      "\n");
}

// What a limit of 2 a peer per 10 s, over a table of 2 peers, lets in.
TEST(RefusalLimit, EachPeerGetsItsShareAndTheRestIsCounted) {
  struct Step {
    std::int64_t at;
    std::optional<std::uint32_t> uid;
    std::string ip;
    bool write;
    std::string skipped;  // "uid/ip=count ..." told before this refusal
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::optional<std::uint32_t> none;
  const Case cases[] = {
      {"a peer's first two lines a window",
       {{0, 7, "", true, ""},
        {1, 7, "", true, ""},
        {2, 7, "", false, ""},
        {3, 7, "", false, ""},
        {10, 7, "", true, "7/=2 "},
        {11, 7, "", true, ""}}},
      {"another peer keeps its share during a flood",
       {{0, 7, "", true, ""},
        {0, 7, "", true, ""},
        {0, 7, "", false, ""},
        {1, 8, "", true, ""},
        {1, 8, "", true, ""},
        {2, 8, "", false, ""}}},
      {"relayed streams are told apart by address",
       {{0, none, "203.0.113.7", true, ""},
        {0, none, "203.0.113.7", true, ""},
        {0, none, "203.0.113.8", true, ""},
        {0, none, "203.0.113.7", false, ""},
        {20, none, "203.0.113.8", true, "/203.0.113.7=1 "}}},
      {"the count of a quiet peer comes with anyone's next refusal",
       {{0, 7, "", true, ""}, {0, 7, "", true, ""}, {0, 7, "", false, ""}, {30, 8, "", true, "7/=1 "}}},
      {"peers past the table share one entry",
       {{0, 1, "", true, ""},
        {0, 2, "", true, ""},
        {0, 3, "", true, ""},
        {0, 4, "", true, ""},
        {0, 5, "", false, ""},
        {0, 1, "", true, ""},
        {0, 1, "", false, ""},
        {12, 6, "", true, "1/=1 /=1 "}}},
      {"a quiet peer's place goes to a new one",
       {{0, 1, "", true, ""},
        {0, 2, "", true, ""},
        {10, 2, "", true, ""},
        {10, 3, "", true, ""},
        {10, 3, "", true, ""},
        {10, 3, "", false, ""},
        // The shared entry is still untouched.
        {10, 4, "", true, ""},
        {10, 5, "", true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = 0;
    RefusalLimit limit({.per_peer = 2, .window_s = 10, .peers = 2}, [&] { return now; });
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      now = s.at;
      auto v = limit.Admit(s.uid, s.ip);
      EXPECT_EQ(v.write, s.write);
      std::string told;
      for (const auto& k : v.skipped) {
        told += (k.uid ? std::to_string(*k.uid) : "") + "/" + k.client_ip + "=" + std::to_string(k.count) + " ";
      }
      EXPECT_EQ(told, s.skipped);
    }
  }
}

TEST(Lines, MidnightSplitsTheDays) {
  TempDir tmp;
  Clock clock{1765411199};  // 2025-12-10T23:59:59Z
  Recorder rec(tmp.path(), "alice", "SHA256:k", "", clock.fn());
  rec.DeviceApproved("lab", "SHA256:x");
  clock.now++;
  rec.DeviceApproved("lab", "SHA256:y");
  EXPECT_EQ(testsupport::ListDir(tmp.Join("audit/k")), (std::vector<std::string>{"2025-12-10", "2025-12-11"}));
}

TEST(Counters, TransfersAddUp) {
  TempDir tmp;
  Clock clock;
  Recorder rec(tmp.path(), "alice", "SHA256:k", "", clock.fn());
  EXPECT_FALSE(rec.LoadXfer(kSID));
  rec.Upload(kSID, "~/in", 10);
  clock.now += 5;
  rec.Upload(kSID, "~/in", 20);
  rec.Download(kSID, "/tmp/x", 7);
  rec.Detach(kSID, "bye", "client", 3, 100, 200);
  auto x = rec.LoadXfer(kSID);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->UploadCount, 2);
  EXPECT_EQ(x->UploadBytes, 30);
  EXPECT_EQ(x->DownloadCount, 1);
  EXPECT_EQ(x->DownloadBytes, 7);
  EXPECT_EQ(x->BytesIn, 100);
  EXPECT_EQ(x->BytesOut, 200);
  EXPECT_EQ(x->UpdatedAt, kNoon + 5);

  // Not a session id: the line is written, no counter file is touched.
  rec.Detach("not-a-session", "bye", "", 1, 1, 1);
  EXPECT_EQ(testsupport::ListDir(tmp.Join("tenants/alice/xfer")), (std::vector<std::string>{kSID + ".json"}));
  EXPECT_NE(testsupport::ReadText(tmp.Join("audit/k/2025-12-10/audit.jsonl")).find("not-a-session"), std::string::npos);

  testsupport::WriteText(tmp.Join("tenants/alice/xfer/" + kSID + ".json"), "{");
  log::Capture cap;
  EXPECT_FALSE(rec.LoadXfer(kSID));
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("audit: xfer sidecar unreadable"), std::string::npos);
}

TEST(Failures, AreLoggedAndNeverReachTheCaller) {
  TempDir tmp;
  const std::string not_a_dir = tmp.Join("file");
  testsupport::WriteText(not_a_dir, "");
  Clock clock;
  Recorder rec(not_a_dir, "alice", "SHA256:k", "", clock.fn());
  log::Capture cap;
  rec.Attach(kSID, "lab", "tui", "1");
  rec.Upload(kSID, "~", 1);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);  // two lines lost, one counter update lost
  EXPECT_NE(lines[0].find("audit: mkdir"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("audit: mkdir"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("audit: xfer update"), std::string::npos) << lines[2];
}

// The account can plant things in its own audit folders; whoever writes
// there never follows them and never blocks.
TEST(Failures, PlantedEntriesAreRefused) {
  TempDir tmp;
  Clock clock;
  Recorder rec(tmp.path(), "alice", "SHA256:k", "", clock.fn());
  rec.Attach(kSID, "lab", "tui", "1");
  const std::string day = tmp.Join("audit/k/2025-12-10");
  const std::string file = day + "/audit.jsonl";
  const std::string elsewhere = tmp.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  testsupport::WriteText(elsewhere + "/audit.jsonl", "");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* warn;
  };
  const Case cases[] = {
      {"a FIFO at the file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "audit: open"},
      {"a link at the file", [&] { ASSERT_EQ(::symlink((elsewhere + "/audit.jsonl").c_str(), file.c_str()), 0); },
       "audit: open"},
      {"a link at the day folder",
       [&] {
         std::filesystem::remove_all(day);
         ASSERT_EQ(::symlink(elsewhere.c_str(), day.c_str()), 0);
       },
       "audit: mkdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file.c_str());
    c.plant();
    log::Capture cap;
    rec.Attach(kSID, "lab", "tui", "1");
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_NE(cap.Lines()[0].find(c.warn), std::string::npos) << cap.Lines()[0];
    EXPECT_EQ(testsupport::ReadText(elsewhere + "/audit.jsonl"), "");
  }
}

// The day's file stays open between events: once its name leads elsewhere
// (moved, removed, replaced, linked twice) the next event goes where the
// name leads now, through the same checks as the first, never into the old
// file.
TEST(Lines, TheNextEventFollowsTheName) {
  TempDir tmp;
  Clock clock;
  const std::string day = tmp.Join("audit/k/2025-12-10");
  const std::string file = day + "/audit.jsonl";
  const std::string aside = tmp.Join("aside.jsonl");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool written;  // the second event reaches the file at the name
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"moved away", [&] { ASSERT_EQ(::rename(file.c_str(), aside.c_str()), 0); }, true},
      {"removed",
       [&] {
         ASSERT_EQ(::link(file.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::unlink(file.c_str()), 0);
       },
       true},
      {"replaced",
       [&] {
         ASSERT_EQ(::rename(file.c_str(), aside.c_str()), 0);
         testsupport::WriteText(file, "");
       },
       true},
      {"linked twice", [&] { ASSERT_EQ(::link(file.c_str(), aside.c_str()), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.Join("audit"));
    (void)::unlink(aside.c_str());
    Recorder rec(tmp.path(), "alice", "SHA256:k", "", clock.fn());
    rec.DeviceApproved("lab", "SHA256:first");
    c.change();
    log::Capture cap;
    Recorder other(tmp.path(), "alice", "SHA256:k", "", clock.fn());  // recorders share the open file
    other.DeviceApproved("lab", "SHA256:second");
    const std::string at_name = testsupport::ReadText(file);
    EXPECT_EQ(at_name.find("SHA256:second") != std::string::npos, c.written) << at_name;
    if (std::filesystem::exists(aside)) {
      const std::string old = testsupport::ReadText(aside);
      EXPECT_NE(old.find("SHA256:first"), std::string::npos);
      EXPECT_EQ(old.find("SHA256:second"), std::string::npos) << old;
    }
    EXPECT_EQ(cap.Lines().size(), c.written ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vormel::audit
