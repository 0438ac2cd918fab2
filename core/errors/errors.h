// Errors as values: sentinels with fixed texts and identity, wrapping with
// context, several wrapped errors in one, and errno leaves. Callers decide by
// comparing through the wrap chain with Is, never by text.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace vormel::errors {

class Error {
 public:
  // The empty Error means "no error".
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message, as Go's err.Error() would print it.
  const std::string& Text() const;
  // Errors this one wraps, outermost first.
  std::span<const Error> Causes() const;
  // The errno of an errno leaf, 0 otherwise.
  int Code() const;
  // Identity: two Errors are the same error when they share one node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend Error New(std::string text);
  friend Error WrapAll(std::string text, std::vector<Error> causes);
  friend Error FromErrno(int code);
};

// A new distinct error with a fixed text; used for sentinels.
Error New(std::string text);
// An error whose text is `text` and which wraps every non-empty cause.
Error WrapAll(std::string text, std::vector<Error> causes);
// "prefix: " + cause text, wrapping cause (Go: fmt.Errorf("prefix: %w", cause)).
Error Wrap(std::string_view prefix, const Error& cause);
// cause text + ": " + suffix, wrapping cause (Go: fmt.Errorf("%w: suffix", cause)).
Error WrapSuffix(const Error& cause, std::string_view suffix);
// An errno leaf whose text is Go's syscall.Errno text (lower-case strerror).
Error FromErrno(int code);
// The errno captured right now from the global errno.
Error LastErrno();
// Go's *os.PathError: "op path: errno text", wrapping the errno leaf.
Error PathError(std::string_view op, std::string_view path, int code);
// Go's *os.SyscallError: "name: errno text".
Error SyscallError(std::string_view name, int code);

// True when err or anything it wraps is target. Errno leaves also match the
// portable sentinels below the way Go's fs errors do.
bool Is(const Error& err, const Error& target);
// True when err or anything it wraps is an errno leaf with this code.
bool IsErrno(const Error& err, int code);
// The first errno found in the chain, or 0.
int ErrnoOf(const Error& err);

// Portable sentinels matched by errno leaves (Go's fs.ErrNotExist and kin).
extern const Error ErrNotExist;       // ENOENT
extern const Error ErrExist;          // EEXIST, ENOTEMPTY
extern const Error ErrPermission;     // EACCES, EPERM
extern const Error ErrClosed;         // "use of closed file"
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

// std::expected that cannot be dropped unnoticed: ignoring a returned Result
// or Status is a compile error under the project's flags. A deliberate drop
// casts to void and says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace vormel::errors

template <>
struct fmt::formatter<vormel::errors::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vormel::errors::Error& e, Ctx& ctx) const {
    std::string_view t = e ? std::string_view(e.Text()) : std::string_view("<nil>");
    auto out = ctx.out();
    for (char c : t) *out++ = c;
    return out;
  }
};
