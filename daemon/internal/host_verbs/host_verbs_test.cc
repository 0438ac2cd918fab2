/*
 * Runs the host verbs against a scratch configuration directory and shared directory. The Host
 * fixture overrides configRoot, sharedDir, unitWithNoLocal and osys::Geteuid, and scopes
 * VORMEL_SYSTEM_ETC. It then runs a verb with an in-memory output stream and stub help, usage and
 * flag parsing. Usage errors wrap the kUsage sentinel, so each case can check both the error text
 * and whether it was a usage failure. Tests that write markers or chown directories skip unless
 * the process is really root, while argument and privilege checks rely on the faked euid. The
 * osmetrics and setup tests replace collect, runDoctor and the other hooks, and the version and
 * channel report tests call the text functions directly.
 */
#include "daemon/internal/host_verbs/host_verbs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/cli_help/help.h"

namespace vormel::host_verbs {
namespace {

using testsupport::ErrText;
using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// The stub usage and parse_flags wrap this sentinel into their errors, and Run sets Ran::usage by
// testing for it.
const errors::Error kUsage = errors::New("usage");

// What one verb run produced: the error text (empty on success), everything written to out, and
// whether the failure was a usage error.
struct Ran {
  std::string err, out;
  bool usage = false;
};

// A scratch configuration directory and shared directory, the verbs with
// their output, and the effective uid the verbs see.
class Host {
 public:
  // Each override lasts as long as the Host, so the hooks return to their real values when a test
  // ends. The lambdas read unit and euid at call time, so a test can change them between runs. The
  // etc and var directories are created up front, both at 0755.
  Host()
      : etc_(configRoot, [this] { return Etc(); }),
        shared_(sharedDir, [this] { return Shared(); }),
        unit_(unitWithNoLocal, [this] { return unit; }),
        euid_(osys::Geteuid, [this] { return euid; }),
        moved_("VORMEL_SYSTEM_ETC", nullptr) {
    ::mkdir(Etc().c_str(), 0755);
    ::mkdir(Shared().c_str(), 0755);
  }
  std::string Etc() const { return tmp_.Join("etc"); }
  std::string Shared() const { return tmp_.Join("var"); }
  std::string NoLocal() const { return Etc() + "/no-local"; }
  std::string Marker() const { return Etc() + "/shared-uploads"; }
  const TempDir& tmp() const { return tmp_; }

  // open_memstream backs the FILE* with buf. The stream must be closed before buf and len are
  // read, and buf freed afterwards.
  Ran Run(errors::Status (*verb)(const offline_verbs::Env&, const Args&), const Args& args) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    offline_verbs::Env env;
    env.out = out;
    auto help = [out](std::string_view path, const cli_help::FlagSet& fs) {
      std::fprintf(out, "help %.*s", int(path.size()), path.data());
      for (const auto& f : fs.Flags()) std::fprintf(out, " --%s", f.name.c_str());
      std::fprintf(out, "\n");
    };
    // A help request seen by cli_help::Requested, or a parse that ends in ErrHelp, prints the stub
    // help line (path plus each flag name) and reports true. Any other parse error becomes a usage
    // error carrying the parser's text.
    env.parse_flags = [help](std::string_view path, cli_help::FlagSet& fs, const Args& a) -> errors::Result<bool> {
      if (cli_help::Requested(a)) {
        help(path, fs);
        return true;
      }
      if (auto st = fs.Parse(a); !st) {
        if (errors::Is(st.error(), cli_help::ErrHelp)) {
          help(path, fs);
          return true;
        }
        return errors::Fail(errors::WrapAll(st.error().Text(), {st.error(), kUsage}));
      }
      return false;
    };
    // The stub keeps only the message, so expected texts in the tables are exactly what the verb
    // passed to usage.
    env.usage = [](std::string_view, const cli_help::FlagSet*, std::string m) { return errors::WrapAll(m, {kUsage}); };
    env.print_help = [out](std::string_view path) { std::fprintf(out, "help %.*s\n", int(path.size()), path.data()); };
    auto st = verb(env, args);
    std::fclose(out);
    // usage is true only when the run failed and its error wraps kUsage.
    Ran r{ErrText(st), std::string(buf, len), !st && errors::Is(st.error(), kUsage)};
    std::free(buf);
    return r;
  }
  Ran Local(const Args& args) { return Run(RunLocal, args); }
  Ran Shared(const Args& args) { return Run(RunSharedUploads, args); }

  std::string unit;
  uid_t euid = 0;

 private:
  TempDir tmp_;
  osys::Override<std::function<std::string()>> etc_, shared_, unit_;
  osys::Override<std::function<uid_t()>> euid_;
  ScopedEnv moved_;
};

// The faked euid changes only what the verbs see. Creating root-owned files and chowning to
// another uid needs the real effective uid to be 0.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the markers are root's to write"

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- local ----

TEST(Local, OffTwiceKeepsTheMarkerAndItsMode) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string off_text = "local link: off (" + h.NoLocal() +
                               ")\nthe running daemon will no longer serve the local link after its next restart: "
                               "vormeld restart\n";
  auto r = h.Local({"off"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, off_text);
  // The marker ends at 0644. The 0600 step below shows the mode is put back whatever it was
  // before.
  EXPECT_EQ(PermBits(h.NoLocal()), 0644);
  // An existing marker keeps its content; a narrowed mode is put back.
  WriteText(h.NoLocal(), "kept");
  ::chmod(h.NoLocal().c_str(), 0600);
  // A second off keeps the content "kept" and restores 0644.
  r = h.Local({"off"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, off_text);
  EXPECT_EQ(ReadText(h.NoLocal()), "kept");
  EXPECT_EQ(PermBits(h.NoLocal()), 0644);
  r = h.Local({"status"});
  EXPECT_EQ(r.out, "local link: off — " + h.NoLocal() + " exists\n");
}

TEST(Local, OnRemovesTheMarkerAndWarnsAboutAUnitFlag) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string plain = "local link: on (" + h.NoLocal() +
                            ")\nthe running daemon will serve the local link after its next restart: vormeld restart\n";
  auto r = h.Local({"on"});  // no marker: the same success
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, plain);
  // An empty file is enough to count as the marker.
  WriteText(h.NoLocal(), "");
  r = h.Local({"on"});
  EXPECT_EQ(r.out, plain);
  EXPECT_FALSE(Exists(h.NoLocal()));
  EXPECT_EQ(h.Local({"status"}).out, "local link: on — no " + h.NoLocal() + "\n");

  WriteText(h.NoLocal(), "");
  // A non-empty unitWithNoLocal means the boot unit still passes --no-local. on still removes the
  // marker and succeeds, but adds a warning naming that unit.
  h.unit = "/etc/systemd/system/vormeld.service";
  r = h.Local({"on"});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(h.NoLocal()));
  EXPECT_EQ(r.out, "local link: on (" + h.NoLocal() +
                       ")\n"
                       "WARNING: the local link stays OFF. The installed boot unit still passes\n"
                       "         `serve --no-local`, and that flag and this setting combine as OR.\n"
                       "         unit: /etc/systemd/system/vormeld.service\n"
                       "         Re-render and reload it to clear the flag: re-running the installer\n"
                       "         does it, and so does `vormeld update`, which re-renders through\n"
                       "         `vormeld service print` and does not pass --no-local.\n");
}

// A link planted at the marker would have root create or re-mode its target.
TEST(Local, OffRefusesALinkAtTheMarker) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string target = h.tmp().Join("target");
  WriteText(target, "secret");
  ::chmod(target.c_str(), 0600);
  // The marker is a link to a 0600 file. off must fail at open instead of writing through it, and
  // the error carries the "too many levels of symbolic links" text. The target's mode and content
  // stay as they were.
  ASSERT_EQ(::symlink(target.c_str(), h.NoLocal().c_str()), 0);
  auto r = h.Local({"off"});
  EXPECT_EQ(r.err,
            "local off: create " + h.NoLocal() + ": open " + h.NoLocal() + ": too many levels of symbolic links");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(PermBits(target), 0600);
  EXPECT_EQ(ReadText(target), "secret");
  // A dangling link still counts as a marker: the link is off.
  ::unlink(target.c_str());
  // With the target removed, status still reports off, because the dangling link exists.
  EXPECT_EQ(h.Local({"status"}).out, "local link: off — " + h.NoLocal() + " exists\n");
}

TEST(Local, WritersNeedRootAndRefuseAMovedRootAsRoot) {
  Host h;
  // Only the faked euid is 1000. Both writers fail before touching the marker, with errors that
  // are not usage errors and that name the sudo command.
  h.euid = 1000;
  auto r = h.Local({"on"});
  EXPECT_EQ(r.err, "local on: writing " + h.NoLocal() +
                       " needs root (it is a system config file); re-run as `sudo vormeld local on`");
  EXPECT_FALSE(r.usage);
  r = h.Local({"off"});
  EXPECT_EQ(r.err, "local off: writing " + h.NoLocal() +
                       " needs root (it is a system config file); re-run as `sudo vormeld local off`");
  EXPECT_FALSE(Exists(h.NoLocal()));
  // Status needs no root.
  EXPECT_EQ(h.Local({"status"}).err, "");

  h.euid = 0;
  // As root with VORMEL_SYSTEM_ETC set, writers refuse even though it names the same scratch
  // directory, and no marker appears.
  ScopedEnv moved("VORMEL_SYSTEM_ETC", h.Etc().c_str());
  r = h.Local({"off"});
  EXPECT_EQ(r.err, "local: VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root");
  EXPECT_FALSE(Exists(h.NoLocal()));
}

TEST(Local, Arguments) {
  Host h;
  struct Case {
    const char* name;
    Args args;
    std::string out, err;
    bool usage;
  };
  // No words prints help and succeeds. Extra words, unknown words and undefined flags are usage
  // errors, and none of them creates the marker.
  for (const Case& c : std::vector<Case>{
           {"alone", {}, "help local\n", "", false},
           {"help", {"--help"}, "help local\n", "", false},
           {"two", {"on", "off"}, "", "local: unexpected argument(s): off", true},
           {"unknown", {"maybe"}, "", "local: unknown argument \"maybe\" (want on, off or status)", true},
           {"a flag", {"--force", "on"}, "", "flag provided but not defined: -force", true},
       }) {
    SCOPED_TRACE(c.name);
    auto r = h.Local(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.usage, c.usage);
  }
  EXPECT_FALSE(Exists(h.NoLocal()));
}

// ---- shared-uploads ----

TEST(SharedUploads, OnCreatesTheRootAndTheMarker) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string root = h.Shared() + "/vormeld/shared";
  // A 077 umask shows which modes the verb sets itself. The root is made 0755 and the marker 0644,
  // while the intermediate vormeld directory keeps 0700 from the umask.
  mode_t old = ::umask(077);
  auto r = h.Shared({"on", "--root", root});
  ::umask(old);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "shared uploads: on — " + root + " (" + h.Marker() +
                       ")\neach tenant's sub-tree is created and handed over as their per-user child (re)starts: "
                       "vormeld restart applies it to all now\n");
  EXPECT_EQ(PermBits(root), 0755);
  EXPECT_EQ(PermBits(h.Shared() + "/vormeld"), 0700) << "parents keep the umask, as a mkdir -p makes them";
  EXPECT_EQ(ReadText(h.Marker()), root + "\n");
  EXPECT_EQ(PermBits(h.Marker()), 0644);

  r = h.Shared({"status"});
  EXPECT_EQ(r.err, "");
  // Status names the marker's root and that root's owner uid and mode.
  EXPECT_EQ(r.out, "shared uploads: on — " + h.Marker() + " names " + root + "\nshared root: " + root +
                       " owner uid 0 mode 0755\n");

  // A second root: the old one is named and left with its files.
  const std::string other = h.Shared() + "/other";
  WriteText(root + "/file", "x");
  // --root=value before the word is accepted too. Switching roots rewrites the marker, names the
  // old root and leaves its file in place.
  r = h.Shared({"--root=" + other, "on"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("the previous shared root " + root + " is no longer used; its files are left in place\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadText(root + "/file"), "x");
  EXPECT_EQ(ReadText(h.Marker()), other + "\n");

  r = h.Shared({"off"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "shared uploads: off (" + h.Marker() + " removed)\nthe files under " + other +
                       " are left in place; new uploads go under each tenant's own home\nthe change applies to "
                       "each tenant as their per-user child (re)starts: vormeld restart applies it to all now\n");
  EXPECT_FALSE(Exists(h.Marker()));
  // A second off with no marker still succeeds, with "no" in the first line and without the line
  // about the root's files.
  r = h.Shared({"off"});
  EXPECT_EQ(r.out, "shared uploads: off (no " + h.Marker() +
                       ")\nthe change applies to each tenant as their per-user child (re)starts: vormeld restart "
                       "applies it to all now\n");
  EXPECT_EQ(h.Shared({"status"}).out,
            "shared uploads: off — no " + h.Marker() + " (every tenant's uploads stay under their own home)\n");
}

// Each refused root leaves the marker's "/before" text unchanged and prints nothing. Problems with
// the path's shape are usage errors, while problems found on disk (mode, owner, not a directory)
// are not.
TEST(SharedUploads, RootsThatAreRefusedLeaveTheMarker) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string sh = h.Shared();
  ::mkdir((sh + "/wide").c_str(), 0775);
  ::chmod((sh + "/wide").c_str(), 0775);
  ::mkdir((sh + "/theirs").c_str(), 0755);
  ASSERT_EQ(::chown((sh + "/theirs").c_str(), 4242, 4242), 0);
  WriteText(sh + "/file", "");
  // The link points into the scratch tree, so sh/link/x would resolve there if the link were
  // followed.
  ASSERT_EQ(::symlink(h.tmp().path().c_str(), (sh + "/link").c_str()), 0);
  struct Case {
    const char* name;
    std::string root;
    std::string err;
    bool usage;
  };
  // The shared directory itself is refused as not under itself: the root must sit strictly below
  // it, with a clean absolute path and no link on the way.
  for (const Case& c : std::vector<Case>{
           {"the shared dir", sh,
            "shared-uploads on: --root \"" + sh + "\" is not under " + sh +
                " (the shared root sits under the platform's shared directory)",
            true},
           {"outside", "/tmp/x",
            "shared-uploads on: --root \"/tmp/x\" is not under " + sh +
                " (the shared root sits under the platform's shared directory)",
            true},
           {"relative", "var/x", "shared-uploads on: --root: shared root \"var/x\" is not absolute", true},
           {"dot-dot", sh + "/a/../b",
            "shared-uploads on: --root: shared root \"" + sh + "/a/../b\" is not clean (want \"" + sh + "/b\")", true},
           {"a link on the way", sh + "/link/x",
            "shared-uploads on: --root \"" + sh + "/link/x\": " + sh +
                "/link is a symlink, and a root write does not follow one",
            true},
           {"group-writable", sh + "/wide",
            "shared-uploads on: " + sh +
                "/wide is mode 0775, writable by group or others; refusing to adopt it "
                "(want 0755)",
            false},
           {"another owner", sh + "/theirs",
            "shared-uploads on: " + sh +
                "/theirs is owned by uid 4242, not uid 0; refusing to adopt a directory another account created",
            false},
           {"a file", sh + "/file",
            "shared-uploads on: " + sh + "/file exists and is not a directory; refusing to adopt it as the shared root",
            false},
       }) {
    SCOPED_TRACE(c.name);
    WriteText(h.Marker(), "/before\n");
    auto r = h.Shared({"on", "--root", c.root});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadText(h.Marker()), "/before\n");
  }
  // The group-writable directory is not re-moded when its adoption is refused.
  EXPECT_EQ(PermBits(sh + "/wide"), 0775);
}

TEST(SharedUploads, OnRefusesALinkAtTheMarker) {
  SKIP_UNLESS_ROOT();
  Host h;
  const std::string target = h.tmp().Join("target");
  WriteText(target, "secret");
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), h.Marker().c_str()), 0);
  // on fails at open on the linked marker, as local off does. status then refuses to read the
  // marker at all and explains that the daemon refuses uploads over it.
  auto r = h.Shared({"on", "--root", h.Shared() + "/s"});
  EXPECT_EQ(r.err,
            "shared-uploads on: create " + h.Marker() + ": open " + h.Marker() + ": too many levels of symbolic links");
  EXPECT_EQ(ReadText(target), "secret");
  EXPECT_EQ(PermBits(target), 0600);
  r = h.Shared({"status"});
  EXPECT_TRUE(r.err.starts_with("shared-uploads status: cannot read the setting at " + h.Marker() +
                                ": paths: " + h.Marker() + " is a symlink"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(
      " (the daemon refuses uploads over a marker it cannot read; `sudo vormeld shared-uploads on` rewrites it)"));
}

// Status needs no root and does not fail for a bad root. A missing root gives the lstat error with
// the re-run hint, and a plain file gives its mode string.
TEST(SharedUploads, StatusOfAMissingOrOddRoot) {
  Host h;
  WriteText(h.Marker(), h.Shared() + "/gone\n");
  auto r = h.Shared({"status"});
  EXPECT_EQ(r.out, "shared uploads: on — " + h.Marker() + " names " + h.Shared() + "/gone\nshared root: " + h.Shared() +
                       "/gone: lstat " + h.Shared() +
                       "/gone: no such file or directory (re-run `sudo vormeld shared-uploads on` to create it)\n");
  WriteText(h.Shared() + "/gone", "");
  ::chmod((h.Shared() + "/gone").c_str(), 0644);
  r = h.Shared({"status"});
  EXPECT_TRUE(r.out.ends_with("shared root: " + h.Shared() + "/gone is not a directory (-rw-r--r--)\n")) << r.out;
  // The explicit length 5 keeps the embedded NUL. Reading a marker that holds one is an error
  // naming the NUL byte.
  WriteText(h.Marker(), std::string("/a\0b\n", 5));
  r = h.Shared({"status"});
  EXPECT_TRUE(r.err.starts_with("shared-uploads status: cannot read the setting at ")) << r.err;
  EXPECT_NE(r.err.find("holds a NUL byte"), std::string::npos) << r.err;
}

TEST(SharedUploads, ArgumentsAndPrivilege) {
  Host h;
  struct Case {
    const char* name;
    Args args;
    uid_t euid;
    std::string out, err;
    bool usage;
  };
  const std::string root = h.Shared() + "/s";
  // --root with status or off is a usage error, while unprivileged on and off are plain errors.
  // After every case neither the marker nor the root exists.
  for (const Case& c : std::vector<Case>{
           {"alone", {}, 0, "help shared-uploads --root\n", "", false},
           {"root with status",
            {"status", "--root", root},
            0,
            "",
            "shared-uploads status: --root applies to `on` only",
            true},
           {"root with off", {"--root", root, "off"}, 0, "", "shared-uploads off: --root applies to `on` only", true},
           {"more words", {"on", "now"}, 0, "", "shared-uploads: unexpected argument(s): now", true},
           {"unknown", {"maybe"}, 0, "", "shared-uploads: unknown argument \"maybe\" (want on, off or status)", true},
           {"on unprivileged",
            {"on", "--root", root},
            1000,
            "",
            "shared-uploads on: writing " + h.Marker() +
                " (a system config file) and creating the root-owned shared "
                "root " +
                root + " both need root; re-run as `sudo vormeld shared-uploads on`",
            false},
           {"off unprivileged",
            {"off"},
            1000,
            "",
            "shared-uploads off: removing " + h.Marker() +
                " (a system config file) needs root; re-run as `sudo vormeld shared-uploads off`",
            false},
       }) {
    SCOPED_TRACE(c.name);
    h.euid = c.euid;
    auto r = h.Shared(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_FALSE(Exists(h.Marker()));
    EXPECT_FALSE(Exists(root));
  }
  h.euid = 0;
  ScopedEnv moved("VORMEL_SYSTEM_ETC", h.Etc().c_str());
  // As root with a moved config root, on is refused before anything is created.
  EXPECT_EQ(h.Shared({"on", "--root", root}).err,
            "shared-uploads: VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root");
}

// ---- osmetrics ----

protocol::HostStats Sample() {
  // Thermal 2 prints as "moderate". The stick mount has a name, which the text form shows instead
  // of its path. The third mount path holds a control byte, which is printed as "?".
  protocol::HostStats s;
  s.thermal = 2;
  s.cpu_percent = 12.34;
  s.mem_used = 3LL << 30;
  s.mem_total = 8LL << 30;
  s.disk_used = 50LL << 30;
  s.disk_total = 200LL << 30;
  s.disks = {{"/", 50LL << 30, 200LL << 30, ""},
             {"/media/u/stick", 1LL << 30, 4LL << 30, "stick"},
             {"/mnt/\x1b[31m", 1, 2, ""}};
  return s;
}

protocol::HostStats Unread() {
  protocol::HostStats s;
  // -1 marks each value that could not be read; disks_omitted counts mounts left out of the list.
  s.cpu_percent = -1;
  s.mem_used = s.mem_total = s.disk_used = s.disk_total = -1;
  s.disks_omitted = 3;
  return s;
}

// Captures WriteOSMetrics output through an in-memory stream, and expects the write itself to
// succeed.
std::string Written(bool as_json, const protocol::HostStats& s) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  auto st = WriteOSMetrics(f, as_json, s);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  EXPECT_OK(st);
  return out;
}

TEST(OSMetrics, TextForm) {
  // Worked numbers: memory 3 of 8 GB is 37.5%, shown as 38%, and cpu 12.34 shows as 12.3%. The
  // third mount's 1 of 2 bytes rounds to 0.0 / 0.0 GB but still shows 50%.
  EXPECT_EQ(Written(false, Sample()), "platform  " + PlatformWords() +
                                          "\n"
                                          "thermal   moderate\n"
                                          "cpu       12.3%\n"
                                          "memory    3.0 / 8.0 GB (38%)\n"
                                          "disk      50.0 / 200.0 GB (25%)\n"
                                          "mount     /  50.0 / 200.0 GB (25%)\n"
                                          "mount     stick  1.0 / 4.0 GB (25%)\n"
                                          "mount     /mnt/?[31m  0.0 / 0.0 GB (50%)\n");
  // Every -1 prints as "unavailable". With no mounts listed, "none reported" comes first, then the
  // omitted count.
  EXPECT_EQ(Written(false, Unread()), "platform  " + PlatformWords() +
                                          "\n"
                                          "thermal   unknown\n"
                                          "cpu       unavailable\n"
                                          "memory    unavailable\n"
                                          "disk      unavailable\n"
                                          "mount     none reported\n"
                                          "mount     3 more not listed (at most 8, largest kept)\n");
}

TEST(OSMetrics, JSONForm) {
  auto s = Sample();
  // Keeping two disks drops the control-byte mount from the JSON case.
  s.disks.resize(2);
  // JSON carries raw byte counts, e.g. 3 << 30 is 3221225472, and drops an empty name.
  EXPECT_EQ(Written(true, s),
            "{\n  \"thermal\": 2,\n  \"cpu_percent\": 12.34,\n  \"mem_used\": 3221225472,\n  \"mem_total\": "
            "8589934592,\n  \"disk_used\": 53687091200,\n  \"disk_total\": 214748364800,\n  \"disks\": [\n    {\n"
            "      \"mount\": \"/\",\n      \"used\": 53687091200,\n      \"total\": 214748364800\n    },\n    {\n"
            "      \"mount\": \"/media/u/stick\",\n      \"used\": 1073741824,\n      \"total\": 4294967296,\n"
            "      \"name\": \"stick\"\n    }\n  ]\n}\n");
  // The -1 values stay in, the empty disk list is left out, and disks_omitted appears.
  EXPECT_EQ(Written(true, Unread()),
            "{\n  \"thermal\": 0,\n  \"cpu_percent\": -1,\n  \"mem_used\": -1,\n  \"mem_total\": -1,\n"
            "  \"disk_used\": -1,\n  \"disk_total\": -1,\n  \"disks_omitted\": 3\n}\n");
}

// collect is called once for a successful run, and a stray word is refused as a usage error before
// anything is collected.
TEST(OSMetrics, VerbCollectsOnceAndRefusesWords) {
  Host h;
  int calls = 0;
  osys::Override<std::function<protocol::HostStats()>> fake(collect, [&] {
    calls++;
    return Unread();
  });
  auto r = h.Run(RunOSMetrics, {"--json"});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"thermal\": 0,\n")) << r.out;
  EXPECT_EQ(calls, 1);
  r = h.Run(RunOSMetrics, {"now"});
  EXPECT_EQ(r.err, "osmetrics: unexpected argument(s): now");
  EXPECT_TRUE(r.usage);
  EXPECT_EQ(calls, 1);
}

// ---- socket, status and setup ----

TEST(Setup, ArgumentsOnlyTheFirstIsLookedAt) {
  Host h;
  int runs = 0;
  osys::Override<decltype(runDoctor)> doctor(runDoctor, [&](const offline_verbs::Env&, const Args&) {
    runs++;
    return errors::Ok();
  });
  // A stray word is a usage error, and the doctor does not run.
  auto r = h.Run(RunSetup, {"now"});
  EXPECT_EQ(r.err,
            "setup: takes no arguments — it is doctor --fix plus the tenant bootstrap; pass flags to doctor itself");
  EXPECT_TRUE(r.usage);
  // A leading --help wins even with a stray word after it; the doctor still has not run.
  r = h.Run(RunSetup, {"--help", "now"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "help setup\n");
  EXPECT_EQ(runs, 0);
}

TEST(Setup, DoctorThenTheBootstrap) {
  Host h;
  Args asked;
  errors::Status doctor_result = errors::Ok();
  // The fake doctor records its arguments and writes a line, so the test can check that its output
  // comes before the bootstrap's.
  osys::Override<decltype(runDoctor)> doctor(runDoctor, [&](const offline_verbs::Env& env, const Args& a) {
    asked = a;
    std::fprintf(env.out, "report\n");
    return doctor_result;
  });
  // The quote in the name checks that the account is printed quoted and escaped.
  std::string user = "ann\"x";
  std::optional<offline_verbs::DataDir> dir =
      offline_verbs::DataDir{"/srv/data", std::string(offline_verbs::kFromDefault)};
  std::size_t keys = 0;
  osys::Override<decltype(invokingUser)> who(invokingUser, [&]() -> errors::Result<std::string> {
    // Clearing user later makes this fake fail, which exercises the skip path.
    if (user.empty()) return errors::Fail(errors::New("no account for uid 7"));
    return user;
  });
  osys::Override<decltype(resolveDataDir)> where(resolveDataDir,
                                                 [&]() -> errors::Result<offline_verbs::DataDir> { return *dir; });
  osys::Override<decltype(countKeys)> count(
      countKeys, [&](const std::string&, const std::string&) { return errors::Result<std::size_t>(keys); });
  const std::string none =
      "\ntenant \"ann\\\"x\" has no enrolled keys — knock from a vormel client and approve it here:\n  vormeld devices "
      "approve\nor enroll one directly: vormeld tenant add --data-dir /srv/data <pubkey|@file>\n";
  auto r = h.Run(RunSetup, {});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(asked, Args{"--fix"});
  EXPECT_EQ(r.out, "report\n" + none);

  // A failed doctor is told and the bootstrap still runs; setup succeeds.
  doctor_result = errors::Fail(errors::New("boot unit render: denied"));
  keys = 2;
  r = h.Run(RunSetup, {});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "report\n\nsetup: host checks did not fully complete: boot unit render: denied\n       continuing with the "
            "parts that need no privilege\n\ntenant \"ann\\\"x\": 2 key(s) enrolled under /srv/data — nothing to "
            "bootstrap\n");

  doctor_result = errors::Ok();
  // A boot-unit source is skipped for euid 0 only; with 1000 the keys are counted as usual.
  dir->source = offline_verbs::kFromBootUnit;
  h.euid = 0;
  r = h.Run(RunSetup, {});
  EXPECT_EQ(
      r.out,
      "report\n\nsetup: tenant bootstrap skipped: the installed boot unit names /srv/data, another account's tree "
      "— root's tenant tree is root's own, and this legacy unit does not name it; re-run the installer to move "
      "to the root scheme, or run `vormeld setup` as that user\n");
  h.euid = 1000;  // an account's own unit tree is its own
  EXPECT_TRUE(h.Run(RunSetup, {}).out.ends_with("2 key(s) enrolled under /srv/data — nothing to bootstrap\n"));

  user.clear();
  // A failed user lookup is reported after the doctor's output, and setup still succeeds.
  r = h.Run(RunSetup, {});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "report\n\nsetup: tenant bootstrap skipped: no account for uid 7\n");
}

TEST(Socket, Arguments) {
  Host h;
  // Only the first word is checked for help: "--help x" prints help, while "x y" is a usage error
  // naming both words.
  auto r = h.Run(RunSocket, {"--help", "x"});
  EXPECT_EQ(r.out, "help socket\n");
  r = h.Run(RunSocket, {"x", "y"});
  EXPECT_EQ(r.err, "socket: unexpected argument(s): x y");
  EXPECT_TRUE(r.usage);
}

// ---- version ----

TEST(Version, Forms) {
  struct Case {
    const char* name;
    bool beta;
    std::optional<std::string> running;
    bool loaded;
    std::string want;
  };
  // Nothing recorded and an unloaded unit both print "daemon not running". A matching running
  // build adds "; running" to the installed line, after "; beta" when on that channel. A different
  // build prints its own line and the restart advice.
  for (const Case& c : std::vector<Case>{
           {"nothing recorded", false, std::nullopt, true, "vormeld 1.2.3 (installed)\ndaemon not running\n"},
           {"recorded, unit not loaded", false, "1.2.3", false, "vormeld 1.2.3 (installed)\ndaemon not running\n"},
           {"this build runs", false, "1.2.3", true, "vormeld 1.2.3 (installed; running)\n"},
           {"beta", true, "1.2.3", true, "vormeld 1.2.3 (installed; beta; running)\n"},
           {"another build runs", true, "1.2.2", true,
            "vormeld 1.2.3 (installed; beta)\nvormeld 1.2.2 (running)\nrestart the service to run the installed "
            "version\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionText("vormeld", "1.2.3", c.beta, c.running, c.loaded), c.want);
  }
}

// ---- channel report ----

TEST(ChannelReport, RowsInOrderAndTheMovedConfigRoot) {
  TempDir tmp;
  // Moving the config root shows up as the system_etc row, index 6 in the order below.
  ScopedEnv moved("VORMEL_SYSTEM_ETC", tmp.path().c_str());
  auto rows = ChannelReportRows("example", "/home/example");
  ASSERT_OK(rows);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *rows) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel",
                                            "daemon",
                                            "service",
                                            "launchd_label",
                                            "systemd_unit",
                                            "update_component",
                                            "system_etc",
                                            "system_bin",
                                            "run_dir",
                                            "canonical_bin",
                                            "canonical_guard_bin",
                                            "user_root",
                                            "user_root_source",
                                            "user_data_dir",
                                            "user_sessions",
                                            "user_uploads",
                                            "user_parts",
                                            "user_tmp",
                                            "user_logs",
                                            "caller_allowlist",
                                            "system_uid_allowlist"}));
  EXPECT_EQ((*rows)[6].second, tmp.path());
  // user_sessions (index 14) is user_root (index 11) with "/sessions" appended.
  EXPECT_EQ((*rows)[14].second, (*rows)[11].second + "/sessions");
}

}  // namespace
}  // namespace vormel::host_verbs
