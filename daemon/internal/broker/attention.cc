// Session attention: what the program in a session wants from its user now.
// Three sources feed it: the program's own status (program_attention in
// holder.json), hook signals (attention.json, written here) and the
// holder's quiet verdict (waiting). Each change is published as an
// "attention" event; a hook "none" mutes the program's current generation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/json/json.h"
#include "core/log/log.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/agent_files.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/pty_delivery/pty_delivery.h"

namespace vormel::broker {

namespace {

// The hook signal record in a session folder: SignalAt writes it, and ClearHookAttention,
// ClearAttentionOnInput and a stale HookAttention remove it.
constexpr std::string_view kAttentionFile = "attention.json";
// Holds the program generation a hook "none" muted; LoadProgram shows program attention only from
// a generation above it, so with no file only generations from 1 up show.
constexpr std::string_view kMuteFile = "attention_mute.json";

struct AttentionMute {
  std::uint64_t muted_generation = 0;
  VORMEL_JSON(AttentionMute, "broker.attentionMute", json::F(&S::muted_generation, "muted_generation"));
};

// Gives nothing for a missing or unparsable record, an unknown kind or "none", so a stored "none"
// reads the same as no hook attention.
std::optional<protocol::Attention> ReadAttention(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  protocol::Attention a;
  if (!json::Unmarshal(*text, a)) return std::nullopt;
  if (!protocol::IsAttentionKind(a.kind) || a.kind == protocol::AttentionNone) return std::nullopt;
  return a;
}

// A missing or unparsable mute record counts as 0.
std::uint64_t MutedGeneration(std::string_view dir) {
  auto text = ReadSmallFile(InDir(dir, kMuteFile));
  if (!text) return 0;
  AttentionMute m;
  if (!json::Unmarshal(*text, m)) return 0;
  return m.muted_generation;
}

// Serialises v, appends a newline and hands the text to atomic_file::Write with owner-only mode
// 0600; a marshal failure returns before the file is touched.
template <typename T>
errors::Status WriteRecord(const std::string& path, const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(text.error());
  return atomic_file::Write(path, *text + "\n", 0600);
}

// An empty kind counts as none too, so EmitAttention leaves the attention field off for both.
bool IsNone(const protocol::Attention& a) { return a.kind.empty() || a.kind == protocol::AttentionNone; }

// Two "none" records match whatever their text or since, so a fresh NoneAttention against a stored
// none does not publish again; other kinds need full equality.
bool SameAttention(const protocol::Attention& a, const protocol::Attention& b) {
  if (a.kind == protocol::AttentionNone && b.kind == protocol::AttentionNone) return true;
  return a == b;
}

protocol::Attention NoneAttention() { return protocol::Attention{.kind = std::string(protocol::AttentionNone)}; }

}  // namespace

// Joins with exactly one slash: "/s/abc" or "/s/abc/" with "x" both give "/s/abc/x"; an empty dir
// gives just the name.
std::string InDir(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

namespace {

// The agent records are read for every session in every tick and seldom
// change: what was read of a small one is kept with the file's device,
// inode, size and times, and reused while a status of the name shows the
// same, as holder.json is (holder_memo.cc). Bounded: small files only and
// a fresh start past a number of names.
constexpr std::size_t kSmallMemoBytes = 4096;
// Each of the two maps is emptied whole when it reaches this many names, before the next insert.
constexpr std::size_t kSmallMemoNames = 4096;

using FileKey = std::array<std::int64_t, 5>;

// Times are folded to nanoseconds since the epoch: an mtime of 12 s and 5 ns becomes 12000000005,
// so a rewrite within the same second still changes the key.
FileKey KeyOfStat(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {std::int64_t(st.st_dev), std::int64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// entries maps a path to the key it had when read and the text read; the one mutex guards both
// maps.
struct SmallMemo {
  std::mutex mu;
  std::map<std::string, std::pair<FileKey, std::string>, std::less<>> entries;
  // Names found missing, with the status their folder had before the look.
  std::map<std::string, FileKey, std::less<>> missing;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True once the newer of mtime and ctime lies at least HolderMemoSettle in the past; files changed
// more recently are read afresh on every call rather than kept.
bool Settled(const FileKey& key) { return std::max(key[3], key[4]) <= NowNs() - HolderMemoSettle.count(); }

// The heap object is never deleted, so no exit-time destructor runs for it.
SmallMemo& Small() {
  static auto* memo = new SmallMemo();  // shared by the process's brokers, for its life
  return *memo;
}

}  // namespace

// Takes the folder status only inside a HolderTickScope and only for a path with a folder part:
// "/x" has its slash at 0 and gets none, so Known and Missing then do nothing.
AbsentLook::AbsentLook(std::string_view path) : path_(path) {
  if (auto* tick = HolderTickScope::Current(); tick != nullptr) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0) {
      folder_ = tick->Folder(std::string(path.substr(0, slash)));
    }
  }
}

// Adding a name to a folder changes the folder's times, so a miss recorded under the same folder
// status as now still holds without a new stat.
bool AbsentLook::Known() const {
  if (!folder_) return false;
  std::lock_guard lock(Small().mu);
  auto it = Small().missing.find(path_);
  return it != Small().missing.end() && it->second == *folder_;
}

void AbsentLook::Missing() const {
  // The folder's status was taken before the look.
  if (!folder_ || !Settled(*folder_)) return;
  std::lock_guard lock(Small().mu);
  // A full missing map is emptied whole rather than trimmed.
  if (Small().missing.size() >= kSmallMemoNames) Small().missing.clear();
  Small().missing.insert_or_assign(std::string(path_), *folder_);
}

// Gives a regular file's whole text, at most 64 KiB, or nothing. A known absence skips the stat.
// Only a regular file named directly gets a key and may come from the memo, because lstat does not
// follow symlinks. An lstat failure other than ENOENT still tries the open, without the memo.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const AbsentLook absent(path);
  if (absent.Known()) return std::nullopt;
  struct stat named{};
  std::optional<FileKey> key;
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) {
      absent.Missing();
      return std::nullopt;
    }
  } else if (S_ISREG(named.st_mode)) {
    key = KeyOfStat(named);
  }
  if (key) {
    std::lock_guard lock(Small().mu);
    if (auto it = Small().entries.find(path); it != Small().entries.end() && it->second.first == *key) {
      return it->second.second;
    }
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects as not regular;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  // Reads to end of file; EINTR retries, while any other error or passing 64 KiB fails: a
  // 70000-byte file holds 69632 bytes after the 17th read and is refused.
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, std::size_t(n));
    ok = out.size() <= 64 * 1024;
  }
  struct stat after{};
  // key is empty for symlinks and other non-regular names, which makes same false and keeps such
  // reads out of the memo.
  const bool same = ok && key && ::fstat(fd, &after) == 0 && KeyOfStat(after) == *key && KeyOfStat(st) == *key;
  ::close(fd);
  if (!ok) return std::nullopt;
  // Kept only when the name led to this very file all along, it did not
  // change while read, and it has settled (see HolderMemoSettle).
  if (same && out.size() <= kSmallMemoBytes && Settled(*key)) {
    std::lock_guard lock(Small().mu);
    if (Small().entries.size() >= kSmallMemoNames) Small().entries.clear();
    Small().entries[path] = {*key, out};
  }
  return out;
}

// Maps the resolver's ErrNotExist to ErrSessionNotFound; with no resolver no session has an
// attention folder.
errors::Result<std::string> Broker::AttentionDir(std::string_view sid) {
  auto* dirs = DirResolver();
  if (dirs == nullptr) return errors::Fail(errors::New("broker: attention unavailable: no session dir"));
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap("broker: attention dir", dir.error()));
  }
  return *dir;
}

// An unloadable holder record gives an empty view. live is set only alongside attention, so a
// muted program never counts as live here.
Broker::ProgramView Broker::LoadProgram(std::string_view dir) {
  ProgramView v;
  auto st = LoadHolder(dir);
  if (!st) return v;
  v.state = std::move(*st);
  if (v.state.ProgramAttention && v.state.ProgramGeneration > MutedGeneration(dir)) {
    v.attention = protocol::Attention(*v.state.ProgramAttention);
    v.live = v.state.ProgramStatus && v.state.ProgramStatus->IsLive();
  }
  return v;
}

// A missing attention file is not an error. The mute is written only when holder.json loads and
// has program attention; it takes that generation, so LoadProgram hides it until a later
// generation.
errors::Status Broker::ClearHookAttention(std::string_view dir) {
  if (::unlink(InDir(dir, kAttentionFile).c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(errors::Wrap("remove", errors::FromErrno(errno)));
  }
  // A dismissal mutes the program's current generation as well.
  auto st = holder_state::Load(InDir(dir, "holder.json"));
  if (!st || !st->ProgramAttention) return errors::Ok();
  return WriteRecord(InDir(dir, kMuteFile), AttentionMute{st->ProgramGeneration});
}

// Marks sessions whose attention.json may exist, so ClearAttentionOnInput returns without file
// work for the rest.
void Broker::SetExplicit(std::string_view sid, bool on) {
  std::lock_guard lock(attn_.mu);
  if (on) {
    attn_.explicit_[std::string(sid)] = true;
  } else if (auto it = attn_.explicit_.find(sid); it != attn_.explicit_.end()) {
    attn_.explicit_.erase(it);
  }
}

// Validates the request and checks the session exists through SessionMeta before resolving the
// folder; this path always asks to publish.
errors::Status Broker::SignalTyped(const spawn::RequestContext& ctx, std::string_view sid, std::string_view kind,
                                   std::string_view text, std::string_view notification_type) {
  const protocol::SessionSignalRequest req{std::string(sid), std::string(kind), std::string(text),
                                           std::string(notification_type)};
  if (auto st = req.Validate(); !st) return st;
  if (auto meta = SessionMeta(ctx, sid); !meta) return errors::Fail(meta.error());
  auto dir = AttentionDir(sid);
  if (!dir) return errors::Fail(dir.error());
  return SignalAt(sid, *dir, kind, text, notification_type, true);
}

// A "none" signal carries since 0 and clears the record and mutes the program generation; any
// other kind is written with the broker clock's Now() as since and also goes to NoteHookSignal. A
// "question" while the program is live is stored and marked explicit, but no event goes out, as
// DerivedAttention would still return the program's.
errors::Status Broker::SignalAt(std::string_view sid, std::string_view dir, std::string_view kind,
                                std::string_view text, std::string_view notification_type, bool publish) {
  const bool none = kind == protocol::AttentionNone;
  protocol::Attention a{.kind = std::string(kind), .text = std::string(text), .since = none ? 0 : Now()};
  {
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    errors::Status st = none ? ClearHookAttention(dir) : WriteRecord(InDir(dir, kAttentionFile), a);
    if (!st) return errors::Fail(errors::Wrap("broker: attention write", st.error()));
    // Counted with its record in place, under the session's mutex: the
    // clear after a paste tells this signal from the attention it replaced.
    NotePTYSignal(sid, notification_type, a);
  }
  if (!none) NoteHookSignal(sid, dir);
  SetExplicit(sid, !none);
  if (!publish) return errors::Ok();
  if (LoadProgram(dir).live) return errors::Ok();  // the live program wins
  PublishAttention(sid, none ? NoneAttention() : a);
  return errors::Ok();
}

// Removes the hook record and publishes "none" only if a record was there, or its removal failed
// for a reason other than ENOENT, and the program shows no attention of its own.
void Broker::ClearAttentionOnInput(std::string_view sid) {
  {
    std::lock_guard lock(attn_.mu);
    if (!attn_.explicit_.contains(sid)) return;  // the common path: no file work
  }
  auto dir = AttentionDir(sid);
  if (!dir) return;
  bool existed = false;
  {
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    const std::string path = InDir(*dir, kAttentionFile);
    if (::unlink(path.c_str()) == 0) {
      existed = true;
    } else if (errno != ENOENT) {
      existed = true;
      log::Warn("broker: attention clear", {{"sid", sid}, {"err", errors::Wrap("remove", errors::FromErrno(errno))}});
    }
  }
  SetExplicit(sid, false);
  if (!existed || LoadProgram(*dir).attention) return;
  PublishAttention(sid, NoneAttention());
}

// Drops hook records made stale by later events: question, permission and waiting go once output
// came after them (since 100 with last_output 105 is dropped), and every kind goes once the live
// program ended after it. The explicit mark is set or cleared to match.
std::optional<protocol::Attention> Broker::HookAttention(std::string_view sid, std::string_view dir,
                                                         std::int64_t last_output, std::int64_t live_ended_at) {
  auto a = ReadAttention(InDir(dir, kAttentionFile));
  if (!a) return std::nullopt;
  const bool asks = a->kind == protocol::AttentionQuestion || a->kind == protocol::AttentionPermission ||
                    a->kind == protocol::AttentionWaiting;
  const bool stale = (asks && a->since < last_output) || a->since < live_ended_at;
  if (!stale) {
    SetExplicit(sid, true);
    return a;
  }
  {
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    (void)::unlink(InDir(dir, kAttentionFile).c_str());  // a failed removal is tried again next time
  }
  SetExplicit(sid, false);
  return std::nullopt;
}

// A live program's attention always wins; otherwise the latest by since among program, hook and
// quiet verdict, the program keeping a tie; without program attention the hook beats the quiet
// verdict whatever their times. Program at 50 and hook at 60 gives the hook; hook at 50 gives the
// program.
std::optional<protocol::Attention> Broker::DerivedAttention(std::string_view sid, std::string_view dir,
                                                            std::int64_t last_output) {
  ProgramView p = LoadProgram(dir);
  auto hook = HookAttention(sid, dir, last_output, p.state.ProgramLiveEndedAt);
  std::optional<protocol::Attention> waiting;
  // The quiet verdict counts only when it came at or after the last output.
  if (p.state.Waiting && p.state.WaitingSince >= last_output) {
    waiting = protocol::Attention{.kind = std::string(protocol::AttentionWaiting), .since = p.state.WaitingSince};
  }
  if (p.attention) {
    if (p.live) return p.attention;
    // A later hook or quiet verdict wins; a tie keeps the program's.
    if (hook && hook->since > p.attention->since) return hook;
    if (waiting && waiting->since > p.attention->since) return waiting;
    return p.attention;
  }
  if (hook) return hook;
  return waiting;
}

// An empty folder gives no attention and publishes nothing; otherwise the result, with "none" for
// no attention, goes through PublishDerived.
std::pair<std::optional<protocol::Attention>, bool> Broker::AttentionFor(std::string_view sid, std::string_view dir,
                                                                         std::int64_t last_output) {
  if (dir.empty()) return {std::nullopt, false};
  auto a = DerivedAttention(sid, dir, last_output);
  const bool published = PublishDerived(sid, a ? *a : NoneAttention());
  return {a, published};
}

// Returns whether an event went out. A result equal to the last is not stored again, so the stored
// record keeps its earlier text and since; a first result with attention emits.
bool Broker::PublishDerived(std::string_view sid, const protocol::Attention& a) {
  {
    std::lock_guard lock(attn_.mu);
    auto it = attn_.last.find(sid);
    const bool had = it != attn_.last.end();
    const protocol::Attention prev = had ? it->second : NoneAttention();
    const bool same = SameAttention(prev, a);
    if (!same || !had) attn_.last[std::string(sid)] = a;
    // The first derivation of a session without attention is noted silently.
    if (same) return false;
  }
  EmitAttention(sid, a);
  return true;
}

// Unlike PublishDerived, always stores and emits, even when nothing changed.
void Broker::PublishAttention(std::string_view sid, const protocol::Attention& a) {
  {
    std::lock_guard lock(attn_.mu);
    attn_.last[std::string(sid)] = a;
  }
  EmitAttention(sid, a);
}

// Kind and text are always copied; the full attention only for a kind other than none or empty.
// Each emit also schedules an activity update and may kick PTY delivery.
void Broker::EmitAttention(std::string_view sid, const protocol::Attention& a) {
  protocol::SessionEvent ev{.sid = std::string(sid), .event = "attention", .kind = a.kind, .text = a.text};
  if (!IsNone(a)) ev.attention = a;
  events_.Emit(ev);
  ScheduleActivity(sid);
  KickPTYIfReady(sid, a);
}

std::optional<protocol::Attention> Broker::LastAttention(std::string_view sid) {
  std::lock_guard lock(attn_.mu);
  auto it = attn_.last.find(sid);
  if (it == attn_.last.end()) return std::nullopt;
  return it->second;
}

// A record without a folder takes one from SessionDirOf. wake is "pty" only when a prompt folder
// is set, the folder is known and PTYTargetOf accepts it; deliver is "off" only when pty_delivery
// reports "off" for a known folder.
void Broker::FillAgentState(protocol::SessionInfo& row, const session_metadata::SessionInfo& rec, bool live) {
  session_metadata::SessionInfo with_dir = rec;
  if (with_dir.Dir.empty()) {
    if (auto d = SessionDirOf(rec.Meta.Sid)) with_dir.Dir = *d;
  }
  auto [attention, harness] = LiveSignals(live, with_dir);
  row.attention = attention;
  row.harness = harness;
  row.activity = ActivityOf(rec.Meta.Sid, with_dir.Dir, rec.Meta.Name, live);
  bool prompt = false;
  {
    std::lock_guard lock(pty_.mu);
    prompt = static_cast<bool>(pty_.prompt_dir);
  }
  row.wake = prompt && !with_dir.Dir.empty() && PTYTargetOf(with_dir, with_dir.Dir) ? "pty" : "pull";
  row.deliver = !with_dir.Dir.empty() && pty_delivery::DeliverOf(with_dir.Dir) == "off" ? "off" : "on";
}

// Copies the shared snapshots and the fresh flag under notify_tail_mu_, clearing the flag so only
// one pass sees it set, then runs both passes outside the lock; with either snapshot missing
// nothing runs.
void Broker::AgentPasses() {
  std::shared_ptr<const std::vector<session_metadata::SessionInfo>> rows;
  std::shared_ptr<const SessionDirMap> dirs;
  bool fresh = false;
  {
    std::lock_guard lock(notify_tail_mu_);
    rows = agent_rows_;
    dirs = notify_dirs_;
    fresh = agent_rows_fresh_;
    agent_rows_fresh_ = false;
  }
  if (!rows || !dirs) return;
  HarnessPass(*rows, *dirs, fresh);
  AutoNamePass(*rows, *dirs);
}

}  // namespace vormel::broker
