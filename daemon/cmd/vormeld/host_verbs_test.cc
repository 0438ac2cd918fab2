// The host verbs as the built program runs them: exit statuses, where their
// output goes, and the forms installers parse. Their behaviour is tested in
// host_verbs.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld/program_testing.h"
#include "daemon/internal/paths/paths.h"

extern char** environ;

namespace {

using vormel::vormeld::testing::Ran;
using vormel::vormeld::testing::RunOptions;

// The program with this environment, VORMEL_SYSTEM_ETC set or taken out.
Ran Vormeld(const std::vector<std::string>& args, const char* moved_etc = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (!std::string(*e).starts_with("VORMEL_SYSTEM_ETC=")) env.emplace_back(*e);
  }
  if (moved_etc) env.push_back(std::string("VORMEL_SYSTEM_ETC=") + moved_etc);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunOptions o;
  o.env = envp.data();
  return vormel::vormeld::testing::RunProgram(VORMELD_PATH, args, o);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ChannelReportProgram, TwentyOneLinesWhateverFollows) {
  const std::string etc = vormel::paths::CurrentNames().SystemEtc();
  Ran r = Vormeld({"--channel-report", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 21u) << r.out;
  EXPECT_EQ(lines.front(), "channel=production");
  EXPECT_EQ(lines[1], "daemon=vormeld");
  EXPECT_EQ(lines[8], "run_dir=" + vormel::paths::CurrentNames().RunDir(vormel::paths::OSWord()));
  EXPECT_EQ(lines.back(), "system_uid_allowlist=" + etc + "/spawn-allow-system-uids");
  for (const auto& l : lines) EXPECT_NE(l.find('='), std::string::npos) << l;
}

// A record a stopped daemon left behind names nothing that runs: on this
// host no service manager has the unit loaded.
TEST(VersionProgram, ARecordWithoutALoadedUnitIsNotRunning) {
  vormel::testsupport::TempDir etc;
  vormel::testsupport::WriteText(etc.Join("version"), "v0.0.1-stale\n");
  Ran plain = Vormeld({"version"});
  Ran r = Vormeld({"version"}, etc.path().c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_TRUE(r.out.ends_with(" (installed)\ndaemon not running\n")) << r.out;
}

// With no boot unit installed (as on a test host) the path is the serve
// default: the system socket for root, local.sock in the data dir otherwise.
TEST(SocketProgram, PrintsOnePathWithoutAnInstall) {
  Ran r = Vormeld({"socket"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("/")) << lines[0];
  if (::geteuid() == 0 && ::access("/etc/systemd/system/vormeld.service", F_OK) != 0) {
    EXPECT_EQ(lines[0], vormel::paths::SystemLocalSocket());
  }
  EXPECT_EQ(Vormeld({"socket", "now"}).status, 64);
}

TEST(StatusProgram, ReportWithoutRepairsExitsZero) {
  Ran r = Vormeld({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("vormeld                  ")) << r.out;
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(r.out.find("\noperational\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nversions\n"), std::string::npos) << r.out;
  // No repair is offered, so nothing is asked.
  EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << r.err;
  Ran bad = Vormeld({"status", "--fix"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_TRUE(bad.err.starts_with("vormeld: status: flag provided but not defined: -fix\n\n")) << bad.err;
  Ran extra = Vormeld({"status", "now"});
  EXPECT_EQ(extra.status, 64);
  EXPECT_TRUE(extra.err.starts_with("vormeld: status: unexpected argument(s): now\n\n")) << extra.err;
}

TEST(OSMetricsProgram, JSONAndText) {
  Ran j = Vormeld({"osmetrics", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_TRUE(j.out.starts_with("{\n  \"thermal\": ")) << j.out;
  for (const char* key : {"cpu_percent", "mem_used", "mem_total", "disk_used", "disk_total"}) {
    EXPECT_NE(j.out.find(std::string("\n  \"") + key + "\": "), std::string::npos) << key << "\n" << j.out;
  }
  EXPECT_TRUE(j.out.ends_with("}\n")) << j.out;
  Ran t = Vormeld({"osmetrics"});
  EXPECT_EQ(t.status, 0) << t.err;
  auto lines = Lines(t.out);
  ASSERT_GE(lines.size(), 6u) << t.out;
  EXPECT_TRUE(lines[0].starts_with("platform  " + std::string(vormel::paths::OSWord()) + "/")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("thermal   ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("cpu       ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("memory    ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("disk      ")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("mount     ")) << lines[5];
  Ran bad = Vormeld({"osmetrics", "now"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_TRUE(bad.err.starts_with("vormeld: osmetrics: unexpected argument(s): now\n\n")) << bad.err;
  EXPECT_NE(bad.err.find("--json"), std::string::npos) << bad.err;
}

TEST(LocalProgram, StatusReadsAndRootRefusesAMovedRoot) {
  vormel::testsupport::TempDir etc;
  Ran s = Vormeld({"local", "status"}, etc.path().c_str());
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "local link: on — no " + etc.path() + "/no-local\n");
  Ran u = Vormeld({"local", "sideways"}, etc.path().c_str());
  EXPECT_EQ(u.status, 64);
  EXPECT_TRUE(u.err.starts_with("vormeld: local: unknown argument \"sideways\" (want on, off or status)\n\n")) << u.err;
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
  Ran r = Vormeld({"local", "off"}, etc.path().c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vormeld: local: VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root\n");
  EXPECT_EQ(vormel::testsupport::ListDir(etc.path()), std::vector<std::string>{});
}

// Refused before anything is written, so it runs against the real
// configuration directory.
TEST(SharedUploadsProgram, RootOutsideTheSharedDirIsAUsageError) {
  const std::string marker = vormel::paths::CurrentNames().SystemEtc() + "/shared-uploads";
  const bool had = ::access(marker.c_str(), F_OK) == 0;
  Ran r = Vormeld({"shared-uploads", "on", "--root", "/tmp/elsewhere"});
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(r.err.starts_with("vormeld: shared-uploads on: --root \"/tmp/elsewhere\" is not under ")) << r.err;
  EXPECT_NE(r.err.find("[--root <dir>]"), std::string::npos) << r.err;
  EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, had);
  Ran h = Vormeld({"shared-uploads"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--root"), std::string::npos) << h.out;
}

// The writers as the built program runs them as root. They write only the
// real configuration directory (a moved one is refused as root), so they run
// in a mount namespace of their own, where a fresh tmpfs holds the channel's
// system root: the host's own stays untouched. The test reads and plants
// files through /proc/<pid>/root of the namespace's keeper.
class PrivateSystemRoot {
 public:
  PrivateSystemRoot() {
    const auto& names = vormel::paths::CurrentNames();
    system_root_ = names.SystemRoot;
    etc_ = names.SystemEtc();
    // The parent of the system root is replaced by a tmpfs whose entries are
    // the host's own again, bound back, beside the empty system root.
    const std::string parent = system_root_.substr(0, system_root_.rfind('/'));
    // $1 the parent, $2 the keeper's folder, $3 the configuration directory.
    std::string script = R"sh(set -e
mkdir -p "$2/was"
mount --rbind "$1" "$2/was"
mount -t tmpfs -o mode=0755 none "$1"
for e in "$2"/was/*; do
  n="$1/$(basename "$e")"
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$n"; continue; fi
  if [ -d "$e" ]; then mkdir "$n"; else : > "$n"; fi
  mount --rbind "$e" "$n"
done
mkdir -p "$3"
: > "$1/.ready"
exec sleep 600)sh";
    std::vector<std::string> words = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", parent,
        keep_.path(),       etc_};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Bounded by count; a keeper that cannot mount dies, and waitpid says so.
    for (int i = 0; i < 2000 && !Ready(); i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(5000);
    }
    ready_ = pid_ > 0 && Ready();
  }
  ~PrivateSystemRoot() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  bool ready() const { return ready_; }
  // A path of the namespace as this process reaches it.
  std::string Seen(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  std::string Etc() const { return etc_; }
  std::string SystemRoot() const { return system_root_; }
  Ran Run(const std::vector<std::string>& args) const {
    std::vector<std::string> words = {"-t", std::to_string(pid_), "-m", "--", VORMELD_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (!std::string(*e).starts_with("VORMEL_SYSTEM_ETC=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    RunOptions o;
    o.env = envp.data();
    return vormel::vormeld::testing::RunProgram("/usr/bin/nsenter", words, o);
  }

 private:
  bool Ready() const {
    const std::string parent = system_root_.substr(0, system_root_.rfind('/'));
    return ::access(Seen(parent + "/.ready").c_str(), F_OK) == 0;
  }
  vormel::testsupport::TempDir keep_;
  std::string system_root_, etc_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(LocalProgram, OffStatusAndALinkAtTheMarkerAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the writers are root's";
  PrivateSystemRoot ns;
  if (!ns.ready()) GTEST_SKIP() << "no private mount namespace here";
  const std::string marker = ns.Etc() + "/no-local";
  Ran off = ns.Run({"local", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(off.out, "local link: off (" + marker +
                         ")\nthe running daemon will no longer serve the local link after its next restart: "
                         "vormeld restart\n");
  EXPECT_EQ(ModeOf(ns.Seen(marker)) & 07777, 0644u);
  Ran status = ns.Run({"local", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "local link: off — " + marker + " exists\n");
  // The local-link path the doctor checks.
  Ran sock = ns.Run({"socket"});
  EXPECT_EQ(sock.status, 0) << sock.err;
  EXPECT_EQ(sock.out, vormel::paths::SystemLocalSocket() + "\n");

  // A link planted at the marker: refused, and its target keeps its mode.
  const std::string target = ns.SystemRoot() + "/target";
  ASSERT_EQ(::unlink(ns.Seen(marker).c_str()), 0);
  vormel::testsupport::WriteText(ns.Seen(target), "secret");
  ::chmod(ns.Seen(target).c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), ns.Seen(marker).c_str()), 0);
  Ran linked = ns.Run({"local", "off"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err,
            "vormeld: local off: create " + marker + ": open " + marker + ": too many levels of symbolic links\n");
  EXPECT_EQ(ModeOf(ns.Seen(target)) & 07777, 0600u);
  EXPECT_EQ(vormel::testsupport::ReadText(ns.Seen(target)), "secret");
}

TEST(SharedUploadsProgram, OnCreatesTheDefaultRootAndStatusShowsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the writers are root's";
  PrivateSystemRoot ns;
  if (!ns.ready()) GTEST_SKIP() << "no private mount namespace here";
  const std::string marker = ns.Etc() + "/shared-uploads";
  const std::string root = ns.SystemRoot() + "/var/shared";
  Ran on = ns.Run({"shared-uploads", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "");
  EXPECT_TRUE(on.out.starts_with("shared uploads: on — " + root + " (" + marker + ")\n")) << on.out;
  struct stat st{};
  ASSERT_EQ(::lstat(ns.Seen(root).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(vormel::testsupport::ReadText(ns.Seen(marker)), root + "\n");
  EXPECT_EQ(ModeOf(ns.Seen(marker)) & 07777, 0644u);
  Ran status = ns.Run({"shared-uploads", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "shared uploads: on — " + marker + " names " + root + "\nshared root: " + root +
                            " owner uid 0 mode 0755\n");
  Ran outside = ns.Run({"shared-uploads", "on", "--root", ns.SystemRoot() + "/elsewhere"});
  EXPECT_EQ(outside.status, 64);
  EXPECT_EQ(vormel::testsupport::ReadText(ns.Seen(marker)), root + "\n");
}

}  // namespace
