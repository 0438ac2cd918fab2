#include "core/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/archive/tar.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"

namespace vormel::archive {

const errors::Error ErrExpandLimit = errors::New("archive: archive expands past its byte limit");

namespace {

constexpr std::size_t kBufSize = 64 * 1024;

// ---------------------------------------------------------------------------
// gzip over the protocol streams (zlib; concatenated members are read as one
// stream, as gzip itself does).

class GzipWriter {
 public:
  explicit GzipWriter(protocol::Writer& sink) : sink_(sink), out_(kBufSize) {
    // 15 window bits + 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) init_ = true;
  }
  ~GzipWriter() {
    if (init_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  errors::Status Write(const void* data, std::size_t n) { return Run(data, n, Z_NO_FLUSH); }
  // Writes the rest of the compressed stream and its trailer.
  errors::Status Close() {
    if (closed_) return errors::Ok();
    closed_ = true;
    return Run(nullptr, 0, Z_FINISH);
  }

 private:
  errors::Status Run(const void* data, std::size_t n, int flush) {
    if (!init_) return errors::Fail(errors::New("gzip: cannot initialise the compressor"));
    if (err_) return errors::Fail(err_);
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = uInt(n);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = uInt(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Failed(errors::New("gzip: compressor state broken"));
      std::size_t have = out_.size() - z_.avail_out;
      if (have > 0) {
        if (auto st = sink_.Write(std::string_view(out_.data(), have)); !st) return Failed(st.error());
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return errors::Ok();
  }
  errors::Status Failed(errors::Error e) {
    err_ = e;
    return errors::Fail(std::move(e));
  }

  protocol::Writer& sink_;
  z_stream z_{};
  bool init_ = false;
  bool closed_ = false;
  errors::Error err_;
  std::vector<char> out_;
};

class GzipReader {
 public:
  GzipReader(protocol::Reader& src, std::int64_t limit) : src_(src), limit_(limit), in_(kBufSize), out_(kBufSize) {}
  ~GzipReader() {
    if (init_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads up to the end of the gzip header. A failure there means the source
  // is not gzip; later failures are reported by Next.
  errors::Status Open() {
    if (inflateInit2(&z_, 15 + 16) != Z_OK)
      return errors::Fail(errors::New("gzip: cannot initialise the decompressor"));
    init_ = true;
    inflateGetHeader(&z_, &head_);
    for (;;) {
      auto st = Fill();
      if (head_.done == 1) return errors::Ok();  // errors past the header wait for Next
      if (!st) return st;
      if (pos_ < len_) return errors::Ok();
    }
  }

  // When every decompressed byte has been handed out: the stream's end or
  // failure if the input shows it now (reading on as needed), else nothing.
  // Output found on the way is kept for Next.
  errors::Error EndAfterBuffered() {
    if (pos_ < len_) return {};
    if (auto st = Fill(); !st) return st.error();
    return {};
  }

  // The next decompressed bytes (valid until the next call); errors::ErrEOF
  // at the end of the stream.
  errors::Result<std::string_view> Next(std::size_t max) {
    while (pos_ == len_) {
      if (auto st = Fill(); !st) return errors::Fail(st.error());
    }
    std::size_t n = std::min(max, len_ - pos_);
    std::string_view v(out_.data() + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  // Produces at least one byte into out_, or fails (sticky).
  errors::Status Fill() {
    if (err_) return errors::Fail(err_);
    pos_ = len_ = 0;
    if (deferred_) return Sticky(deferred_);
    for (;;) {
      if (over_)
        return Sticky(errors::WrapAll(fmt::format("archive: archive expands past {} bytes", limit_), {ErrExpandLimit}));
      if (stream_end_) {
        // Another gzip member may follow; end of input here is the clean end.
        if (z_.avail_in == 0) {
          auto st = ReadIn();
          if (!st) return st;
          if (src_eof_) return Sticky(errors::ErrEOF);
        }
        if (auto st = CheckNextHeader(); !st) return st;
        inflateReset(&z_);
        // Track the next member's header, so that trailing bytes that are
        // not gzip read as a bad header.
        head_ = gz_header{};
        inflateGetHeader(&z_, &head_);
        stream_end_ = false;
      }
      if (z_.avail_in == 0 && !src_eof_) {
        if (auto st = ReadIn(); !st) return st;
      }
      if (z_.avail_in == 0 && src_eof_) {
        return Sticky(total_in_ == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = uInt(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t have = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc == Z_DATA_ERROR) {
        errors::Error e;
        std::string_view msg = z_.msg ? z_.msg : "corrupt input";
        if (head_.done != 1) {
          e = errors::New("gzip: invalid header");
        } else if (msg == "incorrect data check" || msg == "incorrect length check") {
          e = errors::New("gzip: invalid checksum");
        } else {
          e = errors::New(fmt::format("flate: {}", msg));
        }
        // What was decompressed before the fault is handed out first, as
        // Go's reader does; the fault follows.
        if (have == 0) return Sticky(e);
        deferred_ = e;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Sticky(errors::New(fmt::format("gzip: decompressor failed ({})", rc)));
      }
      if (have > 0) {
        if (std::int64_t(have) > limit_ - produced_) {
          have = std::size_t(limit_ - produced_);
          over_ = true;
        }
        produced_ += std::int64_t(have);
        len_ = have;
        if (have > 0) return errors::Ok();
      }
    }
  }

  // Go reads the ten fixed bytes of a following member's header before it
  // judges them: fewer before the end are "unexpected EOF", a wrong magic or
  // method "gzip: invalid header".
  errors::Status CheckNextHeader() {
    while (z_.avail_in < 10 && !src_eof_) {
      std::memmove(in_.data(), z_.next_in, z_.avail_in);
      auto n = src_.Read(std::span<char>(in_.data() + z_.avail_in, in_.size() - z_.avail_in));
      if (!n) {
        if (!errors::Is(n.error(), errors::ErrEOF)) return Sticky(n.error());
        src_eof_ = true;
        break;
      }
      total_in_ += *n;
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in += uInt(*n);
    }
    if (z_.avail_in < 10) return Sticky(errors::ErrUnexpectedEOF);
    const Bytef* h = z_.next_in;
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return Sticky(errors::New("gzip: invalid header"));
    return errors::Ok();
  }

  errors::Status ReadIn() {
    auto n = src_.Read(std::span<char>(in_.data(), in_.size()));
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) {
        src_eof_ = true;
        return errors::Ok();
      }
      return Sticky(n.error());
    }
    total_in_ += *n;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = uInt(*n);
    return errors::Ok();
  }

  errors::Status Sticky(errors::Error e) {
    err_ = e;
    return errors::Fail(std::move(e));
  }

  protocol::Reader& src_;
  std::int64_t limit_;
  z_stream z_{};
  gz_header head_{};
  bool init_ = false;
  bool src_eof_ = false;
  bool stream_end_ = false;
  bool over_ = false;
  errors::Error deferred_;  // a fault found after output still to hand out
  std::uint64_t total_in_ = 0;
  std::int64_t produced_ = 0;
  errors::Error err_;
  std::vector<char> in_;
  std::vector<char> out_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct ArchiveWriteFree {
  void operator()(struct archive* a) const {
    if (a) archive_write_free(a);
  }
};
struct EntryFree {
  void operator()(archive_entry* e) const {
    if (e) archive_entry_free(e);
  }
};

// The failure of the last libarchive call: our own stream's error when a
// callback failed, else libarchive's message.
errors::Error LibError(struct archive* a, const errors::Error& callback_err) {
  if (callback_err) return callback_err;
  const char* msg = archive_error_string(a);
  return errors::New(msg ? msg : "unknown archive error");
}

// libarchive converts names through the thread's locale: with UTF-8 there,
// names travel as the UTF-8 they are (plain POSIX extended headers) whatever
// locale the process runs in. Only this thread's locale changes, and only for
// the scope.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8 != locale_t(0)) {
      prev_ = uselocale(utf8);
      active_ = true;
    }
  }
  ~Utf8Locale() {
    if (active_) uselocale(prev_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  // The caller's locale, for running the caller's code.
  locale_t previous() const { return active_ ? prev_ : LC_GLOBAL_LOCALE; }

 private:
  locale_t prev_ = locale_t(0);
  bool active_ = false;
};

// ---------------------------------------------------------------------------
// Pack

struct PackState {
  GzipWriter gz;
  errors::Error err;  // the sink's failure, which libarchive only sees as -1
  std::map<std::uint32_t, std::optional<std::string>> users;
  std::map<std::uint32_t, std::optional<std::string>> groups;
};

la_ssize_t PackWrite(struct archive* a, void* ctx, const void* buf, size_t n) {
  auto* s = static_cast<PackState*>(ctx);
  if (auto st = s->gz.Write(buf, n); !st) {
    s->err = st.error();
    archive_set_error(a, EIO, "%s", st.error().Text().c_str());
    return -1;
  }
  return la_ssize_t(n);
}

const std::optional<std::string>& UserName(PackState& s, std::uint32_t uid) {
  auto it = s.users.find(uid);
  if (it == s.users.end()) {
    auto u = osys::LookupUserId(uid);
    it = s.users.emplace(uid, u ? std::optional<std::string>(u->name) : std::nullopt).first;
  }
  return it->second;
}

const std::optional<std::string>& GroupName(PackState& s, std::uint32_t gid) {
  auto it = s.groups.find(gid);
  if (it == s.groups.end()) {
    auto g = osys::LookupGroupId(gid);
    it = s.groups.emplace(gid, g ? std::optional<std::string>(g->name) : std::nullopt).first;
  }
  return it->second;
}

class Packer {
 public:
  Packer(struct archive* a, PackState& s) : a_(a), s_(s) {}

  // Walks path (already lstat'ed into st) under the member name `member`.
  errors::Status Walk(const std::string& path, const std::string& member, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Header(member + "/", st, AE_IFDIR); !r) return r;
      auto names = ReadDirNames(path);
      if (!names) return errors::Fail(names.error());
      for (const auto& name : *names) {
        std::string child = path + "/" + name;
        struct stat cst;
        if (::lstat(child.c_str(), &cst) != 0) return errors::Fail(errors::PathError("lstat", child, errno));
        if (auto r = Walk(child, member + "/" + name, cst); !r) return r;
      }
      return errors::Ok();
    }
    if (S_ISREG(st.st_mode)) return File(path, member, st);
    return errors::Ok();  // links, devices, sockets and pipes get no member
  }

 private:
  static errors::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("open", path, e));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) {
          int e = errno;
          ::closedir(d);
          return errors::Fail(errors::PathError("readdirent", path, e));
        }
        break;
      }
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  errors::Status Header(const std::string& name, const struct stat& st, unsigned type) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), type == AE_IFREG ? st.st_size : 0);
    // Whole seconds, rounded to the nearest as Go's writer does, so that no
    // header needs an extension for the time.
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0), 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    if (const auto& u = UserName(s_, st.st_uid)) archive_entry_copy_uname(e.get(), u->c_str());
    if (const auto& g = GroupName(s_, st.st_gid)) archive_entry_copy_gname(e.get(), g->c_str());
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return errors::Fail(LibError(a_, s_.err));
    return errors::Ok();
  }

  errors::Status File(const std::string& path, const std::string& member, const struct stat& st) {
    // Opened before the header goes out, so an unreadable file leaves no
    // member behind without its content.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (auto r = Header(member, st, AE_IFREG); !r) return r;
    std::vector<char> buf(kBufSize);
    std::int64_t left = st.st_size;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::PathError("read", path, errno));
      }
      if (n == 0) break;
      // The header promised st_size bytes: a file that changed while it was
      // read would silently corrupt the member, so it fails instead.
      if (n > left) return errors::Fail(gofmt::Errorf("archive: %q grew while it was packed", path));
      if (archive_write_data(a_, buf.data(), std::size_t(n)) < 0) return errors::Fail(LibError(a_, s_.err));
      left -= n;
    }
    if (left != 0) return errors::Fail(gofmt::Errorf("archive: %q shrank while it was packed", path));
    return errors::Ok();
  }

  struct archive* a_;
  PackState& s_;
};

// ---------------------------------------------------------------------------
// Unpack

// The decompressed stream. As Go's gzip reader does, the read that hands out
// the stream's last bytes also brings its end (or a bad trailer), so the tar
// reader judges a member cut off by it as Go's does.
class GzipSource final : public protocol::Reader, public PairReader {
 public:
  explicit GzipSource(GzipReader& gz) : gz_(gz) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto chunk = gz_.Next(buf.size());
    if (!chunk) return errors::Fail(chunk.error());
    std::memcpy(buf.data(), chunk->data(), chunk->size());
    return chunk->size();
  }
  Got ReadPair(std::span<char> buf) override {
    auto chunk = gz_.Next(buf.size());
    if (!chunk) return {0, chunk.error()};
    std::memcpy(buf.data(), chunk->data(), chunk->size());
    return {chunk->size(), gz_.EndAfterBuffered()};
  }

 private:
  GzipReader& gz_;
};

// A member's content, cut off at `limit` bytes.
class MemberReader final : public protocol::Reader {
 public:
  MemberReader(protocol::Reader& src, std::int64_t limit) : src_(src), left_(limit) {}

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return errors::Fail(errors::ErrEOF);
    std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(buf.size()), left_));
    auto n = src_.Read(buf.first(want));
    if (!n) return n;
    left_ -= std::int64_t(*n);
    read_ += std::int64_t(*n);
    return n;
  }

  std::int64_t read() const { return read_; }

 private:
  protocol::Reader& src_;
  std::int64_t left_;
  std::int64_t read_ = 0;
};

bool UnsafeName(const std::string& clean) {
  return clean.starts_with("/") || clean == "." || clean == ".." || clean.starts_with("../");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

errors::Status Pack(protocol::Writer& sink, std::string_view folder) {
  std::string root = CleanPath(folder);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", root, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("archive: pack root %q is not a directory", root));
  std::string base = root;
  if (auto slash = root.rfind('/'); slash != std::string::npos && root != "/") base = root.substr(slash + 1);
  if (base == "." || base == ".." || base == "/") {
    return errors::Fail(gofmt::Errorf("archive: pack root %q has no usable base name", root));
  }

  Utf8Locale utf8;
  PackState s{GzipWriter(sink), {}, {}, {}};
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  if (!a) return errors::Fail(errors::New("archive: cannot create a tar writer"));
  // POSIX tar, with extended headers only where a field does not fit.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &s, nullptr, PackWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return errors::Fail(LibError(a.get(), s.err));
  }

  auto walked = Packer(a.get(), s).Walk(root, base, st);
  int closed = archive_write_close(a.get());
  if (!walked) {
    (void)s.gz.Close();  // the walk's error is the one to report
    return walked;
  }
  if (closed != ARCHIVE_OK) {
    auto tar_err = LibError(a.get(), s.err);
    (void)s.gz.Close();  // the archive's error is the one to report
    return errors::Fail(tar_err);
  }
  return s.gz.Close();
}

errors::Status Unpack(protocol::Reader& source, const MemberFunc& member, const Limits& limits) {
  GzipReader gz(source, limits.expanded_bytes);
  if (auto st = gz.Open(); !st) return errors::Fail(gofmt::Errorf("archive: gzip open: %w", st.error()));

  GzipSource plain(gz);
  TarReader tr(plain);
  int count = 0;
  std::vector<char> drain(kBufSize);
  for (;;) {
    auto hdr = tr.Next();
    if (!hdr) {
      if (hdr.error().SameAs(errors::ErrEOF)) return errors::Ok();
      return errors::Fail(gofmt::Errorf("archive: tar read: %w", hdr.error()));
    }
    const std::string& stored = hdr->name;
    std::string name = CleanPath(stored);
    if (UnsafeName(name)) return errors::Fail(gofmt::Errorf("archive: unsafe tar entry %q", stored));

    auto perm = std::uint32_t(hdr->mode) & 0777;
    // Members are decided by their type flag alone, as the Go peers decide
    // them: "0" is a file whatever its name, "5" a folder; everything else
    // (links, devices, pipes, vendor types) is skipped and not counted.
    if (hdr->typeflag == '0') {
      if (count >= limits.entries) {
        return errors::Fail(gofmt::Errorf("archive: tar contains more than %d entries", limits.entries));
      }
      MemberReader content(tr, limits.file_bytes + 1);
      if (auto st = member(name, perm, false, &content); !st) return st;
      for (;;) {
        auto n = content.Read(std::span<char>(drain.data(), drain.size()));
        if (n) continue;
        if (errors::Is(n.error(), errors::ErrEOF)) break;
        return errors::Fail(gofmt::Errorf("archive: drain entry %q: %w", stored, n.error()));
      }
      if (content.read() > limits.file_bytes) {
        return errors::Fail(
            gofmt::Errorf("archive: tar entry %q exceeds per-file byte limit (%d)", stored, limits.file_bytes));
      }
      ++count;
    } else if (hdr->typeflag == '5') {
      if (count >= limits.entries) {
        return errors::Fail(gofmt::Errorf("archive: tar contains more than %d entries", limits.entries));
      }
      if (auto st = member(name, perm, true, nullptr); !st) return st;
      ++count;
    }
  }
}

}  // namespace vormel::archive
