/*
 * Reads and writes a session's records: meta.json is saved as indented JSON through an atomic
 * write and parsed back on load, while the one-line "creator" and "project" files are created
 * exclusively once and read back under strict checks. Each writer validates its value before
 * creating anything, and the matching reader re-applies the same rule. The reader also enforces a
 * byte limit and requires a final newline. Meta also derives the recognised shell identity and the
 * effective name source from its stored fields.
 */
#include "daemon/internal/session_metadata/session_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::session_metadata {

namespace {

using Rule = std::function<errors::Status(std::string_view)>;

// Only success matters; the parsed address is thrown away. The same function serves both as the
// pre-write check and as the read-back rule.
errors::Status CreatorRule(std::string_view address) {
  auto parsed = protocol::ParseCanonicalAddress(address);
  if (!parsed) return errors::Fail(parsed.error());
  return errors::Ok();
}

// Adds a slash only when the folder lacks one, so "/tmp/x" and "/tmp/x/" both give
// "/tmp/x/creator" for "creator".
std::string InFolder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

errors::Status WriteOnce(std::string_view folder, std::string_view name, std::string_view value) {
  std::string path = InFolder(folder, name);
  // O_EXCL makes open fail with EEXIST when the file is already there, which is what makes these
  // files write-once. The test expects the text "file exists".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(gofmt::Errorf("session_metadata: create %s: %w", name, errors::PathError("open", path, errno)));
  }
  // The newline is appended because ReadLineFile treats a file without a final newline as
  // malformed.
  std::string line(value);
  line.push_back('\n');
  errors::Error write_err;
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR, so the whole line goes out unless a real error
  // occurs.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errors::PathError("write", path, errno);
      break;
    }
    done += std::size_t(n);
  }
  errors::Error close_err;
  // close runs even after a write error so the descriptor is not leaked; the write error is
  // reported in preference to the close error.
  if (::close(fd) != 0) close_err = errors::PathError("close", path, errno);
  if (write_err) return errors::Fail(gofmt::Errorf("session_metadata: write %s: %w", name, write_err));
  if (close_err) return errors::Fail(gofmt::Errorf("session_metadata: write %s: %w", name, close_err));
  return errors::Ok();
}

// Returns the line without its newline. An empty folder or a missing file gives an empty string,
// and any other failure is an error.
errors::Result<std::string> ReadLineFile(std::string_view folder, std::string_view name, std::size_t limit,
                                         const Rule& rule) {
  if (folder.empty()) return std::string();
  std::string path = InFolder(folder, name);
  // Root reads these in a folder the account can write: no link, no FIFO,
  // no device, no hard link and nothing huge.
  auto opened = safe_file::OpenFile(path, {safe_file::Owners::Any(), safe_file::kRecordMax});
  if (!opened) {
    // Only not-exist maps to the empty value; a file refused by safe_file or failing to open for
    // another reason is an error.
    if (errors::Is(opened.error(), errors::ErrNotExist)) return std::string();
    return errors::Fail(gofmt::Errorf("session_metadata: open %s: %w", path, opened.error()));
  }
  // Release hands over the raw descriptor, so each exit below must close it itself.
  int fd = opened->Release();
  std::string data;
  // One byte of headroom detects oversize files without reading them whole. With limit 256, a
  // 263-byte file stops after 257 bytes, and got > limit marks it malformed.
  data.resize(limit + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int code = errno;
      ::close(fd);
      return errors::Fail(gofmt::Errorf("session_metadata: read %s: %w", path, errors::PathError("read", path, code)));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  data.resize(got);
  // Rejects content that is too long, empty or unterminated. Only one trailing newline is
  // stripped, so "x\n\n" reaches the rule as "x\n", and the test expects the rule to reject it.
  bool malformed = got > limit || data.empty() || data.back() != '\n';
  if (!malformed) {
    data.pop_back();
    // The rule's own error text is dropped; the caller sees only the generic malformed message
    // naming the file.
    malformed = !rule(data);
  }
  if (malformed) return errors::Fail(gofmt::Errorf("session_metadata: %s file %s is malformed", name, path));
  return data;
}

}  // namespace

// An empty ShellName yields the empty identity even when Shell and ShellKind are set. A kind other
// than "shell" or "program" becomes empty, while name, version and path are still copied.
shell::Identity Meta::ShellIdentity() const {
  if (ShellName.empty()) return {};
  shell::Identity id;
  id.Kind = (ShellKind == "shell" || ShellKind == "program") ? ShellKind : std::string();
  id.Name = ShellName;
  id.Version = ShellVersion;
  id.Path = Shell;
  return id;
}

// Without a name there is no source; a name with an empty NameSource counts as "user".
std::string Meta::EffectiveNameSource() const {
  if (Name.empty()) return {};
  if (!NameSource.empty()) return NameSource;
  return "user";
}

errors::Status Save(std::string_view path, const Meta& meta) {
  auto text = json::MarshalIndent(meta);
  if (!text) return errors::Fail(gofmt::Errorf("session_metadata: marshal: %w", text.error()));
  if (auto st = atomic_file::Write(path, *text, 0600); !st) {
    return errors::Fail(gofmt::Errorf("session_metadata: save: %w", st.error()));
  }
  return errors::Ok();
}

// A missing file is not special-cased and is wrapped like any other read error.
errors::Result<Meta> Load(std::string_view path) {
  auto data = tenant_types::ReadFile(path);
  if (!data) return errors::Fail(gofmt::Errorf("session_metadata: read %s: %w", path, data.error()));
  Meta m;
  if (auto st = json::Unmarshal(*data, m); !st) {
    return errors::Fail(gofmt::Errorf("session_metadata: parse %s: %w", path, st.error()));
  }
  return m;
}

// Validation comes first, so an invalid address creates no file.
errors::Status WriteCreator(std::string_view folder, std::string_view address) {
  if (auto st = CreatorRule(address); !st) {
    return errors::Fail(gofmt::Errorf("session_metadata: creator: %w", st.error()));
  }
  return WriteOnce(folder, "creator", address);
}

errors::Status WriteProject(std::string_view folder, std::string_view project) {
  if (auto st = protocol::ValidateHarnessProject(project); !st) {
    return errors::Fail(gofmt::Errorf("session_metadata: project: %w", st.error()));
  }
  return WriteOnce(folder, "project", project);
}

// kMaxLineFile counts the trailing newline, leaving 255 bytes for the value.
errors::Result<std::string> ReadCreator(std::string_view folder) {
  return ReadLineFile(folder, "creator", kMaxLineFile, CreatorRule);
}

errors::Result<std::string> ReadProject(std::string_view folder) {
  return ReadLineFile(folder, "project", kMaxLineFile, protocol::ValidateHarnessProject);
}

}  // namespace vormel::session_metadata
