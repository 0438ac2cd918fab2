/*
 * Tests the owned-file read, the standing-line grammar and both grants files against real files
 * owned by two test accounts. OwnedTest needs root: it ensures both accounts, holds a lease on
 * each, and builds home/.config/vormel owned by the owner at 0700 under a temp dir set to 0755.
 * Cases rebuild the file, then compare the read text or error, the grants, Err, or the captured
 * log lines.
 */
#include "daemon/internal/access_policy/grants_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/access_policy/owned_file.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::access_policy {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// Builds the agent strings used by the grammar, standing and issued tests.
const std::string kDemo = "2026-12-10-demo";

// A text as it shows inside a quoted log attribute.
std::string InLog(const std::string& text) {
  // FormatValue quotes and escapes the text; stripping the outer quotes leaves the escaped form,
  // so a cause that contains quotes can still be found inside a log line.
  std::string q = log::FormatValue(text);
  if (q.size() >= 2 && q.front() == '"') return q.substr(1, q.size() - 2);
  return q;
}

// Real accounts: the owner of the files and a neighbour who plants things.
struct Accounts {
  testsupport::TestAccount owner;
  testsupport::TestAccount neighbour;
};

class OwnedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the right to create accounts the whole fixture is skipped rather than failed.
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root for the accounts that own the files";
    auto o = testsupport::EnsureTestAccount("vmtest-pol");
    ASSERT_TRUE(o) << o.error().Text();
    auto n = testsupport::EnsureTestAccount("vmtest-polx");
    ASSERT_TRUE(n) << n.error().Text();
    acct_ = {*o, *n};
    for (const auto* a : {&acct_.owner, &acct_.neighbour}) {  // in this order wherever both are held
      auto lease = testsupport::HoldTestAccount(*a);
      ASSERT_TRUE(lease) << lease.error().Text();
      // The leases stay in leases_ for the life of the fixture.
      leases_.push_back(std::move(*lease));
    }
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    home_ = tmp_.Join("home");
    dir_ = home_ + "/.config/vormel";
    std::filesystem::create_directories(dir_);
    Own(home_, 0700);
    Own(home_ + "/.config", 0700);
    Own(dir_, 0700);
  }
  // lchown changes a symlink itself rather than its target; mode 0 leaves the mode alone, because
  // chmod would follow a link.
  void Own(const std::string& path, mode_t mode, const testsupport::TestAccount* who = nullptr) {
    const auto& a = who ? *who : acct_.owner;
    ASSERT_EQ(::lchown(path.c_str(), a.uid, a.gid), 0) << path;
    if (mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  }
  void OwnFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    WriteText(path, text);
    Own(path, mode);
  }
  // A 64-byte cap keeps the size cases small; prefixing ok: puts data and error texts in one
  // comparable string.
  std::string Read(const std::string& path, std::size_t max = 64) {
    auto r = ReadOwned(path, acct_.owner.uid, max);
    return r ? "ok:" + r->data : r.error().Text();
  }

  testsupport::TempDir tmp_;
  Accounts acct_;
  std::vector<testsupport::AccountLease> leases_;  // the accounts are this test's alone
  std::string home_;
  std::string dir_;
};

TEST_F(OwnedTest, HostileFilesAreRefused) {
  std::string f = dir_ + "/grants";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // a prefix
  };
  // Cases run in order on the same path, and each one starts from an empty slot.
  std::vector<Case> cases = {
      {"the account's own private file", [&] { OwnFile(f, "hello"); }, "ok:hello"},
      {"read-only is fine", [&] { OwnFile(f, "ro", 0400); }, "ok:ro"},
      {"group-readable", [&] { OwnFile(f, "x", 0640); },
       "mode 0640 lets another account in (want 0600, the directory not group- or world-writable)"},
      {"world-readable", [&] { OwnFile(f, "x", 0644); },
       "mode 0644 lets another account in (want 0600, the directory not group- or world-writable)"},
      {"owned by the neighbour",
       [&] {
         WriteText(f, "x");
         Own(f, 0600, &acct_.neighbour);
       },
       fmt::format("owner uid {}, want {} (the account's own)", acct_.neighbour.uid, acct_.owner.uid)},
      {"owned by root", [&] { WriteText(f, "x"); },
       fmt::format("owner uid 0, want {} (the account's own)", acct_.owner.uid)},
      {"a link to the neighbour's file",
       [&] {
         std::string bait = tmp_.Join("bait");
         OwnFile(bait, "bait");
         // Only the link itself is owned by the account; the read must fail at the no-follow open.
         ASSERT_EQ(::symlink(bait.c_str(), f.c_str()), 0);
         Own(f, 0, &acct_.owner);
       },
       "openat " + f + ": too many levels of symbolic links"},
      {"a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         Own(f, 0600);
       },
       "not a regular file (mode 10600)"},
      {"a folder",
       [&] {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         Own(f, 0700);
       },
       "not a regular file (mode 40700)"},
      {"a hard link to another file of the account",
       [&] {
         std::string other = home_ + "/other";
         OwnFile(other, "other");
         // Only the error prefix is checked for the extra hard link.
         ASSERT_EQ(::link(other.c_str(), f.c_str()), 0);
       },
       "safe_file: "},
      {"exactly at the cap", [&] { OwnFile(f, std::string(64, 'c')); }, "ok:" + std::string(64, 'c')},
      {"one byte over the cap", [&] { OwnFile(f, std::string(65, 'c')); }, "over 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all clears whatever the previous case left, whether file, FIFO, folder or link.
    std::filesystem::remove_all(f, ec);
    c.make();
    std::string got = Read(f);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  std::filesystem::remove_all(f);
  // The missing-file error must match ErrNotExist, which is what lets both loaders treat a missing
  // file as no grants.
  auto missing = ReadOwned(f, acct_.owner.uid, 64);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST_F(OwnedTest, TheFolderMustBeTheAccountsOrRootsAndClosedToOthers) {
  std::string f = dir_ + "/grants";
  OwnFile(f, "ok");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  // The folder may be the owner's or root's, but never group- or world-writable or another
  // account's.
  std::vector<Case> cases = {
      {"the account's own", [&] { Own(dir_, 0700); }, "ok:ok"},
      {"root's, 0755", [&] { ASSERT_EQ(::chown(dir_.c_str(), 0, 0) + ::chmod(dir_.c_str(), 0755), 0); }, "ok:ok"},
      {"group-writable", [&] { Own(dir_, 0775); },
       "its directory: mode 0775 lets another account in (want 0600, the directory not group- or world-writable)"},
      {"the neighbour's", [&] { Own(dir_, 0755, &acct_.neighbour); },
       fmt::format("its directory: owner uid {}, want {} (the account's own)", acct_.neighbour.uid, acct_.owner.uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Each case sets owner and mode itself, so a case does not depend on the one before.
    EXPECT_EQ(Read(f), c.want);
  }
  Own(dir_, 0700);
  // A folder that is a link is not followed.
  std::string real = home_ + "/.config/real";
  // Moves the real folder aside and puts a symlink in its place; the read must fail while opening
  // the directory.
  std::filesystem::rename(dir_, real);
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  std::string got = Read(f);
  EXPECT_TRUE(got.starts_with("open its directory: ")) << got;
  EXPECT_NE(got.find("symbolic link"), std::string::npos) << got;
}

TEST(ParseStanding, Grammar) {
  const std::string h = "h:" + kDemo + "/*";
  const std::string s = "s:0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // agent|target|kinds|until|why per grant, or the error
  };
  std::vector<Case> cases = {
      {"the command's words", "vormel grant " + h + " " + s + " --kinds text,read", h + "|" + s + "|text,read||"},
      {"without them", h + " " + s + " --kinds=text,read", h + "|" + s + "|text,read||"},
      {"comments and blanks", "# note\n\n   \n  " + h + " " + s + "  \r\n", h + "|" + s + "|||"},
      {"flags anywhere, the later wins", "--why first " + h + " --why second " + s, h + "|" + s + "|||second"},
      {"an until time", h + " " + s + " --until 2027-01-01T00:00:00Z", h + "|" + s + "||2027-01-01T00:00:00Z|"},
      {"project-end", h + " " + s + " --until project-end", h + "|" + s + "||project-end|"},
      {"double quotes with escapes", h + " " + s + " --why \"say \\\"hi\\\" now\"", h + "|" + s + "|||say \"hi\" now"},
      {"single quotes keep backslashes", h + " " + s + " --why 'say \\\"hi\\\"'", h + "|" + s + "|||say \\\"hi\\\""},
      {"a value that looks like a flag", h + " " + s + " --why --kinds", h + "|" + s + "|||--kinds"},
      {"a duration", "\n" + h + " " + s + " --until 2h",
       "access_policy: standing grant line 2: until \"2h\": a standing grant takes project-end or an RFC3339 time, "
       "not a duration"},
      {"a bare 0 is a duration", h + " " + s + " --until 0",
       "access_policy: standing grant line 1: until \"0\": a standing grant takes project-end or an RFC3339 time, "
       "not a duration"},
      {"vormel without grant", "vormel grnat " + h + " " + s,
       "access_policy: standing grant line 1: \"grnat\" is not vormel grant"},
      {"an unknown flag", h + " " + s + " --for 2h",
       "access_policy: standing grant line 1: unknown flag --for (want --kinds, --until or --why)"},
      {"a flag at the end", h + " " + s + " --why", "access_policy: standing grant line 1: --why needs a value"},
      {"three words", h + " " + s + " extra=1",
       "access_policy: standing grant line 1: want <agent> <target>, got 3 words"},
      {"an open quote", h + " " + s + " --why 'oops", "access_policy: standing grant line 1: unterminated quote"},
      {"an empty kind", h + " " + s + " --kinds text,,read",
       "access_policy: standing grant line 1: protocol: invalid grant: kind \"\" (want text, read, start or end)"},
      {"a device agent", "d:phone " + s,
       "access_policy: standing grant line 1: protocol: invalid grant: agent \"d:phone\" is a device, and devices are "
       "people"},
  };
  // Grants are flattened to agent|target|kinds|until|why; empty kinds and until show that
  // ParseStanding leaves the defaults to Refresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStanding(c.text);
    std::string got;
    if (!r) {
      got = r.error().Text();
    } else {
      for (const auto& g : *r) {
        std::string kinds;
        for (const auto& k : g.kinds) kinds += (kinds.empty() ? "" : ",") + k;
        got += g.agent + "|" + g.target + "|" + kinds + "|" + g.until + "|" + g.why;
      }
    }
    EXPECT_EQ(got, c.want);
  }
  // Besides its text, a line error must match ErrStandingLine with errors::Is.
  auto bad = ParseStanding("x y z");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrStandingLine));
}

TEST(KindsOrDefault, Rules) {
  using V = std::vector<std::string>;
  // Only adjacent repeats collapse; a repeat further along is kept.
  EXPECT_EQ(KindsOrDefault({}), (V{"text", "read"}));
  EXPECT_EQ(KindsOrDefault({"text", "text", "read"}), (V{"text", "read"}));
  EXPECT_EQ(KindsOrDefault({"text", "read", "text"}), (V{"text", "read", "text"}));
}

class StandingTest : public OwnedTest {
 protected:
  // A fixed home lookup and no ready check, so Refresh goes straight to the stat.
  std::unique_ptr<StandingFile> Open() {
    int64_t uid = acct_.owner.uid;
    std::string home = home_;
    return StandingFile::AccountStanding(
        "vmtest-pol",
        [home, uid](std::string_view) -> errors::Result<std::pair<std::string, std::int64_t>> {
          return std::pair<std::string, std::int64_t>{home, uid};
        },
        nullptr);
  }
  std::string path() const { return dir_ + "/grants"; }
};

TEST_F(StandingTest, GrantsFollowTheFileAndRefusalsAreLoggedOnce) {
  log::Capture logs;
  auto f = Open();
  // A folder with no file gives no grants and no error.
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_FALSE(f->Err());
  // A missing folder is also treated as missing, not refused, so nothing is logged.
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_TRUE(logs.Lines().empty());
  std::filesystem::create_directories(dir_);
  Own(dir_, 0700);

  const std::string line = "vormel grant h:" + kDemo + "/* s:work --kinds text\n";
  OwnFile(path(), line);
  auto g = f->Grants();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(g[0].standing);
  EXPECT_EQ(g[0].until, "project-end");
  EXPECT_EQ(g[0].kinds, (std::vector<std::string>{"text"}));
  // A hex SHA-256 has 64 characters.
  EXPECT_EQ(g[0].file_hash.size(), 64u);
  EXPECT_TRUE(protocol::IsValidID(g[0].id));
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // at is the file's mtime as a UTC stamp.
  EXPECT_EQ(g[0].at, gotime::UTCStamp(std::chrono::system_clock::from_time_t(st.st_mtime)));
  // Unchanged: not read again, so ids stay.
  EXPECT_EQ(f->Grants()[0].id, g[0].id);

  // Opened to the group: refused, logged once, no grants.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  // The chmod changes the signature, so this call re-reads and is refused; the next call hits the
  // cached refusal, and Report skips the repeated text, giving one log line.
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_TRUE(f->Grants().empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("vormeld: standing grants refused; none apply"), std::string::npos);
  EXPECT_EQ(f->Err().Text(), "access_policy: standing grants file refused: " + path() +
                                 ": mode 0644 lets another account in (want 0600, the directory not group- or "
                                 "world-writable)");

  // Fixed: read again, the error forgotten; the same error later is logged again.
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  // Mode 0600 changes the signature again, so the file is re-read and the clean result clears the
  // remembered log text.
  auto again = f->Grants();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(f->Err());
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  // The same refusal after a clean read is logged a second time.
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_EQ(logs.Lines().size(), 2u);

  // A bad line refuses the whole file.
  OwnFile(path(), line + "h:" + kDemo + "/* s:work --until 2h\n");
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_NE(f->Err().Text().find("standing grant line 2: until \"2h\""), std::string::npos) << f->Err().Text();
}

TEST_F(StandingTest, ASizeCapOf64KiB) {
  auto f = Open();
  std::string line = "h:" + kDemo + "/* s:work\n";
  // One grant line, then a comment padded so the text is exactly kStandingMaxBytes; the minus 2
  // leaves room for the # and the final newline.
  std::string text = line + "#" + std::string(kStandingMaxBytes - line.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), kStandingMaxBytes);
  OwnFile(path(), text);
  EXPECT_EQ(f->Grants().size(), 1u);
  // One byte more and ReadOwned refuses the file before any line is parsed.
  OwnFile(path(), text + "\n");
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_EQ(f->Err().Text(), "access_policy: standing grants file refused: " + path() + ": over 65536 bytes");
}

TEST_F(StandingTest, AHomeThatCannotBeResolvedRefuses) {
  auto f = StandingFile::AccountStanding(
      "ghost",
      [](std::string_view) -> errors::Result<std::pair<std::string, std::int64_t>> {
        return errors::Fail(errors::New("no such account"));
      },
      nullptr);
  EXPECT_TRUE(f->Grants().empty());
  EXPECT_EQ(f->Err().Text(),
            "access_policy: standing grants file refused: resolve the home of \"ghost\": no such account");
}

class IssuedTest : public OwnedTest {
 protected:
  // The location is under dir_/root, which does not exist yet, so the first Save must create it.
  IssuedFile File() {
    std::string path = dir_ + "/root/grants.json";
    int64_t uid = acct_.owner.uid;
    return IssuedFile([path, uid]() -> errors::Result<std::pair<std::string, std::int64_t>> {
      return std::pair<std::string, std::int64_t>{path, uid};
    });
  }
  std::string path() const { return dir_ + "/root/grants.json"; }

  // A grant that passes ValidIssued; the refusal cases each break one field of its JSON form.
  protocol::Grant Valid() {
    protocol::Grant g;
    g.id = "01JF0000000000000000000000";
    g.issuer = protocol::EndpointRef{"alice@box1/d:laptop", ""};
    g.agent = "h:" + kDemo + "/a";
    g.target = "s:work";
    g.kinds = {"text"};
    g.until = "project-end";
    g.at = "2026-12-10T00:00:00Z";
    return g;
  }
};

TEST_F(IssuedTest, SavedGrantsReadBack) {
  auto file = File();
  log::Capture logs;
  // No file yet: no grants and nothing logged.
  EXPECT_TRUE(file.Load().empty());
  EXPECT_TRUE(logs.Lines().empty());
  ASSERT_TRUE(file.Save({}));
  // An empty list is written as [], not null.
  EXPECT_EQ(ReadText(path()), "{\"grants\":[]}");
  EXPECT_EQ(testsupport::PermBits(path()), 0600);
  // Save created the folder with mode 0700.
  EXPECT_EQ(testsupport::PermBits(dir_ + "/root"), 0700);

  auto g = Valid();
  g.why = "pairing";
  ASSERT_TRUE(file.Save({g, Valid()}));
  // Written by root for the test: hand it to the account as its child would own it.
  Own(dir_ + "/root", 0);
  Own(path(), 0);
  auto back = file.Load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].why, "pairing");
  EXPECT_EQ(back[1].agent, g.agent);
  EXPECT_TRUE(logs.Lines().empty());
  // A second Discard on the removed file succeeds as well.
  EXPECT_TRUE(file.Discard());
  EXPECT_TRUE(file.Discard());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(IssuedTest, RefusedFilesGiveNoGrantsAndOneLogLine) {
  std::filesystem::create_directories(dir_ + "/root");
  Own(dir_ + "/root", 0700);
  auto g = Valid();
  auto json_of = [](const std::string& grant) { return "{\"grants\":[" + grant + "]}"; };
  // The JSON form of Valid(), edited per case with the helper below.
  std::string good =
      R"({"id":"01JF0000000000000000000000","issuer":{"address":"alice@box1/d:laptop"},"agent":"h:2026-12-10-demo/a","target":"s:work","kinds":["text"],"until":"project-end","at":"2026-12-10T00:00:00Z"})";
  // Replaces the first occurrence of from, so each edit hits one field.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" loads; else the logged cause after the sentinel
  };
  std::vector<Case> cases = {
      {"empty list", "{\"grants\":[]}", ""},
      {"empty list and white space", "{\"grants\":[]}\n  \n", ""},
      {"a second object", "{\"grants\":[]}{\"grants\":[]}", "malformed: data after the grants"},
      {"an unknown key", json_of(with("\"at\":", "\"extra\":1,\"at\":")), "malformed: json: unknown field \"extra\""},
      {"a standing grant", json_of(with("\"agent\"", "\"standing\":true,\"agent\"")),
       "grant 1: a standing grant is never issued"},
      {"no kinds", json_of(with("[\"text\"]", "[]")), "grant 1: no kinds"},
      {"a duration until", json_of(with("project-end", "90m")),
       "grant 1: at \"2026-12-10T00:00:00Z\" or until \"90m\" is no RFC3339 time"},
      {"a local until", json_of(with("project-end", "2027-01-01T00:00:00+01:00")),
       "grant 1: protocol: invalid grant: until \"2027-01-01T00:00:00+01:00\" (want project-end, a positive duration "
       "or an RFC3339 UTC time)"},
      {"the second grant is bad", json_of(good + "," + with("01JF0000000000000000000000", "nope")),
       "grant 2: id \"nope\""},
      {"no issuer", json_of(with("\"issuer\":{\"address\":\"alice@box1/d:laptop\"},", "")), "grant 1: no issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the file owned by the owner at 0600, so only its content differs.
    OwnFile(path(), c.text);
    // A fresh capture per case makes the one-line count hold for that Load alone.
    log::Capture logs;
    auto got = File().Load();
    if (c.want.empty()) {
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_NE(logs.Lines()[0].find("vormeld: issued grants refused; none apply"), std::string::npos);
    EXPECT_NE(logs.Lines()[0].find(InLog(c.want)), std::string::npos) << logs.Lines()[0];
  }
  // One byte over kIssuedMaxBytes is refused by the size cap, even though it is only white space.
  OwnFile(path(), std::string(kIssuedMaxBytes + 1, ' '));
  log::Capture logs;
  EXPECT_TRUE(File().Load().empty());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("over 1048576 bytes"), std::string::npos) << logs.Lines()[0];

  // A link, a group-readable file and a file of the neighbour are refused.
  std::filesystem::remove(path());
  // After removal Save recreates a valid file, and each following step breaks it one way.
  ASSERT_TRUE(File().Save({Valid()}));
  Own(path(), 0640);
  EXPECT_TRUE(File().Load().empty());
  Own(path(), 0600, &acct_.neighbour);
  EXPECT_TRUE(File().Load().empty());
  std::string real = dir_ + "/root/real.json";
  std::filesystem::rename(path(), real);
  Own(real, 0600);
  ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);
  EXPECT_TRUE(File().Load().empty());
}

TEST_F(IssuedTest, SavingRefusesAnOpenFolder) {
  std::filesystem::create_directories(dir_ + "/root");
  // Mode 0770 on the folder makes Save refuse before writing anything.
  Own(dir_ + "/root", 0770);
  auto st = File().Save({Valid()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "access_policy: issued grants file refused: " + path() +
                                   ": mode 0770 lets another account in (want 0600, the directory not group- or "
                                   "world-writable)");
  // The refusal leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace vormel::access_policy
