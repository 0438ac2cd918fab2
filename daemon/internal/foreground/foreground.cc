/*
 * Tracks what runs in the foreground of a session's terminal and records it in the holder's state.
 * A Sampler thread samples on a fixed period, or sooner when kicked or when a recorded program's
 * process group may have stopped leading: each Tick loads the session metadata, asks the terminal
 * for its foreground command, decides through ForegroundIdentity whether that is the login shell
 * or a separate program, and writes the result with ApplyForegroundSample inside the host's
 * update_state. PromptMark, called from another thread, bumps a counter that makes a Tick in
 * progress drop a stale program sample, and clears a finished command itself. Each sample also
 * judges through QuietVerdict whether a quiet program waits at a prompt, and sends shell identity
 * changes as frames.
 */
#include "daemon/internal/foreground/foreground.h"

#include <sys/stat.h>

#include <regex>

#include "core/log/log.h"
#include "daemon/internal/kv_config/kv_config.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/shell_probe/shell_probe.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::foreground {

// Replaceable hooks: the shell probe, a quiet-period override that gives nothing by default so the
// config file decides, and the shells list path.
std::function<shell::Identity(std::string_view path, bool listed)> ProbeShell = tenant::shell_probe::Identify;
std::function<std::optional<std::chrono::nanoseconds>()> QuietOverride = [] {
  return std::optional<std::chrono::nanoseconds>();
};
std::string ShellsFile = "/etc/shells";

namespace {

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Newlines are not trimmed; LooksLikePrompt has already split the text at them.
std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A match of any one pattern on a scanned line marks the screen as a prompt; the list is compiled
// once, on first use.
const std::vector<std::regex>& promptPatterns() {
  using R = std::regex;
  static const std::vector<std::regex> patterns = {
      R(R"(\[[yY]/[nN]\])"),          R(R"(\([yY]/[nN]\)|\(yes/no\))"),     R("esc to cancel", R::icase),
      R("^\xE2\x9D\xAF\\s"),          R("press enter", R::icase),           R(R"(^\?\s)"),
      R("^do you want to", R::icase), R(R"(\(use arrow keys\))", R::icase), R(R"(allow .*\?$|proceed\?$)", R::icase),
  };
  return patterns;
}

// Gives nothing for an empty identity, one that fails Validate (logged) or one that cannot be
// marshalled, so no invalid frame is sent.
std::optional<std::string> shellFrame(const shell::Identity& id) {
  if (id.Empty()) return std::nullopt;
  if (auto st = id.Validate(); !st) {
    log::Warn("holder: refusing to send an invalid shell identity", {{"err", st.error()}, {"name", id.Name}});
    return std::nullopt;
  }
  auto text = json::Marshal(id);
  if (!text) return std::nullopt;
  return *text;
}

// meta.json as last read, by file identity: a status report asks who leads
// the terminal, and reading the record again for each would cost more than
// the report itself. Every writer replaces the file whole (a new inode), so
// an unchanged identity means unchanged contents.
struct MetaKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const MetaKey&) const = default;
};

std::mutex metaMu;
std::string metaPath;
MetaKey metaKey;
session_metadata::Meta metaCached;

// An unchanged device, inode, size and modification time returns the cached copy; otherwise the
// file is loaded and cached, and a failed stat or load leaves the cache as it was.
std::optional<session_metadata::Meta> cachedMeta(std::string_view path) {
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  // The modification time in nanoseconds, so two same-size writes within one second still differ.
  MetaKey key{st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lk(metaMu);
    if (metaPath == path && metaKey == key) return metaCached;
  }
  auto meta = session_metadata::Load(path);
  if (!meta) return std::nullopt;
  std::lock_guard lk(metaMu);
  metaPath = std::string(path);
  metaKey = key;
  metaCached = *meta;
  return *meta;
}

}  // namespace

// comparable is false when either path is empty or cannot be stat'ed; identical strings match
// without a stat, otherwise equal device and inode make them the same file, so a link to the shell
// counts as the shell.
Match ExecutableMatch(std::string_view exe, std::string_view shell_path) {
  if (exe.empty() || shell_path.empty()) return {};
  if (exe == shell_path) return {true, true};
  struct stat a{}, b{};
  if (::stat(std::string(exe).c_str(), &a) != 0 || ::stat(std::string(shell_path).c_str(), &b) != 0) return {};
  return {a.st_dev == b.st_dev && a.st_ino == b.st_ino, true};
}

// Reads the shells file on every call; a listed path or one for which NameOf(...).second holds
// goes through the ProbeShell hook, any other is identified from its path alone.
shell::Identity ResolveIdentity(std::string_view exe) {
  if (exe.empty()) return {};
  shell::ShellList list;
  if (auto text = tenant_types::ReadFile(ShellsFile)) list = shell::ParseShellList(*text);
  const bool listed = list.Lists(exe);
  if (shell::NameOf(exe).second || listed) return ProbeShell(exe, listed);
  return shell::Identify(exe, "", false);
}

// The login shell reuses the identity stored in the metadata when there is one; anything else is
// resolved from the executable, with program true only when it is not the login shell.
IdentityResult ForegroundIdentity(std::string_view command, const session_metadata::Meta& meta) {
  Match m = ExecutableMatch(command, meta.Shell);
  if (!m.comparable) return {};
  if (m.same) {
    shell::Identity login = meta.ShellIdentity();
    if (!login.Empty()) return {login, false, true};
  }
  return {ResolveIdentity(command), !m.same, true};
}

// Answers only for a live session whose foreground command is a different file from its login
// shell, giving that command's base name; the metadata comes from the cache.
ProgramAnswer ForegroundProgram(int fd, std::string_view meta_path) {
  if (fd < 0) return {};
  std::string cmd = ForegroundCommand(fd);
  if (cmd.empty()) return {};
  auto meta = cachedMeta(meta_path);
  if (!meta || meta->Status != session_metadata::kStatusLive) return {};
  Match m = ExecutableMatch(cmd, meta->Shell);
  if (!m.comparable || m.same) return {};
  return {shell::BaseName(cmd), true};
}

// The return value tells whether any field of s changed.
bool ApplyForegroundSample(holder_state::State& s, int shell_samples,
                           const std::optional<harness_report::Report>& report, const Sample& sample) {
  bool changed = false;
  if (s.ForegroundCmd != sample.command) {
    s.ForegroundCmd = sample.command;
    changed = true;
  }
  std::optional<holder_state::ForegroundProgram> next = s.ForegroundProgram;
  // An identified program process is recorded; an unidentified program, or the shell seen in two
  // or more samples in a row, clears the record; a single shell sample keeps the previous one.
  if (sample.program && sample.process.Identified()) {
    next = holder_state::ForegroundProgram{sample.process.Argv, sample.process.Dir, sample.process.PID,
                                           sample.process.Start};
  } else if (sample.program || shell_samples >= 2) {
    next.reset();
  }
  if (next != s.ForegroundProgram) {
    s.ForegroundProgram = std::move(next);
    changed = true;
  }
  auto [pid, start] = s.ForegroundIdentity();
  // A report binding to a process that no longer leads the terminal is dropped.
  if ((s.ReportBoundPID != 0 || s.ReportBoundStart != 0) && (s.ReportBoundPID != pid || s.ReportBoundStart != start)) {
    s.ReportBoundPID = 0;
    s.ReportBoundStart = 0;
    changed = true;
  }
  // A report newer than the last one bound is tied to the current foreground process;
  // ReportBoundAt only grows, so each report binds once.
  if (report && pid > 0 && report->ReceivedAt > s.ReportBoundAt) {
    s.ReportBoundAt = report->ReceivedAt;
    s.ReportBoundPID = pid;
    s.ReportBoundStart = start;
    changed = true;
  }
  return changed;
}

// Scans lines from the end, skipping blank ones, and gives up after kPromptLines non-blank lines
// without a match.
bool LooksLikePrompt(std::string_view text) {
  const auto& patterns = promptPatterns();
  int seen = 0;
  std::size_t end = text.size();
  for (;;) {
    // end is the exclusive end of the current line; the newline before it starts the line, and
    // none means this is the text's first line.
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = trimSpace(text.substr(begin, end - begin));
    if (!line.empty()) {
      for (const auto& re : patterns) {
        if (std::regex_search(line, re)) return true;
      }
      if (++seen == kPromptLines) return false;
    }
    if (nl == std::string_view::npos) return false;
    end = nl;
  }
}

// Anything but digits, or a value past a billion before its last digit, falls back to
// kDefaultQuiet; a written 0 gives a zero period, which QuietVerdict treats as off.
std::chrono::nanoseconds QuietPeriod() {
  if (auto v = QuietOverride()) return *v;
  auto value = kv_config::Lookup(paths::SystemEtc() + "/config", "attention_quiet_seconds");
  if (!value || value->empty()) return kDefaultQuiet;
  std::int64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || n > 1'000'000'000) return kDefaultQuiet;
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

// Waiting needs a program, output silent for at least quiet, no input since that output, and a
// prompt-like screen.
bool QuietVerdict(std::chrono::nanoseconds quiet, bool has_program, std::chrono::nanoseconds since_output,
                  std::chrono::nanoseconds since_input, std::string_view screen_text) {
  return quiet > 0ns && has_program && since_output >= quiet && since_input >= since_output &&
         LooksLikePrompt(screen_text);
}

// The compare-exchange loop only raises the deadline to now plus kDAWindow, leaving a later one
// from a concurrent caller untouched.
void OpenDAWindow(std::atomic<std::int64_t>& deadline, std::chrono::system_clock::time_point now) {
  const std::int64_t want = unixNanos(now + kDAWindow);
  std::int64_t cur = deadline.load();
  while (cur < want && !deadline.compare_exchange_weak(cur, want)) {
  }
}

// ---------------------------------------------------------------------------
// Sampler

Sampler::Sampler(Host host) : host_(std::move(host)) {}

Sampler::~Sampler() { Stop(); }

// Does nothing without a terminal descriptor or when already running; join_mu_ keeps it from
// racing Stop.
void Sampler::Start() {
  std::lock_guard jl(join_mu_);
  if (host_.fd < 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set under mu_ so a Run about to wait on cv_ cannot miss it.
void Sampler::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::lock_guard jl(join_mu_);  // the pump and the teardown may both stop it
  if (thread_.joinable()) thread_.join();
}

void Sampler::Kick() {
  std::lock_guard lk(mu_);
  kick_ = true;
  cv_.notify_all();
}

void Sampler::PromptMark() {
  if (host_.fd < 0) return;
  // Counted first: a sample under way that has not yet written sees it
  // and writes nothing (see Tick).
  ++marks_;
  const bool sampling = sampling_.load();  // before the group: a sample just done has stored it
  const int watched = watched_group_.load();
  if (watched <= 0 && !sampling) return;  // no program recorded, none about to be
  // The recorded group still leads the terminal: the program has not ended.
  if (watched > 0 && ForegroundGroup(host_.fd) == watched) return;
  bool ended = false;
  auto edit = [&](holder_state::State& s) {
    // Under the holder.json lock: a sample that wrote before it is seen.
    const int w = watched_group_.load();
    // Checked again under the lock, since a Tick may have written watched_group_ after the
    // unlocked check.
    if (w <= 0 || ForegroundGroup(host_.fd) == w) return false;
    watched_group_ = 0;
    ended = true;
    if (s.ForegroundCmd.empty()) return false;
    s.ForegroundCmd.clear();  // what a sample finding the shell writes
    return true;
  };
  // Without a state updater the edit runs on a throwaway state so watched_group_ and ended are
  // still updated.
  if (host_.update_state) {
    (void)host_.update_state("prompt mark", edit);
  } else {
    holder_state::State unused;
    (void)edit(unused);
  }
  // A fresh sample follows so the state shows what now leads the terminal.
  if (ended) Kick();
}

bool Sampler::WaitStop(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stop_; });
}

// Samples once at start, then every kSamplePeriod on the steady clock; while a program is watched
// it also wakes every kEndWatch, and only a changed foreground group turns such a wake into a
// sample.
void Sampler::Run() {
  (void)Tick(std::chrono::system_clock::now());
  auto next = std::chrono::steady_clock::now() + kSamplePeriod;
  for (;;) {
    bool kicked = false;
    // A program recorded as running is watched closely: a re-established
    // session must not take a finished command for a running one.
    auto until = next;
    if (watched_group_ > 0) until = std::min(until, std::chrono::steady_clock::now() + kEndWatch);
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, until, [&] { return stop_ || kick_; });
      if (stop_) return;
      kicked = kick_;
      kick_ = false;
    }
    // A kEndWatch wake that finds the same group waits again without moving next.
    if (!kicked && until < next) {
      if (ForegroundGroup(host_.fd) == watched_group_) continue;
      kicked = true;
    }
    if (kicked) {
      KickedSample();
      continue;
    }
    (void)Tick(std::chrono::system_clock::now());
    next += kSamplePeriod;
    // After falling behind, the schedule restarts from now instead of firing samples back to back.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + kSamplePeriod;
  }
}

// Retries up to kKickAttempts times, kKickSpacing apart, until a Tick reports done; Stop ends the
// retries.
void Sampler::KickedSample() {
  for (int i = 0; i < kKickAttempts; ++i) {
    if (Tick(std::chrono::system_clock::now())) return;
    if (WaitStop(kKickSpacing)) return;
  }
}

// Returns false when the sample could not be decided (no metadata, no foreground command, unknown
// identity), so KickedSample retries; a session that is not live counts as done and changes
// nothing.
bool Sampler::Tick(std::chrono::system_clock::time_point now) {
  sampling_ = true;  // before the marks are read (see PromptMark)
  // Clears sampling_ on every return path.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{sampling_};
  // Read before the terminal is asked, so a mark arriving during the sample shows as a changed
  // count in the edit below.
  const std::uint64_t marks = marks_.load();
  auto meta = session_metadata::Load(host_.meta_path);
  if (!meta) {
    QuietSample("", now);
    return false;
  }
  if (meta->Status != session_metadata::kStatusLive) return true;
  std::string cmd = ForegroundCommand(host_.fd);
  if (cmd.empty()) {
    QuietSample("", now);
    return false;
  }
  IdentityResult ident = ForegroundIdentity(cmd, *meta);
  if (!ident.known) {
    QuietSample("", now);
    return false;
  }
  Sample sample;
  if (ident.program) {
    shell_samples_ = 0;
    sample = {ident.id.Name, true, ReadProcess(ForegroundGroup(host_.fd))};
  } else {
    ++shell_samples_;
  }
  std::optional<harness_report::Report> report;
  if (auto r = harness_report::Load(host_.dir)) {
    report = *r;
  } else {
    log::Warn("holder: foreground sample: harness report unreadable; not binding it",
              {{"dir", host_.dir}, {"err", r.error()}});
  }
  const int samples = shell_samples_;
  const int group = sample.process.Identified() ? sample.process.PID : 0;
  bool overtaken = false, written = false;
  if (host_.update_state) {
    (void)host_.update_state("foreground sample", [&](holder_state::State& s) {
      // A program seen before a prompt mark arrived may be the one whose
      // end the mark tells: not recorded; a fresh sample follows.
      if (sample.program && marks_.load() != marks) {
        overtaken = true;
        return false;
      }
      written = true;
      watched_group_ = group;  // under the lock, for PromptMark
      return ApplyForegroundSample(s, samples, report, sample);
    });
  }
  if (overtaken) {
    Kick();
    return true;
  }
  // Without a state updater watched_group_ is set here instead.
  if (!written) watched_group_ = group;
  if (host_.note_running) host_.note_running(sample.program, now);
  // Only a program whose normalized kind is kKindProgram may be judged waiting; any other sample
  // passes an empty name, which clears Waiting.
  QuietSample(ident.program && ident.id.Normalized().Kind == shell::kKindProgram ? ident.id.Name : "", now);
  SetShell(ident.id, now);
  return true;
}

// A live status suppresses the prompt check; no input yet counts as one second before the last
// output, so it never blocks the verdict, and the screen text is fetched only when output has been
// quiet long enough.
void Sampler::QuietSample(const std::string& program, std::chrono::system_clock::time_point now) {
  const auto quiet = host_.quiet_period;
  if (quiet < 1ns) return;
  std::string name = program;
  if (!name.empty() && host_.status_live && host_.status_live()) name.clear();
  const std::int64_t t = unixNanos(now);
  const std::int64_t out_at = host_.last_output_at ? host_.last_output_at->load() : 0;
  const std::int64_t in_at = host_.last_input_at ? host_.last_input_at->load() : 0;
  const std::chrono::nanoseconds since_output(t - out_at);
  const std::chrono::nanoseconds since_input = in_at != 0 ? std::chrono::nanoseconds(t - in_at) : since_output + 1s;
  std::string text;
  if (since_output >= quiet && !name.empty() && host_.screen_text) text = host_.screen_text();
  const bool verdict = QuietVerdict(quiet, !name.empty(), since_output, since_input, text);
  if (!host_.update_state) return;
  (void)host_.update_state("quiet sample", [&](holder_state::State& s) {
    if (s.Waiting == verdict) return false;
    s.Waiting = verdict;
    s.WaitingSince = verdict ? unixSeconds(now) : 0;
    return true;
  });
}

// Identities shellFrame refuses and unchanged ones are skipped; a new shell whose entry answers
// queries opens the DA window.
void Sampler::SetShell(const shell::Identity& id, std::chrono::system_clock::time_point now) {
  auto frame = shellFrame(id);
  if (!frame) return;
  {
    std::lock_guard lk(shell_mu_);
    if (shell_ == id) return;
    shell_ = id;
    // Under the lock, so a client never sees an older identity after a newer.
    if (host_.send_frame) host_.send_frame(kShellFrame, *frame);
  }
  if (id.Normalized().Kind == shell::kKindShell && host_.da_deadline &&
      shell::Lookup(id).Queries != shell::kQueriesNone) {
    OpenDAWindow(*host_.da_deadline, now);
  }
}

// Rebuilt from shell_, so a late client gets the identity last sent; nothing when none has been
// set.
std::optional<std::string> Sampler::CurrentShellFrame() const {
  shell::Identity id;
  {
    std::lock_guard lk(shell_mu_);
    id = shell_;
  }
  if (id.Empty() || !id.Validate()) return std::nullopt;
  auto text = json::Marshal(id);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace vormel::foreground
