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

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/json/json.h"
#include "core/protocol/init_line.h"
#include "core/protocol/session_records.h"
#include "tools/client/client.h"

namespace {

using namespace vormel;

constexpr int kUsage = 64;
constexpr std::string_view kSystemSocket = "/var/run/vormeld/local.sock";

int Usage() {
  std::fputs(
      "usage: vormel-try [--socket PATH] [--user NAME] [--key FILE] list\n"
      "       vormel-try [...] new [--shell PATH] [--attach]\n"
      "       vormel-try [...] attach SID [--from-offset N]\n"
      "The socket defaults to $VORMEL_SOCKET, else /var/run/vormeld/local.sock.\n"
      "Keys come from $SSH_AUTH_SOCK, or with --key from that key file alone.\n"
      "While attached, Ctrl-] detaches.\n",
      stderr);
  return kUsage;
}

int Report(const errors::Error& e) {
  std::fprintf(stderr, "vormel-try: %s\n", e.Text().c_str());
  return 1;
}

struct Args {
  std::string socket, user, key, shell, verb, sid;
  std::int64_t from_offset = 0;
  bool attach = false;
};

std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  if (const char* s = std::getenv("VORMEL_SOCKET"); s != nullptr && *s != 0) a.socket = s;
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (w == "--socket") {
      if (!value(a.socket)) return std::nullopt;
    } else if (w == "--user") {
      if (!value(a.user)) return std::nullopt;
    } else if (w == "--key") {
      if (!value(a.key)) return std::nullopt;
    } else if (w == "--shell") {
      if (!value(a.shell)) return std::nullopt;
    } else if (w == "--attach") {
      a.attach = true;
    } else if (w == "--from-offset") {
      std::string n;
      if (!value(n)) return std::nullopt;
      char* end = nullptr;
      long long v = std::strtoll(n.c_str(), &end, 10);
      if (n.empty() || *end != 0 || v < 0) return std::nullopt;
      a.from_offset = v;
    } else if (!w.empty() && w[0] == '-') {
      return std::nullopt;
    } else if (a.verb.empty()) {
      a.verb = w;
    } else if (a.verb == "attach" && a.sid.empty()) {
      a.sid = w;
    } else {
      return std::nullopt;
    }
  }
  if (a.verb != "list" && a.verb != "new" && a.verb != "attach") return std::nullopt;
  if ((a.verb == "attach") != !a.sid.empty()) return std::nullopt;
  if (a.socket.empty()) a.socket = kSystemSocket;
  if (a.user.empty()) {
    if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr) a.user = pw->pw_name;
  }
  return a;
}

// The terminal in raw mode for as long as this lives.
class RawMode {
 public:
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

void TermSize(std::uint16_t& cols, std::uint16_t& rows) {
  cols = 80;
  rows = 24;
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
}

class Session {
 public:
  static errors::Result<std::unique_ptr<Session>> Open(const Args& a) {
    auto s = std::unique_ptr<Session>(new Session());
    if (!a.key.empty()) {
      auto agent = client::PrivateAgent::Load(a.key);
      if (!agent) return errors::Fail(agent.error());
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

int Attach(Session& s, const std::string& sid, std::int64_t from) {
  std::uint16_t cols, rows;
  TermSize(cols, rows);
  protocol::InitLine line{.kind = "pty", .sid = sid, .cols = cols, .rows = rows, .from_offset = from};
  auto fd = s.Stream(line);
  if (!fd) return Report(fd.error());
  errors::Result<client::AttachEnd> end;
  {
    RawMode raw(0);
    end = client::RunAttach(fd->get(), client::AttachOptions{.follow_window = true});
  }
  if (!end) return Report(end.error());
  std::string where = end->offset ? fmt::format("; output offset {}", *end->offset) : "";
  if (end->how == "closed") {
    std::fprintf(stderr, "\r\n[closed: %s%s]\r\n", end->reason.c_str(), where.c_str());
  } else {
    std::fprintf(stderr, "\r\n[%s%s]\r\n", end->how.c_str(), where.c_str());
  }
  if (end->offset && end->how != "closed") {
    std::fprintf(stderr, "reattach with: vormel-try attach %s --from-offset %lld\n", sid.c_str(),
                 static_cast<long long>(*end->offset));
  }
  return end->how == "closed" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) return Usage();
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
    protocol::SessionNewRequest req;
    TermSize(req.cols, req.rows);
    if (!args->shell.empty()) req.shell = args->shell;
    if (const char* t = std::getenv("TERM"); t != nullptr) req.term = t;
    if (const char* l = std::getenv("LANG"); l != nullptr) req.lang = l;
    auto payload = json::Marshal(req);
    if (!payload) return Report(payload.error());
    auto reply = (*s)->Call("session.new", *payload);
    if (!reply) return Report(reply.error());
    protocol::SessionNewResponse created;
    if (auto st = json::Unmarshal(*reply, created); !st) return Report(st.error());
    std::printf("%s\n", created.sid.c_str());
    std::fflush(stdout);
    if (!args->attach) return 0;
    return Attach(**s, created.sid, 0);
  }
  return Attach(**s, args->sid, args->from_offset);
}
