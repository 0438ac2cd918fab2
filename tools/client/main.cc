// vormel-try: a small client for trying the daemon by hand.
//   vormel-try [--socket PATH] [--user NAME] [--key FILE] list
//   vormel-try [...] new [--shell PATH] [--attach]
//   vormel-try [...] attach SID [--from-offset N]
// Keys come from the ssh-agent of SSH_AUTH_SOCK, or with --key from a
// private agent holding that one key file. While attached, Ctrl-] detaches.
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "core/json/json.h"
#include "core/protocol/init_line.h"
#include "core/protocol/session_records.h"
#include "tools/client/client.h"

namespace {

using namespace vormel;

// The exit status for every command-line mistake; the tests expect exactly 64, while failures
// after parsing exit 1 through Report.
constexpr int kUsage = 64;
// Used only when neither --socket nor a non-empty $VORMEL_SOCKET names a socket.
constexpr std::string_view kSystemSocket = "/var/run/vormeld/local.sock";

// Goes to stderr after an error line and to stdout for --help. The tests search for the text
// across the line break after "no replay starts at the", so rewrapping that sentence breaks them.
constexpr std::string_view kUsageText =
    "usage: vormel-try [--socket PATH] [--user NAME] [--key FILE] list\n"
    "       vormel-try [...] new [--shell PATH] [--attach] [--size COLSxROWS]\n"
    "       vormel-try [...] attach SID [--from-offset N] [--size COLSxROWS]\n"
    "The socket defaults to $VORMEL_SOCKET, else /var/run/vormeld/local.sock.\n"
    "Keys come from $SSH_AUTH_SOCK, or with --key from that key file alone.\n"
    "The size is the terminal's (80x24 without one) unless --size gives it.\n"
    "While attached, Ctrl-] detaches; the client then prints the offset to\n"
    "attach from next time. --from-offset N replays the session's output from\n"
    "byte N on, exactly, while the ring still holds it and the session kept its\n"
    "size; otherwise the screen is repainted, and the client says which it got.\n"
    "Offset 0 (the default) always gets a repaint: no replay starts at the\n"
    "session's very first byte.\n";

// An empty message prints only the usage text. The precision form %.*s is needed because a
// string_view need not end in a NUL.
int Usage(std::string_view what) {
  if (!what.empty()) std::fprintf(stderr, "vormel-try: %.*s\n", int(what.size()), what.data());
  std::fputs(kUsageText.data(), stderr);
  return kUsage;
}

int Report(const errors::Error& e) {
  std::fprintf(stderr, "vormel-try: %s\n", e.Text().c_str());
  return 1;
}

// The parsed command line; Parse has filled in the socket and user defaults by the time it returns
// one.
struct Args {
  std::string socket, user, key, shell, verb, sid;
  // This program and the connection options as given (socket, user, key):
  // the start of a command line that attaches again the same way.
  std::string again;
  // Only attach takes it, and Parse rejects values below 0.
  std::int64_t from_offset = 0;
  // --size sets both at once and rejects zeros, so cols != 0 alone tells that --size was given.
  std::uint16_t cols = 0, rows = 0;  // 0: the terminal's
  bool attach = false;
  bool help = false;
};

// w as one word for a POSIX shell: as it is when it holds nothing the
// shell would read otherwise, else in single quotes.
std::string ShellWord(std::string_view w) {
  // An empty word is never plain, so it comes out as ''. For example, "a b" becomes 'a b', and
  // /tmp/x.sock stays as it is.
  const bool plain = !w.empty() && w.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                       "_./:@%+,-") == std::string_view::npos;
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    // A quote cannot appear inside single quotes, so it closes the quotes, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The arguments, or what was wrong with them.
std::variant<Args, std::string> Parse(int argc, char** argv) {
  Args a;
  // The program name starts the reattach line, with a fixed name when argv[0] is missing or empty.
  a.again = ShellWord(argc > 0 && argv[0] != nullptr && *argv[0] != 0 ? argv[0] : "vormel-try");
  // Read before the loop so that a later --socket overrides it.
  if (const char* s = std::getenv("VORMEL_SOCKET"); s != nullptr && *s != 0) a.socket = s;
  // These record that an option appeared even when its value equals the default, such as
  // --from-offset 0 or an empty --shell, so the checks after the loop still catch it on the wrong
  // verb.
  bool offset_given = false, shell_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i];
    std::string missing;
    // Takes the next argument whatever it looks like, so --socket --user makes the socket
    // "--user". When none is left, it fills `missing` and returns false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        missing = fmt::format("{} needs a value", w);
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Returns at once, so nothing checks the verb or the other arguments.
    if (w == "--help" || w == "-h") {
      a.help = true;
      return a;
    } else if (w == "--socket") {
      if (!value(a.socket)) return missing;
      // Only socket, user and key go into `again`; the reattach hint adds attach, the sid and the
      // offset itself.
      a.again += " --socket " + ShellWord(a.socket);
    } else if (w == "--user") {
      if (!value(a.user)) return missing;
      a.again += " --user " + ShellWord(a.user);
    } else if (w == "--key") {
      if (!value(a.key)) return missing;
      a.again += " --key " + ShellWord(a.key);
    } else if (w == "--shell") {
      if (!value(a.shell)) return missing;
      shell_given = true;
    } else if (w == "--attach") {
      a.attach = true;
    } else if (w == "--from-offset") {
      std::string n;
      if (!value(n)) return missing;
      char* end = nullptr;
      errno = 0;
      // "12k" leaves end at 'k' and fails. An out-of-range value sets errno. "-1" parses but fails
      // the v < 0 test.
      long long v = std::strtoll(n.c_str(), &end, 10);
      if (n.empty() || *end != 0 || errno != 0 || v < 0) {
        return fmt::format("--from-offset wants a byte offset of 0 or more, not \"{}\"", n);
      }
      a.from_offset = v;
      offset_given = true;
    } else if (w == "--size") {
      std::string n;
      if (!value(n)) return missing;
      unsigned c = 0, r = 0;
      char extra = 0;
      // The trailing %c catches junk: "80x24" converts 2 items, "80x24z" converts 3 and "80"
      // converts 1, so only the first passes.
      if (std::sscanf(n.c_str(), "%ux%u%c", &c, &r, &extra) != 2 || c == 0 || r == 0 || c > 65535 || r > 65535) {
        return fmt::format("--size wants COLSxROWS such as 80x24, not \"{}\"", n);
      }
      a.cols = std::uint16_t(c);
      a.rows = std::uint16_t(r);
    } else if (!w.empty() && w[0] == '-') {
      return fmt::format("unknown option {}", w);
    } else if (a.verb.empty()) {
      a.verb = w;
    } else if (a.verb == "attach" && a.sid.empty()) {
      a.sid = w;
    } else {
      return fmt::format("unexpected argument \"{}\" after {}", w, a.verb);
    }
  }
  // These checks run after the loop, so options may come before or after the verb.
  if (a.verb.empty()) return "no command given: list, new or attach";
  if (a.verb != "list" && a.verb != "new" && a.verb != "attach") {
    return fmt::format("unknown command \"{}\": list, new or attach", a.verb);
  }
  if (a.verb == "attach" && a.sid.empty()) return "attach needs the session id (see vormel-try list)";
  if (offset_given && a.verb != "attach") return "--from-offset goes with attach";
  if ((shell_given || a.attach) && a.verb != "new") return "--shell and --attach go with new";
  if (a.cols != 0 && a.verb == "list") return "--size goes with new and attach";
  if (a.socket.empty()) a.socket = kSystemSocket;
  if (a.user.empty()) {
    // If the lookup fails, the user stays empty and goes to Login that way.
    if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr) a.user = pw->pw_name;
  }
  return a;
}

// The terminal in raw mode for as long as this lives.
class RawMode {
 public:
  // If fd is not a terminal or its settings can't be read, nothing changes and active_ stays
  // false, so the destructor leaves the terminal alone.
  explicit RawMode(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The size --size gave, else the terminal's, else 80x24.
void TermSize(const Args& a, std::uint16_t& cols, std::uint16_t& rows) {
  cols = 80;
  rows = 24;
  // An explicit --size wins even when stdout is a terminal.
  if (a.cols != 0) {
    cols = a.cols;
    rows = a.rows;
    return;
  }
  winsize ws{};
  // Asks stdout (fd 1), not the stdin that RawMode changes. A size of zero in either direction
  // counts as none.
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
}

// Holds the signer and the arguments; every request dials a connection of its own.
class Session {
 public:
  static errors::Result<std::unique_ptr<Session>> Open(const Args& a) {
    auto s = std::unique_ptr<Session>(new Session());
    if (!a.key.empty()) {
      auto agent = client::PrivateAgent::Load(a.key);
      if (!agent) return errors::Fail(agent.error());
      // private_ is declared before signer_, so signer_ and its agent client are destroyed first,
      // while the private agent still exists.
      s->private_ = std::move(*agent);
      s->signer_ = std::make_unique<client::AgentSigner>(ssh_agent::Client(s->private_->socket()));
    } else {
      auto agent = ssh_agent::Client::FromEnvironment();
      if (!agent) return errors::Fail(agent.error());
      s->signer_ = std::make_unique<client::AgentSigner>(std::move(*agent));
    }
    s->args_ = a;
    return s;
  }

  // A fresh stream, logged in and given its init line.
  errors::Result<client::Fd> Stream(const protocol::InitLine& line) {
    auto fd = client::Dial(args_.socket);
    if (!fd) return errors::Fail(fd.error());
    protocol::FdReader r(fd->get());
    protocol::FdWriter w(fd->get());
    auto res = client::Login(r, w, *signer_, client::HelloOptions{.user = args_.user});
    if (!res) return errors::Fail(res.error());
    if (auto st = client::SendInitLine(w, line); !st) return errors::Fail(st.error());
    return fd;
  }

  // One fresh control stream per call, carrying a single verb and its payload.
  errors::Result<std::string> Call(std::string_view verb, std::string_view payload) {
    auto fd = Stream(protocol::InitLine{.kind = "control"});
    if (!fd) return errors::Fail(fd.error());
    protocol::FdReader r(fd->get());
    protocol::FdWriter w(fd->get());
    client::Control c(r, w);
    return c.Call(verb, payload);
  }

 private:
  Session() = default;
  Args args_;
  std::unique_ptr<client::PrivateAgent> private_;
  std::unique_ptr<client::Signer> signer_;
};

// Whether the account has a session of that id; none when the listing
// failed.
std::optional<bool> Listed(Session& s, const std::string& sid) {
  // Any failure to list or to parse the listing gives nullopt, so the caller can tell "not listed"
  // apart from "unknown".
  auto reply = s.Call("session.list", "");
  if (!reply) return std::nullopt;
  auto rows = client::ParseSessionList(*reply);
  if (!rows) return std::nullopt;
  for (const auto& r : *rows) {
    if (r.sid == sid) return true;
  }
  return false;
}

// Only a detach by the user is success: a closed stream, a hang-up and an
// attach that never got output are not.
int Attach(Session& s, const Args& a, const std::string& sid, std::int64_t from) {
  std::uint16_t cols, rows;
  // The size is taken once, at attach time.
  TermSize(a, cols, rows);
  protocol::InitLine line{.kind = "pty", .sid = sid, .cols = cols, .rows = rows, .from_offset = from};
  auto fd = s.Stream(line);
  if (!fd) return Report(fd.error());
  const std::int64_t ring_bytes = client::RingBytesFromEnv();
  errors::Result<client::AttachEnd> end;
  {
    RawMode raw(0);
    // The window is followed only when --size did not fix the size.
    end = client::RunAttach(fd->get(), client::AttachOptions{
                                           .from_offset = from,
                                           .follow_window = a.cols == 0,
                                           .on_replay =
                                               [&](const client::OffsetTracker& t) {
                                                 std::string text = client::DescribeReplay(from, t.replay_start(),
                                                                                           t.ring_total(), ring_bytes);
                                                 std::fprintf(stderr, "[%s]\r\n", text.c_str());
                                               },
                                       });
  }
  if (!end) return Report(end.error());
  // "detached" is the only ending that gives exit status 0, as the last line shows.
  if (end->how == "detached") {
    std::fprintf(stderr, "\r\n[detached]\r\n");
  } else if (end->how == "closed") {
    std::fprintf(stderr, "\r\n[closed by the daemon: %s]\r\n", end->reason.c_str());
  } else if (end->output) {
    std::fprintf(stderr, "\r\n[hang-up: the stream ended without a closing frame]\r\n");
  } else {
    std::fprintf(stderr, "\r\n[the session ended before any output]\r\n");
    // Comparing with false keeps quiet when the listing itself failed (nullopt).
    if (Listed(s, sid) == false) std::fprintf(stderr, "vormel-try: no session %s (see vormel-try list)\n", sid.c_str());
  }
  // With an offset, the hint repeats the connection options from `again`. With output but no
  // offset, it warns that a plain attach will only repaint.
  if (end->offset) {
    std::fprintf(stderr, "reattach with: %s attach %s --from-offset %lld\n", a.again.c_str(), sid.c_str(),
                 static_cast<long long>(*end->offset));
  } else if (end->output) {
    std::fprintf(stderr, "no output offset is known: %s attach %s gets a repaint\n", a.again.c_str(), sid.c_str());
  }
  return end->how == "detached" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = Parse(argc, argv);
  // Any parse problem prints that message and the usage text and exits 64.
  if (auto* what = std::get_if<std::string>(&parsed)) return Usage(*what);
  auto* args = &std::get<Args>(parsed);
  if (args->help) {
    std::fputs(kUsageText.data(), stdout);
    return 0;
  }
  auto s = Session::Open(*args);
  if (!s) return Report(s.error());
  if (args->verb == "list") {
    auto reply = (*s)->Call("session.list", "");
    if (!reply) return Report(reply.error());
    auto rows = client::ParseSessionList(*reply);
    if (!rows) return Report(rows.error());
    std::fputs(client::FormatSessionList(*rows).c_str(), stdout);
    return 0;
  }
  if (args->verb == "new") {
    // The size follows the same --size, then terminal, then 80x24 rule as attach.
    protocol::SessionNewRequest req;
    TermSize(*args, req.cols, req.rows);
    if (!args->shell.empty()) req.shell = args->shell;
    // A variable that is set but empty is still sent.
    if (const char* t = std::getenv("TERM"); t != nullptr) req.term = t;
    if (const char* l = std::getenv("LANG"); l != nullptr) req.lang = l;
    auto payload = json::Marshal(req);
    if (!payload) return Report(payload.error());
    auto reply = (*s)->Call("session.new", *payload);
    if (!reply) return Report(reply.error());
    protocol::SessionNewResponse created;
    if (auto st = json::Unmarshal(*reply, created); !st) return Report(st.error());
    // The sid goes out and is flushed before any attach, so a reader of stdout gets it while the
    // attach runs.
    std::printf("%s\n", created.sid.c_str());
    std::fflush(stdout);
    if (!args->attach) return 0;
    // Offset 0 always gets a repaint, as the usage text says.
    return Attach(**s, *args, created.sid, 0);
  }
  // Parse lets only list, new and attach through, so this is attach.
  return Attach(**s, *args, args->sid, args->from_offset);
}
