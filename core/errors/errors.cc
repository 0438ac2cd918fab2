/*
 * Implements Error as a shared, immutable node that holds text, wrapped causes and an errno code.
 * An empty Error has no node and reads as empty text, no causes and code 0. New, WrapAll and
 * FromErrno build nodes, Wrap and WrapSuffix compose texts while keeping the cause for traversal,
 * and errno leaves get lower-case messages. Is, IsErrno and ErrnoOf search the cause tree
 * depth-first, outermost first.
 */
#include "core/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace vormel::errors {

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  int code = 0;
};

namespace {
// Text returns a reference, so the empty Error needs a string that lives as long as the program.
const std::string kEmpty;
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

int Error::Code() const { return node_ ? node_->code : 0; }

Error New(std::string text) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error WrapAll(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  for (auto& c : causes) {
    // Empty causes are dropped, so Causes never yields an empty Error.
    if (c) n->causes.push_back(std::move(c));
  }
  return Error(std::move(n));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string t(prefix);
  t += ": ";
  t += cause.Text();
  // For example, Wrap("doctor: launchctl list", e), where e's text is "exit status 1", gives
  // "doctor: launchctl list: exit status 1".
  return WrapAll(std::move(t), {cause});
}

Error WrapSuffix(const Error& cause, std::string_view suffix) {
  std::string t = cause.Text();
  t += ": ";
  t += suffix;
  return WrapAll(std::move(t), {cause});
}

namespace {
std::string ErrnoText(int code) {
  // Go's syscall table spells a few differently from glibc, and ends at
  // ERFKILL (132): later codes read "errno N" there.
  switch (code) {
    case EAGAIN: return "resource temporarily unavailable";
    case ESTALE: return "stale NFS file handle";
    case 0: return "errno 0";
    default: break;
  }
  // Codes above 132 and the unknown codes below read "errno N", for example "errno 140".
  if (code > 132) return "errno " + std::to_string(code);
  char buf[256];
  // The GNU strerror_r may return a static string rather than fill buf, so its return value is
  // what gets read.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string t = s ? s : "";
  if (t.empty() || t.starts_with("Unknown error")) return "errno " + std::to_string(code);
  // Lower-cases only a leading capital that is not followed by another capital, so "No such file
  // or directory" becomes "no such file or directory" while a word in all capitals keeps its case.
  if (t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] = char(t[0] - 'A' + 'a');
  return t;
}
}  // namespace

Error FromErrno(int code) {
  auto n = std::make_shared<Error::Node>();
  n->text = ErrnoText(code);
  n->code = code;
  return Error(std::move(n));
}

Error LastErrno() { return FromErrno(errno); }

Error PathError(std::string_view op, std::string_view path, int code) {
  Error leaf = FromErrno(code);
  return WrapAll(fmt::format("{} {}: {}", op, path, leaf.Text()), {leaf});
}

Error SyscallError(std::string_view name, int code) {
  Error leaf = FromErrno(code);
  return WrapAll(fmt::format("{}: {}", name, leaf.Text()), {leaf});
}

const Error ErrNotExist = New("file does not exist");
const Error ErrExist = New("file already exists");
const Error ErrPermission = New("permission denied");
const Error ErrClosed = New("file already closed");
const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");

namespace {
bool ErrnoMatches(int code, const Error& target) {
  // Code 0 is no errno and matches no sentinel.
  if (code == 0) return false;
  if (target.SameAs(ErrNotExist)) return code == ENOENT;
  if (target.SameAs(ErrExist)) return code == EEXIST || code == ENOTEMPTY;
  if (target.SameAs(ErrPermission)) return code == EACCES || code == EPERM;
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  // Two empty errors match; an empty and a non-empty one never do.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  // A target that is itself an errno leaf matches any leaf with the same code, not only its own
  // node.
  if (target.Code() != 0 && err.Code() == target.Code()) return true;
  if (ErrnoMatches(err.Code(), target)) return true;
  // Recurses through every cause, so a match anywhere in the tree counts.
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int code) {
  if (!err || code == 0) return false;
  if (err.Code() == code) return true;
  for (const Error& c : err.Causes()) {
    if (IsErrno(c, code)) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  if (!err) return 0;
  // The first nonzero code in depth-first order wins, so an outer leaf shadows one nested deeper.
  if (err.Code() != 0) return err.Code();
  for (const Error& c : err.Causes()) {
    if (int e = ErrnoOf(c)) return e;
  }
  return 0;
}

}  // namespace vormel::errors
