// A small client of the daemon's stream protocol, for trying the service by
// hand and for end-to-end tests: it dials the local socket, proves an SSH
// key held by an ssh-agent (or by a private agent loaded from a key file),
// and then either calls control verbs or attaches a terminal session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/handshake.h"
#include "core/protocol/init_line.h"
#include "core/protocol/stream.h"
#include "core/ssh_agent/ssh_agent.h"
#include "core/ssh_key/ssh_key.h"

namespace vormel::client {

// The handshake ended with a refusal; the text is the daemon's.
extern const errors::Error ErrRefused;  // "client: the daemon refused the login"
extern const errors::Error ErrNoKeys;   // "client: no SSH key to offer"

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

errors::Result<Fd> Dial(const std::string& socket_path);

// Keys to offer and a way to sign with them.
class Signer {
 public:
  virtual ~Signer() = default;
  struct Key {
    ssh_key::PublicKey key;
    std::string comment;
  };
  virtual errors::Result<std::vector<Key>> Keys() = 0;
  // The SSH wire-form signature of data.
  virtual errors::Result<std::string> Sign(const ssh_key::PublicKey& key, const std::string& data) = 0;
};

class AgentSigner final : public Signer {
 public:
  explicit AgentSigner(ssh_agent::Client agent) : agent_(std::move(agent)) {}
  errors::Result<std::vector<Key>> Keys() override;
  errors::Result<std::string> Sign(const ssh_key::PublicKey& key, const std::string& data) override;

 private:
  ssh_agent::Client agent_;
};

// An ssh-agent of the client's own, holding one key file (ssh-add asks for
// its passphrase on the terminal when it has one), stopped on destruction.
class PrivateAgent {
 public:
  static errors::Result<std::unique_ptr<PrivateAgent>> Load(const std::string& key_file);
  ~PrivateAgent();
  PrivateAgent(const PrivateAgent&) = delete;
  PrivateAgent& operator=(const PrivateAgent&) = delete;
  const std::string& socket() const { return socket_; }

 private:
  PrivateAgent() = default;
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

struct HelloOptions {
  std::string user;
  std::string client_kind = "cli";
  std::string client_version;  // empty: this build's version
};

// The client's side of the handshake: the hello with every key the signer
// holds (at most the daemon's limit), one signature per request (only of a
// challenge of this scheme, for this account), then the result. A refusal
// is ErrRefused wrapped with the daemon's text.
errors::Result<protocol::AuthResult> Login(protocol::Reader& r, protocol::Writer& w, Signer& signer,
                                           const HelloOptions& opts);

// Control verbs on a stream whose init line was "control".
class Control {
 public:
  Control(protocol::Reader& r, protocol::Writer& w) : r_(r), w_(w) {}
  // Sends the request and returns the reply's payload; events and replies
  // of other requests are passed over. A reply {"error": ...} is an error.
  errors::Result<std::string> Call(std::string_view verb, std::string_view payload_json);

 private:
  protocol::Reader& r_;
  protocol::Writer& w_;
  std::uint64_t next_id_ = 1;
};

errors::Status SendInitLine(protocol::Writer& w, const protocol::InitLine& line);

// One row of a session listing, as much as this client shows.
struct SessionRow {
  std::string sid;
  std::string name;
  std::string shell;
  std::string state;
  bool alive = false;
  bool connected = false;
  std::int64_t output_bytes = 0;
  VORMEL_JSON(SessionRow, "client.SessionRow", json::F(&S::sid, "sid"), json::F(&S::name, "name"),
              json::F(&S::shell, "shell"), json::F(&S::state, "state"), json::F(&S::alive, "alive"),
              json::F(&S::connected, "connected", json::OmitEmpty),
              json::F(&S::output_bytes, "output_bytes", json::OmitEmpty));
};
errors::Result<std::vector<SessionRow>> ParseSessionList(std::string_view payload);
std::string FormatSessionList(const std::vector<SessionRow>& rows);

// Follows the session's output offset the way the relay reports it: the
// first replay frame carries its start (0 for a repaint of the screen,
// which names no offset), a reattach frame names the offset its replay
// reaches, live bytes add on. After a repaint the ring total sent behind
// the replay (taken when the replay was made) gives the offset, and a later
// total below the count says the ring was cleared.
class OffsetTracker {
 public:
  void Saw(std::uint8_t type, std::string_view payload);
  std::optional<std::int64_t> offset() const { return known_ ? std::optional(offset_) : std::nullopt; }
  // The first replay frame's start: the asked offset for an exact replay,
  // 0 for a repaint, a later offset when older bytes were gone.
  std::optional<std::int64_t> replay_start() const { return start_; }
  // The first ring total after the replay.
  std::optional<std::int64_t> ring_total() const { return total_; }

 private:
  std::int64_t offset_ = 0;
  bool known_ = false;
  bool started_ = false;
  bool seeded_ = false;
  std::optional<std::int64_t> start_, total_;
};

// What an attach from `asked` got, in words for the user: an exact replay,
// a replay that starts later because older bytes were gone, or a repaint of
// the screen and why. ring_bytes is how much output the ring keeps.
std::string DescribeReplay(std::int64_t asked, std::optional<std::int64_t> start, std::optional<std::int64_t> total,
                           std::int64_t ring_bytes);

// How much output a session's ring keeps: VORMEL_SCROLLBACK_BYTES when set
// to a positive number (the daemon's holders read the same variable), else
// the default of 4 MiB.
std::int64_t RingBytesFromEnv();

struct AttachOptions {
  int in_fd = 0;                   // typed bytes; end of input detaches
  int out_fd = 1;                  // session output
  std::uint8_t detach_key = 0x1d;  // Ctrl-]
  // Window size; 0 means read it from out_fd's terminal (80x24 without one).
  std::uint16_t cols = 0, rows = 0;
  std::int64_t from_offset = 0;
  // Whether to watch SIGWINCH and send resizes.
  bool follow_window = false;
  // Told once what the attach got, when the replay and the ring total
  // behind it arrived (or the first live output or the end did).
  std::function<void(const OffsetTracker&)> on_replay;
};

struct AttachEnd {
  std::string how;     // "detached", "closed" or "hang-up"
  std::string reason;  // the closed frame's reason
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> replay_start, ring_total;  // as the tracker saw them
  bool output = false;                                   // a replay, repaint or live frame arrived
};

// Relays a pty stream (init line already sent) between the stream and the
// local descriptors until the user detaches, the daemon closes the stream
// or it ends.
errors::Result<AttachEnd> RunAttach(int stream_fd, const AttachOptions& opts);

// The bytes of a replay or live payload that are output (the first replay
// frame's 8-byte offset taken off).
std::string_view OutputOf(std::uint8_t type, std::string_view payload, bool first_replay);

}  // namespace vormel::client
