/*
 * Tests the authorized_keys store only through its public calls, each in a fresh temporary data
 * directory watched by an AccountView. It covers how key comments are formatted and parsed, and
 * the key-type policy, which also guards the knock queue. It then covers enrolment, listing and
 * removal, rewrites of hand-edited files, first-wins approval, refusals when the folder is
 * missing, comments that try to add lines, and concurrent writers in child processes. The RootKeys
 * cases run as root in a real account's tree from testing::AccountHome and check ownership, modes
 * and the refusal of planted files. Most cases are table rows under SCOPED_TRACE, so a failing row
 * names itself.
 */
#include "daemon/internal/tenant_store/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::tenant_store {
namespace {

using testing::AccountView;
using testing::EdLine;
using testing::FPOf;
using testsupport::TempDir;

// A fingerprint-shaped value, so that kApprover has the form of a canonical address and passes as
// an approver in the cases below.
const std::string kDevFP = "SHA256:" + std::string(43, 'A');
const std::string kApprover = "alice@box/d:laptop~" + kDevFP;

// Dereferences the parse result without a check, so only well-formed literal times may be passed
// in.
gotime::Time At(const char* text) { return *gotime::ParseRFC3339(text); }

TEST(KeyComment, FormatAndParse) {
  // Times are written in UTC and cut to whole seconds: 08:30:00.5Z becomes 08:30:00Z, and
  // 09:00:00+02:00 becomes 07:00:00Z. Tokens come in the order label, device, role, added,
  // approved_by, approved_at.
  Approval ok{kApprover, At("2026-12-10T09:00:00+02:00")};
  EXPECT_EQ(FormatCommentAdmitted("work", "mac", "viewer", At("2026-12-10T08:30:00.5Z"), ok),
            "work device=mac role=viewer added=2026-12-10T08:30:00Z approved_by=" + kApprover +
                " approved_at=2026-12-10T07:00:00Z");
  // With an empty label and device, role "owner" and an empty approval, only the added token is
  // left, so the owner role is never spelled out.
  EXPECT_EQ(FormatCommentAdmitted("", "", "owner", At("2026-12-10T08:30:00Z"), {}), "added=2026-12-10T08:30:00Z");
  // FormatComment writes no role token at all.
  EXPECT_EQ(FormatComment("", "phone", At("2026-12-10T08:30:00Z")), "device=phone added=2026-12-10T08:30:00Z");

  struct Case {
    const char* name;
    std::string comment;
    keyComment want;
  };
  // The parse rules: a first word of the form key=value is not a label. An approver is kept only
  // with a valid approved_at and a canonical address, otherwise both are dropped. The first role
  // wins, and an unreadable time leaves the field empty.
  const Case cases[] = {
      {"full",
       "work device=mac role=viewer added=2026-12-10T08:30:00Z approved_by=" + kApprover +
           " approved_at=2026-12-10T07:00:00Z",
       {"work", "mac", "viewer", At("2026-12-10T08:30:00Z"), kApprover, At("2026-12-10T07:00:00Z")}},
      {"first token a key: no label",
       "device=mac added=2026-12-10T08:30:00Z",
       {"", "mac", "", At("2026-12-10T08:30:00Z"), "", std::nullopt}},
      {"approver without a time is dropped",
       "x approved_by=" + kApprover,
       {"x", "", "", std::nullopt, "", std::nullopt}},
      {"approver that is no canonical address",
       "approved_by=bob approved_at=2026-12-10T07:00:00Z",
       {"", "", "", std::nullopt, "", std::nullopt}},
      {"the first role counts, a second bare word is ignored",
       "a b role=viewer role=owner",
       {"a", "", "viewer", std::nullopt, "", std::nullopt}},
      {"bad time is the zero time", "added=yesterday", {"", "", "", std::nullopt, "", std::nullopt}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyComment got = parseKeyComment(c.comment);
    EXPECT_EQ(got.label, c.want.label);
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.role, c.want.role);
    EXPECT_EQ(got.added, c.want.added);
    EXPECT_EQ(got.approver, c.want.approver);
    EXPECT_EQ(got.approved, c.want.approved);
  }
  // A non-canonical approver wraps ErrApprover and quotes the value. A canonical approver without
  // a time also fails validation.
  auto bad = Approval{"bob", At("2026-12-10T07:00:00Z")}.Validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tenant_store: an approver must be a canonical address: \"bob\"");
  EXPECT_FALSE((Approval{kApprover, std::nullopt}.Validate()));
}

// Keys ssh-keygen makes once for the suite: RSA around the floor and a
// certificate.
class Policy : public ::testing::Test {
 protected:
  // The keys are generated once for the whole suite and kept in statics. The three RSA sizes
  // straddle kRSAFloorBits on both sides.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (auto [name, bits] : {std::pair{"r2047", 2047}, {"r2048", 2048}, {"r1024", 1024}}) {
      auto k = testsupport::MakeSshKey(dir_->path(), name, "rsa", bits);
      ASSERT_TRUE(k) << k.error().Text();
      lines_[name] = k->public_line;
    }
    auto ca = testsupport::MakeSshKey(dir_->path(), "ca", "ed25519");
    auto user = testsupport::MakeSshKey(dir_->path(), "user", "ed25519");
    ASSERT_TRUE(ca && user);
    // ssh-keygen -s signs the user's public key with the ca key under identity "id", and writes
    // the certificate beside it as "<key>-cert.pub".
    ASSERT_TRUE(
        testsupport::RunProgram({"ssh-keygen", "-q", "-s", ca->private_path, "-I", "id", user->private_path + ".pub"}));
    lines_["cert"] = testsupport::ReadText(user->private_path + "-cert.pub");
  }
  // Deletes the temporary folder and empties the map, so nothing from this suite outlives it.
  static void TearDownTestSuite() {
    delete dir_;
    lines_.clear();
  }
  static TempDir* dir_;
  static std::map<std::string, std::string> lines_;
};
TempDir* Policy::dir_ = nullptr;
std::map<std::string, std::string> Policy::lines_;

TEST_F(Policy, KeyTypes) {
  // The security-key line is built by hand from SSH wire strings (key type, a 32-byte key,
  // application "ssh:") and base64-encoded.
  std::string sk_blob;
  ssh_key::AppendString(sk_blob, "sk-ssh-ed25519@openssh.com");
  ssh_key::AppendString(sk_blob, std::string(32, '\x01'));
  ssh_key::AppendString(sk_blob, "ssh:");
  const std::string sk = "sk-ssh-ed25519@openssh.com " + base64::StdEncoding.Encode(sk_blob);
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // "" accepted
  };
  const Case cases[] = {
      {"ed25519", EdLine(1), ""},
      {"rsa 2048", lines_["r2048"], ""},
      {"rsa 2047", lines_["r2047"], "tenant_store: key type not accepted: 2047-bit RSA is below the 2048-bit floor"},
      {"rsa 1024", lines_["r1024"], "tenant_store: key type not accepted: 1024-bit RSA is below the 2048-bit floor"},
      {"security key", sk, "tenant_store: key type not accepted: sk-ssh-ed25519@openssh.com"},
      {"certificate", lines_["cert"],
       "tenant_store: key type not accepted: ssh-ed25519-cert-v01@openssh.com is a certificate, enroll the bare key"},
  };
  TempDir tmp;
  AccountView view(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each line goes to both AddKey and RecordPending. This shows that both paths apply the same
    // policy with the same error text.
    auto st = AddKey(tmp.path(), "alice", c.line, "");
    auto knock = RecordPending(tmp.path(), "alice", c.line, "", At("2026-12-10T08:00:00Z"));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(knock) << knock.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrKeyType));
    EXPECT_EQ(st.error().Text(), c.want);
    ASSERT_FALSE(knock);  // a refused key is not queued either
    EXPECT_EQ(knock.error().Text(), c.want);
  }
  // Only the Ed25519 and 2048-bit RSA rows were accepted, so each store holds exactly two entries.
  auto listed = ListKeys(tmp.path(), "alice");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto queued = ListPending(tmp.path(), "alice", At("2026-12-10T08:00:00Z"));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 2u);
}

class Keys : public ::testing::Test {
 protected:
  // File returns the raw bytes on disk. Put creates the tenant folder and then writes arbitrary
  // text, so tests can plant hand-edited content.
  std::string File() { return testsupport::ReadText(tmp_.Join("tenants/alice/authorized_keys")); }
  void Put(const std::string& text) {
    ASSERT_TRUE(ensureTenantDir(tmp_.Join("tenants/alice"), "alice"));
    testsupport::WriteText(tmp_.Join("tenants/alice/authorized_keys"), text);
  }
  TempDir tmp_;
  // Members initialize in declaration order, so tmp_ exists before view_ takes its path.
  AccountView view_{tmp_.path()};
  const gotime::Time t0_ = At("2026-12-10T08:30:00Z");
  const gotime::Time t1_ = At("2026-12-11T10:00:00Z");
};

TEST_F(Keys, EnrolListAndRemove) {
  // The key's own comment "old comment" is replaced by the given one. On the second line the
  // no-pty option is dropped, and an empty comment leaves no trailing blank.
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(1, "old comment"), FormatComment("work", "mac", t0_)));
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", "no-pty " + EdLine(2), ""));
  const std::string form1 = EdLine(1), form2 = EdLine(2);
  EXPECT_EQ(File(), form1 + " work device=mac added=2026-12-10T08:30:00Z\n" + form2 + "\n");
  // The key file is created with mode 0600.
  EXPECT_EQ(testsupport::PermBits(tmp_.Join("tenants/alice/authorized_keys")), 0600);

  // The same key again, with any comment: nothing changes.
  const std::string before = File();
  // A key already present, matched by fingerprint, is a successful no-op, even with a different
  // comment.
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(1), "other"));
  EXPECT_EQ(File(), before);

  auto listed = ListKeys(tmp_.path(), "alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].FP, FPOf(form1));
  EXPECT_EQ((*listed)[0].Pubkey, form1);
  EXPECT_EQ((*listed)[0].Label, "work");
  EXPECT_EQ((*listed)[0].Device, "mac");
  EXPECT_EQ((*listed)[0].AddedAt, t0_);
  EXPECT_FALSE((*listed)[0].IsApproved());
  // A key enrolled without a comment has no added time.
  EXPECT_FALSE((*listed)[1].AddedAt);

  auto trust = LoadTrustKeys(tmp_.path(), "alice");
  ASSERT_TRUE(trust) << trust.error().Text();
  EXPECT_EQ(trust->size(), 2u);

  // An unknown fingerprint is reported as ErrKeyNotFound.
  auto gone = RemoveKey(tmp_.path(), "alice", "SHA256:nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrKeyNotFound));
  ASSERT_TRUE(RemoveKey(tmp_.path(), "alice", FPOf(form1)));
  EXPECT_EQ(File(), form2 + "\n");
  // Removing the last key deletes the file itself, leaving only the folder's .lock.
  ASSERT_TRUE(RemoveKey(tmp_.path(), "alice", FPOf(form2)));
  EXPECT_EQ(testsupport::ListDir(tmp_.Join("tenants/alice")), (std::vector<std::string>{".lock"}));
  listed = ListKeys(tmp_.path(), "alice");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // With the file gone, ListKeys gives an empty list, but LoadTrustKeys reports ErrNotExist.
  auto missing = LoadTrustKeys(tmp_.path(), "alice");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST_F(Keys, HandEditedFiles) {
  // A file holding only whitespace lines counts as empty and is replaced outright.
  Put("\n  \n\t\n");
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(1), ""));
  EXPECT_EQ(File(), EdLine(1) + "\n");    // only blank lines: replaced
  // Appending keeps comment lines and hand-written text, and supplies the missing line feed before
  // the new key.
  Put("# mine\n" + EdLine(1) + " hand");  // no final line feed
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(2), ""));
  EXPECT_EQ(File(), "# mine\n" + EdLine(1) + " hand\n" + EdLine(2) + "\n");

  // A rewrite keeps only the keys, in order, and the target's five keys.
  Put("# mine\ncommand=\"x\" " + EdLine(1) + " lab extra device=d\r\n\ngarbage\n" + EdLine(2) + " keep  this\n");
  ASSERT_TRUE(SetKeyRole(tmp_.path(), "alice", FPOf(EdLine(1)), "viewer", t1_));
  EXPECT_EQ(File(), EdLine(1) + " lab device=d role=viewer added=2026-12-11T10:00:00Z\n" + EdLine(2) + " keep  this\n");
  // Setting role owner removes the role token, and an empty label removes the label. The added
  // time stays t1_, because an existing stamp is not replaced by a later now (here t0_).
  ASSERT_TRUE(SetKeyRole(tmp_.path(), "alice", FPOf(EdLine(1)), "owner", t0_));
  ASSERT_TRUE(SetKeyLabel(tmp_.path(), "alice", FPOf(EdLine(1)), "", t0_));
  EXPECT_EQ(File(), EdLine(1) + " device=d added=2026-12-11T10:00:00Z\n" + EdLine(2) + " keep  this\n");
}

TEST_F(Keys, Approval) {
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(1), "lab"));
  const std::string fp = FPOf(EdLine(1));
  // The key had no added time, so ApproveKey stamps now (t1_). approved_at comes from the Approval
  // (t0_), not from now.
  auto first = ApproveKey(tmp_.path(), "alice", fp, t1_, Approval{kApprover, t0_});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(File(), EdLine(1) + " lab added=2026-12-11T10:00:00Z approved_by=" + kApprover +
                        " approved_at=2026-12-10T08:30:00Z\n");
  const std::string other = "bob@box/s:" + std::string(32, 'a');
  // A second approval succeeds but returns false, and the stored approver and time stay those of
  // the first.
  auto again = ApproveKey(tmp_.path(), "alice", fp, t1_, Approval{other, t1_});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(*again);
  auto listed = ListKeys(tmp_.path(), "alice");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].approval.By, kApprover);
  EXPECT_EQ((*listed)[0].approval.At, t0_);
  // An invalid approver is refused with ErrApprover even on a key that is already approved.
  auto bad = ApproveKey(tmp_.path(), "alice", fp, t1_, Approval{"not an address", t1_});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrApprover));
}

// Every mutating call on an account without a tenant folder reports ErrKeyNotFound and leaves the
// data directory empty.
TEST_F(Keys, NoFolderMeansNotFoundAndNothingMade) {
  const std::string fp = FPOf(EdLine(1));
  struct Case {
    const char* name;
    std::function<errors::Status()> op;
  };
  const Case cases[] = {
      {"remove", [&] { return RemoveKey(tmp_.path(), "alice", fp); }},
      {"approve",
       [&] {
         auto r = ApproveKey(tmp_.path(), "alice", fp, t0_, Approval{kApprover, t0_});
         // ApproveKey returns a Result<bool>, so it is folded into a Status to fit the table's
         // shape.
         return r ? errors::Ok() : errors::Status(errors::Fail(r.error()));
       }},
      {"label", [&] { return SetKeyLabel(tmp_.path(), "alice", fp, "x", t0_); }},
      {"role", [&] { return SetKeyRole(tmp_.path(), "alice", fp, "viewer", t0_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrKeyNotFound)) << st.error().Text();
    EXPECT_TRUE(testsupport::ListDir(tmp_.path()).empty());
  }
}

TEST_F(Keys, CommentsCannotAddLines) {
  // LF, CR and NUL each fail with ErrBadComment. The first would plant a second key line. The
  // length argument keeps the embedded NUL in the string.
  for (const std::string& comment : {std::string("x\n") + EdLine(9), std::string("x\r"), std::string("a\0b", 3)}) {
    auto st = AddKey(tmp_.path(), "alice", EdLine(1), comment);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrBadComment));
  }
  ASSERT_TRUE(AddKey(tmp_.path(), "alice", EdLine(1), ""));
  // A label carrying a line feed is refused the same way, and the file is left unchanged.
  auto st = SetKeyLabel(tmp_.path(), "alice", FPOf(EdLine(1)), "a\n" + EdLine(9), t0_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrBadComment));
  EXPECT_EQ(File(), EdLine(1) + "\n");
}

TEST_F(Keys, ParallelProcessesBothLand) {
  ASSERT_TRUE(ensureTenantDir(tmp_.Join("tenants/alice"), "alice"));
  // Eight child processes each add five keys with disjoint numbers (100+i*10+j spans 100 to 179).
  // Separate processes share no memory, so all 40 land only if the locking on disk serializes each
  // read-modify-write.
  ASSERT_TRUE(testsupport::RunChildren(8, [&](int i) {
    for (int j = 0; j < 5; ++j) {
      if (!AddKey(tmp_.path(), "alice", EdLine(100 + i * 10 + j), "")) return 1;
    }
    return 0;
  }));
  auto listed = ListKeys(tmp_.path(), "alice");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 40u);
}

// ---- As root, in a real account's tree ----

using RootKeys = testing::AccountHome;

TEST_F(RootKeys, EnrolledFilesBelongToTheAccount) {
  // An empty role passed to FormatCommentAdmitted writes no role token.
  ASSERT_TRUE(
      AddKey(data_, acct_.name, EdLine(1), FormatCommentAdmitted("cli", "mac", "", At("2026-12-10T08:30:00Z"), {})));
  const std::string file = dir_ + "/authorized_keys";
  EXPECT_EQ(testsupport::ReadText(file), EdLine(1) + " cli device=mac added=2026-12-10T08:30:00Z\n");
  // The file, the folder and .lock all carry the account's uid and gid, not root's.
  for (const std::string& p : {file, dir_, dir_ + "/.lock"}) {
    EXPECT_EQ(Stat(p).st_uid, acct_.uid) << p;
    EXPECT_EQ(Stat(p).st_gid, acct_.gid) << p;
  }
  EXPECT_EQ(Stat(file).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(dir_).st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(tenants_).st_mode & 07777, 0711u);
  // The account's own process reads it back as its trust list.
  std::string got = testsupport::RunAs(acct_, [&] {
    auto keys = LoadTrustKeys(data_, acct_.name);
    return keys ? std::to_string(keys->size()) : keys.error().Text();
  });
  EXPECT_EQ(got, "1");
}

// Plants(file) gives ways to put something other than a proper file at the key file's path, and
// the extra case adds a group-writable file. For each one, every call must fail, and root's
// secret_ must keep owner 0, mode 0600 and its bytes, so nothing was read through or copied.
TEST_F(RootKeys, PlantedFilesAreRefusedAndNothingIsCopied) {
  ASSERT_TRUE(AddKey(data_, acct_.name, EdLine(1), ""));
  const std::string file = dir_ + "/authorized_keys";
  testsupport::WriteText(secret_, EdLine(7) + " root's own\n");
  auto cases = Plants(file);
  cases.push_back({"a group-writable file",
                   [&] { return testsupport::WriteText(file, EdLine(1) + "\n"), ::chmod(file.c_str(), 0660); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file.c_str());
    ASSERT_EQ(Put(c), 0);
    auto add = AddKey(data_, acct_.name, EdLine(2), "");
    ASSERT_FALSE(add);
    EXPECT_TRUE(add.error().Text().starts_with("tenant_store: read authorized_keys: ")) << add.error().Text();
    EXPECT_FALSE(ListKeys(data_, acct_.name));
    EXPECT_FALSE(RemoveKey(data_, acct_.name, FPOf(EdLine(1))));
    // Targets root's own key (EdLine(7)), which must never be rewritten into the account's file.
    EXPECT_FALSE(SetKeyLabel(data_, acct_.name, FPOf(EdLine(7)), "x", At("2026-12-10T08:30:00Z")));
    EXPECT_FALSE(LoadTrustKeys(data_, acct_.name));
    auto st = Stat(secret_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadText(secret_), EdLine(7) + " root's own\n");
    (void)::unlink(file.c_str());
  }
}

}  // namespace
}  // namespace vormel::tenant_store
