/*
 * Settles two start-up questions before anything is served: which links to serve and which
 * instance id to use. ResolveServeTransport combines the --socket, --register-socket and
 * --no-local flags, the no-local marker in the config dir and an injected register-socket resolver
 * into a Plan plus the register resolution result. ResolveInstanceID takes the flag or reads the
 * instance-id file, and ValidateInstanceID checks either source. Returned errors carry
 * operator-facing advice, and neither function creates or changes the marker or the instance-id
 * file.
 */
#include "daemon/internal/root_serve/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/core.h>

#include "core/log/log.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"

namespace vormel::root_serve {

// Sentinel for errors::Is; MissingID wraps it so callers can tell "no id" apart from "bad id".
const errors::Error ErrNoInstanceID = errors::New("vormeld: no instance-id found");

// Root gets the system socket whatever data_dir is; euid 1000 with "/home/a/.vormel" gives
// "/home/a/.vormel/local.sock".
std::string ResolveLocalSocketPath(std::string_view data_dir, unsigned euid) {
  if (euid == 0) return paths::SystemLocalSocket();
  return paths::Join({data_dir, "local.sock"});
}

errors::Result<std::pair<Plan, RegisterStart>> ResolveServeTransport(const context::Context& ctx,
                                                                     const ServeFlags& flags, std::string_view data_dir,
                                                                     unsigned euid, const std::string& config_dir,
                                                                     const RegisterResolver& resolve) {
  RegisterStart rs;
  // The explicit --register-socket wins. With neither socket flag, the resolver is asked. With
  // only --socket, rs stays empty, because the register link is off in that case.
  if (!flags.register_socket.empty()) {
    rs.socket = flags.register_socket;
    rs.source = "flag";
  } else if (flags.socket.empty()) {
    // A missing resolver becomes an ordinary resolve error instead of a call through an empty
    // std::function.
    auto r = resolve ? resolve(ctx)
                     : errors::Result<std::pair<std::string, std::string>>(
                           errors::Fail(errors::New("serve: resolve register socket: no resolver")));
    if (r) {
      rs.socket = r->first;
      rs.source = r->second;
    } else {
      rs.err = r.error();
    }
  }
  const std::string marker = paths::Join({config_dir, "no-local"});
  // The marker is read even when the flag already turns the local link off.
  const bool marker_present = NoLocalMarkerPresent(marker);
  const bool local_off = flags.no_local || marker_present;
  // A register resolution failure is fatal only when the local link is off too. Otherwise it is
  // logged and kept in rs.err for the retrying supervisor, and Register stays true.
  if (rs.err) {
    if (local_off) return errors::Fail(rs.err);
    std::string path = flags.socket.empty() ? ResolveLocalSocketPath(data_dir, euid) : flags.socket;
    log::Error("serve: register link unavailable; serving the local link only",
               {{"path", path}, {"retrying", true}, {"err", rs.err}});
  }
  Plan plan;
  // --socket alone means local only: {socket "/l.sock", register ""} gives Register false, while
  // adding "/r.sock" turns it back on.
  plan.Register = !flags.register_socket.empty() || flags.socket.empty();
  plan.Local = !local_off;
  // The raw flag; empty means the default path from ResolveLocalSocketPath.
  plan.LocalPath = flags.socket;
  // Reached only with --socket alone and the local link off. The message names the flag when it is
  // set, and the marker otherwise.
  if (!plan.Register && !plan.Local) {
    std::string why = flags.no_local
                          ? "--no-local disables it; drop one of the two"
                          : "the persisted setting at " + marker + " disables it; `vormeld local on` re-enables it";
    return errors::Fail(errors::New("serve: nothing to serve: --socket names the local link and " + why));
  }
  return std::pair<Plan, RegisterStart>{plan, rs};
}

errors::Status ValidateInstanceID(std::string_view value) {
  // Length is checked before content, so an over-long value reports its size even if it also holds
  // bad bytes. An empty value passes, but ResolveInstanceID never validates one: an empty flag
  // falls through to the file, and an empty file gives MissingID.
  if (value.size() > kMaxInstanceID) {
    return errors::Fail(errors::New(fmt::format("too long: {} bytes, max {}", value.size(), kMaxInstanceID)));
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    // Accepts 0x20 to 0x7e, space included. "abc\td" fails with "byte 0x09 at position 3".
    if (b < 0x20 || b > 0x7e) {
      return errors::Fail(errors::New(fmt::format("non-printable-ASCII byte 0x{:02x} at position {}", b, i)));
    }
  }
  return errors::Ok();
}

namespace {

// Strips std::isspace bytes from both ends, so "  abc \n" becomes "abc".
std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The text starts with the sentinel's own text, and the error also wraps the sentinel, so
// errors::Is(err, ErrNoInstanceID) holds.
errors::Error MissingID(const std::string& path) {
  std::string text = fmt::format(
      "serve: {}: there is no instance-id at {}.\n"
      "vormeld will NOT generate one. The instance id is bound into every enrolled device's auth challenge "
      "(user\u2016nonce\u2016instanceID), so a fresh value silently refuses every device already enrolled on this "
      "host.\n"
      "  \u2022 restore {} from a backup of the config root, or\n"
      "  \u2022 if the old value is known, start once with: vormeld serve --instance-id <value>, or\n"
      "  \u2022 run the installer's migration: sh migrations/run.sh (from the release directory) \u2014 it adopts an "
      "instance-id this host already has in a pre-upgrade data root, and generates one only for a host proven to "
      "have none anywhere\n"
      "If the value is genuinely lost, every device must be enrolled again (vormeld devices approve) \u2014 that is "
      "a decision for the operator, not a default",
      ErrNoInstanceID.Text(), path, path);
  return errors::WrapAll(std::move(text), {ErrNoInstanceID});
}

// Keeps `why` wrapped so the validation cause stays inspectable beneath the operator text.
errors::Error InvalidID(const std::string& path, const errors::Error& why) {
  std::string text = fmt::format(
      "serve: {} holds a value vormeld will not accept: {}.\n"
      "The value has been left exactly where it is \u2014 it may be this host's real identity, and every device "
      "enrolled here signs its auth challenge against it. Do NOT delete it.\n"
      "  \u2022 restore {} from a backup \u2014 that value is what every enrolled device signs its auth challenge "
      "against, or\n"
      "  \u2022 if the correct value is known, start once with: vormeld serve --instance-id <value>",
      path, why.Text(), path);
  return errors::WrapAll(std::move(text), {why});
}

}  // namespace

errors::Result<std::string> ResolveInstanceID(const std::string& config_dir, std::string_view flag) {
  // A flag is used as given, untrimmed (" box" stays " box"), and the file is not read at all.
  if (!flag.empty()) {
    if (auto v = ValidateInstanceID(flag); !v) return errors::Fail(errors::Wrap("serve: --instance-id", v.error()));
    return std::string(flag);
  }
  const std::string path = paths::Join({config_dir, "instance-id"});
  std::string value;
  // O_NONBLOCK keeps a FIFO at the path from stalling start-up. A missing file is not an error
  // here; it falls through to MissingID.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Other open failures, such as permission denied, are reported as read errors and never as a
  // missing id.
  if (fd < 0 && errno != ENOENT) {
    return errors::Fail(errors::Wrap("serve: read instance-id " + path, errors::PathError("open", path, errno)));
  }
  if (fd >= 0) {
    // An id is at most 256 bytes; a little room for surrounding white space.
    char buf[4096];
    // A single read: bytes past the buffer's size are never seen.
    ssize_t n = ::read(fd, buf, sizeof buf);
    // errno is saved before close can overwrite it.
    int e = errno;
    ::close(fd);
    if (n < 0) return errors::Fail(errors::Wrap("serve: read instance-id " + path, errors::PathError("read", path, e)));
    value = TrimSpace(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Covers both no file and a file holding only white space.
  if (value.empty()) return errors::Fail(MissingID(path));
  // The trimmed content is checked, and an invalid file is left exactly as it is.
  if (auto v = ValidateInstanceID(value); !v) return errors::Fail(InvalidID(path, v.error()));
  return value;
}

}  // namespace vormel::root_serve
