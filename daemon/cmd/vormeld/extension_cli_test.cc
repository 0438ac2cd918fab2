// The extension command line run as a throwaway account: box commands
// routed from the account's own copies, the `extension` verbs over them,
// and the forms root and accounts are refused.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/package_testing.h"
#include "core/extension/registry.h"
#include "core/extension/routing.h"
#include "core/extension/verify.h"
#include "core/json/json.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/testsupport/accounts.h"

namespace {

namespace testsupport = vormel::testsupport;
namespace extension = vormel::extension;
using vormel::vormeld::testing::Ran;

// One box command: path words, then the rest of its members.
std::string Cmd(const std::string& path, const std::string& rest, const std::string& file = "bin/s") {
  // Builds one command entry by joining strings, so `path` must be already-quoted words joined by
  // commas and `rest` must be empty or end in a comma. For example, Cmd(R"("hello","fail")", "",
  // "bin/fail") gives {"path":["hello","fail"],"summary":"says hi","run":["{dir}/bin/fail"]}.
  return R"({"path":[)" + path + R"(],"summary":"says hi",)" + rest + R"("run":["{dir}/)" + file + R"("]})";
}

// Inserts `commands` and `files` raw into their JSON arrays, so callers pass comma-joined
// fragments. The top-level "files" list is always empty; the listed files go only under "box".
std::string Manifest(const std::string& name, const std::string& commands, const std::string& files) {
  return R"({"api":1,"name":")" + name +
         R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],"min_vormeld":"0.0.1","box":{"files":[)" +
         files + R"(],"commands":[)" + commands + "]}}";
}

// Each test runs the program as a throwaway account that is ensured and held in SetUp. The
// account's user folder is removed in SetUp and again in TearDown, so every test starts with no
// copies.
class ExtensionCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails on hosts where accounts cannot be made or switched to.
    if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    if (!extension::testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign";
    // The lease is moved into lease_ so it is held for the whole life of the fixture.
    auto acct = testsupport::EnsureTestAccount("vmtest-extcli");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    // Place and As both depend on maker_ for signing and for the key text they pass on.
    ASSERT_TRUE(maker_.ok());
    // The program path comes from the build macro; As runs what ProgramForAccounts returns for it.
    program_ = testsupport::ProgramForAccounts(VORMELD_EXT_PATH);
    const auto& names = vormel::paths::CurrentNames();
    user_dir_ = acct_.home + "/" + names.UserDir;
    // Clears any user folder left over from an earlier run before the test places anything.
    std::filesystem::remove_all(user_dir_);
    account_ = {std::int64_t(acct_.uid), acct_.name, acct_.home};
    // The production roots give the account registry path that Place writes to and that the tests
    // read back.
    roots_ = vormel::ext_registry::Production();
  }
  void TearDown() override {
    // user_dir_ is empty when SetUp stopped early, and the guard keeps remove_all from being given
    // an empty path.
    if (!user_dir_.empty()) std::filesystem::remove_all(user_dir_);
  }

  // A signed package placed as the account's current copy.
  void Place(const std::string& name, const std::string& commands, std::vector<extension::testing::PackageFile> files) {
    extension::testing::PackageOptions o;
    o.name = name;
    std::string listed;
    // Quotes and comma-joins the file paths for the manifest; files bin/s and bin/fail give
    // "bin/s","bin/fail". It must run before `files` is moved on the next line.
    for (const auto& f : files) listed += (listed.empty() ? "\"" : ",\"") + f.path + "\"";
    o.files = std::move(files);
    o.manifest = Manifest(name, commands, listed);
    extension::Input in = maker_.Make(o);
    // The entry fields are set after Make and before Verify, so the checked entry carries them.
    in.entry.api = 1;
    in.entry.min_vormeld = "0.0.1";
    // Place accepts only a Verified package, so the signature and sums are checked here against
    // the maker's trust set first.
    auto v = extension::Verify(maker_.TrustSet(), in);
    ASSERT_TRUE(v) << v.error().Text();
    // The registry and verified package are built outside the lambda, which captures them by
    // reference.
    const extension::Registry reg = roots_.AccountRegistry(acct_.home, acct_.uid);
    const std::string user_dir = user_dir_;
    const extension::Verified verified = *v;
    // The placing runs as the account, so the folders and files it writes belong to that account.
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      ::mkdir(user_dir.c_str(), 0700);
      std::filesystem::create_directories(reg.root);
      // The receipt is stamped with scope "account" and a fixed time, which keeps placed copies
      // the same from run to run.
      auto placed = reg.Place(verified, verified.Receipt("account", "", vormel::gotime::Time{1767225600, 0, 0}));
      if (!placed) return placed.error().Text();
      // Marks the placed version as current, which is what makes it the account's copy that the
      // command runs use.
      if (auto s = reg.SetCurrent(placed->name, placed->version); !s) return s.error().Text();
      // Returning "ok" or the error text lets the ASSERT_EQ below show the failure message.
      return "ok";
    });
    ASSERT_EQ(got, "ok");
  }

  // Runs the program as the account with a small environment: HOME, a fixed PATH, the test key,
  // the system root when set, and extra_env_. Because RunAs hands back one string, status, out and
  // err are packed with \x1f separators and split apart here. For example, "64\x1f\x1fmissing
  // argument <to>" gives status 64, empty out and that err.
  Ran As(const std::vector<std::string>& args) {
    // The lambda captures by value, so these locals hold copies of the fixture fields it needs.
    const std::string program = program_, home = acct_.home, key = maker_.KeyText(), root = system_root_;
    std::vector<std::string> extra = extra_env_;
    // `mutable` makes the captured strings non-const, so data() gives the char* that the
    // environment array needs.
    std::string encoded = testsupport::RunAs(acct_, [=]() mutable {
      std::string home_env = "HOME=" + home, path_env = "PATH=/usr/bin:/bin",
                  key_env = "VORMEL_TEST_EXTENSION_KEY=" + key, root_env = "VORMEL_TEST_EXTENSION_SYSTEM_ROOT=" + root;
      // The environment points into these local strings, which must outlive RunProgram, and it
      // ends with nullptr.
      std::vector<char*> env = {home_env.data(), path_env.data(), key_env.data()};
      // The system root variable is added only when the machine fixture has set system_root_.
      if (!root.empty()) env.push_back(root_env.data());
      for (auto& e : extra) env.push_back(e.data());
      env.push_back(nullptr);
      vormel::vormeld::testing::RunOptions o;
      o.env = env.data();
      o.dir = "/";
      Ran r = vormel::vormeld::testing::RunProgram(program, args, o);
      return std::to_string(r.status) + "\x1f" + r.out + "\x1f" + r.err;
    });
    Ran r;
    // If the first separator is missing, a + 1 wraps to 0, but the npos check below still catches
    // that case.
    std::size_t a = encoded.find('\x1f'), b = encoded.find('\x1f', a + 1);
    // When the text has no two separators, for example an error from RunAs itself, all of it goes
    // to err and the status keeps Ran's default.
    if (a == std::string::npos || b == std::string::npos) {
      r.err = encoded;
      return r;
    }
    r.status = std::stoi(encoded.substr(0, a));
    r.out = encoded.substr(a + 1, b - a - 1);
    r.err = encoded.substr(b + 1);
    return r;
  }

  // The account every run uses.
  testsupport::TestAccount acct_;
  // Held for the fixture's life; it is released only when the fixture is destroyed.
  testsupport::AccountLease lease_;
  // Signs the test packages; its key text is passed to runs as VORMEL_TEST_EXTENSION_KEY.
  extension::testing::PackageMaker maker_;
  vormel::ext_registry::Account account_;
  vormel::ext_registry::Roots roots_;
  std::string program_, user_dir_;
  std::string system_root_;             // the scratch tree standing for the system root, when set
  std::vector<std::string> extra_env_;  // more NAME=value words for the account's runs
};

// bin/s prints the VORMEL_EXT_ARGS variable on one line, and the tests compare that line with JSON
// of the parsed flags and args. bin/fail exits 7. Both are mode 0755 so they can be executed.
const std::vector<extension::testing::PackageFile> kArgsScript = {
    {"bin/s", "#!/bin/sh\nprintf '%s\\n' \"$VORMEL_EXT_ARGS\"\n", 0755}, {"bin/fail", "#!/bin/sh\nexit 7\n", 0755}};

// hello's box commands: greet with a required <to> and a bool --loud, and
// fail, which exits 7.
const std::string kHelloCommands =
    Cmd(R"("hello","greet")", R"("args":[{"name":"to","required":true}],"flags":[{"name":"loud","type":"bool"}],)") +
    "," + Cmd(R"("hello","fail")", "", "bin/fail");

// What the account sees of hello's commands, however its copy came.
void ExpectHelloCommands(const std::function<Ran(const std::vector<std::string>&)>& as) {
  // Each case checks substrings of out and err. An empty part is always found at position 0, so it
  // matches anything.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part, err_part;
  };
  // These cases pin the parsing order: "--loud" after the positional <to> is refused with 64, but
  // before it the flag is parsed. The script's own exit 7 becomes the program's status.
  for (const Case& c : std::vector<Case>{
           {{"hello", "greet", "--help"}, 0, "Usage: vormeld hello greet [flags] <to>", ""},
           {{"hello", "greet"}, 64, "", "missing argument <to>"},
           {{"hello", "greet", "bob", "--loud"}, 64, "", "unexpected argument \"--loud\""},
           {{"hello", "greet", "--loud", "bob"}, 0, R"({"flags":{"loud":true},"args":{"to":"bob"}})", ""},
           {{"hello", "fail"}, 7, "", "vormeld: the extension command exited 7\n"},
           {{"hello"}, 0, "vormeld hello\n\nUsage:\n  vormeld hello <command>\n\nCommands:\n", ""},
           {{"hello", "zap"}, 64, "", "vormeld: unknown command \"hello zap\"\n\nvormeld hello\n"},
           {{"nothere"}, 64, "", "vormeld: unknown command \"nothere\""},
       }) {
    // The trace shows up to three words of the case, so a failure names which invocation broke.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " " + (c.args.size() > 2 ? c.args[2] : ""));
    Ran r = as(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

// Places hello as the account's own copy, runs the shared command checks, then checks that group
// help and top-level help list the extension's commands.
TEST_F(ExtensionCLI, BoxCommandParsesRunsAndExitsWithItsStatus) {
  Place("hello", kHelloCommands, kArgsScript);
  ExpectHelloCommands([this](const std::vector<std::string>& args) { return As(args); });
  // The group help lists both commands with their extension.
  Ran group = As({"hello", "--help"});
  EXPECT_NE(group.out.find("hello greet"), std::string::npos) << group.out;
  // Each command's summary is shown with its extension's name in parentheses.
  EXPECT_NE(group.out.find("says hi (hello)"), std::string::npos) << group.out;
  Ran top = As({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("\nExtension commands:\n"), std::string::npos) << top.out;
}

// With nothing placed, top-level help has no extension section. The second run comes straight from
// the root test process with default options and must not list one either.
TEST_F(ExtensionCLI, TopLevelHelpWithoutBoxCommandsAndAsRoot) {
  Ran top = As({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out.find("Extension commands:"), std::string::npos) << top.out;
  Ran root = vormel::vormeld::testing::RunProgram(VORMELD_EXT_PATH, {"--help"});
  EXPECT_EQ(root.out.find("Extension commands:"), std::string::npos);
}

// Lists, verifies, tampers with and uninstalls an account copy.
TEST_F(ExtensionCLI, ListVerifyAndUninstallOwnCopy) {
  Place("hello", Cmd(R"("hello","greet")", ""), kArgsScript);
  Ran list = As({"extension", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("NAME"), std::string::npos) << list.out;
  // The spacing between columns is checked exactly, so changing column widths breaks this line.
  EXPECT_NE(list.out.find("hello  1.0.0    account  own copy"), std::string::npos) << list.out;
  Ran plain = As({"extension", "list", "--plain"});
  // The plain form is tab-separated, with an empty last column and a newline after it.
  EXPECT_EQ(plain.out, "hello\t1.0.0\taccount\t\n");
  Ran ok = As({"extension", "verify"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "✓ hello 1.0.0 (account): signed evidence and every file check out\n");
  // Verifying a name that is not installed prints nothing on standard output.
  EXPECT_EQ(As({"extension", "verify", "absent"}).out, "");

  // One byte changed in a placed file: refused, and the command no longer runs.
  const std::string file = roots_.AccountRegistry(acct_.home, acct_.uid).root + "/hello/1.0.0/files/bin/s";
  const std::string good = testsupport::ReadText(file);
  ASSERT_FALSE(good.empty());
  std::string body = good;
  // The script ends in a newline, so size-2 is the last byte before it. The length stays the same
  // and only the content no longer matches the signed sums.
  body[body.size() - 2] = 'X';
  testsupport::WriteText(file, body);
  Ran bad = As({"extension", "verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("✗ hello 1.0.0 (account): ")) << bad.out;
  EXPECT_EQ(bad.err, "vormeld: extension verify: 1 copy(ies) refused\n");
  Ran run = As({"hello", "greet"});
  // A refused copy is not run, so the status is 1 rather than the 64 for a missing <to>.
  EXPECT_EQ(run.status, 1) << run.out << run.err;

  // A copy that does not check out is not removed.
  Ran kept = As({"extension", "uninstall", "hello"});
  // Uninstall also verifies first and refuses to remove a copy that fails.
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("so nothing was removed"), std::string::npos) << kept.err;
  // Restores the original bytes so the copy checks out again and the next uninstall can go ahead.
  testsupport::WriteText(file, good);
  Ran gone = As({"extension", "uninstall", "hello"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(As({"extension", "list"}).out, "no box extensions installed\n");
}

// Usage errors exit 64 and refusals exit 1. The elevated-run forms (--staged, --machine with
// --uid) and --uid 0 are refused for the account.
TEST_F(ExtensionCLI, ArgumentChecksAndTheGuard) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  for (const Case& c : std::vector<Case>{
           {{"extension", "zap"}, 64, "extension: unknown subcommand \"zap\""},
           {{"extension", "list", "x"}, 64, "extension list: unexpected argument(s): x"},
           {{"extension", "install", "a", "--port", "8080"}, 64, "extension install: expected one <name>, got 2"},
           {{"extension", "enable"}, 64, "extension enable: expected one <name>, got 0"},
           {{"extension", "uninstall", "a", "--user-only", "--machine"},
            64,
            "--user-only and --machine name different copies; give one"},
           {{"extension", "update", "--port=1"}, 64, "extension update: unexpected option(s): --port=1"},
           {{"extension", "install", "a", "--staged", "/tmp/x"},
            1,
            "extension install: --staged, --machine with --uid, and the allow-list write are set only by the "
            "elevated re-run"},
           {{"extension", "uninstall", "a", "--machine", "--uid", "501"}, 1, "set only by the elevated re-run"},
           {{"extension", "update", "nope"},
            1,
            "extension update nope: not installed (no copy to update): use vormeld extension install nope"},
           {{"extension", "enable", "nope", "--user", "x", "--uid", "3"},
            1,
            "extension enable: give --user or --uid, not both"},
           {{"extension", "enable", "nope", "--uid", "0"},
            1,
            "extension enable: extension code never runs as root: run it as the account"},
       }) {
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    Ran r = As(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // Root runs only the re-run forms.
  for (const std::string verb : {"list", "verify", "update"}) {
    Ran r = vormel::vormeld::testing::RunProgram(VORMELD_EXT_PATH, {"extension", verb});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vormeld: extension " + verb + ": extension code never runs as root: run it as the account\n");
  }
}

// The root side of machine copies, run as root the way the elevated re-run
// runs it, over a root-owned scratch tree standing for the system root.
class ExtensionMachineCLI : public ExtensionCLI {
 protected:
  // Adds a root-owned scratch system root, its etc folder, and a machine registry handle that
  // matches what the root runs use.
  void SetUp() override {
    ExtensionCLI::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that call, so this check stops here as well.
    if (IsSkipped() || HasFatalFailure()) return;
    // The machine registry's files pass the root-secure check only below
    // root-owned folders nobody else can write.
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/opt"}) {
      std::string tmpl = std::string(parent) + "/vormel-ext-machine-XXXXXX";
      // mkdtemp fills in the XXXXXX in place; a parent that is missing or unwritable is simply
      // skipped.
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      ::chmod(tmpl.c_str(), 0755);
      const std::string probe = tmpl + "/probe";
      testsupport::WriteText(probe, "");
      ::chmod(probe.c_str(), 0644);
      // A real file is probed so the whole chain of parent folders is checked the same way the
      // registry's files will be.
      const bool ok = vormel::root_secure::IsRootSecure(probe).has_value();
      ::unlink(probe.c_str());
      if (!ok) {
        // A rejected candidate is removed so nothing is left in the system folders.
        std::filesystem::remove_all(tmpl);
        continue;
      }
      system_root_ = tmpl;
      break;
    }
    ASSERT_FALSE(system_root_.empty()) << "no root-owned folder for the machine registry";
    ASSERT_EQ(::mkdir((system_root_ + "/etc").c_str(), 0755), 0);
    // The allow file is not created here; several tests check that it is still absent.
    allow_ = system_root_ + "/etc/extensions-allow";
    // This handle lets tests Get and Lock the machine registry directly, next to the program's
    // root runs.
    machine_.root = system_root_ + "/extensions";
    machine_.scope = "machine";
    machine_.uid = 0;
    machine_.secure = vormel::ext_registry::RequireRootSecureFile;
    // Staged packages go below the account's home; the folder is cleared first because StageHello
    // requires its mkdir to succeed.
    stage_parent_ = acct_.home + "/vormel-stage-test";
    std::filesystem::remove_all(stage_parent_);
  }
  void TearDown() override {
    // The fixture's own folders are removed before the base TearDown clears the user folder.
    if (!stage_parent_.empty()) std::filesystem::remove_all(stage_parent_);
    if (!system_root_.empty()) std::filesystem::remove_all(system_root_);
    ExtensionCLI::TearDown();
  }

  // The signed package staged as the account, as the invoker's side does.
  std::string StageHello() {
    extension::testing::PackageOptions o;
    o.name = "hello";
    o.files = kArgsScript;
    // This manifest gives greet only the <to> argument and no flags, which is why machine-copy
    // runs print "flags":{}.
    o.manifest = Manifest("hello", Cmd(R"("hello","greet")", R"("args":[{"name":"to","required":true}],)"),
                          R"("bin/s","bin/fail")");
    extension::Input in = maker_.Make(o);
    in.entry.api = 1;
    in.entry.min_vormeld = "0.0.1";
    const std::string parent = stage_parent_;
    // Returns the stage folder path, or text starting with "error:" or "mkdir failed", so callers
    // check that it begins with stage_parent_.
    return testsupport::RunAs(acct_, [&]() -> std::string {
      if (::mkdir(parent.c_str(), 0700) != 0) return "mkdir failed";
      ::setenv("TMPDIR", parent.c_str(), 1);
      auto dir = vormel::ext_install::Stage(in);
      return dir ? *dir : "error: " + dir.error().Text();
    });
  }

  // Runs the program as root from the test process, the way the elevated re-run would, with no
  // HOME and with the scratch system root.
  Ran AsRoot(const std::vector<std::string>& args) {
    std::string path_env = "PATH=/usr/bin:/bin", key_env = "VORMEL_TEST_EXTENSION_KEY=" + maker_.KeyText(),
                root_env = "VORMEL_TEST_EXTENSION_SYSTEM_ROOT=" + system_root_;
    std::vector<char*> env = {path_env.data(), key_env.data(), root_env.data(), nullptr};
    vormel::vormeld::testing::RunOptions o;
    o.env = env.data();
    o.dir = "/";
    return vormel::vormeld::testing::RunProgram(VORMELD_EXT_PATH, args, o);
  }

  // The account's uid as text, for --uid words and expected messages.
  std::string uid() const { return std::to_string(acct_.uid); }

  // Path of the allow file inside the scratch etc folder.
  std::string allow_;
  std::string stage_parent_;
  extension::Registry machine_;
};

TEST_F(ExtensionMachineCLI, InstallEnableDisableListAndRemoveMachineCopy) {
  const std::string stage = StageHello();
  ASSERT_TRUE(stage.starts_with(stage_parent_ + "/")) << stage;

  // --staged and --uid are the elevated re-run's own forms, accepted here because the run is root.
  Ran placed = AsRoot({"extension", "install", "hello", "--staged", stage, "--uid", uid()});
  ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
  EXPECT_EQ(placed.out, "✓ hello 1.0.0 placed in " + machine_.root + "/hello/1.0.0\n");
  auto got = machine_.Get("hello");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, "1.0.0");
  // Nobody is enabled by the install alone.
  struct stat st{};
  // stat failing means the install wrote no allow file.
  EXPECT_NE(::stat(allow_.c_str(), &st), 0);

  Ran listed = As({"extension", "list", "--plain"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("hello\t1.0.0\tmachine"), std::string::npos) << listed.out;
  Ran refused = As({"hello", "greet", "bob"});
  EXPECT_EQ(refused.status, 1);
  // An account that is not enabled is refused, and the message names the exact enable command an
  // admin would run.
  EXPECT_EQ(refused.err, "vormeld: vormeld hello: hello installed, not enabled for " + acct_.name +
                             "; ask an admin to run: vormeld extension enable hello --user " + acct_.name + "\n");
  // Root never runs the machine copy's commands, nor lists them.
  Ran as_root = AsRoot({"hello", "greet", "bob"});
  EXPECT_EQ(as_root.status, 1);
  EXPECT_EQ(as_root.out, "");
  EXPECT_EQ(as_root.err, "vormeld: vormeld hello: extension code never runs as root: run it as the account\n");
  Ran root_other = AsRoot({"nothere"});
  EXPECT_EQ(root_other.status, 64);
  EXPECT_NE(root_other.err.find("vormeld: unknown command \"nothere\""), std::string::npos) << root_other.err;

  // Each allow line has the form "<name> <uid>\n".
  const std::string line = "hello " + uid() + "\n";
  Ran on = AsRoot({"extension", "enable", "hello", "--uid", uid()});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "✓ hello enabled for " + acct_.name + " (uid " + uid() + ") in " + allow_ + "\n");
  EXPECT_EQ(testsupport::ReadText(allow_), line);
  ASSERT_EQ(::stat(allow_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The allow file is root-owned with mode 0644, so accounts can read it but not change it.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Enabling twice reports the existing line and leaves the file byte for byte the same.
  Ran again = AsRoot({"extension", "enable", "hello", "--uid", uid()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "✓ hello was already enabled for " + acct_.name + " (uid " + uid() + ")\n");
  EXPECT_EQ(testsupport::ReadText(allow_), line);

  Ran run = As({"hello", "greet", "bob"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Empty flags, because StageHello's manifest declares none.
  EXPECT_EQ(run.out, R"({"flags":{},"args":{"to":"bob"}})"
                     "\n");
  Ran root_help = AsRoot({"--help"});
  EXPECT_EQ(root_help.status, 0);
  // Root's help never lists machine commands, while the enabled account's help does.
  EXPECT_EQ(root_help.out.find("Extension commands:"), std::string::npos) << root_help.out;
  EXPECT_NE(As({"--help"}).out.find("\nExtension commands:\n"), std::string::npos);

  Ran off = AsRoot({"extension", "disable", "hello", "--uid", uid()});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "✓ hello disabled for " + acct_.name + " (uid " + uid() + ") in " + allow_ + "\n");
  // Disable leaves an empty allow file rather than deleting it.
  EXPECT_EQ(testsupport::ReadText(allow_), "");
  EXPECT_NE(As({"hello", "greet", "bob"}).status, 0);

  // Removal drops the copy and every allow line naming it.
  ASSERT_EQ(AsRoot({"extension", "enable", "hello", "--uid", uid()}).status, 0);
  Ran gone = AsRoot({"extension", "uninstall", "hello", "--machine", "--uid", uid()});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_FALSE(machine_.Get("hello"));
  EXPECT_EQ(testsupport::ReadText(allow_), "");
  EXPECT_EQ(As({"extension", "list"}).out, "no box extensions installed\n");
}

// Refusals from root must not create or change the allow file.
TEST_F(ExtensionMachineCLI, EnableRefusalsLeaveTheAllowFileAlone) {
  // No machine copy: nothing to enable, and no file is written.
  Ran absent = AsRoot({"extension", "enable", "hello", "--uid", uid()});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("extension enable hello: not installed machine-wide"), std::string::npos) << absent.err;
  struct stat st{};
  EXPECT_NE(::stat(allow_.c_str(), &st), 0);

  // A moved config folder in root's environment is refused before any write.
  std::string path_env = "PATH=/usr/bin:/bin", root_env = "VORMEL_TEST_EXTENSION_SYSTEM_ROOT=" + system_root_,
              etc_env = "VORMEL_SYSTEM_ETC=" + system_root_ + "/etc";
  std::vector<char*> env = {path_env.data(), root_env.data(), etc_env.data(), nullptr};
  vormel::vormeld::testing::RunOptions o;
  o.env = env.data();
  Ran moved =
      vormel::vormeld::testing::RunProgram(VORMELD_EXT_PATH, {"extension", "disable", "hello", "--uid", uid()}, o);
  EXPECT_EQ(moved.status, 1);
  EXPECT_NE(moved.err.find("refusing to write a moved config root"), std::string::npos) << moved.err;

  // A stage the account does not own is refused and places nothing.
  const std::string stage = StageHello();
  ASSERT_TRUE(stage.starts_with(stage_parent_ + "/")) << stage;
  // --uid 1 names an account other than the stage's owner.
  Ran other = AsRoot({"extension", "install", "hello", "--staged", stage, "--uid", "1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_FALSE(machine_.Get("hello"));
}

// A root write facing a held registry lock fails at once. The account, having no terminal, gets
// only the sudo command to run.
TEST_F(ExtensionMachineCLI, EnableFailsAtOnceWhileAnotherWriterHoldsTheRegistry) {
  const std::string stage = StageHello();
  ASSERT_TRUE(stage.starts_with(stage_parent_ + "/")) << stage;
  ASSERT_EQ(AsRoot({"extension", "install", "hello", "--staged", stage, "--uid", uid()}).status, 0);

  // Another process's writer lock: the write does not wait for it.
  {
    // Lock returns a callable that releases the lock; the test process holds it while the program
    // runs.
    auto held = machine_.Lock();
    ASSERT_TRUE(held) << held.error().Text();
    Ran locked = AsRoot({"extension", "enable", "hello", "--uid", uid()});
    // Status 1 arrives while the lock is still held, so the program did not wait for it.
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, "");
    EXPECT_NE(locked.err.find("extension: the registry is locked by another writer"), std::string::npos) << locked.err;
    struct stat st{};
    EXPECT_NE(::stat(allow_.c_str(), &st), 0) << "written under another writer's lock";
    (*held)();
  }
  // After the lock is released, the same enable succeeds and writes the line.
  Ran freed = AsRoot({"extension", "enable", "hello", "--uid", uid()});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(testsupport::ReadText(allow_), "hello " + uid() + "\n");

  // An account without a terminal is told the command root would run.
  for (const std::string verb : {"enable", "disable"}) {
    SCOPED_TRACE(verb);
    Ran r = As({"extension", verb, "hello"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vormeld: run it from a terminal so it can ask for elevation; or run: sudo " + program_ +
                         " extension " + verb + " hello --uid " + uid() + "\n");
  }
  // The refused account runs left the allow file as it was.
  EXPECT_EQ(testsupport::ReadText(allow_), "hello " + uid() + "\n");
}

// The loopback HTTPS catalog the account's runs read, with the signed
// packages published on it.
struct LoopbackCatalog {
  // The words the account's runs need to read it; empty when it cannot run.
  std::vector<std::string> Open() {
    // An empty result tells SetUp the catalog cannot be used.
    if (!server.ok()) return {};
    // The account reads the test CA from a folder it can pass; the server's
    // own folder also holds its keys.
    if (::chmod(ca_dir.path().c_str(), 0755) != 0) return {};
    const std::string ca = ca_dir.Join("ca.pem");
    testsupport::WriteText(ca, testsupport::ReadText(server.ca_file()));
    if (::chmod(ca.c_str(), 0644) != 0) return {};
    // The catalog is served under base()/files, and the account's runs trust the copied CA.
    return {"VORMEL_TEST_EXTENSION_CATALOG=" + server.base() + "/files", "VORMEL_TEST_EXTENSION_CA=" + ca};
  }

  // A signed package added to the production list.
  void Publish(extension::testing::PackageMaker& maker, const std::string& name, const std::string& commands,
               std::vector<extension::testing::PackageFile> files) {
    // Builds and signs a package the same way Place does, but serves it instead of placing it.
    extension::testing::PackageOptions o;
    o.name = name;
    std::string listed;
    for (const auto& f : files) listed += (listed.empty() ? "\"" : ",\"") + f.path + "\"";
    o.files = std::move(files);
    o.manifest = Manifest(name, commands, listed);
    extension::Input in = maker.Make(o);
    ASSERT_FALSE(in.zip.empty());
    in.entry.api = 1;
    in.entry.min_vormeld = "0.0.1";
    // The zip, sums and signature are served at the paths named in the entry.
    server.Put(in.entry.zip, in.zip);
    server.Put(in.entry.sums, in.sums);
    server.Put(in.entry.sig, in.sig);
    auto entry = vormel::json::Marshal(in.entry);
    ASSERT_TRUE(entry);
    // entries builds up, so each Publish rewrites the production list with every package published
    // so far; after a and b, it holds both.
    entries += (entries.empty() ? "" : ",") + *entry;
    server.Put("extensions/production.json",
               R"({"channel":"production","updated":"today","extensions":[)" + entries + "]}");
  }

  testsupport::HttpsServer server;
  testsupport::TempDir ca_dir;
  std::string entries;
};

// Installs through the built program from the loopback HTTPS catalog, the
// way an account installs from the channel's.
class ExtensionCatalogCLI : public ExtensionCLI {
 protected:
  // Adds the loopback catalog to the account's environment; the test is skipped when the HTTPS
  // server did not start.
  void SetUp() override {
    ExtensionCLI::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!catalog_.server.ok()) GTEST_SKIP() << catalog_.server.why();
    extra_env_ = catalog_.Open();
    ASSERT_FALSE(extra_env_.empty());
  }

  void Publish(const std::string& name, const std::string& commands,
               std::vector<extension::testing::PackageFile> files) {
    catalog_.Publish(maker_, name, commands, std::move(files));
  }

  // The exact success line of an account install of version 1.0.0.
  std::string Installed(const std::string& name) const {
    return "✓ " + name + " 1.0.0 installed for " + acct_.name + " (own copy)\n";
  }

  LoopbackCatalog catalog_;
};

TEST_F(ExtensionCatalogCLI, InstallOwnCopyThenRunItsCommands) {
  Publish("hello", kHelloCommands, kArgsScript);
  // A name missing from the catalog fails with status 1.
  Ran absent = As({"extension", "install", "nope", "--user-only"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_NE(absent.err.find("no nope in the production catalog"), std::string::npos) << absent.err;

  Ran in = As({"extension", "install", "hello", "--user-only"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_EQ(in.out, Installed("hello"));
  EXPECT_EQ(As({"extension", "list", "--plain"}).out, "hello\t1.0.0\taccount\t\n");
  // An installed copy must behave exactly like a placed one.
  ExpectHelloCommands([this](const std::vector<std::string>& args) { return As(args); });
  Ran ok = As({"extension", "verify"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "✓ hello 1.0.0 (account): signed evidence and every file check out\n");
}

// a provides "deploy" and b provides "deploy prod", so installing b clashes on the path "deploy".
TEST_F(ExtensionCatalogCLI, ConflictNeedsAnAnswerAndOverrideRecordsIt) {
  Publish("a", Cmd(R"("deploy")", ""), {{"bin/s", "#!/bin/sh\necho a\n", 0755}});
  Publish("b", Cmd(R"("deploy","prod")", ""), {{"bin/s", "#!/bin/sh\necho b\n", 0755}});
  ASSERT_EQ(As({"extension", "install", "a", "--user-only"}).out, Installed("a"));
  Ran a = As({"deploy"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "a\n");

  // No terminal to ask: the install fails and changes nothing.
  const std::string overrides = roots_.AccountRegistry(acct_.home, acct_.uid).root + "/overrides.json";
  Ran unanswered = As({"extension", "install", "b", "--user-only"});
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_EQ(unanswered.out, "");
  EXPECT_EQ(unanswered.err,
            "vormeld: extension install b: a command path another extension already provides needs an answer: "
            "deploy (provided by another extension); answer with --override <path> or --keep <path>\n");
  EXPECT_EQ(As({"extension", "list", "--plain"}).out, "a\t1.0.0\taccount\t\n");
  // The failed install wrote no overrides file.
  EXPECT_FALSE(std::filesystem::exists(overrides));

  Ran won = As({"extension", "install", "b", "--user-only", "--override", "deploy"});
  ASSERT_EQ(won.status, 0) << won.err;
  EXPECT_EQ(won.out, Installed("b"));
  const std::string text = testsupport::ReadText(overrides);
  // The file carries the version field "v": 1.
  EXPECT_NE(text.find("\"v\": 1"), std::string::npos) << text;
  auto decoded = extension::DecodeOverrides(text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->box.size(), 1u) << text;
  EXPECT_EQ(decoded->box[0].path, (std::vector<std::string>{"deploy"}));
  EXPECT_EQ(decoded->box[0].winner, "b");
  // The record names the path, the extension that wins it, and the ones it won over.
  EXPECT_EQ(decoded->box[0].over, (std::vector<std::string>{"a"}));

  // After the override, "deploy prod" runs b's script.
  Ran prod = As({"deploy", "prod"});
  EXPECT_EQ(prod.status, 0) << prod.err;
  EXPECT_EQ(prod.out, "b\n");
}

// A stand-in for sudo, found where the test build looks for its elevation
// programs: the account's run of it hands its words to the test, which runs
// them as root the way sudo would (SUDO_UID, SUDO_GID and SUDO_USER set, the
// environment it is given) and hands back the root run's output and status.
class StandInSudo {
 public:
  // The root environment is the caller's words followed by SUDO_UID, SUDO_GID, SUDO_USER and
  // HOME=/root. A folder in /run holds a bin/sudo script and two FIFOs. The script writes its
  // arguments, one per line, into req, waits for an exit code on done, then copies out and err to
  // its own outputs.
  StandInSudo(const testsupport::TestAccount& invoker, std::vector<std::string> root_env)
      : env_words_(std::move(root_env)) {
    for (std::string v : {"SUDO_UID=" + std::to_string(invoker.uid), "SUDO_GID=" + std::to_string(invoker.gid),
                          "SUDO_USER=" + invoker.name, std::string("HOME=/root")}) {
      env_words_.push_back(v);
    }
    // env_ points into env_words_, so env_words_ must not change after this; copying is deleted
    // for the same reason.
    for (auto& w : env_words_) env_.push_back(w.data());
    env_.push_back(nullptr);
    std::string tmpl = "/run/vormel-sudo-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // q opens a single-quoted path into the folder, so the paths written into the script stay
    // quoted.
    const std::string bin = dir_ + "/bin", q = "'" + dir_ + "/";
    if (::chmod(dir_.c_str(), 0755) != 0 || ::mkdir(bin.c_str(), 0755) != 0) return;
    // The FIFOs are made 0600, then chmod'ed to 0666 so the account's script can open them; chmod
    // is not affected by the umask.
    for (const char* f : {"/req", "/done"}) {
      if (::mkfifo((dir_ + f).c_str(), 0600) != 0 || ::chmod((dir_ + f).c_str(), 0666) != 0) return;
    }
    // "done" is opened first, for reading and writing, so the answer waits
    // in it however late the script reads.
    testsupport::WriteText(bin + "/sudo", "#!/bin/sh\n[ \"$1\" = -n ] && shift\nexec 3<>" + q +
                                              "done'\nprintf '%s\\n' \"$@\" >" + q + "req'\nread code <&3\ncat " + q +
                                              "out'\ncat " + q + "err' >&2\nexit \"$code\"\n");
    if (::chmod((bin + "/sudo").c_str(), 0755) != 0) return;
    // Opening req without blocking keeps the constructor from waiting for a writer.
    ok_ = Listen();
  }
  ~StandInSudo() {
    if (req_ >= 0) ::close(req_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  StandInSudo(const StandInSudo&) = delete;
  StandInSudo& operator=(const StandInSudo&) = delete;

  bool ok() const { return ok_; }
  std::string bin() const { return dir_ + "/bin"; }
  // The end the requests arrive on, for the caller's poll.
  int fd() const { return req_; }

  // Reads the request that made fd readable, runs it as root and answers.
  void Serve() {
    // Reads one request, splits it into words, runs them as root with the stored environment,
    // writes out and err, then answers with the code.
    std::string words;
    char buf[4096];
    for (;;) {
      // Reads until end of input. EAGAIN means the writer is still open but has not finished, so
      // it polls up to a second and tries again.
      const ssize_t n = ::read(req_, buf, sizeof buf);
      if (n > 0) {
        words.append(buf, std::size_t(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd p{req_, POLLIN, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the script closed req after its printf, so the request is complete.
      break;
    }
    // The writer is gone: a fresh end waits for the next request.
    ::close(req_);
    ok_ = Listen();
    std::vector<std::string> argv;
    // Splits on newlines; "a\nb\n" gives {"a","b"}, and the trailing newline adds no empty word.
    for (std::size_t at = 0; at < words.size();) {
      std::size_t nl = words.find('\n', at);
      if (nl == std::string::npos) nl = words.size();
      argv.push_back(words.substr(at, nl - at));
      at = nl + 1;
    }
    Ran r;
    // Only a non-empty request is run and recorded; otherwise r keeps its defaults.
    if (!argv.empty()) {
      runs.push_back(argv);
      vormel::vormeld::testing::RunOptions o;
      o.env = env_.data();
      o.dir = "/";
      r = vormel::vormeld::testing::RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
    }
    // out and err are written before the code is sent, because the script copies them only after
    // it reads the code.
    for (const auto& [name, text] : {std::pair{"/out", r.out}, std::pair{"/err", r.err}}) {
      testsupport::WriteText(dir_ + name, text);
      ::chmod((dir_ + name).c_str(), 0644);
    }
    // The script holds done open for reading and writing, so a non-blocking open for writing finds
    // a reader and does not fail.
    const int done = ::open((dir_ + "/done").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (done < 0) return;
    // A negative status is answered as 127.
    const std::string code = std::to_string(r.status < 0 ? 127 : r.status) + "\n";
    if (::write(done, code.data(), code.size()) != ssize_t(code.size())) ADD_FAILURE() << "answering sudo";
    ::close(done);
  }

  // Tests clear this and count entries to see how many elevations happened.
  std::vector<std::vector<std::string>> runs;  // the words of each root run

 private:
  bool Listen() {
    // Stores the new descriptor in req_, which the destructor closes.
    req_ = ::open((dir_ + "/req").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return req_ >= 0;
  }

  std::vector<std::string> env_words_;
  std::vector<char*> env_;
  std::string dir_;
  int req_ = -1;
  bool ok_ = false;
};

// A run on a real terminal: its controlling terminal, standard input and
// standard error; standard output apart.
struct TermRan {
  // -1 until the run is waited for.
  int status = -1;
  // out is the standard output file; term is everything the terminal showed.
  std::string out, term;
  std::vector<std::string> staged_at_prompt;  // the stage folder's entries when the question came
};

// Machine copies installed, enabled and removed by the account from a
// terminal, through one elevation each, over the loopback catalog.
class ExtensionTerminalCLI : public ExtensionMachineCLI {
 protected:
  // Adds the catalog, a 0700 stage folder owned by the account, and the sudo script that runs root
  // requests with the same environment AsRoot uses.
  void SetUp() override {
    ExtensionMachineCLI::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!catalog_.server.ok()) GTEST_SKIP() << catalog_.server.why();
    extra_env_ = catalog_.Open();
    ASSERT_FALSE(extra_env_.empty());
    const std::string parent = stage_parent_;
    ASSERT_EQ(
        testsupport::RunAs(acct_, [&]() -> std::string { return ::mkdir(parent.c_str(), 0700) == 0 ? "ok" : "mkdir"; }),
        "ok");
    sudo_.emplace(acct_, std::vector<std::string>{"PATH=/usr/bin:/bin", "VORMEL_TEST_EXTENSION_KEY=" + maker_.KeyText(),
                                                  "VORMEL_TEST_EXTENSION_SYSTEM_ROOT=" + system_root_});
    ASSERT_TRUE(sudo_->ok());
    // TMPDIR sends the account's staging into stage_parent_, where Staged() can see it.
    extra_env_.push_back("TMPDIR=" + stage_parent_);
    // This points the program at the folder holding the sudo script when it looks for its
    // elevation programs.
    extra_env_.push_back("VORMEL_TEST_EXTENSION_PROGRAM_DIR=" + sudo_->bin());
  }

  std::vector<std::string> Staged() const {
    // Lists the stage folder. With error_code, a missing folder gives an empty list instead of
    // throwing.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stage_parent_, ec)) names.push_back(e.path().string());
    return names;
  }

  // The program as the account on a fresh terminal; answer is typed once
  // the question's "[y/N] " shows, and the stand-in sudo serves meanwhile.
  TermRan OnTerminal(const std::vector<std::string>& args, const std::string& answer) {
    // Starts the program as the account on a fresh terminal with standard output sent to a file.
    // It serves sudo requests while reading the terminal, and types the answer once when the
    // question shows.
    TermRan r;
    auto pty = testsupport::PtyPair::Open();
    if (!pty) {
      ADD_FAILURE() << pty.error().Text();
      return r;
    }
    testsupport::TempDir scratch;
    const std::string out_path = scratch.Join("out");
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> words = {program_}, env_words = {"HOME=" + acct_.home, "PATH=/usr/bin:/bin",
                                                              "VORMEL_TEST_EXTENSION_KEY=" + maker_.KeyText(),
                                                              "VORMEL_TEST_EXTENSION_SYSTEM_ROOT=" + system_root_};
    words.insert(words.end(), args.begin(), args.end());
    env_words.insert(env_words.end(), extra_env_.begin(), extra_env_.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    for (auto& w : env_words) envp.push_back(w.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // In the child: a new session, the terminal made controlling, standard input and error on it,
    // then groups, gid and uid dropped in that order, since after setuid the gid can no longer be
    // changed. 120 marks a setup failure and 121 an execve failure.
    const int slave = pty->slave();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0 || ::dup2(slave, 2) < 0 ||
          ::dup2(out_fd, 1) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(acct_.gid) != 0 ||
          ::setuid(acct_.uid) != 0 || ::chdir("/") != 0)
        ::_exit(120);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(121);
    }
    ::close(out_fd);
    // The parent's copy of the terminal end is closed, so reading the master ends once the child's
    // copies close.
    pty->CloseSlave();
    if (pid < 0) {
      ADD_FAILURE() << "fork";
      return r;
    }
    bool typed = false, exited = false;
    int ws = 0;
    // A bound on the rounds, not a time to assert: a run that never ends
    // is ended and reported.
    for (int round = 0; round < 3000; round++) {
      pollfd fds[2] = {{pty->master(), POLLIN, 0}, {sudo_->fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, 100);
      // A waiting sudo request is served before the terminal is read, since the program is blocked
      // until its answer comes.
      if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) sudo_->Serve();
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const ssize_t got = ::read(pty->master(), buf, sizeof buf);
        if (got > 0) r.term.append(buf, std::size_t(got));
        // A failed or empty read means every copy of the terminal is closed.
        if (got <= 0) {
          // Every copy of the terminal is closed: the run is ending.
          if (!exited) exited = ::waitpid(pid, &ws, 0) == pid;
          break;
        }
      }
      // The stage folder is listed at the moment the question shows, before any answer can remove
      // it.
      if (!typed && r.term.find("[y/N] ") != std::string::npos) {
        r.staged_at_prompt = Staged();
        typed = true;
        if (::write(pty->master(), answer.data(), answer.size()) != ssize_t(answer.size())) ADD_FAILURE() << "typing";
      }
      // Reaps without blocking so a finished run is known while the terminal is still being read.
      if (!exited && ::waitpid(pid, &ws, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
      ADD_FAILURE() << "the run did not end; terminal so far:\n" << r.term;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
    }
    // A signal death is reported as 128 plus the signal; SIGINT gives the 128 + SIGINT the ctrl-c
    // case expects.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = testsupport::ReadText(out_path);
    return r;
  }

  LoopbackCatalog catalog_;
  std::optional<StandInSudo> sudo_;
};

TEST_F(ExtensionTerminalCLI, MachineInstallAsksElevatesOnceAndLeavesNoStage) {
  catalog_.Publish(maker_, "hello", kHelloCommands, kArgsScript);
  // The expected question, matched exactly in the terminal text.
  const std::string question = "fix: install hello 1.0.0 for every account on this Mac into " + machine_.root +
                               " and its LaunchAgents into /Library/LaunchAgents, as root through an elevation "
                               "prompt? [y/N] ";

  // Without a terminal nothing can ask: refused, and nothing staged stays.
  Ran bare = As({"extension", "install", "hello"});
  EXPECT_EQ(bare.status, 1);
  // Without a terminal the install is refused and no stage folder is left.
  EXPECT_EQ(bare.err, "vormeld: extension install hello: run it from a terminal so it can ask for elevation\n");
  EXPECT_EQ(Staged(), std::vector<std::string>{});

  // Every way out that places nothing: declined, interrupted at the
  // question, and a root run that fails (another writer holds the registry).
  struct Case {
    std::string name, answer;
    bool lock;
    int status;
    std::size_t root_runs;
    std::string term_part;
  };
  // The three cases: "n" declines; \x03 at the question makes the terminal send SIGINT; and a held
  // lock makes the single root run fail.
  for (const Case& c : std::vector<Case>{
           {"declined", "n\n", false, 1, 0, "vormeld: extension install hello: consent declined; nothing was changed"},
           {"ctrl-c", "\x03", false, 128 + SIGINT, 0, question},
           {"root run fails", "y\n", true, 1, 1, "vormeld: extension install hello: the elevated run failed: "},
       }) {
    SCOPED_TRACE(c.name);
    sudo_->runs.clear();
    // A default Unlock is empty and is called only if a lock was taken.
    extension::Registry::Unlock unlock;
    if (c.lock) {
      auto held = machine_.Lock();
      ASSERT_TRUE(held) << held.error().Text();
      unlock = std::move(*held);
    }
    TermRan r = OnTerminal({"extension", "install", "hello"}, c.answer);
    if (unlock) unlock();
    EXPECT_EQ(r.status, c.status) << r.term;
    EXPECT_NE(r.term.find(question), std::string::npos) << r.term;
    EXPECT_NE(r.term.find(c.term_part), std::string::npos) << r.term;
    // The package is staged before the question, and every way out removes the stage.
    ASSERT_EQ(r.staged_at_prompt.size(), 1u) << "the package is staged before the question";
    EXPECT_TRUE(r.staged_at_prompt[0].starts_with(stage_parent_ + "/vormeld-stage-")) << r.staged_at_prompt[0];
    EXPECT_EQ(Staged(), std::vector<std::string>{}) << "the stage outlived the run";
    EXPECT_EQ(sudo_->runs.size(), c.root_runs);
    EXPECT_FALSE(machine_.Get("hello"));
  }
  sudo_->runs.clear();
  TermRan in = OnTerminal({"extension", "install", "hello"}, "y\n");
  ASSERT_EQ(in.status, 0) << in.term;
  EXPECT_EQ(in.out, "vormeld: elevated run started (uid 0)\n✓ hello 1.0.0 placed in " + machine_.root +
                        "/hello/1.0.0\n✓ hello 1.0.0 installed machine-wide\n");
  EXPECT_EQ(Staged(), std::vector<std::string>{});
  ASSERT_EQ(sudo_->runs.size(), 1u);
  ASSERT_EQ(in.staged_at_prompt.size(), 1u);
  // The one root run gets --elevated-run, then the install words with the stage folder and the
  // account's uid.
  EXPECT_EQ(sudo_->runs[0], (std::vector<std::string>{program_, "--elevated-run", "extension", "install", "hello",
                                                      "--staged", in.staged_at_prompt[0], "--uid", uid()}));
  auto got = machine_.Get("hello");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, "1.0.0");

  // Enabled for the account through the same elevation: the root run's
  // line, then the invoker's from the file read back.
  const std::string enabled = "✓ hello enabled for " + acct_.name + " (uid " + uid() + ") in " + allow_ + "\n";
  // Enable prints its line twice: once from the root run, once from the invoker reading the allow
  // file back.
  TermRan on = OnTerminal({"extension", "enable", "hello"}, "y\n");
  ASSERT_EQ(on.status, 0) << on.term;
  EXPECT_EQ(on.out, "vormeld: elevated run started (uid 0)\n" + enabled + enabled);
  Ran run = As({"hello", "greet", "bob"});
  EXPECT_EQ(run.status, 0) << run.err;
  // "loud":false, because the catalog's package uses kHelloCommands, which declares the flag.
  EXPECT_EQ(run.out, R"({"flags":{"loud":false},"args":{"to":"bob"}})"
                     "\n");

  // And removed the same way: the copy and its allow line go.
  TermRan gone = OnTerminal({"extension", "uninstall", "hello"}, "y\n");
  EXPECT_EQ(gone.status, 0) << gone.term;
  EXPECT_FALSE(machine_.Get("hello"));
  EXPECT_EQ(testsupport::ReadText(allow_), "");
  EXPECT_EQ(As({"extension", "list"}).out, "no box extensions installed\n");
}

}  // namespace
