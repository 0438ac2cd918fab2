/*
 * Connects a terminal client to the daemon's Unix socket, logs in with SSH keys, issues control
 * calls and runs an interactive attach to a session. Login sends a hello listing the keys, then
 * answers sign requests until a result frame arrives, signing only key-proof challenges for the
 * requested user. Control calls tag each request with an increasing id and skip replies that do
 * not match. The attach loop polls the daemon stream, user input and a SIGWINCH self-pipe, decodes
 * PTY frames, and feeds each one to OffsetTracker. It reports what the replay covered before
 * writing any output.
 */
#include "tools/client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "core/buildinfo/buildinfo.h"
#include "core/key_proof/key_proof.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/init_line.h"
#include "core/protocol/pty_frame.h"

namespace vormel::client {

const errors::Error ErrRefused = errors::New("client: the daemon refused the login");
const errors::Error ErrNoKeys = errors::New("client: no SSH key to offer");

namespace {

// A well-behaved daemon asks once; more rounds than this are not a login.
constexpr int kMaxSignRounds = 4;
// Pings keep the relay's idle watch from taking a quiet session for a gone
// client.
constexpr int kPingEveryMs = 20000;
// How long to wait for the acknowledgement of a detach.
constexpr int kByeWaitMs = 5000;

// Reads the first 8 bytes as a big-endian integer, so callers must check the length first; bytes
// 00 00 00 00 00 00 01 00 give 256.
std::int64_t FromBE64(std::string_view p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(p[i]);
  return std::int64_t(v);
}

// Rejects control bytes below 0x20 and DEL; bytes 0x80 and above pass because of the unsigned
// cast, so UTF-8 comments are kept.
bool PrintableComment(std::string_view c) {
  return std::all_of(c.begin(), c.end(), [](char ch) { return std::uint8_t(ch) >= 0x20 && ch != 0x7f; });
}

// Writes until every byte is out: EINTR is retried, and EAGAIN blocks in poll until the descriptor
// is writable, so non-blocking outputs also work.
errors::Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return errors::Fail(errors::LastErrno());
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

// Write end of the SIGWINCH self-pipe, or -1 while no attach is following the window.
int g_winch_pipe = -1;

// The handler only writes one byte, which is async-signal-safe; the pipe is non-blocking, so a
// full pipe drops the byte instead of stalling the handler.
void OnWinch(int) {
  if (g_winch_pipe >= 0) {
    char b = 1;
    ssize_t n = ::write(g_winch_pipe, &b, 1);
    (void)n;
  }
}

// Leaves cols and rows unchanged when the ioctl fails or reports a zero size, so callers preset 0
// and test for it.
void WindowSize(int fd, std::uint16_t& cols, std::uint16_t& rows) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
}

}  // namespace

// Closes any descriptor already held before taking the other one, and leaves the source at -1 so
// it does not close it too.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<Fd> Dial(const std::string& socket_path) {
  sockaddr_un addr{};
  // Requiring the length to be strictly smaller leaves room for the terminating NUL, which the
  // zero-initialised address already provides.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return errors::Fail(errors::New(fmt::format("client: socket path {} is too long", socket_path)));
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errors::Fail(errors::LastErrno());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errors::Fail(errors::Wrap(fmt::format("client: connect {}", socket_path), errors::LastErrno()));
  }
  return fd;
}

errors::Result<std::vector<Signer::Key>> AgentSigner::Keys() {
  auto ids = agent_.List();
  if (!ids) return errors::Fail(ids.error());
  std::vector<Key> keys;
  for (const auto& id : *ids) {
    auto k = ssh_key::ParsePublicKey(id.blob);
    // Keys that fail to parse are skipped silently, not reported as errors.
    if (!k) continue;  // a key type this build cannot read is not offered
    keys.push_back({*k, id.comment});
  }
  return keys;
}

errors::Result<std::string> AgentSigner::Sign(const ssh_key::PublicKey& key, const std::string& data) {
  return agent_.Sign(key.Wire(), data, ssh_agent::FlagsFor(key.Type()));
}

// Creates a private temporary directory and runs ssh-agent in the foreground bound to a socket
// inside it. The socket is dialled every 5 ms, up to 2000 times (about 10 s), until it accepts or
// the agent exits. Then ssh-add loads key_file with SSH_AUTH_SOCK pointing at that socket, and
// only exit status 0 counts as success. On any early return, the destructor of the unique_ptr
// kills the agent and removes the socket and directory.
errors::Result<std::unique_ptr<PrivateAgent>> PrivateAgent::Load(const std::string& key_file) {
  std::unique_ptr<PrivateAgent> a(new PrivateAgent());
  std::string tmpl = "/tmp/vormel-try-agent-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return errors::Fail(errors::Wrap("client: private agent", errors::LastErrno()));
  a->dir_ = tmpl;
  a->socket_ = a->dir_ + "/agent.sock";
  pid_t pid = ::fork();
  if (pid < 0) return errors::Fail(errors::Wrap("client: private agent", errors::LastErrno()));
  if (pid == 0) {
    // In the child, stdin and stdout go to /dev/null so the agent cannot read the terminal or
    // write to it; stderr is left attached.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", a->socket_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  a->pid_ = pid;
  // The agent binds its socket at once; bounded by tries, and by its exit.
  bool up = false;
  for (int i = 0; i < 2000 && !up; ++i) {
    // The dialled Fd is a temporary and is closed at once; the check only needs the connect to
    // succeed.
    if (Dial(a->socket_)) {
      up = true;
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // The agent was already reaped, so pid_ is cleared to keep the destructor from signalling or
      // waiting on that pid.
      a->pid_ = -1;
      return errors::Fail(errors::New("client: ssh-agent exited at start"));
    }
    ::usleep(5000);
  }
  if (!up) return errors::Fail(errors::New("client: ssh-agent did not listen"));
  pid_t add = ::fork();
  if (add < 0) return errors::Fail(errors::Wrap("client: ssh-add", errors::LastErrno()));
  if (add == 0) {
    ::setenv("SSH_AUTH_SOCK", a->socket_.c_str(), 1);
    ::execlp("ssh-add", "ssh-add", "-q", key_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(add, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Fail(errors::New(fmt::format("client: ssh-add {} failed", key_file)));
  }
  return a;
}

// Terminates and reaps the agent, retrying the wait on EINTR, then removes the socket before the
// directory, since rmdir only works on an empty directory.
PrivateAgent::~PrivateAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!socket_.empty()) ::unlink(socket_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Sends a hello listing at most MaxHelloKeys keys, then reads frames in a loop: a result ends the
// login, and each sign request gets a response, with err set when it is refused. This lets the
// daemon see the reason and continue.
errors::Result<protocol::AuthResult> Login(protocol::Reader& r, protocol::Writer& w, Signer& signer,
                                           const HelloOptions& opts) {
  auto keys = signer.Keys();
  if (!keys) return errors::Fail(keys.error());
  if (keys->empty()) return errors::Fail(ErrNoKeys);
  // Keys beyond the protocol's cap are dropped from the end, so only the first MaxHelloKeys
  // returned by the signer are offered.
  if (keys->size() > protocol::MaxHelloKeys) keys->resize(protocol::MaxHelloKeys);
  protocol::AuthHello hello;
  hello.user = opts.user;
  hello.v = 1;
  hello.client_kind = opts.client_kind;
  hello.client_version = opts.client_version.empty() ? buildinfo::Version() : opts.client_version;
  hello.client_via = "local";
  for (const auto& k : *keys) {
    std::string line = k.key.AuthorizedForm();
    // The comment's first word names the device on the daemon's side.
    if (!k.comment.empty() && PrintableComment(k.comment)) line += " " + k.comment;
    hello.pubkeys.push_back(std::move(line));
  }
  if (auto st = protocol::WriteAuth(w, protocol::KindHello, hello); !st) {
    return errors::Fail(errors::Wrap("client: write hello", st.error()));
  }
  for (int round = 0;; ++round) {
    auto f = protocol::ReadAuth(r);
    if (!f) return errors::Fail(errors::Wrap("client: read handshake", f.error()));
    if (f->kind == protocol::KindResult) {
      protocol::AuthResult res;
      if (auto st = f->Decode(res); !st) return errors::Fail(errors::Wrap("client: bad auth.result", st.error()));
      if (!res.ok) return errors::Fail(errors::WrapSuffix(ErrRefused, res.error));
      return res;
    }
    // Rounds count from 0, so sign requests in rounds 0 to 3 are answered and a fifth request
    // fails the login; a result frame is accepted in any round.
    if (f->kind != protocol::KindSignRequest || round >= kMaxSignRounds) {
      return errors::Fail(errors::New(fmt::format("client: unexpected handshake frame {}", f->kind)));
    }
    protocol::AuthSignRequest req;
    protocol::AuthSignResponse resp;
    const Signer::Key* key = nullptr;
    if (auto st = f->Decode(req); !st) {
      resp.err = "unreadable sign request";
    } else {
      for (const auto& k : *keys) {
        // Keys are matched by their authorized-keys text; if two keys share it, the later one
        // wins.
        if (k.key.AuthorizedForm() == req.pubkey) key = &k;
      }
      std::string data(req.data.begin(), req.data.end());
      auto challenge = key_proof::ParseChallenge(data);
      if (key == nullptr) {
        resp.err = "not an offered key";
      } else if (!challenge || challenge->user != opts.user) {
        // Only a challenge of this scheme for this account is signed: the
        // key must not vouch for anything else.
        resp.err = "not a key-proof challenge for this account";
      } else if (auto sig = signer.Sign(key->key, data); !sig) {
        resp.err = "signing failed: " + sig.error().Text();
      } else {
        resp.sig.assign(sig->begin(), sig->end());
      }
    }
    if (auto st = protocol::WriteAuth(w, protocol::KindSignResponse, resp); !st) {
      return errors::Fail(errors::Wrap("client: write sign response", st.error()));
    }
  }
}

// Ids increase per call, and any frame whose verb or id differs is discarded while waiting,
// including late replies to earlier calls. A reply that decodes with a non-empty error fails the
// call; otherwise its raw payload text is returned.
errors::Result<std::string> Control::Call(std::string_view verb, std::string_view payload_json) {
  std::uint64_t id = next_id_++;
  if (auto st = protocol::WriteControlEncoded(w_, verb, id, json::Raw{std::string(payload_json)}); !st) {
    return errors::Fail(st.error());
  }
  for (;;) {
    auto f = protocol::ReadControl(r_);
    if (!f) return errors::Fail(f.error());
    if (f->verb != verb || f->id != id) continue;
    protocol::ErrorResponse e;
    if (f->Decode(e) && !e.error.empty()) return errors::Fail(errors::New(fmt::format("{}: {}", verb, e.error)));
    return f->payload.text;
  }
}

errors::Status SendInitLine(protocol::Writer& w, const protocol::InitLine& line) {
  auto text = json::Marshal(line);
  if (!text) return errors::Fail(text.error());
  return protocol::WriteFrame(w, *text);
}

// Expects a JSON object whose sessions field holds the rows.
errors::Result<std::vector<SessionRow>> ParseSessionList(std::string_view payload) {
  struct Listing {
    std::vector<SessionRow> sessions;
    VORMEL_JSON(Listing, "client.Listing", json::F(&S::sessions, "sessions"));
  } l;
  if (auto st = json::Unmarshal(payload, l); !st) return errors::Fail(st.error());
  return l.sessions;
}

std::string FormatSessionList(const std::vector<SessionRow>& rows) {
  if (rows.empty()) return "no sessions\n";
  // The LIVE column shows yes* for a live session with a client connected, yes for live without
  // one, and no otherwise.
  std::string out = fmt::format("{:<32}  {:<11}  {:<5}  {:>10}  {}\n", "SID", "STATE", "LIVE", "OUTPUT", "NAME");
  for (const auto& r : rows) {
    out += fmt::format("{:<32}  {:<11}  {:<5}  {:>10}  {}\n", r.sid, r.state,
                       r.alive ? (r.connected ? "yes*" : "yes") : "no", r.output_bytes, r.name);
  }
  return out;
}

// Tracks the output offset just past the last byte shown. A reattach frame sets it directly and
// makes later replays irrelevant to it. The first replay carries its start offset in a header of
// ReplayOffsetBytes: a start of 1000 followed by 500 output bytes gives 1500. A start of 0 leaves
// the offset unknown until the first history size supplies it. Live bytes advance the offset only
// while it is known.
void OffsetTracker::Saw(std::uint8_t type, std::string_view payload) {
  if (type == protocol::PTYReattach) {
    if (auto info = protocol::DecodeReattachInfo(payload)) {
      offset_ = info->offset;
      known_ = seeded_ = true;
    }
  } else if (type == protocol::PTYReplay) {
    if (seeded_) return;  // the reattach frame already named where this replay ends
    if (!started_ && payload.size() >= protocol::ReplayOffsetBytes) {
      started_ = true;
      // A start of 0 marks a repaint of the screen, not bytes of the ring.
      std::int64_t start = FromBE64(payload);
      start_ = start;
      known_ = start > 0;
      offset_ = start + std::int64_t(payload.size() - protocol::ReplayOffsetBytes);
    } else if (known_) {
      offset_ += std::int64_t(payload.size());
    }
  } else if (type == protocol::PTYHistorySize && payload.size() == 8) {
    std::int64_t total = FromBE64(payload);
    if (!started_) return;
    // Only the first history size after the replay is recorded as the ring total; later ones can
    // only lower the offset.
    if (!total_) {
      total_ = total;
      // The total taken with the replay: a repaint's offset.
      if (!known_) {
        offset_ = total;
        known_ = true;
      }
    } else if (known_ && total < offset_) {
      offset_ = total;  // the scrollback was cleared: offsets start again
    }
  } else if (type == protocol::PTYLive && known_) {
    offset_ += std::int64_t(payload.size());
  }
}

// Any trailing text or a value that is not positive falls back to 4 MiB; "1M" and "-5" both give
// the default.
std::int64_t RingBytesFromEnv() {
  constexpr std::int64_t kDefault = 4 << 20;
  const char* v = std::getenv("VORMEL_SCROLLBACK_BYTES");
  if (v == nullptr || *v == 0) return kDefault;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return *end == 0 && n > 0 ? std::int64_t(n) : kDefault;
}

// Explains the replay against the offset asked for. If asked 5000 and the replay starts at 7000,
// 2000 bytes were too old. A start between 0 and the asked offset means the scrollback was
// cleared. A start of 0 is a repaint, and the total explains why: a total of 3000 below an asked
// 5000 means a clear; a total of 10,000,000 with 1000 asked and a 4 MiB ring means the data was
// too old; otherwise the session was resized.
std::string DescribeReplay(std::int64_t asked, std::optional<std::int64_t> start, std::optional<std::int64_t> total,
                           std::int64_t ring_bytes) {
  if (!start) return "no replay arrived";
  const std::int64_t s = *start;
  if (asked == 0) {
    if (s > 0) return fmt::format("replay of the whole ring from offset {} (the session's holder restarted)", s);
    return "repaint of the screen (an attach from offset 0 replays no bytes)";
  }
  if (s == asked) return fmt::format("replay from offset {}", asked);
  if (s > asked) {
    return fmt::format(
        "replay from offset {}, not {}: the {} bytes before it are older than the ring's oldest byte (the ring keeps "
        "the newest {} bytes)",
        s, asked, s - asked, ring_bytes);
  }
  if (s > 0) {
    return fmt::format("replay from offset {}: offset {} lies beyond the session's output (its scrollback was cleared)",
                       s, asked);
  }
  std::string why;
  if (!total) {
    why = fmt::format("offset {} is older than the ring's oldest byte, or the session was resized since", asked);
  } else if (*total < asked) {
    why = fmt::format("offset {} lies beyond the session's output of {} bytes (its scrollback was cleared)", asked,
                      *total);
  } else if (*total - asked > ring_bytes) {
    why = fmt::format(
        "offset {} is older than the ring's oldest byte: {} bytes were written since and the ring "
        "keeps the newest {}",
        asked, *total - asked, ring_bytes);
  } else {
    why = fmt::format("the session was resized since offset {}, so what it wrote since was laid out at another size",
                      asked);
  }
  return "repaint of the screen, not a replay: " + why;
}

// Only the first replay after an attach or reattach starts with the offset header, which is
// removed here; a shorter payload yields nothing.
std::string_view OutputOf(std::uint8_t type, std::string_view payload, bool first_replay) {
  if (type == protocol::PTYReplay && first_replay) {
    return payload.size() >= protocol::ReplayOffsetBytes ? payload.substr(protocol::ReplayOffsetBytes)
                                                         : std::string_view();
  }
  return payload;
}

errors::Result<AttachEnd> RunAttach(int stream_fd, const AttachOptions& opts) {
  protocol::FdWriter out(stream_fd);
  int winch[2] = {-1, -1};
  struct sigaction old_winch{};
  // If the pipe cannot be made, winch stays at -1 and poll ignores that slot, so window changes
  // are simply not followed.
  if (opts.follow_window && ::pipe2(winch, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_winch_pipe = winch[1];
    struct sigaction sa{};
    sa.sa_handler = OnWinch;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &old_winch);
  }
  // Restores the previous SIGWINCH action and closes the pipe on every return path; a negative
  // read end means nothing was installed.
  struct Cleanup {
    int* p;
    struct sigaction* old;
    ~Cleanup() {
      if (p[0] < 0) return;
      ::sigaction(SIGWINCH, old, nullptr);
      g_winch_pipe = -1;
      ::close(p[0]);
      ::close(p[1]);
    }
  } cleanup{winch, &old_winch};

  AttachEnd end;
  OffsetTracker tracker;
  // The user is told what the attach got before its output shows. A
  // repaint where a replay was asked for is held until the ring total
  // behind it says why (a few screens at most).
  bool announced = false;
  std::string held;
  // Runs once, and only after the replay start is known: it calls on_replay and then flushes the
  // output held back so far.
  auto announce = [&]() -> errors::Status {
    if (announced || !tracker.replay_start()) return errors::Ok();
    announced = true;
    if (opts.on_replay) opts.on_replay(tracker);
    return WriteAllFd(opts.out_fd, std::exchange(held, {}));
  };
  std::string buf;
  bool first_replay = true;
  bool input_open = true;
  bool detaching = false;
  std::uint64_t ping = 0;
  auto bye_sent_at = std::chrono::steady_clock::time_point();

  // Stops reading input and starts the wait for the acknowledgement; the bye frame's payload is a
  // single zero byte.
  auto send_bye = [&]() -> errors::Status {
    detaching = true;
    input_open = false;
    bye_sent_at = std::chrono::steady_clock::now();
    return protocol::WritePTYFrame(out, protocol::PTYBye, std::string(1, '\0'));
  };

  for (;;) {
    // Poll ignores negative descriptors, so closed input and a missing winch pipe take no part.
    pollfd fds[3] = {{stream_fd, POLLIN, 0}, {input_open ? opts.in_fd : -1, POLLIN, 0}, {winch[0], POLLIN, 0}};
    int timeout = detaching ? kByeWaitMs : kPingEveryMs;
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Wrap("client: poll", errors::LastErrno()));
    // With nothing ready: while detaching, an unacknowledged bye counts as detached once
    // kByeWaitMs has passed. Otherwise a ping carrying an increasing big-endian counter is sent to
    // keep the session from looking idle.
    if (n == 0) {
      if (detaching && std::chrono::steady_clock::now() - bye_sent_at >= std::chrono::milliseconds(kByeWaitMs)) {
        end.how = "detached";
        break;
      }
      std::string p(8, '\0');
      ++ping;
      for (int i = 0; i < 8; ++i) p[i] = char((ping >> (56 - 8 * i)) & 0xff);
      if (auto st = protocol::WritePTYFrame(out, protocol::PTYPing, p); !st) {
        end.how = "hang-up";
        break;
      }
      continue;
    }
    if (fds[2].revents & POLLIN) {
      char drain[64];
      // Drains all queued signal bytes, so several resizes produce a single resize frame with the
      // latest size.
      while (::read(winch[0], drain, sizeof(drain)) > 0) {
      }
      std::uint16_t cols = 0, rows = 0;
      WindowSize(opts.out_fd, cols, rows);
      if (cols > 0 && !detaching) (void)protocol::WriteResize(out, cols, rows);  // a failed write shows below
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char in[4096];
      ssize_t got = ::read(opts.in_fd, in, sizeof(in));
      // Continue skips the stream check in this pass; any pending data is seen on the next poll.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (auto st = send_bye(); !st) {
          end.how = "hang-up";
          break;
        }
      } else {
        std::string_view typed(in, std::size_t(got));
        // Bytes before the detach key are sent, and the key and everything after it are dropped:
        // typing "ab", the key, then "cd" sends "ab" and starts the detach.
        auto key = typed.find(char(opts.detach_key));
        std::string_view before = typed.substr(0, key);
        if (!before.empty()) {
          if (auto st = protocol::WritePTYFrame(out, protocol::PTYInput, before); !st) {
            end.how = "hang-up";
            break;
          }
        }
        if (key != std::string_view::npos) {
          if (auto st = send_bye(); !st) {
            end.how = "hang-up";
            break;
          }
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t got = ::read(stream_fd, chunk, sizeof(chunk));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        end.how = detaching ? "detached" : "hang-up";
        break;
      }
      buf.append(chunk, std::size_t(got));
      bool done = false;
      std::size_t at = 0;
      // Frames accumulate in buf across reads; a partial frame stays for the next read, and
      // consumed bytes are erased after the loop.
      while (!done && buf.size() - at >= protocol::PTYHeadBytes) {
        const auto [type, len] = protocol::DecodePTYHead(buf.data() + at);
        if (!protocol::IsPTYFrameType(type) || len > protocol::MaxFrame) {
          return errors::Fail(errors::New(fmt::format("client: bad frame from the daemon (type {})", type)));
        }
        if (buf.size() - at - protocol::PTYHeadBytes < len) break;
        std::string_view payload(buf.data() + at + protocol::PTYHeadBytes, len);
        at += protocol::PTYHeadBytes + len;
        tracker.Saw(type, payload);
        const bool first = type == protocol::PTYReplay && first_replay;
        // When a replay was asked for but a repaint arrived, the announcement waits for the
        // history size so DescribeReplay can say why.
        const bool wait_total = first && tracker.replay_start() == 0 && opts.from_offset > 0;
        // History size, live and closed frames end any wait, so the announcement still comes
        // before further output.
        if ((first && !wait_total) || type == protocol::PTYHistorySize || type == protocol::PTYLive ||
            type == protocol::PTYClosed) {
          if (auto st = announce(); !st) return errors::Fail(st.error());
        }
        switch (type) {
          case protocol::PTYReplay:
          case protocol::PTYLive:
          case protocol::PTYRepaint: {
            end.output = true;
            auto bytes = OutputOf(type, payload, first_replay);
            // Later replay frames have no header; a reattach frame sets first_replay again for the
            // next replay.
            if (type == protocol::PTYReplay) first_replay = false;
            // Output is held only while a replay start is known but not yet announced; output with
            // no replay start is written straight away.
            if (!announced && tracker.replay_start()) {
              held.append(bytes);
            } else if (auto st = WriteAllFd(opts.out_fd, bytes); !st) {
              return errors::Fail(st.error());
            }
            break;
          }
          case protocol::PTYReattach: first_replay = true; break;
          case protocol::PTYClosed: {
            auto reason = protocol::DecodeClosed(payload);
            end.how = "closed";
            end.reason = reason ? *reason : std::string(payload);
            done = true;
            break;
          }
          case protocol::PTYByeAck:
            end.how = "detached";
            done = true;
            break;
          default: break;
        }
      }
      buf.erase(0, at);
      if (done) break;
    }
  }
  // Flushes held output if the loop ended before any frame triggered the announcement.
  if (auto st = announce(); !st) return errors::Fail(st.error());
  end.offset = tracker.offset();
  end.replay_start = tracker.replay_start();
  end.ring_total = tracker.ring_total();
  return end;
}

}  // namespace vormel::client
