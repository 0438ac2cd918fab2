#include "daemon/internal/notify_store/notify_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::notify_store {

namespace {

std::string InFolder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// A line as read: what it decodes to and its bytes.
template <class Line>
struct Read {
  Line line;
  std::string text;
};

template <class Line, bool kText = false>
errors::Result<std::vector<std::conditional_t<kText, Read<Line>, Line>>> ReadLines(const std::string& path,
                                                                                   std::string_view base) {
  std::vector<std::conditional_t<kText, Read<Line>, Line>> out;
  // The folder is the account's: refuse a link, FIFO, device, hard link or
  // oversized file at the name rather than follow, block on or load it.
  auto fd = safe_file::OpenFile(path, {safe_file::Owners::Any(), safe_file::kRecordMax});
  if (!fd) {
    if (errors::Is(fd.error(), errors::ErrNotExist)) return out;
    return errors::Fail(gofmt::Errorf("notify_store: open %s: %w", base, fd.error()));
  }
  paths::LineScanner scanner(fd->get(), path);
  std::string text;
  while (scanner.Next(text)) {
    Line line;
    if (!json::Unmarshal(text, line)) continue;
    if constexpr (kText) {
      out.push_back({std::move(line), std::move(text)});  // Next refills it
    } else {
      out.push_back(std::move(line));
    }
  }
  if (scanner.Err()) return errors::Fail(gofmt::Errorf("notify_store: read %s: %w", base, scanner.Err()));
  return out;
}

template <class Line>
errors::Status AppendBounded(std::string_view folder, std::string_view base, std::chrono::system_clock::time_point now,
                             const Line& line) {
  std::string path = InFolder(folder, base);
  // Two writers rewriting the file at once would each drop the other's new
  // line: the read-modify-write holds an exclusive lock on the session
  // folder itself (not on the file, which the rewrite replaces).
  auto dir = safe_file::OpenTrustedDir(folder.empty() ? std::string_view(".") : folder);
  if (!dir) return errors::Fail(gofmt::Errorf("notify_store: lock %s: %w", base, dir.error()));
  int rc;
  do {
    rc = ::flock(dir->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(gofmt::Errorf("notify_store: lock %s: %w", base, errors::FromErrno(errno)));
  // The lines kept are written back as they were read: only the new one
  // is encoded (a rewrite stays a copy, whatever a line holds).
  auto lines = ReadLines<Line, true>(path, base);
  if (!lines) return errors::Fail(lines.error());
  Read<Line> added{line, {}};
  if (auto st = json::AppendMarshal(added.text, line); !st) {
    return errors::Fail(gofmt::Errorf("notify_store: marshal: %w", st.error()));
  }
  lines->push_back(std::move(added));
  const gotime::Time cutoff = gotime::Time::FromSystem(now - kMaxAge);
  std::vector<const std::string*> kept;
  kept.reserve(lines->size());
  std::size_t bytes = 0;
  for (const auto& l : *lines) {
    // A time that does not parse is kept: only a known age ends a line.
    auto at = gotime::ParseRFC3339(l.line.At);
    if (at && *at < cutoff) continue;
    kept.push_back(&l.text);
  }
  std::size_t first = kept.size() > kMaxLines ? kept.size() - kMaxLines : 0;
  for (std::size_t i = first; i < kept.size(); i++) bytes += kept[i]->size() + 1;
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = first; i < kept.size(); i++) {
    text.append(*kept[i]);
    text.push_back('\n');
  }
  if (auto st = atomic_file::Write(path, text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("notify_store: write %s: %w", base, st.error()));
  }
  return errors::Ok();
}

}  // namespace

errors::Status AppendSent(std::string_view folder, std::chrono::system_clock::time_point now, const SentLine& line) {
  return AppendBounded(folder, kSentFile, now, line);
}

errors::Result<std::vector<SentLine>> ReadSent(std::string_view folder) {
  return ReadLines<SentLine>(InFolder(folder, kSentFile), kSentFile);
}

errors::Status AppendDelivery(std::string_view folder, std::chrono::system_clock::time_point now,
                              const DeliveryLine& line) {
  return AppendBounded(folder, kDeliveredFile, now, line);
}

errors::Result<std::vector<DeliveryLine>> ReadDeliveries(std::string_view folder) {
  return ReadLines<DeliveryLine>(InFolder(folder, kDeliveredFile), kDeliveredFile);
}

errors::Status WriteCreator(std::string_view folder, std::string_view gateway, std::string_view gateway_fp,
                            std::string_view user, std::string_view sid, std::string_view kind) {
  protocol::SessionCreator rec;
  rec.gateway = std::string(gateway);
  rec.gateway_fp = std::string(gateway_fp);
  rec.user = std::string(user);
  rec.sid = std::string(sid);
  rec.kind = std::string(kind);
  auto text = json::Marshal(rec);
  if (!text) return errors::Fail(gofmt::Errorf("notify_store: marshal creator: %w", text.error()));
  std::string path = InFolder(folder, kCreatorFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return errors::Ok();
    return errors::Fail(gofmt::Errorf("notify_store: create creator: %w", errors::PathError("open", path, errno)));
  }
  errors::Error write_err;
  std::size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errors::PathError("write", path, errno);
      break;
    }
    done += std::size_t(n);
  }
  int close_rc = ::close(fd);
  int close_errno = errno;
  if (write_err) return errors::Fail(gofmt::Errorf("notify_store: write creator: %w", write_err));
  if (close_rc != 0) {
    return errors::Fail(
        gofmt::Errorf("notify_store: close creator: %w", errors::PathError("close", path, close_errno)));
  }
  return errors::Ok();
}

errors::Result<std::optional<protocol::SessionCreator>> ReadCreator(std::string_view folder) {
  auto data = tenant_types::ReadFile(InFolder(folder, kCreatorFile));
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::optional<protocol::SessionCreator>();
    return errors::Fail(gofmt::Errorf("notify_store: read creator: %w", data.error()));
  }
  protocol::SessionCreator rec;
  if (auto st = json::Unmarshal(*data, rec); !st) {
    return errors::Fail(gofmt::Errorf("notify_store: parse creator: %w", st.error()));
  }
  return std::optional<protocol::SessionCreator>(std::move(rec));
}

}  // namespace vormel::notify_store
