#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/offline_verbs/verbs.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/boot_unit.h"
#include "daemon/internal/service_unit/render.h"
#include "daemon/internal/tenant_store/pending.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::offline_verbs {
namespace {

using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// Marker error that every usage error from TestEnv wraps, so RunVerb can tell usage errors from
// other failures with errors::Is instead of by matching text.
const errors::Error kUsage = errors::New("usage");

// The help tree's part, as a test sees it: help shows as "help <path>", a
// usage error is the message, a blank line and "help <path>" (with
// " [flags]" when the flags come along), wrapping kUsage.
Env TestEnv(std::FILE* out, std::FILE* err) {
  Env env;
  env.out = out;
  env.err = err;
  // A fixed clock keeps the added= stamps and the knock times in the expected outputs stable from
  // run to run.
  env.now = [] { return *gotime::ParseRFC3339("2026-12-16T09:15:00Z"); };
  env.usage = [](std::string_view path, const cli_help::FlagSet* fs, std::string message) {
    // Example: usage("service print", &fs, "service print: x") gives "service print: x\n\nhelp
    // service print [flags]". A null FlagSet drops " [flags]", as the unknown-subcommand and
    // left-over-argument cases expect.
    return errors::WrapAll(message + "\n\nhelp " + std::string(path) + (fs ? " [flags]" : ""), {kUsage});
  };
  env.print_help = [out](std::string_view path) { (void)Write(out, "help " + std::string(path) + "\n"); };
  // The lambda captures env by value at this point, after print_help and usage are set, so its
  // copy calls working hooks. Assigning either hook after this line would leave the copy with an
  // empty function. The result is true when help was shown (stop with success), false when parsing
  // went through (carry on), or a usage error.
  env.parse_flags = [env](std::string_view path, cli_help::FlagSet& fs,
                          const std::vector<std::string>& args) -> errors::Result<bool> {
    // A leading help word is caught before the FlagSet sees it, so it prints help even though it
    // is not a flag.
    if (!args.empty() && IsHelpWord(args[0])) {
      env.print_help(path);
      return true;
    }
    auto st = fs.Parse(args);
    if (st) return false;
    // A help flag reported by the FlagSet as ErrHelp also prints help and succeeds; the "-h" and
    // "--help" cases rely on this.
    if (errors::Is(st.error(), cli_help::ErrHelp)) {
      env.print_help(path);
      return true;
    }
    // Any other parse error gets the path as a prefix and the flags form of usage, e.g. "service
    // print: flag provided but not defined: -kinds".
    return errors::Fail(env.usage(path, &fs, std::string(path) + ": " + st.error().Text()));
  };
  // Only "auth" has an argument synopsis; FormatDevices and the empty device list show it as the
  // pairing hint.
  env.args_synopsis = [](std::string_view path) { return path == "auth" ? "<pubkey|@file>" : ""; };
  return env;
}

// What one verb run leaves behind; usage is true only when the error wraps kUsage.
struct Outcome {
  std::string err;  // "" on success, else the error's text
  bool usage = false;
  std::string out, diag;  // standard output, standard error
};

// Two open_memstream buffers stand in for stdout and stderr. The destructor closes each stream
// before it frees the buffer, because fclose does the last update of the buffer pointer.
class Streams {
 public:
  // The initializers take the addresses of obuf_, olen_, ebuf_ and elen_, which are already zeroed
  // because they are declared above out_ and err_.
  Streams() : out_(::open_memstream(&obuf_, &olen_)), err_(::open_memstream(&ebuf_, &elen_)) {}
  ~Streams() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(obuf_);
    std::free(ebuf_);
  }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  // The buffer pointer and length are current only after fflush, so each reader flushes first
  // (comma operator) and then copies.
  std::string Out() { return std::fflush(out_), std::string(obuf_, olen_); }
  std::string Err() { return std::fflush(err_), std::string(ebuf_, elen_); }

 private:
  // Declared before out_ and err_ on purpose: members initialize in declaration order, so these
  // zero initializers run before open_memstream writes through their addresses, and never after
  // it.
  char *obuf_ = nullptr, *ebuf_ = nullptr;
  std::size_t olen_ = 0, elen_ = 0;
  std::FILE* out_;
  std::FILE* err_;
};

using Verb = errors::Status (*)(const Env&, const Args&);

// Each call gets fresh streams and a fresh Env, and reads the output only after the verb has
// returned.
Outcome RunVerb(Verb verb, const Args& args) {
  Streams s;
  Env env = TestEnv(s.out(), s.err());
  auto st = verb(env, args);
  Outcome o;
  if (!st) {
    o.err = st.error().Text();
    o.usage = errors::Is(st.error(), kUsage);
  }
  o.out = s.Out();
  o.diag = s.Err();
  return o;
}

// The outcome as one text, to come back from a process run as an account.
std::string Encode(const Outcome& o) { return (o.usage ? "U" : "-") + o.err + "\x1f" + o.out + "\x1f" + o.diag; }
// Splits on the first two \x1f separators. The first character is the usage flag, the error runs
// up to the first separator, and stdout runs up to the second. Example: Encode of {usage, "e",
// "o", ""} is "Ue\x1fo\x1f", which decodes back to the same fields. A child reply with fewer than
// two separators, such as "<child chdir>", becomes an error text quoting it, so the test's error
// check fails visibly.
Outcome Decode(const std::string& s) {
  Outcome o;
  std::size_t a = s.find('\x1f'), b = s.find('\x1f', a == std::string::npos ? 0 : a + 1);
  if (a == std::string::npos || b == std::string::npos) {
    o.err = "<bad child output: " + s + ">";
    return o;
  }
  // s is not empty here, because a separator was found in it.
  o.usage = s[0] == 'U';
  o.err = s.substr(1, a - 1);
  o.out = s.substr(a + 1, b - a - 1);
  // Everything after the second separator goes to diag, including any further separators.
  o.diag = s.substr(b + 1);
  return o;
}

// ---- service ----

TEST(ServiceVerb, Print) {
  // err is matched as a prefix and out_has as a substring, so each case pins only the part of the
  // output that it is about.
  struct Case {
    const char* name;
    Args args;
    std::string err;  // prefix of the error text; "" for success
    bool usage;
    std::string out_has;
  };
  // Refusals found after flag parsing carry " [flags]" in their help suffix, as "capital kind"
  // shows. Left-over arguments are reported without it. The print-aqua host checks run in this
  // order: required, absolute, then newlines.
  const Case cases[] = {
      {"root-scheme systemd",
       {"print", "--kind", "systemd", "--vormeld", "/usr/local/vormel/bin/vormeld-guard", "--home", "/root",
        "--root-scheme"},
       "",
       false,
       "Environment=\"HOME=/root\"\nExecStart=\"/usr/local/vormel/bin/vormeld-guard\" \"serve\"\n"},
      {"percent and dollar in the home",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h/a%b$c", "--root-scheme"},
       "",
       false,
       "Environment=\"HOME=/h/a%%b$c\"\n"},
      {"all three serve flags in order",
       {"print", "--kind=systemd", "--vormeld=/g", "--user=u", "--home=/h", "--register-socket=/r", "--socket=/s",
        "--no-local"},
       "",
       false,
       "ExecStart=\"/g\" \"serve\" \"--register-socket\" \"/r\" \"--socket\" \"/s\" \"--no-local\"\n"},
      {"launchd with a user",
       {"print", "--kind", "launchd", "--vormeld", "/g", "--user", "svc", "--home", "/Users/svc", "--register-socket",
        "/var/run/q.sock"},
       "",
       false,
       "<key>UserName</key><string>svc</string>"},
      {"no kind", {"print", "--vormeld", "/g"}, "service print: --kind and --vormeld are required", true, ""},
      {"capital kind",
       {"print", "--kind", "Systemd", "--vormeld", "/g", "--home", "/h", "--root-scheme"},
       "service print: unknown --kind \"Systemd\" (want launchd|systemd)\n\nhelp service print [flags]",
       true,
       ""},
      {"root scheme with a user",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h", "--root-scheme", "--user", "u"},
       "service print: --root-scheme cannot be combined with --user or --group",
       true,
       ""},
      {"root scheme without a home",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--root-scheme"},
       "service print: --home is required (its value stamps the unit's HOME even under --root-scheme)",
       true,
       ""},
      {"user without a home",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--user", "u"},
       "service print: --user and --home are required (the system unit runs as that user)",
       true,
       ""},
      {"user unit without a socket",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--user", "u", "--home", "/h"},
       "service print: at least one of --register-socket or --socket is required",
       true,
       ""},
      {"nothing to serve",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h", "--root-scheme", "--socket", "/s",
        "--no-local"},
       "service print: nothing to serve: --socket names the local link and --no-local disables it, and an explicit "
       "--socket means no register link is resolved either; drop one of the two",
       true,
       ""},
      {"newline in the home",
       {"print", "--kind", "systemd", "--vormeld", "/g", "--home", "/h\nx", "--root-scheme"},
       "service print: --home value contains a newline or carriage return",
       true,
       ""},
      {"carriage return in the log",
       {"print", "--kind", "launchd", "--vormeld", "/g", "--home", "/h", "--root-scheme", "--log", "/l\r"},
       "service print: --log value contains a newline or carriage return",
       true,
       ""},
      {"left-over argument",
       {"print", "--kind", "systemd", "extra"},
       "service print: unexpected argument(s): extra\n\nhelp service print",
       true,
       ""},
      {"bad flag", {"print", "--kinds", "x"}, "service print: flag provided but not defined: -kinds", true, ""},
      {"help", {"print", "-h"}, "", false, "help service print\n"},
      {"group help", {}, "", false, "help service\n"},
      {"unknown subcommand", {"show"}, "service: unknown subcommand \"show\" (want print|print-aqua)", true, ""},
      {"aqua",
       {"print-aqua", "--host", "/usr/local/vormel/bin/vormeld-aqua"},
       "",
       false,
       "<string>/usr/local/vormel/bin/vormeld-aqua</string>\n    <string>serve</string>\n"},
      {"aqua without host", {"print-aqua"}, "service print-aqua: --host is required", true, ""},
      {"aqua relative host, before the newline check",
       {"print-aqua", "--host", "rel\n"},
       "service print-aqua: --host \"rel\\n\" is not an absolute path",
       true,
       ""},
      {"aqua relative host",
       {"print-aqua", "--host", "rel"},
       "service print-aqua: --host \"rel\" is not an absolute path",
       true,
       ""},
      {"aqua newline",
       {"print-aqua", "--host", "/a\nb"},
       "service print-aqua: --host value contains a newline or carriage return",
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunVerb(RunService, c.args);
    // A successful case needs only its marker text somewhere in stdout, not the whole rendered
    // unit.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
      EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
    } else {
      // Every refusal also has to leave stdout empty, which shows that validation finishes before
      // anything is written.
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_EQ(o.usage, c.usage);
      EXPECT_EQ(o.out, "");  // nothing half-printed
    }
  }
}

// Every write to /dev/full fails, so this checks that a failed write of the rendered text makes
// the verb fail rather than report success.
TEST(ServiceVerb, ClosedOutputIsAnError) {
  // The stream is opened by hand because Streams only provides memory buffers, which cannot fail
  // to write.
  std::FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  Streams s;
  Env env = TestEnv(closed, s.err());
  auto st = RunService(env, {"print-aqua", "--host", "/x"});
  std::fclose(closed);
  EXPECT_FALSE(st);
}

// ---- devices: text and arguments ----

TEST(FormatDevices, Blocks) {
  // Pending keys are listed first and numbered from #1 in the order given. A line of 32 dashes
  // separates the pending and approved blocks only when both blocks have entries.
  std::vector<protocol::PendingKey> pending = {
      {.fp = "SHA256:p1", .device = "phone", .first_seen = "T1", .last_seen = "T2", .count = 3},
      {.fp = "SHA256:p2", .first_seen = "T3", .last_seen = "T3", .count = 1},
  };
  std::vector<protocol::EnrolledKey> enrolled = {
      {.fp = "SHA256:e1", .label = "laptop", .device = "me@mac", .added_at = "A1"},
      {.fp = "SHA256:e2", .added_at = "A2"},
  };
  // Only e2 has an admission; e1 therefore ends in first-use, while e2 shows who approved it. The
  // approval time is given with a +01:00 offset and is expected back in UTC.
  std::map<std::string, tenant_store::Approval> admissions = {
      {"SHA256:e2", {.By = "alice@box/d:tab", .At = *gotime::ParseRFC3339("2026-12-10T09:15:00+01:00")}}};
  const std::string pending_block =
      "PENDING\n"
      "#1: SHA256:p1  phone  knocks=3  first=T1  last=T2\n"
      "#2: SHA256:p2  knocks=1  first=T3  last=T3\n";
  // e2 has neither label nor device, and the expected line shows a single dash in their place.
  const std::string enrolled_block =
      "APPROVED\n"
      "SHA256:e1  laptop  me@mac  A1  first-use\n"
      "SHA256:e2  —  A2  approved by alice@box/d:tab 2026-12-10T08:15:00Z\n";
  EXPECT_EQ(FormatDevices(enrolled, pending, admissions, "<pubkey|@file>"),
            pending_block + std::string(32, '-') + "\n" + enrolled_block);
  EXPECT_EQ(FormatDevices({}, pending, admissions, "<pubkey|@file>"), pending_block);
  EXPECT_EQ(FormatDevices(enrolled, {}, admissions, "<pubkey|@file>"), enrolled_block);
  // With nothing to show, the text names the daemon binary from paths::CurrentNames and the
  // synopsis passed in, so it follows whatever names the build uses.
  const std::string& d = paths::CurrentNames().Daemon;
  EXPECT_EQ(FormatDevices({}, {}, {}, "<pubkey|@file>"),
            "no devices approved or pending\npair one: " + d +
                " auth <pubkey|@file>   (a device that tries to connect shows here as PENDING; approve it with `" + d +
                " devices approve`)\n");
}

// The index is 1-based into the pending queue, and an empty argument picks the first (oldest)
// entry. "+2" is accepted, while 0, negative and too-large indexes are out of range and the
// message gives the queue length. An empty queue is a separate error.
TEST(ResolveApproveArg, Indices) {
  std::vector<protocol::PendingKey> two = {{.fp = "old"}, {.fp = "new"}};
  struct Case {
    const char* name;
    std::vector<protocol::PendingKey> pending;
    std::string arg;
    std::string want;  // fingerprint, or the error text
  };
  const Case cases[] = {
      {"bare takes the oldest", two, "", "old"},
      {"one", two, "1", "old"},
      {"two", two, "2", "new"},
      {"plus sign", two, "+2", "new"},
      {"zero", two, "0", "devices approve: index 0 out of range (2 pending)"},
      {"too large", two, "3", "devices approve: index 3 out of range (2 pending)"},
      {"negative", two, "-1", "devices approve: index -1 out of range (2 pending)"},
      {"empty queue", {}, "", "devices approve: no pending devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveApproveArg(c.pending, c.arg);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

// The first word of the key comment is classified by length and content. Up to 32 plain characters
// make a label; 33 to 64 characters, or any "@", make a device name; 65 or more characters, or a
// slash, are rejected. A blank comment gives none of the three.
TEST(KeyLineName, FirstWord) {
  struct Case {
    std::string comment;
    LineName want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"laptop", {.label = "laptop"}},
      {"  laptop and more words", {.label = "laptop"}},
      {"me@mac.local", {.device = "me@mac.local"}},
      {std::string(32, 'a'), {.label = std::string(32, 'a')}},
      {std::string(33, 'a'), {.device = std::string(33, 'a')}},
      {std::string(64, 'a'), {.device = std::string(64, 'a')}},
      {std::string(65, 'a'), {.rejected = std::string(65, 'a')}},
      {"work/laptop", {.rejected = "work/laptop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    LineName got = KeyLineName(c.comment);
    EXPECT_EQ(got.label, c.want.label);
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.rejected, c.want.rejected);
  }
}

TEST(DevicesVerb, UsageBeforeAnyFile) {
  struct Case {
    const char* name;
    Args args;
    std::string err;
  };
  // "approve -1" fails in the flag parser here, before ResolveApproveArg could give its own
  // out-of-range message.
  const Case cases[] = {
      {"role admin",
       {"role", "SHA256:x", "admin"},
       "devices role: protocol: invalid device role: \"admin\" (want \"owner\" or \"viewer\")\n\nhelp devices role"},
      {"role count", {"role", "SHA256:x"}, "devices role: expected <fingerprint> <owner|viewer>, got 1 argument(s)"},
      {"list argument", {"list", "x", "y"}, "devices list: unexpected argument(s): x y\n\nhelp devices list"},
      {"approve count", {"approve", "1", "2"}, "devices approve: expected [<#>|<fingerprint>], got 2 argument(s)"},
      {"approve negative reads as a flag", {"approve", "-1"}, "devices approve: flag provided but not defined: -1"},
      {"revoke count", {"revoke"}, "devices revoke: expected <fingerprint>, got 0 argument(s)"},
      {"unknown", {"prune"}, "devices: unknown subcommand \"prune\" (want list|approve|revoke|role)"},
      {"undefined flag",
       {"list", "--all"},
       "devices list: flag provided but not defined: -all\n\nhelp devices list [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused before the account or its data directory is looked at: the
    // opener's notice never shows.
    Outcome o = RunVerb(RunDevices, c.args);
    EXPECT_TRUE(o.usage);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    EXPECT_EQ(o.diag, "");
    EXPECT_EQ(o.out, "");
  }
  // No subcommand, or a help flag after one, prints help and succeeds with empty diagnostics.
  EXPECT_EQ(RunVerb(RunDevices, {}).out, "help devices\n");
  EXPECT_EQ(RunVerb(RunDevices, {"approve", "--help"}).out, "help devices approve\n");
}

// ---- as a throwaway account ----

class AsAccount : public ::testing::Test {
 protected:
  // Steps in order: make or reuse the account, hold it, then prepare the folders. tmp_ is set to
  // 0711 so the account's child can pass through it to its own data folder beneath. keys_ and the
  // units tree are 0755 so the child can read the key files and the unit files that root writes.
  // units_/system must exist because systemd_ points SystemdSystemDir at it.
  void SetUp() override {
    // Without root and useradd the whole fixture skips rather than fails.
    if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    auto acct = testsupport::EnsureTestAccount("vmtest-units");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);  // the verbs run with the account's own HOME
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    data_ = testsupport::MakeAccountFolder(tmp_.path(), acct_, "d");
    ASSERT_FALSE(data_.empty());
    keys_ = tmp_.Join("keys");
    ASSERT_EQ(::mkdir(keys_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(units_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(units_.Join("system").c_str(), 0755), 0);
  }

  // Runs the verb in a process of the account, in the keys folder, with
  // the account's HOME.
  Outcome As(Verb verb, const Args& args) {
    // The values are copied into locals and the lambda captures by value, because it runs in the
    // account's child process.
    std::string home = acct_.home, dir = keys_;
    return Decode(testsupport::RunAs(acct_, [=] {
      // The child works in the keys folder so "@k.pub" arguments resolve there. A failed chdir
      // returns a string with no separators, which Decode turns into a visible error.
      if (::chdir(dir.c_str()) != 0) return std::string("<child chdir>");
      ::setenv("HOME", home.c_str(), 1);
      return Encode(RunVerb(verb, args));
    }));
  }

  // Makes a key pair in keys_ and returns its public line. A failure is recorded as a non-fatal
  // test failure and the function returns "".
  std::string Key(const std::string& name, const std::string& type, int bits, const std::string& comment) {
    auto k = testsupport::MakeSshKey(keys_, name, type, bits, comment);
    EXPECT_OK(k);
    return k ? k->public_line : "";
  }

  // The tenant's authorized_keys under data_. RefusedKeysWriteNothing expects it to read as
  // "<unreadable>" while nothing has been enrolled.
  std::string KeyFile() const { return data_ + "/tenants/" + acct_.name + "/authorized_keys"; }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone until tmp_ is gone
  // Members are destroyed in reverse order: the overrides go first, then the folders, then lease_
  // and acct_. The existing comment on lease_ depends on this order.
  TempDir tmp_, units_;
  std::string data_, keys_;
  // No installed unit unless a test writes one.
  osys::Override<std::string> systemd_{service_unit::SystemdSystemDir, units_.Join("system")};
  // OSName is forced to "linux" so anything that branches on the OS name behaves the same on every
  // host.
  osys::Override<std::function<std::string()>> os_{service_unit::OSName, [] { return std::string("linux"); }};
};

TEST_F(AsAccount, AuthEnrolsFromAFile) {
  Key("k", "ed25519", 0, "laptop");
  Outcome o = As(RunAuth, {"--data-dir", data_, "@k.pub"});
  ASSERT_EQ(o.err, "");
  // The first output line names the data dir and where it came from; "(from flag)" is expected
  // because --data-dir was passed.
  EXPECT_EQ(o.out, "auth: using data dir " + data_ + " (from flag)\nenrolled key for \"" + acct_.name + "\" under " +
                       data_ + "\n");
  EXPECT_EQ(o.diag, "");
  std::string file = ReadText(KeyFile());
  // The key line ends with the comment's label and an added= stamp taken from the fixed clock.
  EXPECT_NE(file.find(" laptop added=2026-12-16T09:15:00Z\n"), std::string::npos) << file;

  // The same key again: the same message, the file as it was.
  Outcome again = As(RunAuth, {"--data-dir", data_, "@k.pub"});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, o.out);
  EXPECT_EQ(ReadText(KeyFile()), file);

  // Listed as admitted on first use.
  Outcome list = As(RunDevices, {"list", "--data-dir", data_});
  ASSERT_EQ(list.err, "");
  EXPECT_TRUE(list.out.starts_with("APPROVED\nSHA256:")) << list.out;
  EXPECT_TRUE(list.out.ends_with("  laptop  2026-12-16T09:15:00Z  first-use\n")) << list.out;
  // The devices verb prints its tenant notice on stderr, leaving stdout to the list itself.
  EXPECT_EQ(list.diag, "devices: tenant " + acct_.name + ", data dir " + data_ + " (from flag)\n");
}

// Enrols through "tenant add" with the literal key line. A device name is stored as device=, a
// rejected name produces a warning and is dropped, and a key line without a comment stores only
// added=.
TEST_F(AsAccount, KeyNames) {
  struct Case {
    const char* name;
    std::string comment;
    std::string tail;  // the key line after the key
    bool warned;
  };
  const Case cases[] = {
      {"device name", "me@mac.local", " device=me@mac.local added=2026-12-16T09:15:00Z", false},
      {"slash", "work/laptop", " added=2026-12-16T09:15:00Z", true},
      {"no comment", "", " added=2026-12-16T09:15:00Z", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = Key("n" + std::to_string(n++), "ed25519", 0, c.comment);
    // Keeps the first two space-separated fields (key type and key data), so the check is
    // independent of the comment.
    std::string key = line.substr(0, line.find(' ', line.find(' ') + 1));
    Outcome o = As(RunTenant, {"add", "--data-dir", data_, line});
    ASSERT_EQ(o.err, "");
    EXPECT_EQ(o.out, "enrolled key for \"" + acct_.name + "\" under " + data_ + "\n");
    EXPECT_EQ(o.diag, c.warned ? "name \"" + c.comment +
                                     "\" on the key line is neither a label nor a device name; enrolling the key "
                                     "without a name\n"
                               : "");
    EXPECT_NE(ReadText(KeyFile()).find(key + c.tail + "\n"), std::string::npos) << ReadText(KeyFile());
  }
}

// Each refused enrolment must fail without counting as a usage error and must leave no
// authorized_keys file behind.
TEST_F(AsAccount, RefusedKeysWriteNothing) {
  std::string small_rsa = Key("rsa", "rsa", 1024, "old");
  Key("ca", "ed25519", 0, "ca");
  Key("user", "ed25519", 0, "laptop");
  // ssh-keygen -s signs user.pub with the ca key and writes user-cert.pub. This test process runs
  // as root, so the certificate is made world-readable for the account's child.
  auto signed_ok = testsupport::RunProgram(
      {"ssh-keygen", "-q", "-s", keys_ + "/ca", "-I", "id", "-n", acct_.name, keys_ + "/user.pub"});
  ASSERT_OK(signed_ok);
  ASSERT_EQ(::chmod((keys_ + "/user-cert.pub").c_str(), 0644), 0);
  struct Case {
    const char* name;
    Args args;
    std::string err_has;
  };
  const Case cases[] = {
      {"1024-bit RSA",
       {"--data-dir", data_, small_rsa},
       "tenant_store: key type not accepted: 1024-bit RSA is below the 2048-bit floor"},
      {"certificate",
       {"--data-dir", data_, "@user-cert.pub"},
       "tenant_store: key type not accepted: ssh-ed25519-cert-v01@openssh.com is a certificate, enroll the bare key"},
      {"not a key", {"--data-dir", data_, "hello"}, "tenant_store: parse public key: "},
      {"missing file",
       {"--data-dir", data_, "@absent.pub"},
       "read key file: open absent.pub: no such file or directory"},
      {"relative data dir",
       {"--data-dir", "rel/d", "@user.pub"},
       "refusing to enroll under a non-absolute data dir \"rel/d\": pass --data-dir <absolute path>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = As(RunAuth, c.args);
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
    EXPECT_FALSE(o.usage);
    EXPECT_EQ(ReadText(KeyFile()), "<unreadable>");
  }
}

// Each case runs in the account's child. Errors must match exactly, including the help suffix, and
// only the missing --data-dir case carries " [flags]".
TEST_F(AsAccount, UsageErrorsOfTheKeyVerbs) {
  struct Case {
    const char* name;
    Verb verb;
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {"tenant add needs a data dir first",
       RunTenant,
       {"add"},
       "tenant add: --data-dir is required\n\nhelp tenant add [flags]"},
      {"tenant add count",
       RunTenant,
       {"add", "--data-dir", "/d", "a", "b"},
       "tenant add: expected <pubkey|@file>, got 2 argument(s)\n\nhelp tenant add"},
      {"auth count", RunAuth, {}, "auth: expected <pubkey|@file>, got 0 argument(s)\n\nhelp auth"},
      {"tenant unknown", RunTenant, {"remove"}, "tenant: unknown subcommand \"remove\"\n\nhelp tenant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = As(c.verb, c.args);
    EXPECT_TRUE(o.usage);
    EXPECT_EQ(o.err, c.err);
  }
  // Help output goes to stdout and is no error, for both the long and the short help flag.
  EXPECT_EQ(As(RunTenant, {"--help"}).out, "help tenant\n");
  EXPECT_EQ(As(RunAuth, {"-h"}).out, "help auth\n");
}

TEST_F(AsAccount, DataDirFromTheBootUnit) {
  std::string unit = units_.Join("system/" + paths::CurrentNames().SystemdUnit);
  auto text =
      service_unit::RenderBootUnit({.Kind = "systemd", .VormeldPath = "/g", .Home = "/root", .RootScheme = true});
  ASSERT_OK(text);
  // The renderer passes no --data-dir; an installer's unit may.
  std::string with_dir = *text;
  std::string exec = "ExecStart=\"/g\" \"serve\"";
  // Inserts --data-dir and its value right after the serve argument, the same shape that the
  // ExecStart check in ServiceVerb.Print expects.
  with_dir.replace(with_dir.find(exec), exec.size(), exec + " \"--data-dir\" \"" + data_ + "\"");
  WriteText(unit, with_dir);
  ASSERT_EQ(::chmod(unit.c_str(), 0644), 0);
  Key("k", "ed25519", 0, "laptop");
  Outcome o = As(RunAuth, {"@k.pub"});
  ASSERT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("auth: using data dir " + data_ + " (from boot unit)\n")) << o.out;

  // A unit whose --data-dir is its last argument gives nothing: the
  // account's own default decides.
  WriteText(unit, "[Service]\nExecStart=\"/g\" \"serve\" \"--data-dir\"\n");
  ASSERT_EQ(::chmod(unit.c_str(), 0644), 0);
  Outcome d = As(RunDevices, {"list"});
  // The source becomes the euid default, a path under the account's own home.
  EXPECT_NE(d.diag.find(" (from euid default)\n"), std::string::npos) << d.diag << d.err;
  EXPECT_NE(d.diag.find("data dir " + acct_.home + "/"), std::string::npos) << d.diag;
}

// Walks the pending queue from empty through listing, bad indexes, approve, role change and
// revoke. Each step runs in the account's child against the same data_.
TEST_F(AsAccount, DevicesQueue) {
  Outcome empty = As(RunDevices, {"list", "--data-dir", data_});
  ASSERT_EQ(empty.err, "");
  EXPECT_TRUE(empty.out.starts_with("no devices approved or pending\npair one: ")) << empty.out;
  EXPECT_NE(empty.out.find(" auth <pubkey|@file>   "), std::string::npos) << empty.out;

  // Two knocks, the older first; the knock records are the daemon's, made
  // here as the account would make them.
  std::string older = Key("older", "ed25519", 0, "x"), newer = Key("newer", "ecdsa", 256, "y");
  std::string data = data_;
  // The knock records are written by the account's own process, so the files belong to the
  // account. The first knock carries a device name and is half an hour older than the second.
  std::string made = testsupport::RunAs(acct_, [=] {
    auto a =
        tenant_store::RecordPending(data, acct_.name, older, "phone", *gotime::ParseRFC3339("2026-12-16T08:00:00Z"));
    auto b = tenant_store::RecordPending(data, acct_.name, newer, "", *gotime::ParseRFC3339("2026-12-16T08:30:00Z"));
    return a && b ? std::string("ok") : std::string("failed");
  });
  ASSERT_EQ(made, "ok");
  Outcome list = As(RunDevices, {"list", "--data-dir", data_});
  ASSERT_EQ(list.err, "");
  ASSERT_TRUE(list.out.starts_with("PENDING\n#1: SHA256:")) << list.out;
  EXPECT_NE(list.out.find("  phone  knocks=1  first=2026-12-16T08:00:00Z  last=2026-12-16T08:00:00Z\n#2: "),
            std::string::npos)
      << list.out;
  // The first fingerprint lies between "#1: " and the device column "  phone".
  std::string fp_older =
      list.out.substr(list.out.find("#1: ") + 4, list.out.find("  phone") - list.out.find("#1: ") - 4);
  // The second knock has no device, so its fingerprint ends at the first double space.
  std::string fp_newer = list.out.substr(list.out.find("#2: ") + 4);
  fp_newer = fp_newer.substr(0, fp_newer.find("  "));

  // With two pending entries, both 0 and 3 are out of range.
  for (std::string bad : {"0", "3"}) {
    Outcome o = As(RunDevices, {"approve", "--data-dir", data_, bad});
    EXPECT_EQ(o.err, "devices approve: index " + bad + " out of range (2 pending)");
  }
  Outcome bad_label = As(RunDevices, {"approve", "--data-dir", data_, "--label", "a/b"});
  // A label with a slash fails the label pattern given in the message.
  EXPECT_EQ(bad_label.err, "serve: invalid label \"a/b\": must match [A-Za-z0-9._-]{0,32}");
  EXPECT_NE(bad_label.diag.find("devices: tenant "), std::string::npos);  // after the notice

  // Approves index 1, the older knock, with a label and a viewer role. stderr notes that the key
  // counts as enrolled rather than approved by a person, and names the client command that a
  // person would run.
  Outcome approve = As(RunDevices, {"approve", "--data-dir", data_, "--label", "phone", "--role", "viewer", "1"});
  ASSERT_EQ(approve.err, "");
  EXPECT_EQ(approve.out, "approved " + fp_older + "  phone  role=viewer\n");
  EXPECT_NE(
      approve.diag.find("devices approve: " + fp_older + " is enrolled, not approved by a person: run `" +
                        paths::CurrentNames().Client + " devices approve " + fp_older + "` from a Vormel terminal\n"),
      std::string::npos)
      << approve.diag;

  Outcome after = As(RunDevices, {"list", "--data-dir", data_});
  ASSERT_EQ(after.err, "");
  // After the approval the newer knock moves up to #1.
  EXPECT_TRUE(after.out.starts_with("PENDING\n#1: " + fp_newer + "  knocks=1")) << after.out;
  // The approved line shows the label "phone" and then the device "phone" recorded with the knock.
  EXPECT_NE(after.out.find(std::string(32, '-') + "\nAPPROVED\n" + fp_older + "  phone  phone  "), std::string::npos)
      << after.out;
  EXPECT_TRUE(after.out.ends_with("  first-use\n")) << after.out;

  Outcome role = As(RunDevices, {"role", "--data-dir", data_, fp_older, "owner"});
  ASSERT_EQ(role.err, "");
  EXPECT_EQ(role.out, "role " + fp_older + " owner\n");
  Outcome missing = As(RunDevices, {"role", "--data-dir", data_, "SHA256:nope", "viewer"});
  // Changing the role of an unknown fingerprint fails with the store's not-found error.
  EXPECT_EQ(missing.err, "tenant_store: key not found");

  // Revoking a knock that is only pending drops it.
  Outcome revoke = As(RunDevices, {"revoke", "--data-dir", data_, fp_newer});
  ASSERT_EQ(revoke.err, "");
  EXPECT_EQ(revoke.out, "revoked " + fp_newer + "\n");
  Outcome last = As(RunDevices, {"list", "--data-dir", data_});
  EXPECT_TRUE(last.out.starts_with("APPROVED\n" + fp_older)) << last.out;
  // Revoking the same fingerprint again finds nothing.
  EXPECT_EQ(As(RunDevices, {"revoke", "--data-dir", data_, fp_newer}).err, "tenant_store: key not found");
}

TEST_F(AsAccount, UnderSudoTheElevatingAccount) {
  // This process is root; sudo left the account's uid behind.
  ScopedEnv sudo("SUDO_UID", std::to_string(acct_.uid).c_str());
  // DOAS_USER is unset so that only SUDO_UID names the invoking account. HOME points at units_, so
  // a data dir under the account's home cannot have come from HOME.
  ScopedEnv doas("DOAS_USER", nullptr);
  ScopedEnv home("HOME", units_.path().c_str());
  auto who = InvokingUser();
  ASSERT_OK(who);
  EXPECT_EQ(*who, acct_.name);
  auto dir = ResolveDataDir("");
  ASSERT_OK(dir);
  EXPECT_EQ(dir->source, "euid default");
  EXPECT_TRUE(dir->dir.starts_with(acct_.home + "/")) << dir->dir;

  // LoginOfUID is overridden for this scope to return an empty name, which InvokingUser must
  // refuse, quoting the uid.
  osys::Override<std::function<errors::Result<std::string>(std::int64_t)>> gone(
      LoginOfUID, [](std::int64_t) -> errors::Result<std::string> { return std::string(); });
  EXPECT_EQ(testsupport::ErrText(InvokingUser()),
            "cannot resolve the invoking OS user (uid " + std::to_string(acct_.uid) + "): empty username");
}

}  // namespace
}  // namespace vormel::offline_verbs
