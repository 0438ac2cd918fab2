/*
 * Builds the backends an upload stream writes through. Plain and resumable uploads share
 * UploadStreamBackend: it opens an append writer on the tenant's part at its starting offset on
 * the first chunk or on Finalize, and then either finalizes the part into dest, removes it on
 * Abort, or keeps it on Keep for a later stream. Resumable uploads first take a per-process claim
 * on user/part, and ResumeOffset reads the part's size and JSON record to decide whether to
 * continue or start over. Folder uploads use ArchiveBackend: chunks pass through an unbuffered
 * SyncPipe to an unpack thread that writes members into a staging folder, and Finalize joins that
 * thread and renames the folder into place. After either backend's Finalize or Abort, WriteChunk
 * fails.
 */
#include "daemon/internal/serve/upload_backends.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/archive/archive.h"
#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace vormel::serve {

// ResumeOffset wraps this around read failures, and NewResumeBackend tests for it with errors::Is
// to fall back to a plain upload instead of refusing.
const errors::Error ErrResumeUnreadable = errors::New("serve: the upload's part or record cannot be read for a resume");
const errors::Error ErrUploadTerminal = errors::New("serve: upload already terminal");
const errors::Error ErrArchiveTerminal = errors::New("serve: archive upload already terminal");

// WriteMember checks this on the unpack thread against the bytes of all members of one upload
// together, not against each member.
std::int64_t folderCeilingBytes = 2147483648LL;

namespace {

using Backend = std::unique_ptr<upload_serve::AppendBackend>;

// Ties a resumable part to the dest and total size of the upload that began it, so a resume
// announcing a different dest or size starts over.
struct PartRecord {
  std::string dest;
  std::int64_t total_size = 0;
  VORMEL_JSON(PartRecord, "serve.partRecord", json::F(&S::dest, "dest"), json::F(&S::total_size, "total_size"));
};

// Which resumable parts a stream of this process is writing.
class PartClaims {
 public:
  // A release function (runs once), or nothing when the key is held.
  std::optional<std::function<void()>> Claim(const std::string& key) {
    std::lock_guard lock(mu_);
    // A second stream for a key already held is refused at once rather than made to wait.
    if (!held_.insert(key).second) return std::nullopt;
    // Every copy of the returned function shares this flag, so ReleaseOnExit and Finalize may both
    // call it and the key is erased once; a later call cannot free a key that a newer stream has
    // since claimed.
    auto once = std::make_shared<std::once_flag>();
    return [this, key, once] { std::call_once(*once, [&] { Release(key); }); };
  }

 private:
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  std::mutex mu_;
  std::set<std::string> held_;
};

// One table for the whole process, built on first use; it is in memory, so other processes do not
// see these claims.
PartClaims& Claims() {
  static PartClaims claims;
  return claims;
}

// 16 random bytes give 32 hex characters, used for plain part names and the staging folder suffix.
errors::Result<std::string> RandomHex() {
  auto b = crypto::RandomBytes(16);
  if (!b) return errors::Fail(b.error());
  return crypto::Hex(*b);
}

errors::Result<std::string> UploadPartName() {
  auto hex = RandomHex();
  if (!hex) return errors::Fail(gofmt::Errorf("serve: mint upload part name: %w", hex.error()));
  return *hex + ".part";
}

class UploadStreamBackend final : public upload_serve::AppendBackend, public upload_serve::ResumableBackend {
 public:
  UploadStreamBackend(const context::Context& ctx, spawn::AppendBackend* ap, std::string_view user,
                      std::string_view dest, std::string part, spawn::ResumeBackend* resume = nullptr,
                      std::int64_t offset = 0, std::function<void()> release = nullptr)
      : ctx_(ctx),
        ap_(ap),
        user_(user),
        dest_(dest),
        part_(std::move(part)),
        resume_(resume),
        offset_(offset),
        release_(std::move(release)) {}
  ~UploadStreamBackend() override {
    if (!done_) (void)Abort();  // a backend dropped unended leaves nothing behind
  }

  errors::Status WriteChunk(std::string_view data) override {
    if (done_) return errors::Fail(ErrUploadTerminal);
    if (auto st = Start(); !st) return st;
    return w_->Write(data);
  }

  errors::Status Finalize() override {
    if (done_) return errors::Fail(ErrUploadTerminal);
    // Set before any step can fail, so a failed Finalize cannot be retried; Abort does not check
    // done_ and still cleans up after it.
    done_ = true;
    // With no chunks written, the writer is opened here, so a zero-byte upload still has a part to
    // finalize.
    if (auto st = Start(); !st) return st;
    // The writer is closed before the part is handed to ap_->Finalize.
    if (auto st = CloseWriter(); !st) return st;
    // A failure here keeps the claim: the service's Abort releases it.
    if (auto st = ap_->Finalize(ctx_, user_, dest_, part_); !st) return st;
    ReleaseClaim();
    if (resume_ != nullptr) {
      // A record that cannot be removed is only logged: the file is already in place, so the
      // upload still succeeds.
      if (auto st = resume_->RemovePartRecord(ctx_, user_, part_); !st) {
        log::Warn("serve: finished upload left its part record behind",
                  {{"user", user_}, {"part", part_}, {"err", st.error()}});
      }
    }
    return errors::Ok();
  }

  errors::Status Abort() override {
    // Releases the claim on each return below, failures included.
    ReleaseOnExit release{this};
    done_ = true;
    if (w_ != nullptr) {
      (void)CloseWriter();  // the part goes anyway
    } else if (resume_ == nullptr) {
      return errors::Ok();  // nothing was stored
    }
    if (auto st = ap_->RemovePart(ctx_, user_, part_); !st) {
      log::Warn("serve: upload abort left its .part behind", {{"user", user_}, {"part", part_}, {"err", st.error()}});
      return st;
    }
    if (resume_ != nullptr) {
      if (auto st = resume_->RemovePartRecord(ctx_, user_, part_); !st) {
        log::Warn("serve: upload abort left its part record behind",
                  {{"user", user_}, {"part", part_}, {"err", st.error()}});
        return st;
      }
    }
    return errors::Ok();
  }

  errors::Status Keep() override {
    // A plain part has a random name that no later stream can find, so keeping it would only leave
    // it behind.
    if (resume_ == nullptr) return Abort();
    ReleaseOnExit release{this};
    // The part and record stay for a later stream with the same upload id, which resumes at the
    // part's size.
    done_ = true;
    if (w_ != nullptr) {
      if (auto st = CloseWriter(); !st) {
        log::Warn("serve: broken upload could not close its kept .part",
                  {{"user", user_}, {"part", part_}, {"err", st.error()}});
        return st;
      }
    }
    return errors::Ok();
  }

  // The starting offset chosen at construction (0 for plain uploads); written chunks do not change
  // it.
  std::int64_t Offset() const override { return offset_; }

 private:
  // The claim goes on every way out of an ending.
  struct ReleaseOnExit {
    UploadStreamBackend* b;
    ~ReleaseOnExit() { b->ReleaseClaim(); }
  };

  errors::Status Start() {
    if (w_ != nullptr) return errors::Ok();
    auto w = ap_->Append(ctx_, user_, dest_, part_, offset_);
    if (!w) return errors::Fail(w.error());
    w_ = std::move(*w);
    return errors::Ok();
  }
  errors::Status CloseWriter() {
    // closed_ keeps a writer from being closed twice, for example by a failed Finalize followed by
    // Abort.
    if (w_ == nullptr || closed_) return errors::Ok();
    closed_ = true;
    return w_->Close();
  }
  void ReleaseClaim() {
    if (release_) release_();
  }

  context::Context ctx_;
  spawn::AppendBackend* ap_;
  std::string user_, dest_, part_;
  spawn::ResumeBackend* resume_;
  std::int64_t offset_;
  std::function<void()> release_;
  std::unique_ptr<spawn::WriteCloser> w_;
  bool closed_ = false;
  bool done_ = false;
};

// Where a resumable upload continues: the stored part's size when its
// record still names this upload, else 0 after starting over.
errors::Result<std::int64_t> ResumeOffset(const context::Context& ctx, spawn::AppendBackend* ap,
                                          spawn::ResumeBackend* resume, std::string_view user, const std::string& part,
                                          const protocol::UploadInit& init) {
  // Example: the record names this dest and a total of 1000, and the part holds 400 bytes, so 400
  // is returned; a part of 1200 bytes, or a record that does not parse, leads to starting over.
  auto size = resume->PartSize(ctx, user, part);
  if (!size) return errors::Fail(gofmt::Errorf("%w: part: %w", ErrResumeUnreadable, size.error()));
  auto record = resume->ReadPartRecord(ctx, user, part);
  if (!record) return errors::Fail(gofmt::Errorf("%w: record: %w", ErrResumeUnreadable, record.error()));
  // An empty record means that no record exists.
  if (!record->empty()) {
    PartRecord rec;
    const std::string text(record->begin(), record->end());
    if (json::Unmarshal(text, rec) && rec.dest == init.dest && rec.total_size == init.total_size &&
        init.total_size >= *size) {
      return *size;
    }
  }
  // Logs only when something is discarded; a first attempt with no part and no record starts
  // quietly.
  if (!record->empty() || *size > 0) {
    log::Info("serve: upload resume starts over",
              {{"user", user}, {"part", part}, {"part_bytes", *size}, {"total", init.total_size}});
  }
  // Stale bytes are removed before the new record is written. This failure is not wrapped in
  // ErrResumeUnreadable, so the caller refuses the upload.
  if (auto st = ap->RemovePart(ctx, user, part); !st) return errors::Fail(st.error());
  // The record is written before any byte, so the part of a broken stream is recognized on the
  // next attempt.
  auto text = json::Marshal(PartRecord{init.dest, init.total_size});
  if (!text) return errors::Fail(text.error());
  if (auto st = resume->WritePartRecord(ctx, user, part, spawn::Bytes(text->begin(), text->end())); !st) {
    return errors::Fail(st.error());
  }
  return std::int64_t{0};
}

// An in-memory pipe without a buffer: a write returns once the reader has
// taken all of it, or fails with the reader's close error.
class SyncPipe {
 public:
  errors::Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (write_closed_) return errors::Fail(errors::ErrClosed);
    // pending_ views the caller's buffer; the wait below keeps it alive until the reader has
    // copied it all or has closed.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_err_; });
    // If the reader took everything before closing, the write still succeeds.
    if (read_err_ && !pending_.empty()) {
      pending_ = {};
      return errors::Fail(read_err_);
    }
    return errors::Ok();
  }
  // Ends the stream for the reader: its end (none) or an error.
  void CloseWrite(errors::Error err) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    // A null err becomes ErrEOF, which Read returns once the pending data is drained.
    write_err_ = err ? err : errors::ErrEOF;
    cv_.notify_all();
  }
  errors::Result<std::size_t> Read(std::span<char> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_; });
    // Data written before the close is delivered first; only an empty pipe returns the close
    // error.
    if (pending_.empty()) return errors::Fail(write_err_);
    // Example: buf of 64 and pending of 100 gives 64 now; 36 remain and the writer keeps waiting.
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.remove_prefix(n);
    // The writer is woken only when its whole write has been taken.
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  // Writers fail with err from now on (none: the pipe is closed).
  void CloseRead(errors::Error err) {
    std::lock_guard lock(mu_);
    // read_err_ stays set, so every later Write with data fails at once without blocking.
    read_err_ = err ? err : errors::ErrClosed;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool write_closed_ = false;
  errors::Error write_err_;
  errors::Error read_err_;
};

class PipeReader final : public protocol::Reader {
 public:
  explicit PipeReader(SyncPipe& p) : p_(p) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return p_.Read(buf); }

 private:
  SyncPipe& p_;
};

class ArchiveBackend final : public upload_serve::AppendBackend {
 public:
  ArchiveBackend(const context::Context& ctx, spawn::ArchiveBackend* ab, std::string_view user, std::string name,
                 std::string base)
      : ctx_(ctx), ab_(ab), user_(user), name_(std::move(name)), base_(std::move(base)) {}
  // Abort does nothing after Finalize or Abort, so the destructor only cleans up an upload left
  // unended, joining its unpack thread first.
  ~ArchiveBackend() override { (void)Abort(); }

  errors::Status WriteChunk(std::string_view data) override {
    if (done_) return errors::Fail(ErrArchiveTerminal);
    if (auto st = Start(); !st) return st;
    return pipe_.Write(data);
  }

  errors::Status Finalize() override {
    if (done_) return errors::Fail(ErrArchiveTerminal);
    done_ = true;
    // With no chunks, the unpacker still starts, so an empty stream gets the unpacker's verdict.
    if (auto st = Start(); !st) return st;
    // The unpacker reads ErrEOF after the last chunk, which ends the stream cleanly.
    pipe_.CloseWrite({});
    errors::Error unpacked = Wait();
    if (unpacked) {
      (void)ab_->RemoveDir(ctx_, user_, base_);  // the unpack failure is the answer
      return errors::Fail(gofmt::Errorf("serve: archive unpack failed: %w", unpacked));
    }
    if (auto st = ab_->RenameDir(ctx_, user_, base_, name_); !st) {
      (void)ab_->RemoveDir(ctx_, user_, base_);  // the rename failure is the answer
      return st;
    }
    return errors::Ok();
  }

  errors::Status Abort() override {
    if (done_) return errors::Ok();
    done_ = true;
    if (started_) {
      // The unpacker's next read fails with this error, so the join below returns.
      pipe_.CloseWrite(ErrArchiveTerminal);
      (void)Wait();  // whatever the unpacker says, the staging folder goes
    }
    (void)ab_->RemoveDir(ctx_, user_, base_);  // a missing folder is no error; others leave it to the sweep
    return errors::Ok();
  }

 private:
  errors::Status Start() {
    if (started_) return errors::Ok();
    started_ = true;
    // The thread ends with CloseRead, so a WriteChunk blocked in pipe_.Write returns the unpack
    // error instead of hanging.
    auto t = context::Thread::Start(context::Background(), [this](const context::Context&) {
      PipeReader r(pipe_);
      auto st = archive::Unpack(r, [this](std::string_view name, std::uint32_t, bool is_dir,
                                          protocol::Reader* content) { return WriteMember(name, is_dir, content); });
      errors::Error err = st ? errors::Error{} : st.error();
      pipe_.CloseRead(err);
      unpack_err_ = err;
    });
    if (!t) {
      // Cleared so a later call can try to start again.
      started_ = false;
      return errors::Fail(t.error());
    }
    task_ = std::move(*t);
    return errors::Ok();
  }

  errors::Error Wait() {
    task_.Join();
    // Read only after the join, so it needs no lock.
    return unpack_err_;
  }

  // Runs on the unpack task: members land below the staging folder with
  // the archive's top folder dropped.
  errors::Status WriteMember(std::string_view name, bool is_dir, protocol::Reader* content) {
    auto slash = name.find('/');
    // Example: "site/a/b.txt" becomes "a/b.txt", while "site/" and "site" become empty.
    std::string_view rel = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (rel.empty()) {
      // The root folder's own entry is skipped, and a file at the top level is rejected.
      if (is_dir) return errors::Ok();
      return errors::Fail(gofmt::Errorf("serve: archive member %q has no path under the folder root", name));
    }
    auto w = ab_->ExtractMember(ctx_, user_, base_, rel, is_dir);
    if (!w) return errors::Fail(w.error());
    if (is_dir) return (*w)->Close();
    // Example: a ceiling of 100 with 70 bytes already extracted gives this member 30; once the
    // ceiling is used up the allowance is 0.
    const std::int64_t allowance = std::max<std::int64_t>(0, folderCeilingBytes - extracted_);
    std::int64_t copied = 0;
    std::vector<char> buf(65536);
    while (copied < allowance) {
      // Reads in 64 KiB steps but never past the allowance, so copied cannot exceed it.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(allowance - copied, buf.size()));
      auto n = content->Read(std::span<char>(buf.data(), want));
      if (!n) {
        if (errors::Is(n.error(), errors::ErrEOF)) break;
        (void)(*w)->Close();  // the read failure is the answer
        return errors::Fail(n.error());
      }
      if (auto st = (*w)->Write(std::string_view(buf.data(), *n)); !st) {
        extracted_ += copied;
        (void)(*w)->Close();  // the write failure is the answer
        return st;
      }
      copied += static_cast<std::int64_t>(*n);
    }
    extracted_ += copied;
    // At exactly the allowance one more byte is probed: EOF means the member fit, and data means
    // the ceiling is passed. With an allowance of 0, an empty member still passes.
    if (copied == allowance) {
      char one;
      auto n = content->Read(std::span<char>(&one, 1));
      if (n) {
        (void)(*w)->Close();  // the ceiling is the answer
        return errors::Fail(errors::New("serve: folder upload expands past the per-upload byte ceiling"));
      }
      if (!errors::Is(n.error(), errors::ErrEOF)) {
        (void)(*w)->Close();  // the read failure is the answer
        return errors::Fail(n.error());
      }
    }
    return (*w)->Close();
  }

  context::Context ctx_;
  spawn::ArchiveBackend* ab_;
  std::string user_, name_, base_;
  SyncPipe pipe_;
  context::Thread task_;
  bool started_ = false;
  bool done_ = false;
  std::int64_t extracted_ = 0;  // the unpack task's alone
  errors::Error unpack_err_;    // set before the task ends, read after the join
};

}  // namespace

std::string ArchiveDestName(std::string_view dest) {
  if (dest.starts_with("uploads/")) dest.remove_prefix(8);
  // Only one trailing slash is removed, so "uploads/site/" gives "site".
  if (dest.ends_with("/")) dest.remove_suffix(1);
  return std::string(dest);
}

errors::Result<Backend> NewPlainUploadBackend(const context::Context& ctx, spawn::AppendBackend* ap,
                                              std::string_view user, const protocol::UploadInit& init) {
  // A fresh random name, so separate plain uploads do not share a part.
  auto part = UploadPartName();
  if (!part) return errors::Fail(part.error());
  return Backend(std::make_unique<UploadStreamBackend>(ctx, ap, user, init.dest, *part));
}

errors::Result<Backend> NewResumeBackend(const context::Context& ctx, spawn::AppendBackend* ap,
                                         spawn::ResumeBackend* resume, std::string_view user,
                                         const protocol::UploadInit& init) {
  // Named by the client's upload id, so a later stream with the same id finds this part.
  const std::string part = init.upload_id + ".part";
  // The user is part of the key, so the same upload id under two users gets separate claims.
  auto release = Claims().Claim(std::string(user) + "/" + part);
  if (!release) {
    log::Warn("serve: resumable upload refused: another stream holds this upload",
              {{"user", user}, {"upload_id", init.upload_id}});
    return errors::Fail(upload_serve::ErrUploadBusy);
  }
  auto offset = ResumeOffset(ctx, ap, resume, user, part, init);
  if (!offset) {
    (*release)();
    if (errors::Is(offset.error(), ErrResumeUnreadable)) {
      log::Warn("serve: upload cannot resume from its part; serving it from byte 0 under a fresh part",
                {{"user", user}, {"upload_id", init.upload_id}, {"err", offset.error()}});
      // The unreadable resumable part and record are left as they are; this upload writes a random
      // part from byte 0.
      return NewPlainUploadBackend(ctx, ap, user, init);
    }
    log::Warn("serve: resumable upload refused",
              {{"user", user}, {"upload_id", init.upload_id}, {"err", offset.error()}});
    return errors::Fail(offset.error());
  }
  return Backend(std::make_unique<UploadStreamBackend>(ctx, ap, user, init.dest, part, resume, *offset, *release));
}

errors::Result<Backend> NewUploadStreamBackend(const context::Context& ctx, spawn::AppendBackend* ap,
                                               std::string_view user, const protocol::UploadInit& init) {
  // Resume is offered only when the append backend also implements ResumeBackend; otherwise
  // init.resume is ignored.
  auto* resume = dynamic_cast<spawn::ResumeBackend*>(ap);
  if (resume != nullptr && init.resume) return NewResumeBackend(ctx, ap, resume, user, init);
  return NewPlainUploadBackend(ctx, ap, user, init);
}

errors::Result<Backend> NewArchiveBackend(const context::Context& ctx, spawn::ArchiveBackend* ab, std::string_view user,
                                          const protocol::UploadInit& init) {
  auto hex = RandomHex();
  if (!hex) return errors::Fail(hex.error());
  std::string name = ArchiveDestName(init.dest);
  // Example: dest "uploads/site/" gives ".site.<32 hex>.part". The random suffix keeps concurrent
  // uploads to one name in separate staging folders.
  std::string base = "." + name + "." + *hex + ".part";
  return Backend(std::make_unique<ArchiveBackend>(ctx, ab, user, std::move(name), std::move(base)));
}

}  // namespace vormel::serve
