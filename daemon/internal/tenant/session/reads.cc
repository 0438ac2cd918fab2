/*
 * Answers reads about one session from its folder on disk without going through the holder: the
 * newest scrollback or a snapshot since an offset from the ring, the session metadata with sizes
 * taken from holder state, pages of the transcript by line number, a transcript search, and which
 * live session a pid leads. Public account/sid entry points resolve the folder through WithFolder
 * and hand it to the folder forms. Transcript reads open the index and then the lines file through
 * OpenTranscript and check StillPublished before and after reading records. RetryRepublished wraps
 * each transcript read so that a read which meets a republish runs once more. The two hooks and
 * searchLimits are namespace-level state shared by every read.
 */
#include "daemon/internal/tenant/session/reads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::tenant::session {

const errors::Error ErrHistoryMaxNegative = errors::New("tenant/session: history max_lines must not be negative");
const errors::Error ErrTranscriptRecordsUnreadable =
    errors::New("tenant/session: transcript index is readable but its records are not");
// This is the only error RetryRepublished runs a read again for; every other failure reaches the
// caller on the first try.
const errors::Error ErrTranscriptRepublished =
    errors::New("tenant/session: the transcript was republished while it was being read");

history_search::Limits searchLimits = history_search::DefaultLimits;
// Both hooks run on the reading thread, in the middle of a read, and get the folder exactly as the
// caller passed it.
std::function<void(std::string_view)> transcriptIndexOpened = [](std::string_view) {};
std::function<void(std::string_view)> transcriptReading = [](std::string_view) {};

namespace {

// Lines longer than this buffer are built up over several refills in LineReader::Next, so the
// buffer size does not cap line length.
constexpr std::size_t kReaderBuffer = 4096;

// Adds a '/' only when one is missing: In("a", "b") and In("a/", "b") both give "a/b", and an
// empty folder gives "/b".
std::string In(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

using safe_file::Fd;

// Returns -1 with errno still set on failure, so callers must read errno before making any other
// call.
int OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Big-endian decoding: the bytes 00 00 00 00 00 00 01 00 give 256.
std::uint64_t BE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Exactly 8 bytes at off; a short read is an unexpected end.
errors::Result<std::uint64_t> Read64(int fd, std::int64_t off, std::string_view path) {
  unsigned char b[8];
  std::size_t got = 0;
  while (got < 8) {
    ssize_t r = ::pread(fd, b + got, 8 - got, off + std::int64_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Fail(errors::PathError("read", path, errno));
    // A read that returns nothing at all is a plain EOF. A read that stops partway is
    // ErrUnexpectedEOF, so a truncated header or entry can be told apart from an index that simply
    // ends there.
    if (r == 0) return errors::Fail(got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
    got += std::size_t(r);
  }
  return BE64(b);
}

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The transcript files of one read: the index and its facts, and the lines
// file when the index has entries.
struct Opened {
  // With none set, every other field keeps its zero value and neither descriptor was opened.
  bool none = false;  // no index: an empty transcript
  Fd index;
  Fd lines;
  // origin is the line number of the index's first entry, taken from the 8-byte header. live is
  // how many entries remain after LiveEntries clamps them to the lines file.
  std::int64_t origin = 0;
  std::int64_t live = 0;
  std::int64_t lines_size = 0;
};

// The index that was opened is still the published one, and no trim is
// publishing at this moment. The trim marker is looked at first: while it
// stands the lines file may already be the new one beside the old index,
// and once it is gone the index name shows any trim that passed.
errors::Status StillPublished(int index_fd, const std::string& index_path, const std::string& lines_path) {
  struct stat open_st{};
  if (::fstat(index_fd, &open_st) != 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/session: stat open transcript index: %w", errors::PathError("stat", index_path, errno)));
  }
  struct stat marker{};
  if (::stat(transcript::trimMarkerPath(lines_path).c_str(), &marker) == 0) {
    return errors::Fail(ErrTranscriptRepublished);
  }
  struct stat named{};
  // A failed stat of the index name, for example because it was just unlinked, counts as a
  // republish as well, the same as a different device or inode.
  if (::stat(index_path.c_str(), &named) != 0 || named.st_dev != open_st.st_dev || named.st_ino != open_st.st_ino) {
    return errors::Fail(ErrTranscriptRepublished);
  }
  return errors::Ok();
}

errors::Result<Opened> OpenTranscript(std::string_view folder) {
  const std::string lines_path = In(folder, "transcript");
  const std::string index_path = transcript::IndexPath(lines_path);
  Opened o;
  o.index = Fd(OpenRead(index_path));
  if (o.index.get() < 0) {
    int code = errno;
    // A missing index is not an error: it reads as an empty transcript with no lines file opened.
    if (code == ENOENT) {
      o.none = true;
      return o;
    }
    return errors::Fail(
        gofmt::Errorf("tenant/session: open transcript index: %w", errors::PathError("open", index_path, code)));
  }
  struct stat st{};
  if (::fstat(o.index.get(), &st) != 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/session: stat transcript index: %w", errors::PathError("stat", index_path, errno)));
  }
  const std::int64_t index_size = st.st_size;
  // An index shorter than 8 bytes has no header and leaves origin at 0. One of exactly 8 bytes
  // holds only the header, so live stays 0 and the lines file is never opened.
  if (index_size >= 8) {
    auto origin = Read64(o.index.get(), 0, index_path);
    if (!origin) return errors::Fail(gofmt::Errorf("tenant/session: read transcript index header: %w", origin.error()));
    // Rejects values with the top bit set, which would turn negative when stored as int64 origin.
    if (*origin >> 63) {
      return errors::Fail(
          gofmt::Errorf("tenant/session: transcript index header origin %d is not a line number", *origin));
    }
    o.origin = std::int64_t(*origin);
  }
  if (index_size > 8) {
    transcriptIndexOpened(folder);
    o.lines = Fd(OpenRead(lines_path));
    if (o.lines.get() < 0) {
      return errors::Fail(
          gofmt::Errorf("tenant/session: open transcript lines: %w", errors::PathError("open", lines_path, errno)));
    }
    // Checked only after the lines file is open, so the index and lines descriptors are known to
    // come from the same publication before any sizes are trusted.
    if (auto ok = StillPublished(o.index.get(), index_path, lines_path); !ok) return errors::Fail(ok.error());
    struct stat lst{};
    if (::fstat(o.lines.get(), &lst) != 0) {
      return errors::Fail(
          gofmt::Errorf("tenant/session: stat transcript lines: %w", errors::PathError("stat", lines_path, errno)));
    }
    o.lines_size = lst.st_size;
    auto live = transcript::LiveEntries(o.index.get(), index_size, o.lines_size);
    if (!live) {
      return errors::Fail(gofmt::Errorf("tenant/session: clamp transcript index to its lines file: %w", live.error()));
    }
    o.live = *live;
  }
  // Callers compute total as origin + live, so the sum must fit in int64 before anything is
  // returned.
  if (o.live > INT64_MAX - o.origin) {
    return errors::Fail(gofmt::Errorf("tenant/session: transcript origin %d plus %d entries overflows a line number",
                                      o.origin, o.live));
  }
  return o;
}

// Runs a read once more when the transcript was replaced under it, after
// giving a publishing trim a moment to finish.
template <class F>
auto RetryRepublished(std::string_view folder, F once) -> decltype(once()) {
  // Returns at once on success or on any other error. A second republish during the retry is
  // returned to the caller as is.
  auto r = once();
  if (r || !errors::Is(r.error(), ErrTranscriptRepublished)) return r;
  const std::string marker = transcript::trimMarkerPath(In(folder, "transcript"));
  struct stat st{};
  // Waits at most 50 × 5 ms = 250 ms for the trim marker to go away, then tries once more even if
  // it is still there.
  for (int i = 0; i < 50 && ::stat(marker.c_str(), &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return once();
}

// Buffered line reads from a descriptor's current position.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline. `end` is set when the line was the
  // last one (no newline); an error with no bytes is returned as is.
  errors::Result<std::string> Next(bool& end) {
    // On EOF or a read error after some bytes of a line, the partial line is returned with end set
    // and the error is dropped. Only a call that gets no bytes at all reports the error. Example:
    // the stream "ab\ncd" returns "ab", then "cd" with end set, then ErrEOF.
    end = false;
    std::string line;
    for (;;) {
      if (at_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          errors::Error e = n == 0 ? errors::ErrEOF : errors::SyscallError("read", errno);
          if (line.empty()) return errors::Fail(e);
          end = true;
          return line;
        }
        // Bytes left in buf_ after a returned line belong to later lines, so only one LineReader
        // should read a descriptor.
        at_ = 0;
        len_ = std::size_t(n);
      }
      const char* nl = static_cast<const char*>(std::memchr(buf_ + at_, '\n', len_ - at_));
      std::size_t stop = nl ? std::size_t(nl - buf_) : len_;
      line.append(buf_ + at_, stop - at_);
      at_ = stop;
      if (nl) {
        ++at_;
        return line;
      }
    }
  }

 private:
  int fd_;
  char buf_[kReaderBuffer];
  std::size_t at_ = 0;
  std::size_t len_ = 0;
};

errors::Result<std::vector<Bytes>> ReadHistoryRecords(int fd, std::int64_t count, std::int64_t first,
                                                      std::int64_t offset) {
  // Ordinary lines and discontinuity lines draw on separate budgets, so break markers cannot use
  // up the 8 MiB allowed for text, and text cannot use up their 1 MiB.
  std::int64_t line_left = kLineBudget;
  std::int64_t break_left = kBreakBudget;
  std::vector<Bytes> out;
  LineReader r(fd);
  while (std::int64_t(out.size()) < count) {
    bool end = false;
    auto line = r.Next(end);
    if (!line) {
      // Once at least one record has been read, a later read failure just ends the page short
      // instead of failing the whole read.
      if (!out.empty()) break;
      return errors::Fail(gofmt::Errorf("%w: line %d at offset %d: %v", ErrTranscriptRecordsUnreadable, first, offset,
                                        line.error().Text()));
    }
    const std::int64_t cost = transcript::WireCost(std::int64_t(line->size()));
    std::int64_t& left = transcript::IsDiscontinuityLine(*line) ? break_left : line_left;
    // The first record is always taken whatever its cost, so the budget never makes a page empty.
    // Each later record stops the page once it would overdraw its own budget.
    if (!out.empty() && cost > left) break;
    out.push_back(AsBytes(*line));
    left -= cost;
    if (end) break;
  }
  return out;
}

errors::Result<TranscriptPage> ReadTranscriptPageOnce(std::string_view folder, std::int64_t first, std::int64_t max) {
  auto o = OpenTranscript(folder);
  if (!o) return errors::Fail(o.error());
  // An empty transcript gives total 0, first 0 and no lines.
  if (o->none) return TranscriptPage{};
  TranscriptPage page;
  page.total = o->origin + o->live;
  first = std::max<std::int64_t>(first, 0);
  first = std::max(first, o->origin);
  page.first = first;
  // With max 0 or a start at or past the end, the page still reports total and the clamped first,
  // but has no lines.
  if (max == 0 || first >= page.total) return page;
  const std::int64_t count = std::min({max, kPageLineCap, page.total - first});
  const std::string index_path = transcript::IndexPath(In(folder, "transcript"));
  // The index holds an 8-byte header, then one 8-byte offset per entry. Example: first 510 with
  // origin 500 reads the offset at byte 8 + 8 × 10 = 88.
  auto offset = Read64(o->index.get(), 8 + 8 * (first - o->origin), index_path);
  if (!offset) {
    return errors::Fail(gofmt::Errorf("tenant/session: read transcript index entry %d: %w", first, offset.error()));
  }
  // LineReader reads from the descriptor's current position, so this seek sets where the page
  // begins.
  if (::lseek(o->lines.get(), off_t(*offset), SEEK_SET) < 0) {
    return errors::Fail(gofmt::Errorf("tenant/session: seek transcript lines to %d: %w", *offset,
                                      errors::PathError("seek", In(folder, "transcript"), errno)));
  }
  transcriptReading(folder);
  auto lines = ReadHistoryRecords(o->lines.get(), count, first, std::int64_t(*offset));
  if (!lines) return errors::Fail(lines.error());
  // A trim in place rewrites and punches bytes of the lines file this read
  // may have taken: what was read counts only if no trim published meanwhile.
  if (auto ok = StillPublished(o->index.get(), index_path, In(folder, "transcript")); !ok) {
    return errors::Fail(ok.error());
  }
  page.lines = std::move(*lines);
  return page;
}

errors::Result<protocol::SessionSearchResponse> SearchOnce(const context::Context& ctx, std::string_view folder,
                                                           const protocol::SessionSearchRequest& req) {
  auto o = OpenTranscript(folder);
  if (!o) return errors::Fail(o.error());
  history_search::Source src{.limits = searchLimits};
  Fd times;
  // For an empty transcript the search gets a Source with only limits set. The hook and the
  // republish check are skipped.
  if (!o->none) {
    src.LineReader = o->lines.get();
    src.IndexReader = o->index.get();
    src.FirstLine = o->origin;
    src.Entries = o->live;
    src.LinesSize = o->lines_size;
    // The times file is optional: if it cannot be opened or stat'ed, the search runs without a
    // time reader. `times` stays open until Search returns.
    times = Fd(OpenRead(transcript::TimesPath(In(folder, "transcript"))));
    struct stat st{};
    if (times.get() >= 0 && ::fstat(times.get(), &st) == 0) {
      src.TimeReader = times.get();
      src.TimesSize = st.st_size;
    }
  }
  if (!o->none) transcriptReading(folder);
  auto found = history_search::Search(ctx, req, src);
  // A failed search is returned without the republish check, so its error is not replaced by
  // ErrTranscriptRepublished.
  if (found && !o->none) {
    // As for a page: the lines read count only if no trim published meanwhile.
    const std::string lines_path = In(folder, "transcript");
    if (auto ok = StillPublished(o->index.get(), transcript::IndexPath(lines_path), lines_path); !ok) {
      return errors::Fail(ok.error());
    }
  }
  return found;
}

// The size the holder keeps wins over the one recorded at start.
void ApplySizes(std::string_view folder, std::uint16_t& cols, std::uint16_t& rows) {
  // If holder state cannot be loaded, or a field is 0, the size passed in is kept.
  if (auto st = holder_state::Load(In(folder, "holder.json"))) {
    if (st->Cols != 0) cols = st->Cols;
    if (st->Rows != 0) rows = st->Rows;
  }
}

errors::Result<tenant_types::SessionMeta> ReadSessionMeta(std::string_view folder) {
  // Unlike ReadRingSince, a meta.json that cannot be loaded fails the whole read here.
  auto meta = session_metadata::Load(In(folder, "meta.json"));
  if (!meta) return errors::Fail(gofmt::Errorf("tenant/session: read meta: %w", meta.error()));
  tenant_types::SessionMeta out{.HolderVersion = meta->HolderVersion,
                                .Live = meta->Status == session_metadata::kStatusLive,
                                .Cols = meta->Cols,
                                .Rows = meta->Rows};
  ApplySizes(folder, out.Cols, out.Rows);
  return out;
}

bool IsLeaderOf(int pid, const session_metadata::Meta& m) {
  // A recorded leader PID decides the answer on its own; the parent check is used only when none
  // is recorded.
  if (m.LeaderPID != 0) return m.LeaderPID == pid;
  // A holder PID of 0 or 1 never matches, so a pid is not counted as a leader when no holder is
  // recorded.
  if (m.HolderPID <= 1) return false;
  auto parent = peer_cred::ParentOf(pid);
  return parent && *parent == m.HolderPID;
}

template <class F>
auto WithFolder(std::string_view account, std::string_view sid, F fn) -> decltype(fn(std::string())) {
  // Both the account check and the folder lookup must succeed before fn runs; the first failure is
  // returned as is.
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  auto folder = ownSessionDir(*user, sid);
  if (!folder) return errors::Fail(folder.error());
  return fn(*folder);
}

}  // namespace

errors::Result<Bytes> ReadRingTail(std::string_view folder) {
  auto ring = on_disk_ring::Ring::OpenReadOnly(In(folder, "scrollback"));
  if (!ring) return errors::Fail(gofmt::Errorf("tenant/session: read open ring: %w", ring.error()));
  const std::int64_t total = (*ring)->Total();
  // Takes the newest kTailBytes of the ring. Example: with a total of 20 MiB it snapshots from 12
  // MiB; with 8 MiB or less, from 0.
  auto snap = (*ring)->SnapshotSince(total > kTailBytes ? total - kTailBytes : 0);
  (void)(*ring)->Close();  // read-only: nothing to lose
  return AsBytes(snap.data);
}

errors::Result<tenant_types::OutputSnapshot> ReadRingSince(std::string_view folder, std::int64_t since) {
  auto ring = on_disk_ring::Ring::OpenReadOnly(In(folder, "scrollback"));
  if (!ring) return errors::Fail(gofmt::Errorf("tenant/session: read open ring: %w", ring.error()));
  auto snap = (*ring)->SnapshotSince(since);
  // The size starts at 80×24, then nonzero meta.json values replace it, then nonzero holder state
  // replaces those, so the holder's size wins. A failed meta load here just keeps the defaults.
  tenant_types::OutputSnapshot out{.Data = AsBytes(snap.data),
                                   .Baseline = snap.start,
                                   .Total = (*ring)->Total(),
                                   .Cols = kDefaultCols,
                                   .Rows = kDefaultRows};
  if (auto meta = session_metadata::Load(In(folder, "meta.json"))) {
    if (meta->Cols != 0) out.Cols = meta->Cols;
    if (meta->Rows != 0) out.Rows = meta->Rows;
  }
  ApplySizes(folder, out.Cols, out.Rows);
  (void)(*ring)->Close();  // read-only: nothing to lose
  return out;
}

errors::Result<TranscriptPage> ReadTranscriptPage(std::string_view folder, std::int64_t first, std::int64_t max) {
  // A negative max is rejected before any file is opened and is not retried.
  if (max < 0) return errors::Fail(gofmt::Errorf("%w: got %d", ErrHistoryMaxNegative, max));
  return RetryRepublished(folder, [&] { return ReadTranscriptPageOnce(folder, first, max); });
}

errors::Result<protocol::SessionSearchResponse> searchTranscript(const context::Context& ctx, std::string_view folder,
                                                                 const protocol::SessionSearchRequest& req) {
  return RetryRepublished(folder, [&] { return SearchOnce(ctx, folder, req); });
}

errors::Result<Bytes> ReadScrollback(std::string_view account, std::string_view sid) {
  return WithFolder(account, sid, [](const std::string& folder) { return ReadRingTail(folder); });
}

errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(std::string_view account, std::string_view sid,
                                                            std::int64_t since) {
  return WithFolder(account, sid, [since](const std::string& folder) { return ReadRingSince(folder, since); });
}

errors::Result<tenant_types::SessionMeta> SessionMeta(std::string_view account, std::string_view sid) {
  return WithFolder(account, sid, [](const std::string& folder) { return ReadSessionMeta(folder); });
}

errors::Result<tenant_types::HistoryPage> ReadHistory(std::string_view account, std::string_view sid,
                                                      std::int64_t first, std::optional<std::int64_t> max) {
  return WithFolder(account, sid, [&](const std::string& folder) -> errors::Result<tenant_types::HistoryPage> {
    tenant_types::HistoryPage page;
    // Without a maximum, first is ignored and only Raw is set, with the ring tail. Lines,
    // TotalLines and FirstLine keep their zero values.
    if (!max) {
      auto raw = ReadRingTail(folder);
      if (!raw) return errors::Fail(raw.error());
      page.Raw = std::move(*raw);
      return page;
    }
    auto p = ReadTranscriptPage(folder, first, *max);
    if (!p) return errors::Fail(p.error());
    page.Lines = std::move(p->lines);
    page.TotalLines = p->total;
    page.FirstLine = p->first;
    return page;
  });
}

errors::Result<protocol::SessionSearchResponse> SearchHistory(const context::Context& ctx, std::string_view account,
                                                              std::string_view sid,
                                                              const protocol::SessionSearchRequest& req) {
  return WithFolder(account, sid, [&](const std::string& folder) { return searchTranscript(ctx, folder, req); });
}

std::optional<Leader> LeaderOf(std::string_view account, int pid) {
  // PIDs 0 and 1 are never matched, so no directory is listed for them.
  if (pid <= 1) return std::nullopt;
  auto user = account::RequireOwnUID(account);
  if (!user) return std::nullopt;
  return leaderOf(*user, pid);
}

std::optional<Leader> leaderOf(const account::ResolvedUser& user, int pid) {
  if (pid <= 1) return std::nullopt;
  auto root = SessionsRoot(user);
  if (!root) return std::nullopt;
  DIR* d = ::opendir(root->c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (ValidateSid(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Sorting makes the answer deterministic: when several sessions match, the one with the lowest
  // sid in byte order wins.
  std::sort(names.begin(), names.end());
  for (const auto& sid : names) {
    std::string folder = In(*root, sid);
    struct stat st{};
    // lstat does not follow links, so a symlink in the sessions root is skipped even if it points
    // to a directory.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (knownEnded(folder)) continue;  // every connection asks: ended sessions cost a stat, not a read
    auto meta = session_metadata::Load(In(folder, "meta.json"));
    // The sid recorded in meta.json must equal the directory name, so a folder holding another
    // session's metadata never matches.
    if (!meta || meta->Sid != sid || meta->Status != session_metadata::kStatusLive) continue;
    if (!IsLeaderOf(pid, *meta) || !HolderAlive(folder)) continue;
    return Leader{meta->Sid, meta->OpenedKind};
  }
  return std::nullopt;
}

}  // namespace vormel::tenant::session
