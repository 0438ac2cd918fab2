/*
 * Turns an extension's launch-agent templates into concrete property lists for one account or for
 * the machine, places and removes those files, and drives launchctl. Render fetches each template
 * through a Templates callback; RenderOne fills in values and parses the result for its label and
 * program; Locate repeats this with placeholder values to learn only labels and paths. Place runs
 * Check (reserved labels, folder owner and mode, kind of any existing file, a caller predicate)
 * and then WriteByRename, which writes through a directory handle and renames into place.
 * Launchctl wraps print, bootstrap and bootout in a uid's gui domain, and DesktopUIDs finds
 * accounts that run loginwindow from a ps listing.
 */
#include "daemon/internal/ext_agent/ext_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/channel/channel.h"
#include "core/crypto/crypto.h"
#include "core/extension/manifest.h"
#include "core/extension/registry.h"
#include "core/extension/templates.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"

namespace vormel::ext_agent {

// Check, CheckFolder and Remove wrap this with %w in every refusal, so callers can match it
// whatever the message.
const errors::Error ErrForeign = errors::New("ext_agent: the launch agent belongs to something else");
const errors::Error ErrPerAccount = errors::New("per-account agent: install with --user-only");

// Source of the random bytes in temporary names; a global so tests can replace it.
std::function<errors::Status(std::span<std::uint8_t>)> random = crypto::RandomFill;

namespace {

// Fills an empty home or binary path in Locate so templates that need them still render; the plist
// and program built from it are discarded.
constexpr std::string_view kLocateStandIn = "/nonexistent/vormeld-locate";
constexpr std::size_t kMaxLine = 64 * 1024;

// "a/b/c" gives "a/b", "/x" gives "/", and a name without a slash gives ".".
std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}
// Everything after the last slash, or the whole path when there is none; "dir/" gives "".
std::string Base(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Trims ASCII whitespace only.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn on each line of the text as a line reader bounded at 64 KiB
// would give them; an overlong line is skipped whole, so a flood in one line
// hides nothing after it.
template <class Fn>
void EachLine(std::string_view text, Fn&& fn) {
  // A last line without a newline still counts, and a trailing newline adds no empty line because
  // the loop stops on empty text; empty lines in between are passed on. "a\r\nb" gives "a" then
  // "b". fn returning false stops the walk.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length is checked after the carriage return is dropped, so a line of exactly 65536 bytes
    // plus "\r" is kept.
    if (line.size() > kMaxLine) continue;
    if (!fn(line)) return;
  }
}

// The four template values: a machine agent can name the daemon alone.
struct TemplateValues {
  std::string home, uid, vormel_bin, vormeld_bin;
};
// For machine scope only the daemon path is supplied; home, uid and client path are empty, so a
// template that needs them fails to render and RenderOne reports ErrPerAccount.
TemplateValues AgentVars(const Vars& v) {
  if (v.scope == extension::kScopeMachine) return {"", "", "", v.vormeld_bin};
  return {v.home, std::to_string(v.uid), v.vormel_bin, v.vormeld_bin};
}

// Uid 501 gives "gui/501", and Target adds the label: "gui/501/label".
std::string Domain(std::int64_t uid) { return "gui/" + std::to_string(uid); }
std::string Target(std::int64_t uid, std::string_view label) { return Domain(uid) + "/" + std::string(label); }

}  // namespace

Vars VarsFor(std::string_view scope, std::string_view home, std::int64_t uid, std::string_view machine_dir,
             std::string_view vormeld_bin, std::string_view vormel_bin) {
  Vars v;
  v.scope = std::string(scope);
  v.home = std::string(home);
  v.uid = uid;
  v.vormeld_bin = std::string(vormeld_bin);
  v.vormel_bin = std::string(vormel_bin);
  v.dir = scope == extension::kScopeMachine ? std::string(machine_dir) : std::string(home) + "/Library/LaunchAgents";
  return v;
}

// A null bytes pointer means the package lacks the template and is refused with ErrRefused.
// Otherwise the template is rendered, parsed for label and program arguments, and placed under
// vars.dir, e.g. dir "/h/Library/LaunchAgents" and label "com.x" give
// "/h/Library/LaunchAgents/com.x.plist".
errors::Result<Agent> RenderOne(std::string_view name, const std::string* bytes, const Vars& vars) {
  if (bytes == nullptr) {
    return errors::Fail(gofmt::Errorf("%w: %s is not in the signed package", ErrRefused, name));
  }
  const TemplateValues t = AgentVars(vars);
  auto rendered = extension::RenderAgent(*bytes, t.home, t.uid, t.vormel_bin, t.vormeld_bin);
  if (!rendered) {
    if (vars.scope == extension::kScopeMachine) {
      return errors::Fail(gofmt::Errorf("%s: %w (%v)", name, ErrPerAccount, rendered.error()));
    }
    return errors::Fail(gofmt::Errorf("%s: %w", name, rendered.error()));
  }
  auto parsed = ParsePlist(*rendered);
  if (!parsed) return errors::Fail(gofmt::Errorf("%s: %w", name, parsed.error()));
  Agent a;
  a.label = parsed->label;
  a.program = parsed->program_arguments.front();
  a.path = vars.dir + "/" + parsed->label + ".plist";
  a.plist = std::move(*rendered);
  return a;
}

Templates TemplatesOf(const extension::Verified& v) {
  // The lambda holds v by reference, so the Verified must outlive the returned Templates. A
  // missing file gives no value; a body that cannot be read gives an error.
  return [&v](std::string_view path) -> errors::Result<std::optional<std::string>> {
    const extension::File* f = v.Find(path);
    if (f == nullptr) return std::nullopt;
    auto body = v.Body(*f);
    if (!body) return errors::Fail(body.error());
    return std::optional<std::string>(std::move(*body));
  };
}

// A manifest without a box yields an empty list, not an error; the first failing template ends the
// whole call.
errors::Result<std::vector<Agent>> Render(const extension::Manifest& m, const Templates& t, const Vars& vars) {
  std::vector<Agent> out;
  if (!m.box) return out;
  for (const auto& name : m.box->launch_agents) {
    auto bytes = t(name);
    if (!bytes) return errors::Fail(bytes.error());  // names the file already
    // A template the package lacks arrives as no value and is passed as a null pointer, so
    // RenderOne reports it by name.
    auto a = RenderOne(name, *bytes ? &**bytes : nullptr, vars);
    if (!a) return errors::Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

errors::Result<std::vector<Agent>> Render(const extension::Verified& v, const Vars& vars) {
  return Render(v.manifest, TemplatesOf(v), vars);
}

errors::Result<std::vector<Agent>> Locate(const extension::Manifest& m, const Templates& t, const Vars& vars) {
  Vars l = vars;
  l.scope = std::string(extension::kScopeAccount);
  for (std::string* s : {&l.home, &l.vormeld_bin, &l.vormel_bin}) {
    if (s->empty()) *s = std::string(kLocateStandIn);
  }
  auto agents = Render(m, t, l);
  if (!agents) return agents;
  for (auto& a : *agents) {
    a.plist.clear();
    a.program.clear();
  }
  return agents;
}

errors::Result<std::vector<Agent>> Locate(const extension::Verified& v, const Vars& vars) {
  return Locate(v.manifest, TemplatesOf(v), vars);
}

// The launchd label and graphical-session label of both the production and beta channels.
std::vector<std::string> ReservedLabels() {
  const channel::Names p = channel::For(std::string(channel::kProduction));
  const channel::Names b = channel::For(std::string(channel::kBeta));
  return {p.LaunchdLabel, p.AquaLaunchdLabel, b.LaunchdLabel, b.AquaLaunchdLabel};
}

// lstat does not follow links, so a symlink to a directory fails the directory test. Mask 022
// selects the group and other write bits.
errors::Status CheckFolder(const std::string& folder, uid_t owner) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("ext_agent: %s: %w", folder, errors::PathError("lstat", folder, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("%w: %s is not a real directory", ErrForeign, folder));
  if (st.st_uid != owner) {
    return errors::Fail(
        gofmt::Errorf("%w: %s is not owned by uid %d", ErrForeign, folder, static_cast<std::int64_t>(owner)));
  }
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(gofmt::Errorf("%w: %s is group- or other-writable", ErrForeign, folder));
  }
  return errors::Ok();
}

// Checks run in order: reserved label, the folder, then the path. A missing file passes since
// nothing is replaced; the predicate is asked only about an existing regular file, and an empty
// predicate disowns nothing.
errors::Status Check(const Agent& a, uid_t owner, const Foreign& foreign) {
  for (const auto& reserved : ReservedLabels()) {
    if (a.label == reserved) return errors::Fail(gofmt::Errorf("%w: %s is vormeld's own label", ErrForeign, a.label));
  }
  if (auto s = CheckFolder(Dir(a.path), owner); !s) return s;
  struct stat st{};
  if (::lstat(a.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(gofmt::Errorf("ext_agent: %s: %w", a.path, errors::PathError("lstat", a.path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return errors::Fail(gofmt::Errorf("%w: %s is not a regular file", ErrForeign, a.path));
  if (foreign && foreign(a.path)) {
    return errors::Fail(gofmt::Errorf("%w: %s is not this extension's", ErrForeign, a.path));
  }
  return errors::Ok();
}

errors::Status Place(const Agent& a, uid_t owner, const Foreign& foreign) {
  if (auto s = Check(a, owner, foreign); !s) return s;
  // The folder is reopened with O_NOFOLLOW for the write, so a link swapped in after Check is
  // refused.
  return WriteByRename(Dir(a.path), a.path, a.plist);
}

// The temporary name is "." plus the target's base name, "-" and 16 hex characters from 8 random
// bytes, e.g. ".com.x.plist-<hex>". O_EXCL refuses a name that already exists. The file is made
// 0600, filled, set to 0644 and synced before the rename, so the target only ever holds complete
// contents.
errors::Status WriteByRename(const std::string& folder, const std::string& target, std::string_view data) {
  std::uint8_t raw[8];
  if (auto s = random(raw); !s) return s;
  const std::string tmp_name = "." + Base(target) + "-" + crypto::Hex(raw);
  const std::string tmp = folder + "/" + tmp_name;
  // Every step below works inside the folder's own handle, so a folder
  // swapped for a link after the checks is never written through.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errors::Fail(gofmt::Errorf("ext_agent: %w", errors::PathError("open", folder, errno)));
  const int fd = ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return errors::Fail(gofmt::Errorf("ext_agent: %w", errors::PathError("open", tmp, e)));
  }
  std::vector<errors::Error> failed;
  // EINTR is retried and short writes continue from where they stopped; a zero return counts as
  // EIO so the loop cannot spin.
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed.push_back(errors::PathError("write", tmp, n < 0 ? errno : EIO));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // chmod, sync and close are tried even after a failed write, so every error is collected and the
  // descriptor is always closed.
  if (::fchmod(fd, 0644) != 0) failed.push_back(errors::PathError("chmod", tmp, errno));
  if (::fsync(fd) != 0) failed.push_back(errors::PathError("sync", tmp, errno));
  if (::close(fd) != 0) failed.push_back(errors::PathError("close", tmp, errno));
  if (!failed.empty()) {
    (void)::unlinkat(dir, tmp_name.c_str(), 0);  // the write already failed; this only tidies
    ::close(dir);
    std::string joined;
    // Causes are joined one per line for the message, and WrapAll keeps them all for matching.
    for (const auto& e : failed) joined += (joined.empty() ? "" : "\n") + e.Text();
    return errors::Fail(errors::WrapAll(gofmt::Sprintf("ext_agent: write %s: %s", target, joined), std::move(failed)));
  }
  const std::string target_name = Base(target);
  // Both names resolve through the same directory handle, so the rename replaces the target within
  // that folder in one step.
  if (::renameat(dir, tmp_name.c_str(), dir, target_name.c_str()) != 0) {
    const int e = errno;
    (void)::unlinkat(dir, tmp_name.c_str(), 0);  // the rename already failed; this only tidies
    ::close(dir);
    const errors::Error cause = errors::FromErrno(e);
    return errors::Fail(
        errors::WrapAll(gofmt::Sprintf("ext_agent: rename %s %s: %s", tmp, target, cause.Text()), {cause}));
  }
  ::close(dir);
  return errors::Ok();
}

// lstat keeps a symlink at the path from being followed; it is refused like any non-regular file.
// Unlike Place, no folder or owner check is made.
errors::Status Remove(const Agent& a) {
  struct stat st{};
  if (::lstat(a.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(gofmt::Errorf("ext_agent: %w", errors::PathError("lstat", a.path, errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("%w: %s is not a regular file; left in place", ErrForeign, a.path));
  }
  if (::unlink(a.path.c_str()) != 0) return errors::Fail(errors::PathError("remove", a.path, errno));
  return errors::Ok();
}

// Standard input reads /dev/null; standard output and error share one pipe. The parent closes its
// write end right after starting, so reading ends once the child side closes, and the output is
// drained before waitpid so a full pipe cannot block the child.
RunOutput RunCombined(const std::vector<std::string>& argv) {
  RunOutput out;
  if (argv.empty()) {
    out.err = errors::New("exec: no command");
    return out;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.err = errors::SyscallError("pipe2", errno);
    return out;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  osys::ProcAttr attr;
  attr.path = argv[0];
  attr.argv = argv;
  attr.files = {devnull, p[1], p[1]};
  auto pid = osys::StartProcess(attr);
  ::close(p[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) {
    ::close(p[0]);
    out.err = pid.error();
    return out;
  }
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 0 gives no error, another exit "exit status N", and a signal "signal: " plus its name
  // with a lowercased first letter, e.g. "Terminated" becomes "signal: terminated".
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.err = errors::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string sig = ::strsignal(WTERMSIG(status));
    if (!sig.empty()) sig[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sig[0])));
    out.err = errors::New("signal: " + sig);
  }
  return out;
}

// The program path goes first, then the arguments; a set run function replaces the real process,
// as the fuzz entry does.
RunOutput Launchctl::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path.empty() ? "/bin/launchctl" : path);
  argv.insert(argv.end(), args.begin(), args.end());
  return run ? run(argv) : RunCombined(argv);
}

// Loaded means print succeeded.
bool Launchctl::Loaded(std::int64_t uid, std::string_view label) const {
  return !Run({"print", Target(uid, label)}).err;
}

// Takes the first line that reads "path = ..." after trimming; a loaded agent without such a line
// gives an empty path with true.
std::pair<std::string, bool> Launchctl::LoadedPath(std::int64_t uid, std::string_view label) const {
  RunOutput r = Run({"print", Target(uid, label)});
  if (r.err) return {"", false};
  std::string found;
  EachLine(r.output, [&](std::string_view line) {
    line = TrimSpace(line);
    if (!line.starts_with("path = ")) return true;
    found = std::string(line.substr(7));
    return false;
  });
  return {found, true};
}

// Stops at the first line that trims to "state = running"; otherwise running holds the last line's
// comparison, which is false.
bool Launchctl::Running(std::int64_t uid, std::string_view label) const {
  RunOutput r = Run({"print", Target(uid, label)});
  if (r.err) return false;
  bool running = false;
  EachLine(r.output, [&](std::string_view line) {
    running = TrimSpace(line) == "state = running";
    return !running;
  });
  return running;
}

// Errors carry the domain, the path, how the run ended and launchctl's trimmed output.
errors::Status Launchctl::Load(std::int64_t uid, std::string_view plist_path) const {
  RunOutput r = Run({"bootstrap", Domain(uid), std::string(plist_path)});
  if (!r.err) return errors::Ok();
  return errors::Fail(
      gofmt::Errorf("launchctl bootstrap %s %s: %v: %s", Domain(uid), plist_path, r.err, TrimSpace(r.output)));
}

errors::Status Launchctl::Unload(std::int64_t uid, std::string_view label) const {
  RunOutput r = Run({"bootout", Target(uid, label)});
  if (!r.err) return errors::Ok();
  return errors::Fail(gofmt::Errorf("launchctl bootout %s/%s: %v: %s", Domain(uid), label, r.err, TrimSpace(r.output)));
}

// A running agent needs nothing; a loaded but stopped one is booted out and bootstrapped again;
// one not loaded is only bootstrapped. Up to three prints are run first.
errors::Status Launchctl::Reload(std::int64_t uid, const Agent& a) const {
  if (Loaded(uid, a.label)) {
    if (Running(uid, a.label)) return errors::Ok();
    if (auto s = Unload(uid, a.label); !s) return s;
  }
  return Load(uid, a.path);
}

// Standard error goes to /dev/null so only the listing is read. Any non-zero exit is an error, and
// an end without exit is reported as "signal: killed" whatever the signal.
errors::Result<std::string> ListProcesses() {
  RunOutput r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallError("pipe2", errno));
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  osys::ProcAttr attr;
  attr.path = "/bin/ps";
  attr.argv = {"/bin/ps", "-axo", "uid=,comm="};
  attr.files = {devnull, p[1], devnull};
  auto pid = osys::StartProcess(attr);
  ::close(p[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) {
    ::close(p[0]);
    return errors::Fail(pid.error());
  }
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Fail(errors::New(WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                      : std::string("signal: killed")));
  }
  return r.output;
}

// Each line is split on whitespace; all fields after the first are rejoined with single spaces,
// and the base name of that must be exactly "loginwindow", e.g. "501
// /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow" gives 501. The set
// drops duplicates and sorts the uids.
errors::Result<std::vector<std::int64_t>> DesktopUIDs(const ProcessLister& lister) {
  auto listing = lister ? lister() : ListProcesses();
  if (!listing) return errors::Fail(gofmt::Errorf("ext_agent: ps: %w", listing.error()));
  std::set<std::int64_t> uids;
  EachLine(*listing, [&](std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
      while (i < line.size() && space(line[i])) i++;
      std::size_t start = i;
      while (i < line.size() && !space(line[i])) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) return true;
    std::string command;
    for (std::size_t i = 1; i < fields.size(); i++) {
      command += (i > 1 ? " " : "");
      command += fields[i];
    }
    if (Base(command) != "loginwindow") return true;
    std::string_view u = fields[0];
    // At most 18 digits stay below the int64 maximum of about 9.22e18, so stoll cannot overflow or
    // throw.
    if (u.empty() || u.size() > 18 || !std::all_of(u.begin(), u.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    const std::int64_t uid = std::stoll(std::string(u));
    // Uid 0 is dropped, so root's loginwindow never counts.
    if (uid > 0) uids.insert(uid);
    return true;
  });
  return std::vector<std::int64_t>(uids.begin(), uids.end());
}

}  // namespace vormel::ext_agent
