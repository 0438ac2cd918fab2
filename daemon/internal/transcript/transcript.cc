/*
 * Keeps a line transcript on disk as a lines file of newline-ended records and an index file: the
 * index's 8-byte big-endian header is the line number of its first entry, and each following
 * 8-byte entry is a record's byte offset. A separate times file holds 16-byte (line, seconds)
 * checkpoints. Writer buffers records through two BufWriters and flushes the lines before the
 * index, so no flushed entry points past written text; Create cuts any index tail that is out of
 * order or past the lines file. Trim drops old lines behind a discontinuity record, either in
 * place (punching a hole and keeping offsets) or by rewriting staged .new files. A .trim marker
 * file commits either kind, and Create finishes or discards an interrupted trim before it opens
 * the files.
 */
#include "daemon/internal/transcript/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::transcript {

// Returned by AppendRecord, Flush, Sync and Trim once closed_ is set, and by SyncFiles for a
// negative descriptor.
const errors::Error ErrWriterClosed = errors::New("transcript: writer is closed");

// Process-wide limits read by OverLimit and Trim: above is the bound that starts a trim, keep is
// how many bytes (and keep/8 index entries) remain, rewrite_below is the smallest dropped byte
// count trimmed in place, and sparse_limit is the largest record offset an in-place trim may use.
TrimLimits trimLimits;

namespace {

// Most significant byte first: 0x0102 becomes 00 00 00 00 00 00 01 02. getBE64 reverses it, and
// the index, marker and times files all use this order.
void putBE64(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t getBE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string BE64(std::uint64_t v) {
  std::string s(8, '\0');
  putBE64(s.data(), v);
  return s;
}

// Reads exactly n bytes at off; a short read is io.ErrUnexpectedEOF (or
// io.EOF when nothing arrived), as Go's ReadAt reports it.
errors::Status readAt(int fd, char* p, std::size_t n, std::int64_t off, std::string_view path) {
  std::size_t got = 0;
  while (got < n) {
    // The offset advances with got, so a retry after a short read or EINTR continues where it
    // stopped.
    ssize_t r = ::pread(fd, p + got, n - got, off + std::int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (r == 0) return errors::Fail(got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
    got += std::size_t(r);
  }
  return errors::Ok();
}

errors::Result<std::int64_t> fileSize(int fd, std::string_view path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  return std::int64_t(st.st_size);
}

// Every descriptor is close-on-exec and new files are owner-only by default; an open interrupted
// by a signal is retried.
int openFile(const std::string& path, int flags, mode_t mode = 0600) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

errors::Error renameError(const std::string& from, const std::string& to, int code) {
  return gofmt::Errorf("rename %s %s: %w", from, to, errors::FromErrno(code));
}

// Fsyncs the directory holding path so renames and unlinks in it survive a crash. "a/b/t" gives
// "a/b", "/t" gives "/", and a bare name gives "."; failures are ignored.
void syncDirOf(const std::string& path) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  int fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The lines file's dropped prefix takes no space: punched out, the file
// keeps its size and every offset. False where the file system cannot.
bool punchPrefix(int fd, std::int64_t end) {
  // An empty prefix needs no punch and counts as success, so a record at offset 0 never turns
  // punching off.
  if (end <= 0) return true;
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(end)) == 0;
}

// Publishes a trim. Staged files (a rewrite): the lines file first, then
// the index, so a reader holding the old pair open keeps reading it. A trim
// in place (the marker holds where its record goes and the record): the
// record is written over the tail of the dropped lines, then the index is
// published and the dropped prefix punched out; readers check after reading
// that no trim was publishing. Then the marker goes. Every step can be done
// again after a stop.
errors::Status completeTrim(const std::string& path, std::string_view marker_bytes, bool* punched) {
  const std::string idx = IndexPath(path);
  // The marker's length tells the kind of trim: an in-place marker is origin, offset and record,
  // longer than 16 bytes, while a rewrite marker is the 8-byte origin alone.
  if (marker_bytes.size() > 16) {
    const std::int64_t at = std::int64_t(getBE64(marker_bytes.data() + 8));
    const std::string_view record = marker_bytes.substr(16);
    int fd = openFile(path, O_WRONLY);
    if (fd < 0)
      return errors::Fail(gofmt::Errorf("transcript: publish %s: %w", path, errors::PathError("open", path, errno)));
    std::size_t done = 0;
    while (done < record.size()) {
      ssize_t w = ::pwrite(fd, record.data() + done, record.size() - done, off_t(at) + off_t(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int code = w < 0 ? errno : EIO;
        ::close(fd);
        return errors::Fail(gofmt::Errorf("transcript: publish %s: %w", path, errors::PathError("write", path, code)));
      }
      done += std::size_t(w);
    }
    // Only the record's own pages: it overwrote bytes the file already
    // held, so no metadata waits, and the rest of the file is not flushed.
    if (::sync_file_range(fd, off_t(at), off_t(record.size()),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      int code = errno;
      ::close(fd);
      return errors::Fail(gofmt::Errorf("transcript: publish %s: %w", path, errors::PathError("sync", path, code)));
    }
    // ENOENT means an earlier run already renamed the staged index, so a repeat after a stop goes
    // on to the punch.
    if (::rename((idx + ".new").c_str(), idx.c_str()) != 0 && errno != ENOENT) {
      int code = errno;
      ::close(fd);
      return errors::Fail(gofmt::Errorf("transcript: publish %s: %w", idx, renameError(idx + ".new", idx, code)));
    }
    syncDirOf(path);
    // The punch follows the index rename and covers only [0, at), so the published index never
    // points into the hole. Its result only steers later trims and fails nothing here.
    const bool ok = punchPrefix(fd, at);
    if (punched) *punched = ok;
    ::close(fd);
  } else {
    // Lines before index, and ENOENT is skipped for each, so a repeat after a partial run finishes
    // whichever rename is left.
    const std::pair<std::string, std::string> moves[] = {{path + ".new", path}, {idx + ".new", idx}};
    for (const auto& [from, to] : moves) {
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        return errors::Fail(gofmt::Errorf("transcript: publish %s: %w", to, renameError(from, to, errno)));
      }
    }
    syncDirOf(path);
  }
  const std::string marker = trimMarkerPath(path);
  // Removing the marker ends the commit; until then a restart redoes every step above.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(
        gofmt::Errorf("transcript: remove trim commit marker: %w", errors::PathError("remove", marker, errno)));
  }
  return errors::Ok();
}

// Runs before the files are opened. A marker means the trim committed and is completed; no marker
// means any staged .new files belong to an abandoned trim and are deleted, leaving the old pair in
// force.
errors::Status recoverTrim(const std::string& path) {
  const std::string marker = trimMarkerPath(path);
  auto bytes = tenant_types::ReadFile(marker);
  if (bytes) return completeTrim(path, *bytes, nullptr);
  if (!errors::Is(bytes.error(), errors::ErrNotExist)) {
    return errors::Fail(gofmt::Errorf("transcript: stat trim commit marker: %w", bytes.error()));
  }
  (void)::unlink((path + ".new").c_str());
  (void)::unlink((IndexPath(path) + ".new").c_str());
  return errors::Ok();
}

// Copies n bytes from one descriptor's offset to another's, in the kernel
// where it can.
errors::Status copyRange(int from, std::int64_t from_off, int to, std::int64_t to_off, std::int64_t n,
                         std::string_view from_path, std::string_view to_path) {
  bool kernel = true;
  std::vector<char> buf;
  while (n > 0) {
    if (kernel) {
      loff_t in = from_off, out = to_off;
      // At most 1 GiB per call. The offsets are passed by pointer, so the descriptors' own file
      // positions are untouched.
      ssize_t c = ::copy_file_range(from, &in, to, &out, std::size_t(std::min<std::int64_t>(n, 1 << 30)), 0);
      if (c > 0) {
        from_off += c;
        to_off += c;
        n -= c;
        continue;
      }
      if (c < 0 && errno == EINTR) continue;
      // Zero bytes copied while n is still due means the source ended early.
      if (c == 0) return errors::Fail(errors::ErrUnexpectedEOF);
      // These errors mean the kernel path is unavailable for this pair, so the rest goes through a
      // 1 MiB buffer with pread and pwrite and stays on that path.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return errors::Fail(errors::PathError("copy", to_path, errno));
      }
      kernel = false;
      buf.resize(1 << 20);
    }
    const std::size_t want = std::size_t(std::min<std::int64_t>(n, std::int64_t(buf.size())));
    if (auto st = readAt(from, buf.data(), want, from_off, from_path); !st) return st;
    std::size_t done = 0;
    while (done < want) {
      ssize_t w = ::pwrite(to, buf.data() + done, want - done, off_t(to_off) + off_t(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return errors::Fail(errors::PathError("write", to_path, w < 0 ? errno : EIO));
      done += std::size_t(w);
    }
    from_off += std::int64_t(want);
    to_off += std::int64_t(want);
    n -= std::int64_t(want);
  }
  return errors::Ok();
}

// The number of leading index entries that are in order and inside the
// lines file: each above the one before it (every record takes at least its
// newline) and below the lines size. Readers' binary searches hold only
// over such an index, so the writer cuts the rest.
errors::Result<std::int64_t> OrderedLiveEntries(int index_fd, std::int64_t index_size, std::int64_t lines_size,
                                                std::string_view path) {
  // Entries are read 8192 at a time (64 KiB), and a trailing partial entry is not counted.
  constexpr std::int64_t kBatch = 8192;
  const std::int64_t n = index_size < 8 ? 0 : (index_size - 8) / 8;
  std::vector<char> buf(std::size_t(std::min(n, kBatch)) * 8);
  std::uint64_t prev = 0;
  for (std::int64_t first = 0; first < n; first += kBatch) {
    const std::int64_t count = std::min(kBatch, n - first);
    if (auto st = readAt(index_fd, buf.data(), std::size_t(count) * 8, 8 + 8 * first, path); !st) {
      return errors::Fail(gofmt::Errorf("transcript: read index entries from %d: %w", first, st.error()));
    }
    for (std::int64_t k = 0; k < count; ++k) {
      const std::uint64_t off = getBE64(buf.data() + 8 * k);
      const std::int64_t i = first + k;
      // With a 100-byte lines file, entries 0, 40, 40 give 2, and entries 0, 40, 120 also give 2.
      if (off >= std::uint64_t(lines_size) || (i > 0 && off <= prev)) return i;
      prev = off;
    }
  }
  return n;
}

}  // namespace

// The index, times and trim marker sit beside the lines file under fixed suffixes; recoverTrim and
// both trims derive every staged and marker name from these.
std::string IndexPath(std::string_view path) { return std::string(path) + ".idx"; }
std::string TimesPath(std::string_view path) { return std::string(path) + ".times"; }
std::string trimMarkerPath(std::string_view path) { return std::string(path) + ".trim"; }

// A line counts only if it is longer than 32 bytes and starts with the marker, so a short line
// that merely begins with it stays ordinary text.
bool IsDiscontinuityLine(std::string_view line) {
  return line.size() > 32 && line.substr(0, kDiscontinuityMarker.size()) == kDiscontinuityMarker;
}

std::string DiscontinuityRecord(std::int64_t bytes) {
  return fmt::format("{} {} bytes of output were never recorded", kDiscontinuityMarker, bytes);
}

std::string DiscontinuityRecordUnknown() {
  return fmt::format("{} an unknown amount of output was never recorded", kDiscontinuityMarker);
}

std::string DiscontinuityRecordTrimmed(std::int64_t lines, std::int64_t bytes) {
  return fmt::format("{} {} earlier lines ({} bytes) were dropped to keep this transcript within its size limit",
                     kDiscontinuityMarker, lines, bytes);
}

// The padded base64 length of n bytes plus 3, with 32 as the floor. n = 30 gives 40 + 3 = 43,
// while n = 0 or n = 20 (b = 28) gives 32.
std::int64_t WireCost(std::int64_t n) {
  std::int64_t b = 4 * ((n + 2) / 3);
  return b < 29 ? 32 : b + 3;
}

// ---------------------------------------------------------------------------
// BufWriter

errors::Status BufWriter::writeOut(const char* p, std::size_t n, std::size_t* done) {
  *done = 0;
  while (*done < n) {
    // Positioned writers (the index) pwrite at pos_; the lines writer appends through its O_APPEND
    // descriptor. done reports what was written before any error.
    ssize_t w = positioned_ ? ::pwrite(fd_, p + *done, n - *done, pos_) : ::write(fd_, p + *done, n - *done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", path_, errno));
    }
    *done += std::size_t(w);
    pos_ += w;
  }
  return errors::Ok();
}

errors::Status BufWriter::Flush() {
  if (n_ == 0) return errors::Ok();
  std::size_t done = 0;
  auto st = writeOut(buf_, n_, &done);
  // After a partial write the unwritten tail moves to the front of the buffer, so a later Flush
  // resumes with exactly those bytes.
  if (done > 0 && done < n_) std::memmove(buf_, buf_ + done, n_ - done);
  n_ -= done;
  return st;
}

errors::Status BufWriter::Write(std::string_view p, std::size_t* accepted) {
  *accepted = 0;
  // accepted counts bytes taken into the buffer or the file even when an error is returned; bytes
  // copied in before a failed flush stay buffered and count as accepted.
  while (p.size() > Available()) {
    std::size_t n;
    errors::Status st = errors::Ok();
    // An empty buffer sends the whole remainder out, ending the loop. A partly full one is topped
    // up to capacity and flushed, so bytes keep their order.
    if (n_ == 0) {
      // Large write into an empty buffer: straight to the file.
      st = writeOut(p.data(), p.size(), &n);
    } else {
      n = Available();
      std::memcpy(buf_ + n_, p.data(), n);
      n_ += n;
      st = Flush();
    }
    *accepted += n;
    p.remove_prefix(n);
    if (!st) return st;
  }
  std::memcpy(buf_ + n_, p.data(), p.size());
  n_ += p.size();
  *accepted += p.size();
  return errors::Ok();
}

// ---------------------------------------------------------------------------
// Writer

errors::Result<std::unique_ptr<Writer>> Writer::Create(std::string_view path_in) {
  std::unique_ptr<Writer> w(new Writer());
  w->path_ = std::string(path_in);
  const std::string& path = w->path_;
  // Any interrupted trim is finished or discarded before the files are opened, so these
  // descriptors see the published pair.
  if (auto st = recoverTrim(path); !st) return errors::Fail(st.error());
  // Opened for append, so each write lands at the file's end whatever offset the writer tracks.
  w->lines_ = openFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (w->lines_ < 0) return errors::Fail(errors::PathError("open", path, errno));
  const std::string idx = IndexPath(path);
  w->index_ = openFile(idx, O_RDWR | O_CREAT);
  if (w->index_ < 0) {
    int code = errno;
    w->closeFiles();
    return errors::Fail(errors::PathError("open", idx, code));
  }
  auto fail = [&](errors::Error e) -> errors::Result<std::unique_ptr<Writer>> {
    w->closeFiles();
    w->closed_ = true;
    return errors::Fail(std::move(e));
  };
  auto lsize = fileSize(w->lines_, path);
  if (!lsize) return fail(lsize.error());
  auto isize = fileSize(w->index_, idx);
  if (!isize) return fail(isize.error());
  std::int64_t index_size = *isize;
  std::uint64_t origin = 0;
  // A missing index, or one shorter than its header, gets a zero origin, so line numbering starts
  // at 0.
  if (index_size < 8) {
    char zero[8] = {};
    if (::pwrite(w->index_, zero, 8, 0) != 8) return fail(errors::PathError("write", idx, errno ? errno : EIO));
    index_size = 8;
  } else {
    char head[8];
    if (auto st = readAt(w->index_, head, 8, 0, idx); !st) return fail(st.error());
    origin = getBE64(head);
    // The origin is kept as int64, so a value with the top bit set is refused.
    if (origin >> 63) {
      return fail(gofmt::Errorf("transcript: index header origin %d is not a line number", origin));
    }
  }
  // Entries beyond the ordered, in-bounds prefix are cut from the file, so the next appended entry
  // directly follows the last good one.
  auto live = OrderedLiveEntries(w->index_, index_size, *lsize, idx);
  if (!live) return fail(live.error());
  std::int64_t proper = 8 + 8 * *live;
  if (index_size != proper) {
    if (::ftruncate(w->index_, proper) != 0) return fail(errors::PathError("truncate", idx, errno));
  }
  w->lw_ = BufWriter(w->lines_, path, 0, false);
  w->iw_ = BufWriter(w->index_, idx, proper, true);
  // size_ is the whole lines file, including bytes after the last indexed record, so the next
  // record's entry points past them.
  w->size_ = *lsize;
  w->count_ = *live;
  w->origin_ = std::int64_t(origin);
  // base_ is the first live record's offset: 0 in a fresh or rewritten file, or the end of the
  // punched hole after an in-place trim. OverLimit measures from it.
  if (*live > 0) {
    auto first = w->entryAt(0);
    if (!first) return fail(first.error());
    w->base_ = std::int64_t(*first);
  }
  return w;
}

// The destructor discards Close's error; callers who need it call Close first.
Writer::~Writer() { (void)Close(); }

void Writer::closeFiles() {
  if (lines_ >= 0) ::close(lines_);
  if (index_ >= 0) ::close(index_);
  lines_ = index_ = -1;
}

errors::Status Writer::AppendLine(std::span<const screen::Cell> row) { return AppendRecord(screen::EncodeLine(row)); }
errors::Status Writer::AppendLine(const screen::Line& line) {
  encoded_.clear();
  screen::AppendEncodedLine(encoded_, line);
  auto st = AppendRecord(encoded_);
  if (encoded_.capacity() > 64 * 1024) std::string().swap(encoded_);  // not held after a huge line
  return st;
}

errors::Status Writer::AppendRecord(std::string_view text) {
  if (closed_) return errors::Fail(ErrWriterClosed);
  std::size_t accepted = 0;
  auto st = lw_.Write(text, &accepted);
  std::size_t nl = 0;
  if (st) st = lw_.Write("\n", &nl);
  // On a failed write, size_ still advances by the bytes accepted, so it matches what the lines
  // writer took. No entry is added, so those bytes sit between records unindexed.
  if (!st) {
    size_ += std::int64_t(accepted + nl);
    return st;
  }
  // An index entry may reach the file only after its record's bytes.
  if (iw_.Available() < 8) {
    if (auto fl = lw_.Flush(); !fl) {
      size_ += std::int64_t(accepted + nl);
      return fl;
    }
  }
  char entry[8];
  // The entry is the record's starting offset: after records of 3 and 5 bytes (4 and 6 with
  // newlines), the third entry is 10.
  putBE64(entry, std::uint64_t(size_));
  size_ += std::int64_t(text.size()) + 1;
  std::size_t put = 0;
  // On an index failure, size_ already counts the record but count_ does not.
  if (auto ps = iw_.Write(std::string_view(entry, 8), &put); !ps) return ps;
  ++count_;
  return errors::Ok();
}

// Lines before index, keeping every flushed entry behind its record's bytes.
errors::Status Writer::Flush() {
  if (closed_) return errors::Fail(ErrWriterClosed);
  if (auto st = lw_.Flush(); !st) return st;
  return iw_.Flush();
}

errors::Status Writer::Sync() {
  if (closed_) return errors::Fail(ErrWriterClosed);
  if (auto st = lw_.Flush(); !st) return st;
  // The same order for durability: lines are fsynced before the index is flushed and fsynced.
  if (::fsync(lines_) != 0) return errors::Fail(errors::PathError("sync", path_, errno));
  if (auto st = iw_.Flush(); !st) return st;
  if (::fsync(index_) != 0) return errors::Fail(errors::PathError("sync", IndexPath(path_), errno));
  return errors::Ok();
}

errors::Status SyncFiles(const Writer::Files& files) {
  // Only fsyncs the captured descriptors and flushes no buffer, so only bytes already written
  // reach disk.
  if (files.lines < 0 || files.index < 0) return errors::Fail(ErrWriterClosed);
  if (::fsync(files.lines) != 0) return errors::Fail(errors::PathError("sync", files.path, errno));
  if (::fsync(files.index) != 0) return errors::Fail(errors::PathError("sync", IndexPath(files.path), errno));
  return errors::Ok();
}

// Reads entry i from the file, not from iw_'s buffer, so callers flush the index writer first.
errors::Result<std::uint64_t> Writer::entryAt(std::int64_t i) const {
  char b[8];
  if (auto st = readAt(index_, b, 8, 8 + 8 * i, IndexPath(path_)); !st) {
    return errors::Fail(gofmt::Errorf("transcript: read index entry %d: %w", i, st.error()));
  }
  return getBE64(b);
}

bool Writer::OverLimit() const {
  // Two bounds share trimLimits.above: live lines bytes since base_, and the index's entry bytes,
  // which outgrow the text when lines are short.
  return !closed_ && (size_ - base_ > trimLimits.above || 8 * count_ > trimLimits.above);
}

errors::Status Writer::Trim() {
  if (closed_) return errors::Fail(ErrWriterClosed);
  if (!OverLimit()) return errors::Ok();
  // Both buffers go out first because entryAt and the later copies read the files.
  if (auto st = lw_.Flush(); !st) return st;
  if (auto st = iw_.Flush(); !st) return st;

  // The first entry at or past size - keep: the number of lines to drop.
  const std::int64_t cut = size_ - trimLimits.keep;
  // The binary search relies on entries increasing, which Create's cut and AppendRecord keep. With
  // size_ = 20000 and keep = 8192, cut = 11808, and lo becomes the first entry at or past 11808.
  std::int64_t lo = 0, hi = count_;
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    auto off = entryAt(mid);
    if (!off) return errors::Fail(off.error());
    if (std::int64_t(*off) >= cut)
      hi = mid;
    else
      lo = mid + 1;
  }
  // Short lines make the index the larger file: it is held to the same
  // bound.
  const std::int64_t a = std::max(lo, count_ - trimLimits.keep / 8);
  // a is the number of lines dropped; zero means every line is still kept.
  if (a <= 0) return errors::Ok();
  std::int64_t b = size_;
  // b is where kept text begins; if every line goes, it is the end of the file.
  if (a < count_) {
    auto off = entryAt(a);
    if (!off) return errors::Fail(off.error());
    b = std::int64_t(*off);
  }
  // The record reports bytes dropped since base_, so a hole from an earlier in-place trim is not
  // counted again.
  std::string record = DiscontinuityRecordTrimmed(a, b - base_);
  record.push_back('\n');
  // In place, the record ends exactly where the first kept line starts, so the kept entries keep
  // their offsets. at >= base_ keeps it within the bytes being dropped.
  const std::int64_t at = b - std::int64_t(record.size());
  // In place the trim writes the record and the kept index entries, and
  // frees the dropped lines without copying the kept ones; the lines file
  // keeps its offsets behind a hole. Small drops, a file system that cannot
  // punch, or a hole grown past its bound rewrite the files instead.
  if (punches_ && at >= base_ && b - base_ >= trimLimits.rewrite_below && at <= trimLimits.sparse_limit) {
    return TrimInPlace(a, at, record);
  }
  return TrimRewrite(a, b, record);
}

errors::Status Writer::TrimInPlace(std::int64_t a, std::int64_t at, const std::string& record) {
  const std::uint64_t new_origin = std::uint64_t(origin_ + a - 1);
  const std::string idx = IndexPath(path_);
  {
    // The new index: the record's entry, then the kept entries as they are.
    int fd = openFile(idx + ".new", O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      return errors::Fail(gofmt::Errorf("transcript: stage trimmed index: %w", errors::PathError("open", idx, errno)));
    }
    // The staged index is the header, the record's entry at offset at, then the kept entries byte
    // for byte, since the lines file keeps its offsets.
    std::string head = BE64(new_origin) + BE64(std::uint64_t(at));
    errors::Status st = errors::Ok();
    if (::pwrite(fd, head.data(), head.size(), 0) != ssize_t(head.size())) {
      st = errors::Fail(errors::PathError("write", idx + ".new", errno ? errno : EIO));
    }
    if (st) st = copyRange(index_, 8 + 8 * a, fd, 16, 8 * (count_ - a), idx, idx + ".new");
    if (st && ::fsync(fd) != 0) st = errors::Fail(errors::PathError("sync", idx + ".new", errno));
    ::close(fd);
    if (!st) {
      (void)::unlink((idx + ".new").c_str());
      return errors::Fail(gofmt::Errorf("transcript: stage trimmed index: %w", st.error()));
    }
  }
  // Writing the marker is the commit point. Any failure from here closes the writer, and the next
  // Create either completes the trim from the marker or, finding none, drops the staged index.
  std::string marker = BE64(new_origin) + BE64(std::uint64_t(at)) + record;
  if (auto st = atomic_file::Write(trimMarkerPath(path_), marker, 0600); !st) {
    closed_ = true;
    closeFiles();
    return errors::Fail(gofmt::Errorf("transcript: write trim commit marker: %w", st.error()));
  }
  bool punched = true;
  if (auto st = completeTrim(path_, marker, &punched); !st) {
    closed_ = true;
    closeFiles();
    return st;
  }
  // If the file system could not punch, later trims become rewrites.
  punches_ = punched;
  // The index file was replaced by rename, so both files are opened afresh.
  if (auto st = reopen(); !st) {
    closed_ = true;
    return st;
  }
  // count_ loses a entries and gains the record's; size_ stays, since no offset moved.
  count_ = count_ + 1 - a;
  origin_ = std::int64_t(new_origin);
  base_ = at;
  return errors::Ok();
}

errors::Status Writer::TrimRewrite(std::int64_t a, std::int64_t b, const std::string& record) {
  // Same line numbering as TrimInPlace, but the staged lines file starts with the record at 0, and
  // the kept bytes follow at r.
  const std::int64_t r = std::int64_t(record.size());
  const std::uint64_t new_origin = std::uint64_t(origin_ + a - 1);
  const std::string idx = IndexPath(path_);
  const std::string staged_lines = path_ + ".new";
  const std::string staged_index = idx + ".new";
  // Each staged file is filled, fsynced and closed; on failure it is deleted before the error is
  // returned.
  auto stage = [&](const std::string& staged, const std::string& what,
                   const std::function<errors::Status(int)>& fill) -> errors::Status {
    int fd = openFile(staged, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      return errors::Fail(
          gofmt::Errorf("transcript: stage trimmed %s: %w", what, errors::PathError("open", staged, errno)));
    }
    errors::Status st = fill(fd);
    if (st && ::fsync(fd) != 0) st = errors::Fail(errors::PathError("sync", staged, errno));
    ::close(fd);
    if (!st) {
      (void)::unlink(staged.c_str());
      return errors::Fail(gofmt::Errorf("transcript: stage trimmed %s: %w", what, st.error()));
    }
    return errors::Ok();
  };
  // The record, then the kept lines, copied in the kernel where it can.
  auto lines_st = stage(staged_lines, "lines", [&](int fd) -> errors::Status {
    if (::pwrite(fd, record.data(), record.size(), 0) != ssize_t(record.size())) {
      return errors::Fail(errors::PathError("write", staged_lines, errno ? errno : EIO));
    }
    int rd = openFile(path_, O_RDONLY);
    if (rd < 0) {
      return errors::Fail(gofmt::Errorf("read retained lines from %d: %w", b, errors::PathError("open", path_, errno)));
    }
    auto st = copyRange(rd, b, fd, r, size_ - b, path_, staged_lines);
    ::close(rd);
    if (!st) return errors::Fail(gofmt::Errorf("read retained lines from %d: %w", b, st.error()));
    return errors::Ok();
  });
  if (!lines_st) return lines_st;
  // The kept entries, rebased, a batch at a time.
  auto index_st = stage(staged_index, "index", [&](int fd) -> errors::Status {
    std::string head = BE64(new_origin) + BE64(0);
    if (::pwrite(fd, head.data(), head.size(), 0) != ssize_t(head.size())) {
      return errors::Fail(errors::PathError("write", staged_index, errno ? errno : EIO));
    }
    constexpr std::int64_t kBatch = 8192;
    std::string buf;
    for (std::int64_t first = a; first < count_; first += kBatch) {
      const std::int64_t n = std::min(kBatch, count_ - first);
      buf.resize(std::size_t(8 * n));
      if (auto st = readAt(index_, buf.data(), buf.size(), 8 + 8 * first, idx); !st) {
        return errors::Fail(gofmt::Errorf("read retained index entries from %d: %w", a, st.error()));
      }
      for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t off = getBE64(buf.data() + 8 * i);
        // Rebasing example: with b = 1000 and r = 80, entry 1000 becomes 80 and 1250 becomes 330.
        // The header's second word, 0, is the record's entry.
        putBE64(buf.data() + 8 * i, off + std::uint64_t(r) - std::uint64_t(b));
      }
      if (::pwrite(fd, buf.data(), buf.size(), off_t(16 + 8 * (first - a))) != ssize_t(buf.size())) {
        return errors::Fail(errors::PathError("write", staged_index, errno ? errno : EIO));
      }
    }
    return errors::Ok();
  });
  // Without a staged index the staged lines cannot be published, so they are deleted too.
  if (!index_st) {
    (void)::unlink(staged_lines.c_str());
    return index_st;
  }
  // An 8-byte marker tells completeTrim to rename both staged files, which already hold all kept
  // data.
  const std::string marker = BE64(new_origin);
  if (auto st = atomic_file::Write(trimMarkerPath(path_), marker, 0600); !st) {
    closed_ = true;
    closeFiles();
    return errors::Fail(gofmt::Errorf("transcript: write trim commit marker: %w", st.error()));
  }
  if (auto st = completeTrim(path_, marker, nullptr); !st) {
    closed_ = true;
    closeFiles();
    return st;
  }
  if (auto st = reopen(); !st) {
    closed_ = true;
    return st;
  }
  // The lines file shrank by b - r bytes and has no hole, so base_ is 0.
  size_ = r + (size_ - b);
  count_ = count_ + 1 - a;
  origin_ = std::int64_t(new_origin);
  base_ = 0;
  return errors::Ok();
}

// Old descriptors may name files replaced by rename, so they are closed. The index writer resumes
// at the new index's end, and the lines writer appends.
errors::Status Writer::reopen() {
  closeFiles();
  lines_ = openFile(path_, O_WRONLY | O_APPEND);
  if (lines_ < 0) return errors::Fail(errors::PathError("open", path_, errno));
  const std::string idx = IndexPath(path_);
  index_ = openFile(idx, O_RDWR);
  if (index_ < 0) {
    int code = errno;
    closeFiles();
    return errors::Fail(errors::PathError("open", idx, code));
  }
  auto isize = fileSize(index_, idx);
  if (!isize) {
    closeFiles();
    return errors::Fail(isize.error());
  }
  lw_ = BufWriter(lines_, path_, 0, false);
  iw_ = BufWriter(index_, idx, *isize, true);
  return errors::Ok();
}

// Keeps the first error but still flushes and closes both files; a second Close only closes
// whatever descriptors remain.
errors::Status Writer::Close() {
  if (closed_) {
    closeFiles();
    return errors::Ok();
  }
  closed_ = true;
  errors::Status first = lw_.Flush();
  if (lines_ >= 0 && ::close(lines_) != 0 && first) first = errors::Fail(errors::PathError("close", path_, errno));
  lines_ = -1;
  if (auto st = iw_.Flush(); !st && first) first = st;
  if (index_ >= 0 && ::close(index_) != 0 && first) {
    first = errors::Fail(errors::PathError("close", IndexPath(path_), errno));
  }
  index_ = -1;
  return first;
}

// Unlike OrderedLiveEntries, this only binary-searches for the first entry at or past lines_size
// and assumes increasing entries. Entries 0, 40, 120 with a 100-byte lines file give 2.
errors::Result<std::int64_t> LiveEntries(int index_fd, std::int64_t index_size, std::int64_t lines_size) {
  if (index_size < 8) return std::int64_t{0};
  std::int64_t lo = 0, hi = (index_size - 8) / 8;
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    char b[8];
    if (auto st = readAt(index_fd, b, 8, 8 + 8 * mid, "index"); !st) return errors::Fail(st.error());
    if (getBE64(b) >= std::uint64_t(lines_size))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// ---------------------------------------------------------------------------
// Time checkpoints

errors::Status AppendTimeCheckpoint(std::string_view path, std::int64_t line, std::int64_t unix_seconds) {
  const std::string p = TimesPath(path);
  int fd = openFile(p, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return errors::Fail(errors::PathError("open", p, errno));
  char b[16];
  putBE64(b, std::uint64_t(line));
  putBE64(b + 8, std::uint64_t(unix_seconds));
  ssize_t n;
  do {
    n = ::write(fd, b, sizeof b);
  } while (n < 0 && errno == EINTR);
  int code = n < 0 ? errno : (n == 16 ? 0 : EIO);
  int rc = ::close(fd);
  // errno is saved right after close, because the checks below read it after the write's code.
  int close_code = errno;
  if (code != 0) return errors::Fail(errors::PathError("write", p, code));
  if (rc != 0) return errors::Fail(errors::PathError("close", p, close_code));
  return errors::Ok();
}

// Keeps only checkpoints for lines after new_origin and rewrites the file atomically. A missing
// file means nothing to trim, and a trailing partial entry is dropped.
errors::Status TrimTimeCheckpoints(std::string_view path, std::int64_t new_origin) {
  const std::string p = TimesPath(path);
  auto read = tenant_types::ReadFile(p);
  if (!read) {
    if (errors::Is(read.error(), errors::ErrNotExist)) return errors::Ok();
    return errors::Fail(read.error());
  }
  const std::string& data = *read;
  std::string kept;
  for (std::size_t i = 0; i + 16 <= data.size(); i += 16) {
    if (std::int64_t(getBE64(data.data() + i)) > new_origin) kept.append(data, i, 16);
  }
  return atomic_file::Write(p, kept, 0600);
}

errors::Result<std::int64_t> TimeAt(int times_fd, std::int64_t times_size, std::int64_t line) {
  std::int64_t lo = 0, hi = times_size / 16;
  const std::int64_t n = hi;
  while (lo < hi) {
    std::int64_t mid = lo + (hi - lo) / 2;
    char b[8];
    if (auto st = readAt(times_fd, b, 8, 16 * mid, "times"); !st) return errors::Fail(st.error());
    if (std::int64_t(getBE64(b)) > line)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == n) return std::int64_t{0};
  char b[16];
  if (auto st = readAt(times_fd, b, 16, 16 * lo, "times"); !st) return errors::Fail(st.error());
  return std::int64_t(getBE64(b + 8));
}

}  // namespace vormel::transcript
