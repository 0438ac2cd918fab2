// What the agent state reads and keeps: holder.json and the small agent
// records as last read, while the files are unchanged, and the gateway
// fields of activity rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::broker {
namespace {

holder_state::State Raised(std::string kind) {
  holder_state::State st;
  st.ProgramAttention = program_status::Attention{.Kind = std::move(kind), .Since = 100};
  st.ProgramGeneration = 2;
  return st;
}

std::string KindOf(const std::optional<protocol::Attention>& a) { return a ? a->kind : "(none)"; }

// Settle zero lets KeySettled pass at once, so each first read of holder.json is kept and the
// second derivation is served from the memo. Each change must then break that hit: a rewrite gives
// new times or a new inode, and a link, a FIFO or a missing name gives no regular-file key. The
// last three cases must therefore read as no record at all.
TEST(HolderMemo, WhatChangesOrIsPlantedIsReadAgain) {
  // Kept at once: the cases below must be seen through a warm memo.
  osys::Override settle(HolderMemoSettle, std::chrono::nanoseconds(0));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::string want;
  };
  const Case cases[] = {
      {"rewritten", [](const std::string& path) { ASSERT_OK(holder_state::Save(path, Raised("error"))); }, "error"},
      {"replaced by a link to the same record",
       [](const std::string& path) {
         // The record itself survives as .old with its text unchanged. The link leading to it
         // still counts as no regular file, so the expected kind is "(none)" rather than "done".
         ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
         ASSERT_EQ(::symlink((path + ".old").c_str(), path.c_str()), 0);
       },
       "(none)"},
      {"replaced by a FIFO",
       [](const std::string& path) {
         // A FIFO at the record's name must neither be read nor hold the derivation; it has to
         // come out as no record.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "(none)"},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    // A fresh fixture per case starts each case with an empty memo, so the warm hit comes only
    // from this case's own first read.
    const std::string sid = f.NewSession(), dir = f.dir.Join(sid), path = dir + "/holder.json";
    ASSERT_OK(holder_state::Save(path, Raised("done")));
    ASSERT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), "done");
    ASSERT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), "done") << "read from the memo";
    c.change(path);
    EXPECT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), c.want);
  }
}

// Each signal rewrites the session's attention record, and each kind is derived twice. The first
// derivation may fill the memo and the second may come from it, so both must show the newest
// signal. "none" must show as no attention, not as the kept "done" or "question".
TEST(SmallRecordMemo, EachSignalIsSeenThroughWhatWasKept) {
  osys::Override settle(HolderMemoSettle, std::chrono::nanoseconds(0));
  BrokerFixture f;
  const std::string sid = f.NewSession(), dir = f.dir.Join(sid);
  struct Step {
    const char* kind;
    std::string want;
  };
  for (const Step& s :
       {Step{"question", "question"}, Step{"done", "done"}, Step{"none", "(none)"}, Step{"working", "working"}}) {
    SCOPED_TRACE(s.kind);
    ASSERT_OK(f.b->SignalTyped(context::Background(), sid, s.kind, "", ""));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), s.want);
  }
}

// Within a tick a record found missing is taken as missing while its
// folder keeps its status; every way a record can appear changes that.
TEST(SmallRecordMemo, ARecordAppearingInASettledFolderIsSeenAtTheNextTick) {
  // Short, but well past the coarsest file clock.
  osys::Override settle(HolderMemoSettle, std::chrono::nanoseconds(std::chrono::milliseconds(100)));
  // The record's since of 200 is later than the holder's program since of 100 (see Raised). The
  // hook therefore wins over the program's "done" once it is seen.
  const std::string question = R"({"kind":"question","text":"may I?","since":200})";
  auto write = [](const std::string& path, const std::string& text) {
    // O_EXCL makes the write fail if the name already exists. Each case therefore truly brings in
    // a new name rather than reusing one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(::close(fd), 0);
  };
  struct Case {
    const char* name;
    const char* file;
    // Makes the record appear in the session folder; outside is a folder
    // of the same volume, made before the session's folder settled.
    std::function<void(const std::string& dir, const std::string& outside)> appear;
    std::string want;
  };
  // Each case makes the name appear in a different way: a rename into the folder, a create in
  // place, a hard link, or a whole folder swapped for another. Each of these must change what the
  // folder's status shows, or bring in a different folder. The last case writes a mute for
  // generation 2, which matches Raised's generation, so the program's "done" is hidden.
  const Case cases[] = {
      {"written aside and renamed in", "attention.json",
       [&](const std::string& dir, const std::string&) {
         write(dir + "/attention.json.tmp", question);
         ASSERT_EQ(::rename((dir + "/attention.json.tmp").c_str(), (dir + "/attention.json").c_str()), 0);
       },
       "question"},
      {"created in place", "attention.json",
       [&](const std::string& dir, const std::string&) { write(dir + "/attention.json", question); }, "question"},
      {"linked from another folder", "attention.json",
       [&](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(::link((outside + "/attention.json").c_str(), (dir + "/attention.json").c_str()), 0);
       },
       "question"},
      {"the folder replaced by a settled one holding it", "attention.json",
       [&](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         ASSERT_EQ(::rename(outside.c_str(), dir.c_str()), 0);
       },
       "question"},
      {"a mute of the program's generation", "attention_mute.json",
       [&](const std::string& dir, const std::string&) {
         write(dir + "/attention_mute.json", R"({"muted_generation":2})");
       },
       "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    // The outside folder sits under the same parent, so link() and rename() stay on one volume
    // instead of failing across file systems.
    const std::string sid = f.NewSession(), dir = f.dir.Join(sid), outside = f.dir.Join("outside");
    ASSERT_OK(holder_state::Save(dir + "/holder.json", Raised("done")));
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    write(outside + "/attention.json", question);
    ASSERT_OK(holder_state::Save(outside + "/holder.json", Raised("done")));
    // 150 ms is past the 100 ms settle time set above, so both folders' keys count as settled. A
    // look at them may then remember a name as missing.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the folders settle
    // Two ticks with the file absent let any remembered absence of its name be in place before it
    // appears.
    for (int tick = 0; tick < 2; ++tick) {
      HolderTickScope once;
      ASSERT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), "done") << "no " << c.file << " yet";
    }
    c.appear(dir, outside);
    // A failed ASSERT inside the appear lambda only leaves the lambda. The test has to stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    // In the new tick the folder's times have changed, or a different folder stands at the path,
    // so the earlier absence must not be taken as still known.
    HolderTickScope once;
    EXPECT_EQ(KindOf(f.b->DerivedAttention(sid, dir, 0)), c.want);
  }
}

// Each field is judged on its own: in the last case the gateway is kept while the fingerprint is
// dropped. The cases bound the lengths this way: a 7-character fingerprint is dropped and an
// 8-character one kept; 63 gateway characters and 64 hex digits are kept, while one more of either
// is dropped.
TEST(ActivityRows, GatewayFieldsKeepOnlyWellFormedValues) {
  struct Case {
    std::string gateway, fp;
    std::string want_gateway, want_fp;
  };
  const std::string hex64(64, 'a');
  const std::vector<Case> cases = {
      {"gw.example", "0123abcd", "gw.example", "0123abcd"},
      {"-gw", "0123abc", "", ""},  // leading dash; fingerprint too short
      {std::string(63, 'g'), hex64, std::string(63, 'g'), hex64},
      {std::string(64, 'g'), hex64 + "a", "", ""},  // one over each limit
      {"gw_x", "0123ABCD", "", ""},                 // underscore; upper-case hex
      {"9-a.b", "deadbeef\n", "9-a.b", ""},         // a line feed is not hex
  };
  BrokerFixture f;
  const std::string sid = f.NewSession();
  AttachIdentity who = Who("SHA256:agent", "agent");
  who.OriginSID = sid;
  protocol::ActivityReportRequest req;
  req.origin_sid = sid;
  req.child_created_by = sid;
  // The child id is 32 characters: twelve '1's, then twenty '0's. Its first 12 characters prefix
  // each row's path, giving "111111111111/r<i>" as looked up below.
  req.child.sid = std::string(12, '1') + std::string(20, '0');
  for (std::size_t i = 0; i < cases.size(); ++i) {
    protocol::ActivityRecord r{.path = "r" + std::to_string(i), .state = "working"};
    r.session.gateway = cases[i].gateway;
    r.session.gateway_fp = cases[i].fp;
    req.records.push_back(r);
  }
  ASSERT_OK(f.b->ActivityReport(context::Background(), who, req));
  auto rows = f.b->List(context::Background());
  ASSERT_TRUE(rows);
  std::map<std::string, protocol::ActivitySession> got;
  // The fixture holds one session only, so every reported row is on the first listed row.
  for (const auto& r : rows->at(0).activity) got[r.path] = r.session;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].gateway + " " + cases[i].fp);
    const auto& s = got.at(std::string(12, '1') + "/r" + std::to_string(i));
    EXPECT_EQ(s.gateway, cases[i].want_gateway);
    EXPECT_EQ(s.gateway_fp, cases[i].want_fp);
  }
}

}  // namespace
}  // namespace vormel::broker
