/*
 * Tests for the `policy` verb, driven through RunPolicy with a hand-built Env against a scratch
 * configuration directory that configRoot is pointed at. Etc owns that directory, the configRoot
 * override and VORMEL_SYSTEM_ETC, and gives each Policy call a fresh memory stream for output.
 * Each call reports the error text, the output, and whether the error carries kUsage. Tests whose
 * outcome depends on the files being root-owned skip unless the effective uid is 0.
 */
#include "daemon/internal/root_policy/root_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::root_policy {
namespace {

using testsupport::ErrText;
using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// A marker error. The fake parse_flags and usage wrap every error they return with it, so
// Ran::usage can use errors::Is to tell usage errors apart from refusals.
const errors::Error kUsage = errors::New("usage");

// A root-owned configuration directory in a scratch folder, and the verb
// with its output.
class Etc {
 public:
  // Members are built in declaration order, so tmp_ exists before root_ makes configRoot return
  // Dir(). moved_ holds VORMEL_SYSTEM_ETC at nullptr while the fixture lives. The directory gets
  // mode 0755, and its owner is whoever runs the test.
  Etc() : root_(configRoot, [this] { return Dir(); }), moved_("VORMEL_SYSTEM_ETC", nullptr) {
    ::mkdir(Dir().c_str(), 0755);
  }
  // The buffer from open_memstream belongs to the caller, so the last stream is closed and its
  // buffer freed here.
  ~Etc() {
    if (out_) std::fclose(out_);
    std::free(buf_);
  }
  std::string Dir() const { return tmp_.Join("etc"); }
  std::string List() const { return Dir() + "/spawn-allow"; }
  const TempDir& tmp() const { return tmp_; }

  struct Ran {
    std::string err, out;
    bool usage = false;
  };
  // Each call closes and frees the previous stream first, so out holds only this call's output.
  Ran Policy(const std::vector<std::string>& args) {
    if (out_) std::fclose(out_);
    std::free(buf_);
    buf_ = nullptr;
    out_ = ::open_memstream(&buf_, &len_);
    offline_verbs::Env env;
    env.out = out_;
    env.parse_flags = [](std::string_view, cli_help::FlagSet& fs,
                         const std::vector<std::string>& a) -> errors::Result<bool> {
      // The original parse error text is kept as the message, with both the parse error and kUsage
      // wrapped beneath it.
      if (auto st = fs.Parse(a); !st) return errors::Fail(errors::WrapAll(st.error().Text(), {st.error(), kUsage}));
      return false;
    };
    env.usage = [](std::string_view, const cli_help::FlagSet*, std::string m) { return errors::WrapAll(m, {kUsage}); };
    // Writes "help <path>", the line the help test expects.
    env.print_help = [this](std::string_view path) {
      std::fprintf(out_, "help %.*s\n", int(path.size()), path.data());
    };
    auto st = RunPolicy(env, args);
    // open_memstream updates buf_ and len_ only on fflush or fclose, so the output is read after
    // the flush.
    std::fflush(out_);
    return {ErrText(st), std::string(buf_, len_), !st && errors::Is(st.error(), kUsage)};
  }

 private:
  TempDir tmp_;
  // Destroyed before tmp_ (reverse declaration order), so configRoot is restored before the
  // scratch folder goes.
  osys::Override<std::function<std::string()>> root_;
  ScopedEnv moved_;
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
};

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the policy files count only when root owns them"

// The second call must find 1001 already listed and report it without writing. A single entry in
// the directory shows that the rename left no temporary file behind.
TEST(PolicyAllowUID, AddsOnceThenReportsPermitted) {
  SKIP_UNLESS_ROOT();
  Etc e;
  auto r = e.Policy({"allow-uid", "1001"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "uid 1001 added to " + e.List() + "\n");
  EXPECT_EQ(ReadText(e.List()), "1001\n");
  EXPECT_EQ(PermBits(e.List()), 0644);
  struct stat st{};
  ASSERT_EQ(::stat(e.List().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  r = e.Policy({"allow-uid", "1001"});
  EXPECT_EQ(r.out, "uid 1001 is already permitted by " + e.List() + "\n");
  EXPECT_EQ(ReadText(e.List()), "1001\n");
  EXPECT_EQ(testsupport::ListDir(e.Dir()), std::vector<std::string>{"spawn-allow"});  // no temporary left
}

// A hand-edited list without its last line feed gets one, never a merged uid.
TEST(PolicyAllowUID, ListWithoutFinalLineFeed) {
  SKIP_UNLESS_ROOT();
  Etc e;
  WriteText(e.List(), "# staff\n500");
  ::chmod(e.List().c_str(), 0644);
  // A flag placed before the subcommand fails to parse as a usage error, and the file is not
  // touched.
  auto r = e.Policy({"--allowlist", e.List(), "allow-uid", "1001"});
  EXPECT_TRUE(r.usage) << "flags come after the subcommand";
  r = e.Policy({"allow-uid", "--allowlist", e.List(), "1001"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(e.List()), "# staff\n500\n1001\n");
  // The daemon's own reader must accept the rebuilt file: the comment line is dropped, and 500 and
  // 1001 are read in file order.
  auto uids = tenant::policy::LoadAllowlist(e.List());
  ASSERT_OK(uids);
  EXPECT_EQ(*uids, (std::vector<int64_t>{500, 1001}));
  EXPECT_EQ(PermBits(e.List()), 0644);
}

TEST(PolicyAllowUID, ListsTheReaderRefusesStayAsTheyAre) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    std::string text;
    int mode;
    std::string err_part;
  };
  // Three lists the reader refuses: comments only, group-writable 0664, and a non-numeric line.
  // Each must fail with the verb's prefix, must not be a usage error, and must keep its bytes
  // unchanged.
  for (const Case& c : std::vector<Case>{{"only comments", "# nobody yet\n", 0644, "spawn-allow"},
                                         {"group-writable", "500\n", 0664, "not root-owned + non-writable"},
                                         {"a word", "500\nbob\n", 0644, "is not a uid"}}) {
    SCOPED_TRACE(c.name);
    Etc e;
    WriteText(e.List(), c.text);
    ::chmod(e.List().c_str(), mode_t(c.mode));
    auto r = e.Policy({"allow-uid", "1001"});
    EXPECT_TRUE(r.err.starts_with("policy allow-uid: ")) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_FALSE(r.usage);
    EXPECT_EQ(ReadText(e.List()), c.text);
  }
}

// Runs without root, because every case is refused before anything is written. "-1" parses as an
// unknown flag but is read as a uid after "--". The directory itself is refused because only paths
// strictly inside it pass.
TEST(PolicyAllowUID, BadInputIsAUsageErrorAndWritesNothing) {
  Etc e;
  ::mkdir((e.Dir() + "/sub").c_str(), 0755);
  ::symlink(e.tmp().path().c_str(), (e.Dir() + "/link").c_str());
  const std::string etc = e.Dir();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"allow-uid"}, "policy allow-uid: expected <uid>, got 0 argument(s)"},
      {{"allow-uid", "1", "2", "3"}, "policy allow-uid: unexpected argument(s): 2 3"},
      {{"allow-uid", "-1"}, "flag provided but not defined: -1"},
      {{"allow-uid", "--", "-1"}, "policy allow-uid: \"-1\" is not a uid"},
      {{"allow-uid", "bob"}, "policy allow-uid: \"bob\" is not a uid"},
      {{"allow-uid", "99999999999"}, "policy allow-uid: \"99999999999\" is not a uid"},
      {{"allow-uid", "--allowlist", "/tmp/x", "1001"}, "policy allow-uid: --allowlist \"/tmp/x\" is not under " + etc},
      {{"allow-uid", "--allowlist", etc, "1001"}, "policy allow-uid: --allowlist \"" + etc + "\" is not under " + etc},
      {{"allow-uid", "--allowlist", "etc/spawn-allow", "1001"},
       "policy allow-uid: --allowlist \"etc/spawn-allow\" must be a clean absolute path under " + etc},
      {{"allow-uid", "--allowlist", etc + "/sub/../spawn-allow", "1001"},
       "policy allow-uid: --allowlist \"" + etc + "/sub/../spawn-allow\" must be a clean absolute path under " + etc},
      {{"allow-uid", "--allowlist", etc + "/link/spawn-allow", "1001"},
       "policy allow-uid: --allowlist \"" + etc + "/link/spawn-allow\": " + etc +
           "/link is a symlink, and a root write does not follow one"},
      {{"frobnicate"}, "policy: unknown subcommand \"frobnicate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = e.Policy(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.usage);
  }
  // Only the two entries created by the fixture remain, so no case created a file.
  EXPECT_EQ(testsupport::ListDir(e.Dir()), (std::vector<std::string>{"link", "sub"}));
  EXPECT_EQ(testsupport::ListDir(e.tmp().path()), std::vector<std::string>{"etc"});
}

// No words, "--help" and "-h" all print help. Then, with euid forced to 0 and the variable set,
// the moved-root refusal fires before "bob" is parsed, so it is a refusal rather than a usage
// error.
TEST(PolicyAllowUID, HelpAndTheMovedRootRefusal) {
  Etc e;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}}) {
    auto r = e.Policy(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "help policy\n");
  }
  ScopedEnv moved("VORMEL_SYSTEM_ETC", "/tmp/elsewhere");
  osys::Override<std::function<uid_t()>> root(osys::Geteuid, [] { return uid_t{0}; });
  auto r = e.Policy({"allow-uid", "bob"});  // refused before the uid is looked at
  EXPECT_EQ(r.err,
            "policy allow-uid: VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root");
  EXPECT_FALSE(r.usage);
}

// The list is a symlink to a file outside the directory. AppendAllowUID must refuse it and leave
// the target's contents as they were.
TEST(AppendAllowUID, RefusesALinkedList) {
  SKIP_UNLESS_ROOT();
  Etc e;
  const std::string target = e.tmp().Join("target");
  WriteText(target, "500\n");
  ::chmod(target.c_str(), 0644);
  ::symlink(target.c_str(), e.List().c_str());
  EXPECT_EQ(ErrText(AppendAllowUID(e.List(), 1001)), e.List() + " is a symlink; refusing to follow it");
  EXPECT_EQ(ReadText(target), "500\n");
}

}  // namespace
}  // namespace vormel::root_policy
