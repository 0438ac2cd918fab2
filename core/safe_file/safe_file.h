// Root-safe access to files and folders in places an account can write.
// Root reads, creates, chowns and appends there only through these calls:
// they walk down from a folder the caller trusts one element at a time with
// no-follow opens, open without blocking (a FIFO cannot stall the reader),
// accept only a regular file with one link (a hard link cannot alias another
// file) and an expected owner, bound what they read, and hand over only what
// the call itself created.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::safe_file {

// Matched through the wrap chain of the refusals below (errno failures keep
// their errno leaf, so errors::ErrNotExist still matches a missing file).
extern const errors::Error ErrSymlink;       // a link where a file or folder was expected
extern const errors::Error ErrNotRegular;    // a FIFO, device, socket or folder
extern const errors::Error ErrNotDirectory;  // a path element that is not a folder
extern const errors::Error ErrLinked;        // a file with more than one hard link
extern const errors::Error ErrOwner;         // an owner the caller does not accept
extern const errors::Error ErrTooLarge;      // a file past the size cap
extern const errors::Error ErrBadName;       // empty, ".", ".." or a slash in one name

// The cap of a record file: well above any real record (the largest, a
// full command history, is about 6.5 MiB).
inline constexpr std::size_t kRecordMax = std::size_t(16) << 20;

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// The uids whose files are accepted; an empty list accepts any owner.
struct Owners {
  std::vector<uid_t> uids;

  static Owners Any() { return {}; }
  static Owners Of(std::initializer_list<uid_t> u) { return Owners{std::vector<uid_t>(u)}; }
  bool Allows(uid_t uid) const;
};

// Whom a created file or folder is given to (only when the process is root).
struct HandTo {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ReadOptions {
  Owners owners;
  std::size_t max_size = kRecordMax;
};

struct CreateOptions {
  // The exact mode of what the call creates (set with fchmod, so the umask
  // does not change it).
  mode_t mode = 0600;
  // Given to this owner when the call created it and the process is root.
  std::optional<HandTo> hand_to;
  // An entry that already exists must be owned by one of these.
  Owners owners;
};

// ---- Names ----

// Refuses an empty name, ".", ".." and a name holding "/" (ErrBadName).
errors::Status CheckName(std::string_view name);
// Splits "a/b/c" into its elements, refusing empty, "." and ".." elements
// and an absolute path (ErrBadName).
errors::Result<std::vector<std::string_view>> SplitRelative(std::string_view rel);

// ---- Folders ----

// Opens a folder the caller names and trusts (a configured data directory,
// a folder root created): links in this path are followed.
errors::Result<Fd> OpenTrustedDir(std::string_view path);

// Walks rel down from the open folder dir, each element opened with
// O_NOFOLLOW | O_DIRECTORY; the last one must be owned by one of owners.
// An empty rel reopens dir itself.
errors::Result<Fd> OpenDirAt(int dir, std::string_view rel, const Owners& owners = {});

struct Created {
  Fd fd;
  bool created = false;
};

// The folder name in dir: created with opts.mode and handed to opts.hand_to
// when missing; an existing one must be a real folder (not a link) owned by
// one of opts.owners, and keeps its owner and mode.
errors::Result<Created> EnsureDirAt(int dir, std::string_view name, const CreateOptions& opts);

// ---- Reading ----

// Opens rel below dir for reading: the folders of rel are walked as in
// OpenDirAt, the file is opened with O_NOFOLLOW | O_NONBLOCK and must be a
// regular file with one link, owned by one of opts.owners and at most
// opts.max_size bytes long.
errors::Result<Fd> OpenFileAt(int dir, std::string_view rel, const ReadOptions& opts = {});
// The same for a path whose folder the caller trusts (OpenTrustedDir): only
// the last element is refused when it is a link.
errors::Result<Fd> OpenFile(std::string_view path, const ReadOptions& opts = {});

// The whole file, read as OpenFileAt / OpenFile opens it.
errors::Result<std::string> ReadFileAt(int dir, std::string_view rel, const ReadOptions& opts = {});
errors::Result<std::string> ReadFile(std::string_view path, const ReadOptions& opts = {});

// Reads an open file to its end; more than max_size bytes fail with
// ErrTooLarge naming `name`.
errors::Result<std::string> ReadAll(int fd, std::string_view name, std::size_t max_size);

// Checks an open descriptor the way the readers do (regular, one link, owner,
// size), with `name` in the errors.
errors::Status CheckOpenFile(int fd, std::string_view name, const ReadOptions& opts);

// ---- Creating ----

// Creates name in dir exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with the
// access flags (O_WRONLY or O_RDWR, plus O_APPEND if wanted), sets
// opts.mode and hands the file to opts.hand_to. An existing entry fails
// with EEXIST (errors::ErrExist).
errors::Result<Fd> CreateFileAt(int dir, std::string_view name, int access, const CreateOptions& opts);

// Creates name as CreateFileAt does, or opens the existing file with
// O_NOFOLLOW | O_NONBLOCK after checking it is a regular file with one link
// owned by one of opts.owners. Only a file this call created is handed over.
errors::Result<Created> OpenOrCreateFileAt(int dir, std::string_view name, int access, const CreateOptions& opts);

// ---- Appending ----

// OpenOrCreateFileAt with O_WRONLY | O_APPEND, for a file of lines.
errors::Result<Created> OpenAppendAt(int dir, std::string_view name, const CreateOptions& opts);
// The same for a path whose folder the caller trusts.
errors::Result<Created> OpenAppend(std::string_view path, const CreateOptions& opts);

// Writes line (a newline is added when it has none) in one write call, so
// that writers appending to one O_APPEND file never tear or lose a line.
errors::Status WriteLine(int fd, std::string_view line, std::string_view name);

// OpenAppend + WriteLine.
errors::Status AppendLine(std::string_view path, std::string_view line, const CreateOptions& opts);

// ---- Paths ----

// The folder and last element of a path ("/a/b" -> "/a", "b"; "b" -> ".", "b").
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace vormel::safe_file
