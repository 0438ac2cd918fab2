// A session's chat: numbered messages appended to "chat.jsonl" in the
// session folder, trimmed to the newest 2 MiB once the file passes 4 MiB.
// Lines that do not decode are skipped by every reader; nothing is kept in
// memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/json.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

// ChatDir returns this when the broker has no directory resolver, so ChatSend and ChatHistory both
// fail with it before any file is touched.
const errors::Error ErrChatUnavailable = errors::New("broker: chat unavailable: no session dir");

namespace {

constexpr std::string_view kChatFile = "chat.jsonl";
// ChatSend checks this 4 MiB limit only after an append, and the trim keeps at most kKeepAtMost,
// so the file grows by roughly 2 MiB between trims.
constexpr off_t kTrimAbove = 4 << 20;
constexpr std::size_t kKeepAtMost = 2 << 20;
constexpr std::size_t kLineBuffer = 64 << 10;  // a longer line cannot be read back
// At 68 KiB this is larger than kLineBuffer, so any line that ReadChat can still read fits inside
// the tail.
constexpr off_t kTail = 0x11000;               // enough for the last line
// ChatHistory uses this page size when the caller passes a max of zero or less.
constexpr int kDefaultHistory = 200;

// Go's bufio.Scanner text for a line that does not fit its buffer.
const errors::Error ErrLineTooLong = errors::New("bufio.Scanner: token too long");

// One stored line: the message fields sit at the top level of the JSON object, next to the
// sender's key, which is left out when empty.
struct ChatRecord {
  protocol::ChatMessage msg;
  std::string fp;  // the sender's key; never returned by the history

  VORMEL_JSON(ChatRecord, "broker.chatRecord", json::Embed(&S::msg), json::F(&S::fp, "fp", json::OmitEmpty));
};

// Empty lines, lines that do not decode and records with seq 0 are all rejected; for example
// {"seq":0,"text":"zero"} decodes but is dropped.
std::optional<ChatRecord> DecodeLine(std::string_view line) {
  ChatRecord rec;
  if (line.empty() || !json::Unmarshal(line, rec) || rec.msg.seq == 0) return std::nullopt;
  return rec;
}

using safe_file::Fd;

struct Tail {
  std::int64_t seq = 0;  // the highest sequence number
  bool cut_off = false;  // the file does not end with a newline
};

// The highest sequence number, read from the file's tail.
errors::Result<Tail> LastChatSeq(const std::string& path) {
  // A missing file is not an error here: it reads as seq 0 with nothing cut off, so the next
  // message is numbered 1.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Tail{};
    return errors::Fail(errors::Wrap("broker: chat open", errors::PathError("open", path, errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return errors::Fail(errors::Wrap("broker: chat stat", errors::PathError("stat", path, errno)));
  // Only the last kTail bytes are read. For a smaller file the tail is the whole file and start is
  // 0, so its first piece may be examined too.
  off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string tail(std::size_t(st.st_size - start), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, start + off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Wrap("broker: chat tail", errors::PathError("read", path, errno)));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += std::size_t(n);
  }
  tail.resize(got);
  // cut_off tells ChatSend to put a newline before its own line.
  Tail out{.cut_off = !tail.empty() && tail.back() != '\n'};
  std::string_view rest(tail);
  // The first piece of a tail that starts inside the file may be part of a
  // line: it is never examined.
  for (;;) {
    // Pieces are taken from the end backwards. A file ending in a newline gives an empty last
    // piece, which DecodeLine rejects, so the last complete line is tried next. For example, "…seq
    // 3…\n{"seq":9,"dev" yields 3.
    std::size_t nl = rest.rfind('\n');
    std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    bool first = nl == std::string_view::npos;
    // Example: a single 70 KiB line with its newline is longer than the tail. The empty piece
    // after the newline fails, and the rest has no newline and starts inside the file, so seq
    // stays 0.
    if (first && start > 0) break;
    if (auto rec = DecodeLine(piece)) {
      out.seq = rec->msg.seq;
      break;
    }
    if (first) break;
    rest = rest.substr(0, nl);
  }
  return out;
}

// Every valid record, in file order.
errors::Result<std::vector<ChatRecord>> ReadChat(const std::string& path) {
  std::vector<ChatRecord> out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    return errors::Fail(errors::Wrap("broker: chat open", errors::PathError("open", path, errno)));
  }
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no newline
  bool eof = false;
  char chunk[16384];
  while (!eof || !buf.empty()) {
    // The search resumes at scanned, so each byte is scanned only once even when a line arrives
    // over several reads.
    std::size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      // At end of file a last line without a newline is still decoded; a cut-off line fails
      // DecodeLine and is dropped.
      if (eof) {
        if (auto rec = DecodeLine(buf)) out.push_back(std::move(*rec));
        break;
      }
      // When 64 KiB hold no newline the line cannot fit, so the whole read fails instead of
      // skipping the line.
      if (buf.size() >= kLineBuffer) return errors::Fail(errors::Wrap("broker: chat read", ErrLineTooLong));
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::Wrap("broker: chat read", errors::PathError("read", path, errno)));
      }
      if (n == 0) {
        eof = true;
      } else {
        buf.append(chunk, std::size_t(n));
      }
      continue;
    }
    // The newline counts toward the limit, so a line of exactly kLineBuffer bytes plus its newline
    // fails.
    if (nl + 1 > kLineBuffer) return errors::Fail(errors::Wrap("broker: chat read", ErrLineTooLong));
    if (auto rec = DecodeLine(std::string_view(buf).substr(0, nl))) out.push_back(std::move(*rec));
    buf.erase(0, nl + 1);
    scanned = 0;
  }
  return out;
}

// Rewrites the file with the newest records that fit in 2 MiB.
errors::Status TruncateChat(const std::string& path, const std::vector<ChatRecord>& records) {
  std::vector<std::string> kept;
  std::size_t total = 0;
  // The walk goes newest first and stops at the first record that does not fit, without skipping
  // to smaller older ones. The kept records are therefore a contiguous run ending at the newest.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // Records are re-encoded, not copied, so lines that failed to decode disappear after a trim,
    // while fp is kept.
    auto line = json::Marshal(*it);
    if (!line) return errors::Fail(errors::Wrap("broker: chat marshal", line.error()));
    // A line of n bytes costs n + 1, counting its newline.
    if (total + line->size() + 1 > kKeepAtMost) break;
    total += line->size() + 1;
    kept.push_back(std::move(*line));
  }
  std::string data;
  data.reserve(total);
  // kept holds the newest record first, so it is walked backwards to write the lines in file
  // order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    data += *it;
    data += '\n';
  }
  if (auto st = atomic_file::Write(path, data, 0600); !st) {
    return errors::Fail(errors::Wrap("broker: chat truncate", st.error()));
  }
  return errors::Ok();
}

}  // namespace

// A resolver error that is ErrNotExist becomes ErrSessionNotFound; any other resolver error is
// wrapped as "broker: chat dir".
errors::Result<std::string> Broker::ChatDir(std::string_view sid) {
  auto* dirs = DirResolver();
  if (dirs == nullptr) return errors::Fail(ErrChatUnavailable);
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap("broker: chat dir", dir.error()));
  }
  return *dir;
}

errors::Result<protocol::ChatMessage> Broker::ChatSend(std::string_view sid, std::string_view text, bool paste,
                                                       const AttachIdentity& who) {
  auto dir = ChatDir(sid);
  if (!dir) return errors::Fail(dir.error());
  std::string path = *dir + "/" + std::string(kChatFile);
  ChatRecord rec;
  {
    // The per-session lock spans reading the last seq, appending and trimming, so two concurrent
    // sends cannot both read the same last seq.
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    auto last = LastChatSeq(path);
    if (!last) return errors::Fail(last.error());
    rec.msg = protocol::ChatMessage{
        .seq = last->seq + 1, .at = Now(), .device = who.LastAttachBy(), .text = std::string(text), .paste = paste};
    // fp is written to the file only; the returned message and the event carry rec.msg alone.
    rec.fp = who.FP;
    auto line = json::Marshal(rec);
    if (!line) return errors::Fail(errors::Wrap("broker: chat marshal", line.error()));
    line->push_back('\n');
    // A cut-off last line would swallow the new one: end it first.
    if (last->cut_off) line->insert(line->begin(), '\n');

    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errors::Fail(errors::Wrap("broker: chat open", errors::PathError("open", path, errno)));
    errors::Error write_err;
    // Partial writes are continued and EINTR is retried. Any other error stops the loop, and the
    // descriptor is still closed below.
    for (std::size_t done = 0; done < line->size();) {
      ssize_t n = ::write(fd.get(), line->data() + done, line->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_err = errors::PathError("write", path, errno);
        break;
      }
      done += std::size_t(n);
    }
    // errno is saved right after close so later calls cannot overwrite it. A write error is
    // reported ahead of a close error.
    int rc = ::close(fd.Release());
    int close_errno = errno;
    if (write_err) return errors::Fail(errors::Wrap("broker: chat append", write_err));
    if (rc != 0) return errors::Fail(errors::Wrap("broker: chat close", errors::PathError("close", path, close_errno)));

    struct stat st{};
    // If stat fails the trim is skipped, and the message stays appended.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kTrimAbove) {
      auto all = ReadChat(path);
      if (!all) return errors::Fail(all.error());
      if (auto t = TruncateChat(path, *all); !t) return errors::Fail(t.error());
    }
  }
  // The event is emitted only on success and after the lock is released.
  events_.Emit(protocol::SessionEvent{.sid = std::string(sid), .event = "chat", .chat = rec.msg});
  return rec.msg;
}

errors::Result<std::vector<protocol::ChatMessage>> Broker::ChatHistory(std::string_view sid, std::int64_t from_seq,
                                                                       int max) {
  auto dir = ChatDir(sid);
  if (!dir) return errors::Fail(dir.error());
  std::string path = *dir + "/" + std::string(kChatFile);
  errors::Result<std::vector<ChatRecord>> all;
  {
    auto mu = SidLock(sid);
    std::lock_guard lock(*mu);
    // Only the file read happens under the lock; filtering happens after it is released.
    all = ReadChat(path);
  }
  if (!all) return errors::Fail(all.error());
  // Example: a max of 0 or -3 gives 200, while 1000 has no cap beyond the records present.
  std::size_t limit = max <= 0 ? std::size_t(kDefaultHistory) : std::size_t(max);
  std::vector<protocol::ChatMessage> out;
  // Records are scanned in file order, and the first limit records with seq above from_seq are
  // kept, so a page holds the oldest matches. For example, from_seq 10 with max 5 gives 11 to 15.
  for (auto& rec : *all) {
    if (out.size() >= limit) break;
    if (rec.msg.seq > from_seq) out.push_back(std::move(rec.msg));
  }
  return out;
}

}  // namespace vormel::broker
