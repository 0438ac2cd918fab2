/*
 * Tests the Installer's preparation and offline verification: package rules refusing in order,
 * Mach-O signature tests in a private temporary folder, option words, command-path conflicts
 * settled by flags then by the question, the record's helpers, fetching from a loopback HTTPS
 * catalog, and Verify's one result per copy. InstallTest builds on testing::InstallerTest, which
 * supplies inst_, account_, home_, roots_, Make, Package, PlaceAccount and PlaceMachine. Most
 * cases hand a made input straight to PrepareInput. Only the loopback test goes through Prepare
 * and a real catalog.
 */
#include "daemon/internal/ext_install/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/catalog.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_codesign/ext_codesign.h"
#include "daemon/internal/ext_install/installer_testing.h"
#include "daemon/internal/ext_registry/roots_testing.h"

namespace vormel::ext_install {
namespace {

using ext_registry::testing::BoxCommand;
using ext_registry::testing::BoxManifest;
using ext_registry::testing::BoxPackage;
using extension::testing::PackageFile;
using extension::testing::PackageOptions;

// Payload bytes that preparation treats as a Mach-O image, as the refusal texts in the tests below
// show.
const std::string kMachO = std::string("\xCF\xFA\xED\xFE", 4) + "a thin 64-bit image";
constexpr const char* kTeam = "ABCDE12345";

// Returns an empty text on success, so an EXPECT_EQ against an expected message also fails when
// the call unexpectedly succeeds.
template <class T>
std::string Err(const errors::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// Builds a box fragment whose only file is bin/s, with one BoxCommand per path joined by commas;
// for example, {{"notes","add"},{"sync"}} yields two command entries.
std::string Commands(const std::vector<std::vector<std::string>>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ",") + BoxCommand(p);
  return R"("files":["bin/s"],"commands":[)" + out + "]";
}

// A catalog in memory: the list of the inputs given, each downloaded whole.
class MemoryCatalog : public extension::CatalogSource {
 public:
  // Served in this order by FetchList; empty unless a test fills it.
  std::vector<extension::Input> inputs;
  // Lists every input's entry, whatever channel is asked, and labels the list with that channel.
  errors::Result<extension::List> FetchList(const context::Context&, std::string_view channel) const override {
    extension::List l;
    l.channel = std::string(channel);
    for (const auto& in : inputs) l.extensions.push_back(in.entry);
    return l;
  }
  // Matches on the zip field alone and returns the first matching input. An entry no input carries
  // fails with "not served".
  errors::Result<extension::Input> Download(const context::Context&, const extension::Entry& e) const override {
    for (const auto& in : inputs) {
      if (in.entry.zip == e.zip) return in;
    }
    return errors::Fail(errors::New("not served"));
  }
};

class InstallTest : public testing::InstallerTest {
 protected:
  // Stops early when the base fixture skipped or failed, so no field is set on a fixture that
  // cannot run.
  void SetUp() override {
    InstallerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_.catalog = &catalog_;
    inst_.version = testing::kVormeldVersion;
    // "tenant" is the word the reserved-verb case below collides with.
    inst_.reserved = {"extension", "holder", "harness-host", "harness-sweep", "child", "help", "tenant"};
    // Passed to code_sign with each Mach-O file; the Mach-O test checks that it arrives unchanged.
    inst_.team = kTeam;
  }
  // The scope defaults to "account" here, unlike InstallRequest's own default of the machine
  // scope.
  InstallRequest Request(const std::string& name, std::string_view scope = "account") const {
    InstallRequest q;
    q.name = name;
    q.account = account_;
    q.scope = std::string(scope);
    return q;
  }
  // Hands the made input straight to PrepareInput, so no catalog fetch takes part.
  errors::Result<Prepared> PrepareOf(const PackageOptions& o, const InstallRequest& q) {
    return inst_.PrepareInput(context::Background(), q, Make(o));
  }

  // Installed as inst_.catalog in SetUp; the loopback test replaces it with a real catalog.
  MemoryCatalog catalog_;
};

TEST_F(InstallTest, PackageRulesRefuseInTheirOrder) {
  const std::vector<PackageFile> machoFiles = {{"bin/s", "#!/bin/sh\n", 0755}, {"bin/x", kMachO, 0755}};
  const std::vector<PackageFile> agentFiles = {
      {"bin/s", "#!/bin/sh\n", 0755}, {"bin/x", kMachO, 0755}, {"agent.plist", "<plist/>\n", 0644}};
  // Carries only a name, so the maker builds its client package, which has no box part.
  PackageOptions client;  // the maker's client package: files and an install root
  client.name = "x";
  PackageOptions boxAndClient =
      BoxPackage("x", R"("files":["bin/s"])", "", {{"bin/s", "#!/bin/sh\n", 0755}, {"bin/c", "c\n", 0644}});
  // Lists bin/c in the top-level files beside a box part; that alone is enough for a client-part
  // refusal.
  boxAndClient.manifest =
      R"({"api":1,"name":"x","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":["bin/c"],)"
      R"("min_vormeld":"0.4.0","box":{"files":["bin/s"]}})";
  // An install hook is allowed for an account install and refused only for a machine install.
  const std::string hook = R"("hooks":{"install":{"file":"h","run":"exec"}},)";
  const std::vector<PackageFile> hookFiles = {{"bin/s", "#!/bin/sh\n", 0755}, {"h", "#!/bin/sh\n", 0755}};
  struct Case {
    std::string what;
    PackageOptions pkg;
    std::string scope, version, want;
    errors::Error is;
  };
  // Each case is refused by the first rule it breaks. The "launch agents before Mach-O" package
  // holds both a Mach-O file and a launch agent, yet the LaunchAgents message wins. The "too old"
  // stamp is read as vormeld 0.3.9, below the manifest's 0.4.0. "keep" and "h" are among the
  // verb's own flags.
  const std::vector<Case> cases = {
      {"client part", client, "account", "", "x has a client part: install it with vormel extension install x",
       ErrClientPart},
      {"box with client files", boxAndClient, "account", "",
       "x has a client part: install it with vormel extension install x", ErrClientPart},
      {"launch agents before Mach-O",
       BoxPackage("svc", R"("files":["bin/s","bin/x","agent.plist"],"launch_agents":["agent.plist"])", "", agentFiles),
       "account", "", "svc: LaunchAgents needs macOS", ErrNeedsMacOS},
      {"Mach-O payload", BoxPackage("svc", R"("files":["bin/s","bin/x"])", "", machoFiles), "account", "",
       "svc: bin/x is a Mach-O, which needs macOS", ErrNeedsMacOS},
      {"dev build", BoxPackage("x", R"("files":["bin/s"])"), "account", "dev",
       "x: extension: version unknown: vormeld reports \"dev\", which only a dev build accepts",
       extension::ErrVersionUnknown},
      {"too old", BoxPackage("x", R"("files":["bin/s"])"), "account", "v0.3.9.2026.01.01.abc",
       "x: extension: too old: needs vormeld 0.4.0 or newer, this is vormeld 0.3.9", extension::ErrTooOld},
      {"option keep", BoxPackage("x", R"("files":["bin/s"])", R"("options":[{"name":"keep","type":"bool"}],)"),
       "account", "", "option refused: x declares --keep, which is vormeld's own", ErrOptionRefused},
      {"option h", BoxPackage("x", R"("files":["bin/s"])", R"("options":[{"name":"h","type":"string"}],)"), "account",
       "", "option refused: x declares --h, which is vormeld's own", ErrOptionRefused},
      {"reserved verb", BoxPackage("x", Commands({{"tenant", "list"}})), "account", "",
       "extension: reserved command path: x declares \"tenant list\"", extension::ErrReservedCommandPath},
      {"machine hooks", BoxPackage("x", R"("files":["bin/s"])", hook, hookFiles), "machine", "",
       "x declares hooks, and a machine install runs no hooks: install it for this account with --user-only",
       ErrMachineHooks},
  };
  // Copies inst_ for each case, so the platform and version changes cannot leak into the next case
  // or into the tests after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installer inst = inst_;
    // Off "darwin", both launch agents and Mach-O payloads are refused with ErrNeedsMacOS before
    // any signature check.
    inst.platform = "linux";
    // An empty version keeps the fixture's kVormeldVersion.
    if (!c.version.empty()) inst.version = c.version;
    auto p = inst.PrepareInput(context::Background(), Request(c.pkg.name, c.scope), Make(c.pkg));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.want);
    // The sentinel must still be found through the wrap chain, not only in the text.
    EXPECT_TRUE(errors::Is(p.error(), c.is));
  }
  // Hooks pass for one account; another name in the package is refused.
  auto ok = PrepareOf(BoxPackage("x", R"("files":["bin/s"])", hook, hookFiles), Request("x"));
  EXPECT_TRUE(ok) << Err(ok);
  // The request names a but the package is b; the mismatch is refused even though the package
  // itself is valid.
  auto other = PrepareOf(BoxPackage("b", R"("files":["bin/s"])"), Request("a"));
  EXPECT_EQ(Err(other), "the catalog entry for a holds b");
  // A package signed by another key fails verification unchanged.
  Installer untrusting = inst_;
  // With trust_for absent, TrustFor falls back to the release key alone, which did not sign the
  // maker's package.
  untrusting.trust_for = nullptr;
  auto v = untrusting.PrepareInput(context::Background(), Request("x"), Make(BoxPackage("x", R"("files":["bin/s"])")));
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), extension::ErrNoTrustedKey)) << v.error().Text();
}

TEST_F(InstallTest, MachOFilesAreTestedOneByOneInAPrivateFolderThatGoes) {
  testsupport::TempDir tmp;
  // Redirects temp_dir to a folder the test owns, so it can check afterwards that nothing is left
  // there.
  osys::Override t(temp_dir, [&] { return tmp.path(); });
  // On darwin, Mach-O files get past the platform rule and reach code_sign.
  inst_.platform = "darwin";
  const std::vector<PackageFile> files = {
      {"bin/s", "#!/bin/sh\n", 0755}, {"a/b", kMachO + "1", 0755}, {"a_b", kMachO + "2", 0644}};
  const PackageOptions pkg = BoxPackage("mo", R"("files":["bin/s","a/b","a_b"])", "", files);
  struct Seen {
    std::string path, body, team;
    mode_t mode;
  };
  std::vector<Seen> seen;
  // Records the path, body, team and mode of each tested file, and checks that its folder is
  // private (0700) at the moment of the test.
  inst_.code_sign = [&](const context::Context&, const std::string& path, std::string_view team) -> errors::Status {
    struct stat st{};
    ::stat(path.c_str(), &st);
    struct stat dir{};
    ::stat(std::filesystem::path(path).parent_path().c_str(), &dir);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    seen.push_back({path, testsupport::ReadText(path), std::string(team), st.st_mode & 07777});
    return errors::Ok();
  };
  auto p = PrepareOf(pkg, Request("mo"));
  ASSERT_TRUE(p) << Err(p);
  ASSERT_EQ(seen.size(), 2u);
  // Both files are tested at one path ending in "/a_b", a/b's bytes first, so the second write
  // replaces the first.
  EXPECT_EQ(seen[0].path, seen[1].path);
  EXPECT_TRUE(seen[0].path.starts_with(tmp.path() + "/vormeld-macho-")) << seen[0].path;
  EXPECT_TRUE(seen[0].path.ends_with("/a_b"));
  EXPECT_EQ(seen[0].body, kMachO + "1");
  EXPECT_EQ(seen[1].body, kMachO + "2");
  EXPECT_EQ(seen[0].mode, 0700u);
  EXPECT_EQ(seen[0].team, kTeam);
  // The private folder is gone once preparation succeeds.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Refusals name the payload file; the folder goes on every way out.
  inst_.code_sign = nullptr;
  EXPECT_EQ(Err(PrepareOf(pkg, Request("mo"))), "a/b is a Mach-O and no signature check is wired");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  testsupport::TempDir scripts;
  const std::string fake = scripts.Join("codesign");
  testsupport::WriteText(fake, "#!/bin/sh\necho \"$6: code object is not signed at all\" >&2\nexit 1\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  // The runner swaps the real tool in argv[0] for the script and keeps the checker's other
  // arguments.
  const ext_codesign::Checker checker{"darwin", [fake](const context::Context& ctx, const std::vector<std::string>& a) {
                                        std::vector<std::string> argv = a;
                                        argv[0] = fake;
                                        return ext_codesign::ExecRunner(ctx, argv);
                                      }};
  inst_.code_sign = [&](const context::Context& ctx, const std::string& path, std::string_view team) {
    return checker.Check(ctx, path, team);
  };
  auto refused = PrepareOf(pkg, Request("mo"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ext_codesign::ErrRefused));
  // The refusal text stacks three parts: the payload name a/b, the checker's refusal with the
  // temporary path, and codesign's own stderr line.
  EXPECT_TRUE(refused.error().Text().starts_with("a/b: ext_codesign: refused: " + tmp.path() + "/vormeld-macho-"))
      << refused.error().Text();
  const std::string text = refused.error().Text();
  const std::string head = "a/b: ext_codesign: refused: ";
  // Cuts out the temporary path between the head and ": codesign: " so the full text can be
  // compared exactly.
  const std::string path = text.substr(head.size(), text.find(": codesign: ") - head.size());
  EXPECT_TRUE(path.ends_with("/a_b")) << text;
  EXPECT_EQ(text, head + path + ": codesign: " + path + ": code object is not signed at all");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // Without Mach-O files no check is needed.
  inst_.code_sign = nullptr;
  // A package with no Mach-O file needs no code_sign at all.
  EXPECT_TRUE(PrepareOf(BoxPackage("plain", R"("files":["bin/s"])"), Request("plain")));
}

TEST_F(InstallTest, RootTestsMachOFilesUnderTmpWhateverTmpdirSays) {
  testsupport::TempDir elsewhere;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", elsewhere.path().c_str(), 1);
  inst_.platform = "darwin";
  std::string seen;
  inst_.code_sign = [&](const context::Context&, const std::string& path, std::string_view) -> errors::Status {
    seen = path;
    return errors::Ok();
  };
  const std::vector<PackageFile> files = {{"bin/s", "#!/bin/sh\n", 0755}, {"bin/x", kMachO, 0755}};
  auto p = PrepareOf(BoxPackage("mo", R"("files":["bin/s","bin/x"])", "", files), Request("mo"));
  // TMPDIR is restored before any assertion can return early, so a failure cannot leak the setting
  // into later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(p) << Err(p);
  EXPECT_TRUE(seen.starts_with("/tmp/vormeld-macho-")) << seen;
  // The per-run folder is removed afterwards.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen).parent_path()));
}

TEST(ParseOptions, WordsAgainstTheDeclaredOptions) {
  extension::Manifest m;
  m.name = "x";
  m.options = {{"verbose", "bool", "talk"}, {"dir", "string", "where"}, {"mode", "string", ""}};
  struct Case {
    std::vector<std::string> words;
    std::string want;  // the options as JSON-ish text, or the error
  };
  // The map iterates its keys in sorted order, so the expected strings list options
  // alphabetically, each followed by a space.
  auto show = [](const std::map<std::string, json::Value>& o) {
    std::string out;
    for (const auto& [k, v] : o) {
      out += k + "=" + (v.kind() == json::Value::Kind::Bool ? (v.boolean() ? "true" : "false") : "'" + v.text() + "'") +
             " ";
    }
    return out;
  };
  // Single and double dashes are both accepted. "-mode=a b" keeps the space in its value. A later
  // flag overrides an earlier one. "--dir=" gives an empty string. The first stray word ends
  // parsing and the rest is reported. "--" ends the flags, so "-verbose" after it is left over.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-verbose", "--dir", "/srv", "-mode=a b"}, "dir='/srv' mode='a b' verbose=true "},
      {{"-verbose", "-verbose=false"}, "verbose=false "},
      {{"--dir="}, "dir='' "},
      {{"-nope"}, "option refused: flag provided but not defined: -nope"},
      {{"-verbose", "extra", "-dir", "x"}, "option refused: unexpected extra -dir x"},
      {{"-dir"}, "option refused: flag needs an argument: -dir"},
      {{"--", "-verbose"}, "option refused: unexpected -verbose"},
  };
  // A duplicate declaration is refused even when no words are given.
  extension::Manifest twice = m;
  twice.options.push_back({"dir", "bool", ""});
  EXPECT_EQ(Err(ParseOptions({}, twice)), "option refused: dir is declared twice");
  for (const auto& c : cases) {
    auto got = ParseOptions(c.words, m);
    EXPECT_EQ(got ? show(*got) : got.error().Text(), c.want);
    if (!got) {
      // Every refusal, whatever its text, carries ErrOptionRefused.
      EXPECT_TRUE(errors::Is(got.error(), ErrOptionRefused));
    }
  }
}

TEST_F(InstallTest, ConflictsAreSettledByFlagsThenTheQuestion) {
  // Account copies: mail provides "notes" and tools provides "sync now".
  PlaceAccount(Package(BoxPackage("mail", Commands({{"notes"}}))), 1767225600);
  PlaceAccount(Package(BoxPackage("tools", Commands({{"sync", "now"}}))), 1767225601);
  // A machine copy is not consulted by an account install.
  PlaceMachine(Package(BoxPackage("other", Commands({{"notes", "add"}}))));
  // "notes add" extends mail's "notes" and "sync" is a prefix of tools' "sync now". The
  // expectations below name each conflict by the shorter path and its owner.
  const PackageOptions pkg = BoxPackage("notes", Commands({{"notes", "add"}, {"sync"}}));

  auto none = PrepareOf(pkg, Request("notes"));
  ASSERT_FALSE(none);
  // With no answers, both open paths are listed, comma-joined, in the order found.
  EXPECT_EQ(none.error().Text(),
            "a command path another extension already provides needs an answer: notes, sync (provided by another "
            "extension); answer with --override <path> or --keep <path>");
  EXPECT_TRUE(errors::Is(none.error(), ErrConflict));

  InstallRequest one = Request("notes");
  one.override_paths = {"notes"};
  // Overriding "notes" settles that conflict alone; "sync" remains open.
  EXPECT_EQ(Err(PrepareOf(pkg, one)),
            "a command path another extension already provides needs an answer: sync (provided by another extension); "
            "answer with --override <path> or --keep <path>");

  InstallRequest both = Request("notes");
  both.override_paths = {"notes"};
  both.keep_paths = {"notes", "sync"};
  both.options = {};
  auto p = PrepareOf(pkg, both);
  ASSERT_TRUE(p) << Err(p);
  ASSERT_EQ(p->answers.size(), 2u);
  EXPECT_EQ(p->answers[0].conflict, (extension::Conflict{{"notes"}, "mail", "notes"}));
  EXPECT_EQ(p->answers[0].winner, "notes");  // --override beats --keep
  EXPECT_EQ(p->answers[1].conflict, (extension::Conflict{{"sync"}, "tools", "notes"}));
  // --keep leaves the path with its current owner.
  EXPECT_EQ(p->answers[1].winner, "tools");
  EXPECT_TRUE(p->options.empty());
  EXPECT_EQ(p->verified.manifest.name, "notes");

  // The question settles what the flags leave open; its error ends it.
  std::vector<std::string> asked;
  // Asked only for what the flags leave open, here "sync". Returning the candidate makes notes the
  // winner.
  inst_.ask = [&](const std::vector<std::string>& path, const std::string& owner,
                  const std::string& candidate) -> errors::Result<std::string> {
    asked.push_back(path[0] + ":" + owner + ":" + candidate);
    return candidate;
  };
  auto a = PrepareOf(pkg, one);
  ASSERT_TRUE(a) << Err(a);
  EXPECT_EQ(asked, (std::vector<std::string>{"sync:tools:notes"}));
  EXPECT_EQ(a->answers[1].winner, "notes");
  inst_.ask = [](const std::vector<std::string>&, const std::string&,
                 const std::string&) -> errors::Result<std::string> {
    return errors::Fail(errors::New("no terminal"));
  };
  // The question's error is returned as it stands and ends preparation.
  EXPECT_EQ(Err(PrepareOf(pkg, one)), "no terminal");

  // A machine install meets the machine's copies alone.
  inst_.ask = nullptr;
  InstallRequest machine = Request("notes", "machine");
  machine.override_paths = {"sync"};
  // A machine install meets only the machine copy "other"; overriding "sync" settles nothing
  // there.
  EXPECT_EQ(Err(PrepareOf(pkg, machine)),
            "a command path another extension already provides needs an answer: notes add (provided by "
            "another extension); answer with --override <path> or --keep <path>");
  // A multi-word path is given as its words joined by single spaces.
  machine.override_paths = {"notes add"};
  auto m = PrepareOf(pkg, machine);
  ASSERT_TRUE(m) << Err(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].conflict, (extension::Conflict{{"notes", "add"}, "other", "notes"}));

  // An update of mail does not conflict with the copy it replaces.
  auto upd = PrepareOf(BoxPackage("mail", Commands({{"notes"}})), Request("mail"));
  EXPECT_TRUE(upd) << Err(upd);
}

TEST_F(InstallTest, HelpersOfTheRecord) {
  // Now must turn this time with a 7200-second offset into UTC: offset 0 and the same second.
  inst_.now_fn = [] { return gotime::Time{1767225600, 5, 7200}; };
  EXPECT_EQ(inst_.Now().offset, 0);
  EXPECT_EQ(inst_.Now().sec, 1767225600);
  // A default Installer uses the system clock (still in UTC), the host's platform word, and the
  // release trust for either scope, compared here by key count.
  Installer bare;
  EXPECT_EQ(bare.Now().offset, 0);
  EXPECT_EQ(bare.platform, paths::OSWord());
  for (const char* scope : {"account", "machine"}) {
    auto t = bare.TrustFor(scope, account_);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->keys().size(), extension::ReleaseTrust().keys().size());
  }
  // An account request uses the home's Library/LaunchAgents; a machine request uses
  // machine_agents_dir as set.
  inst_.machine_agents_dir = "/elsewhere";
  EXPECT_EQ(inst_.AgentsDir(Request("x", "account")), home_ + "/Library/LaunchAgents");
  EXPECT_EQ(inst_.AgentsDir(Request("x", "machine")), "/elsewhere");
}

TEST_F(InstallTest, PrepareFetchesFromTheLoopbackCatalog) {
  testsupport::HttpsServer server;
  // Skips rather than fails where a loopback HTTPS server cannot be started.
  if (!server.ok()) GTEST_SKIP() << server.why();
  const extension::Input in =
      Make(BoxPackage("notes", R"("files":["bin/s"])", R"("options":[{"name":"v","type":"bool"}],)"));
  server.Put(in.entry.zip, in.zip);
  server.Put(in.entry.sums, in.sums);
  server.Put(in.entry.sig, in.sig);
  auto entry = json::Marshal(in.entry);
  ASSERT_TRUE(entry);
  // The list is served as the production channel, the Installer's default channel.
  server.Put("extensions/production.json",
             R"({"channel":"production","updated":"today","extensions":[)" + *entry + "]}");
  extension::Catalog cat;
  cat.base = server.base() + "/files";
  cat.ca_file = server.ca_file();
  inst_.catalog = &cat;
  InstallRequest q = Request("notes");
  q.options = {"-v"};
  // Prepare fetches then prepares: the zip bytes arrive unchanged, "-v" becomes Bool(true), and no
  // conflict arises because nothing is placed.
  auto p = inst_.Prepare(context::Background(), q);
  ASSERT_TRUE(p) << Err(p);
  EXPECT_EQ(p->input.zip, in.zip);
  EXPECT_EQ(p->options.at("v"), json::Value::Bool(true));
  EXPECT_TRUE(p->answers.empty());
  // An unknown name fails with ErrNotInstalled, naming the channel searched.
  auto missing = inst_.Prepare(context::Background(), Request("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "extension: not installed: no nope in the production catalog");
  EXPECT_TRUE(errors::Is(missing.error(), extension::ErrNotInstalled));
}

TEST_F(InstallTest, VerifyGivesOneResultPerCopy) {
  PlaceAccount(Package(BoxPackage("notes", R"("files":["bin/s"])")));
  const std::vector<PackageFile> files = {{"bin/s", "#!/bin/sh\n", 0755}, {"bin/x", kMachO, 0755}};
  PlaceMachine(Package(BoxPackage("mo", R"("files":["bin/s","bin/x"])", "", files)));
  PlaceMachine(Package(BoxPackage("zed", R"("files":["bin/s"])")));
  std::vector<std::string> asked;
  // A "linux" checker refuses any Mach-O; the recorded paths show which files were checked.
  inst_.code_sign = [&](const context::Context& ctx, const std::string& path, std::string_view team) {
    asked.push_back(path);
    return ext_codesign::Checker{"linux", nullptr}.Check(ctx, path, team);
  };
  auto show = [](const std::vector<VerifyResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(r.scope + ":" + r.name + ":" + r.version + ":" + (r.err ? r.err.Text() : "ok"));
    return out;
  };
  const std::string mo = roots_.machine_root + "/mo/1.0.0/files/bin/x";
  const std::string refusal =
      "ext_codesign: refused: " + mo + ": a Mach-O runs only on macOS, and its signature cannot be checked here";
  // Account copies come first, then machine copies by name; the Mach-O file is checked where it
  // lies in the placed copy, not in a temporary folder.
  EXPECT_EQ(
      show(inst_.Verify(context::Background(), account_)),
      (std::vector<std::string>{"account:notes:1.0.0:ok", "machine:mo:1.0.0:" + refusal, "machine:zed:1.0.0:ok"}));
  EXPECT_EQ(asked, (std::vector<std::string>{mo}));
  // With names given, only those copies are checked; a name with no copy gives no result.
  EXPECT_EQ(show(inst_.Verify(context::Background(), account_, {"zed", "absent"})),
            (std::vector<std::string>{"machine:zed:1.0.0:ok"}));

  // An account registry that cannot be listed is one failed result; the
  // machine copies are still checked, and a changed one fails alone.
  const std::string own = home_ + "/.vormel/extensions";
  // A group-writable account registry cannot be listed; the result is one ErrUntrustedFile with
  // empty name and version, ahead of the machine results.
  ASSERT_EQ(::chmod(own.c_str(), 0770), 0);
  // Changing one placed file makes zed's check fail without affecting mo's result.
  testsupport::WriteText(roots_.machine_root + "/zed/1.0.0/files/bin/s", "#!/bin/sh\nchanged\n");
  auto rs = inst_.Verify(context::Background(), account_);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].scope, "account");
  EXPECT_EQ(rs[0].name, "");
  EXPECT_EQ(rs[0].version, "");
  EXPECT_TRUE(errors::Is(rs[0].err, extension::ErrUntrustedFile)) << rs[0].err.Text();
  EXPECT_EQ(show({rs[1]}), (std::vector<std::string>{"machine:mo:1.0.0:" + refusal}));
  EXPECT_EQ(rs[2].name, "zed");
  EXPECT_TRUE(rs[2].err);
  // No codesign wired: the Mach-O file is named.
  inst_.code_sign = nullptr;
  auto wired = inst_.Verify(context::Background(), account_, {"mo"});
  ASSERT_EQ(wired.size(), 2u);
  // Without a checker, the message names the file by its path inside the package.
  EXPECT_EQ(wired[1].err.Text(), "bin/x is a Mach-O and no signature check is wired");
}

}  // namespace
}  // namespace vormel::ext_install
