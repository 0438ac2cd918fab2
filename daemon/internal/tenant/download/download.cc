/*
 * Serves a tenant's reads of its own paths: Stat reports a file's size and mtime or counts a
 * folder's regular files, and ReadBlob opens a file at an offset or streams a folder as an
 * archive. Both entry points first pass account::RequireOwnUID and refuse work once the context is
 * done. For a folder, a context thread runs archive::Pack into a SyncPipe that the client's Reads
 * drain, so packing advances only as bytes are taken. BlobReader::Close, also run by its
 * destructor, stops and joins that thread before the pipe goes away.
 */
#include "daemon/internal/tenant/download/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/gofmt/gofmt.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::tenant::download {

// Exported so that a packer stopped by the reader closing early is told apart from a real packing
// failure.
const errors::Error ErrReaderClosed = errors::New("tenant/download: read blob: reader closed");

namespace {

const errors::Error kClosedPipe = errors::New("io: read/write on closed pipe");

// An in-process pipe without a buffer of its own: a write returns only once
// the reader has taken all of its bytes, so the packer runs exactly as fast
// as the client reads and memory stays bounded.
class SyncPipe {
 public:
  // Publishes data in slot_ and waits until the reader has taken all of it or closed. The taken
  // count is what the reader removed: with 10 bytes offered and 4 read before CloseRead, 4 are
  // dropped from data and the next loop answers rerr_.
  errors::Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (rerr_) return errors::Fail(rerr_);
      if (wclosed_) return errors::Fail(kClosedPipe);
      slot_ = data;
      cv_.notify_all();
      cv_.wait(lock, [&] { return slot_.empty() || rerr_; });
      std::size_t taken = data.size() - slot_.size();
      data.remove_prefix(taken);
      // slot_ points into the caller's memory, so it is cleared before Write can return.
      slot_ = {};
    }
    return errors::Ok();
  }

  // Delivers pending bytes first, even after CloseWrite, and wakes the writer once its slot is
  // empty.
  errors::Result<std::size_t> Read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.empty() || wclosed_ || rerr_; });
    if (rerr_) return errors::Fail(kClosedPipe);
    if (!slot_.empty()) {
      std::size_t n = std::min(buf.size(), slot_.size());
      std::memcpy(buf.data(), slot_.data(), n);
      slot_.remove_prefix(n);
      if (slot_.empty()) cv_.notify_all();
      return n;
    }
    // Reached only when the writer closed with nothing pending: ErrEOF on a clean end, otherwise
    // the pack error.
    return errors::Fail(werr_);
  }

  // The reader's next Read after the pending bytes answers err (end of
  // stream when none).
  void CloseWrite(errors::Error err) {
    std::lock_guard lock(mu_);
    // The first close wins; later calls keep its error.
    if (wclosed_) return;
    wclosed_ = true;
    // A null error means a clean end and becomes ErrEOF.
    werr_ = err ? std::move(err) : errors::ErrEOF;
    cv_.notify_all();
  }

  // A blocked or later Write answers err.
  void CloseRead(errors::Error err) {
    std::lock_guard lock(mu_);
    if (rerr_) return;
    rerr_ = std::move(err);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view slot_;  // the writer's bytes not taken yet
  bool wclosed_ = false;
  errors::Error werr_;
  errors::Error rerr_;
};

// Refuses every write once the context is done.
class CtxWriter final : public protocol::Writer {
 public:
  // The context is checked only before each Write; a Write already waiting in the pipe is released
  // by CloseRead instead.
  CtxWriter(const context::Context& ctx, SyncPipe& pipe) : ctx_(ctx), pipe_(pipe) {}
  errors::Status Write(std::string_view data) override {
    if (ctx_.Done()) return errors::Fail(ctx_.Err());
    return pipe_.Write(data);
  }

 private:
  const context::Context& ctx_;
  SyncPipe& pipe_;
};

// Reads a file when fd_ is open, and otherwise the pipe fed by the packer.
class BlobReader final : public spawn::ReadCloser {
 public:
  // A file reader.
  BlobReader(context::Context ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {}
  // A folder reader; Start runs the packer.
  explicit BlobReader(context::Context ctx) : ctx_(std::move(ctx)), pipe_(std::make_unique<SyncPipe>()) {}

  ~BlobReader() override { (void)Close(); }

  // The thread captures this, so the reader must outlive it; Close joins it. pack_err_ is stored
  // before CloseWrite so that Close and the reader see the same failure.
  errors::Status Start(std::string path) {
    auto t = context::Thread::Start(ctx_, [this, path = std::move(path)](const context::Context& task_ctx) {
      CtxWriter w(task_ctx, *pipe_);
      auto st = archive::Pack(w, path);
      pack_err_ = st ? errors::Error() : st.error();
      pipe_->CloseWrite(pack_err_);
    });
    if (!t) return errors::Fail(t.error());
    packer_ = std::move(*t);
    return errors::Ok();
  }

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    // Failures are recorded through Fail, so later Reads and Close repeat the first one.
    if (closed_) return errors::Fail(Fail(errors::New("tenant/download: read blob: read after close")));
    if (failed_) return errors::Fail(failed_);
    if (ctx_.Done()) return errors::Fail(Fail(gofmt::Errorf("tenant/download: read blob: %w", ctx_.Err())));
    errors::Result<std::size_t> got = fd_ >= 0 ? ReadFile(buf) : pipe_->Read(buf);
    // End of stream passes through unrecorded, so Close after a full read still answers ok.
    if (!got && !errors::Is(got.error(), errors::ErrEOF)) {
      return errors::Fail(Fail(gofmt::Errorf("tenant/download: read blob: %w", got.error())));
    }
    return got;
  }

  // Repeated calls answer the same recorded status.
  errors::Status Close() override {
    if (closed_) return Answer();
    closed_ = true;
    if (fd_ >= 0) {
      if (::close(std::exchange(fd_, -1)) != 0) {
        Fail(gofmt::Errorf("tenant/download: read blob: close: %w", errors::PathError("close", "", errno)));
      }
    } else if (pipe_) {
      // A packer still writing gets the reader-closed error and ends.
      pipe_->CloseRead(ErrReaderClosed);
      packer_.Join();
      if (pack_err_ && !errors::Is(pack_err_, ErrReaderClosed)) {
        Fail(gofmt::Errorf("tenant/download: read blob: %w", pack_err_));
      }
    }
    // A done context fails the close even when every byte was delivered.
    if (ctx_.Done()) Fail(gofmt::Errorf("tenant/download: read blob: %w", ctx_.Err()));
    return Answer();
  }

 private:
  // Retries reads interrupted by a signal and turns a 0-byte read into ErrEOF.
  errors::Result<std::size_t> ReadFile(std::span<char> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::FromErrno(errno));
      }
      if (n == 0) return errors::Fail(errors::ErrEOF);
      return std::size_t(n);
    }
  }

  // Keeps only the first error and returns it so callers can wrap it into their answer.
  errors::Error Fail(errors::Error e) {
    if (!failed_) failed_ = std::move(e);
    return failed_;
  }
  errors::Status Answer() const {
    if (failed_) return errors::Fail(failed_);
    return errors::Ok();
  }

  context::Context ctx_;
  int fd_ = -1;
  std::unique_ptr<SyncPipe> pipe_;
  context::Thread packer_;
  errors::Error pack_err_;  // written by the packer before it ends, read after Join
  errors::Error failed_;
  bool closed_ = false;
};

// Counts the regular files below the open folder, up to the bound, without
// following links. Sub-folders that cannot be opened are passed over.
errors::Status CountRegular(const context::Context& ctx, int top, std::int64_t& count, bool& truncated) {
  std::vector<DIR*> stack;
  DIR* d = ::fdopendir(top);
  if (d == nullptr) {
    ::close(top);
    return errors::Ok();
  }
  stack.push_back(d);
  auto close_all = [&] {
    for (DIR* x : stack) ::closedir(x);
    stack.clear();
  };
  while (!stack.empty()) {
    if (ctx.Done()) {
      close_all();
      return errors::Fail(ctx.Err());
    }
    DIR* cur = stack.back();
    struct dirent* ent = ::readdir(cur);
    if (ent == nullptr) {
      ::closedir(cur);
      stack.pop_back();
      continue;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = ent->d_type;
    // Entries whose type the filesystem leaves open are resolved with a no-follow stat; anything
    // neither file nor folder is treated as a link and skipped.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(cur), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      if (++count >= kStatWalkBound) {
        truncated = true;
        close_all();
        return errors::Ok();
      }
      continue;
    }
    if (type != DT_DIR) continue;
    // O_NOFOLLOW keeps the walk off links to folders.
    int sub = ::openat(::dirfd(cur), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    DIR* sd = ::fdopendir(sub);
    if (sd == nullptr) {
      ::close(sub);
      continue;
    }
    stack.push_back(sd);
  }
  return errors::Ok();
}

// Failures go into r.Err inside an answered result, not into an error. lstat makes a link report
// "not a regular file or directory".
tenant_types::StatResult StatBlob(const context::Context& ctx, const std::string& path) {
  tenant_types::StatResult r;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    r.Err = "stat: " + errors::PathError("lstat", path, errno).Text();
    return r;
  }
  if (S_ISREG(st.st_mode)) {
    r.Kind = "file";
    r.Size = st.st_size;
    r.Mtime = st.st_mtime;
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.Err = "not a regular file or directory";
    return r;
  }
  std::int64_t count = 0;
  bool truncated = false;
  // A folder that cannot be opened is still reported as "dir", with 0 entries.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (auto walked = CountRegular(ctx, fd, count, truncated); !walked) {
      r.Err = "stat: " + walked.error().Text();
      return r;
    }
  }
  r.Kind = "dir";
  r.Mtime = st.st_mtime;
  r.Entries = count;
  r.Truncated = truncated;
  return r;
}

// O_NOFOLLOW refuses a link as the last component, and fstat checks the descriptor actually
// opened, so the kind tested is the kind read.
errors::Result<std::unique_ptr<spawn::ReadCloser>> OpenBlobFile(const context::Context& ctx, const std::string& path,
                                                                std::int64_t offset) {
  // Non-blocking, so that a FIFO cannot stall the open; refused just below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto err = errors::PathError("stat", path, errno);
    ::close(fd);
    return errors::Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(errors::New("proto: not a regular file"));
  }
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // An offset past the end still seeks; the first Read then answers end of stream.
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    auto err = errors::PathError("seek", path, errno);
    ::close(fd);
    return errors::Fail(err);
  }
  return std::unique_ptr<spawn::ReadCloser>(std::make_unique<BlobReader>(ctx, fd));
}

// Refuses a folder that is a link before the packer thread starts.
errors::Result<std::unique_ptr<spawn::ReadCloser>> OpenBlobDir(const context::Context& ctx, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::New("proto: not a directory"));
  auto r = std::make_unique<BlobReader>(ctx);
  if (auto started = r->Start(path); !started) return errors::Fail(started.error());
  return std::unique_ptr<spawn::ReadCloser>(std::move(r));
}

}  // namespace

errors::Result<tenant_types::StatResult> Stat(const context::Context& ctx, std::string_view user,
                                              std::string_view path) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (path.empty()) return errors::Fail(errors::New("tenant/download: stat empty path"));
  if (ctx.Done()) return errors::Fail(gofmt::Errorf("tenant/download: stat: %w", ctx.Err()));
  return StatBlob(ctx, std::string(path));
}

// Offset applies only to "file" mode and is ignored for folders.
errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const context::Context& ctx, std::string_view user,
                                                            const tenant_types::ReadRequest& req) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (req.Path.empty() || req.Path.size() > kReadPathMax) {
    return errors::Fail(
        gofmt::Errorf("tenant/download: read path length must be 1..%d, got %d", kReadPathMax, req.Path.size()));
  }
  if (req.Offset < 0)
    return errors::Fail(gofmt::Errorf("tenant/download: read offset must be >= 0, got %d", req.Offset));
  if (ctx.Done()) return errors::Fail(gofmt::Errorf("tenant/download: read blob: %w", ctx.Err()));
  if (req.Mode == "dir") return OpenBlobDir(ctx, req.Path);
  if (req.Mode == "file") return OpenBlobFile(ctx, req.Path, req.Offset);
  return errors::Fail(gofmt::Errorf("proto: read mode must be \"file\" or \"dir\", got %q", req.Mode));
}

}  // namespace vormel::tenant::download
