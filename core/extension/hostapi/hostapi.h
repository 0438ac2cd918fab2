// The private socket an extension's program asks the box side through while
// one run lasts: one JSON request line in, one JSON reply line out, per
// connection, and only the methods the run declared.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/state/state.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"

namespace vormel::extension::hostapi {

// Reply codes.
inline constexpr std::string_view kBadParams = "bad_params";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kFailed = "failed";

// An error that reaches the caller as it is: its code and message. Its text
// is "<code>: <message>".
struct Error {
  std::string code;
  std::string message;
  VORMEL_JSON(Error, "hostapi.Error", json::F(&S::code, "code"), json::F(&S::message, "message"));

  // The error value a method returns; From finds it again anywhere in a
  // wrap chain.
  errors::Error ToError() const;
  static std::optional<Error> From(const errors::Error& err);
};

// A method: the raw "params" (empty when the request had none) to the result
// as JSON text, or nothing for {}.
using Method = std::function<errors::Result<std::optional<std::string>>(const context::Context&, const json::Raw&)>;
using Methods = std::map<std::string, Method, std::less<>>;
// Where the "log" method's lines go; called from any connection's thread.
using Printer = std::function<void(std::string_view level, std::string_view message)>;
using Clock = std::function<gotime::Time()>;

// state.get, state.set, files.retire and log over one extension's store.
Methods BaseMethods(const extension::state::Store& store, Printer printer, Clock clock);

// Decodes params strictly into a record whose T::kMembers lists its member
// names: exact names only, no unknown or repeated member; "no params" when
// absent. The error carries bad_params.
template <class T>
errors::Status DecodeParams(const json::Raw& params, T& out);

// The peer's uid on an accepted connection (SO_PEERCRED by default).
extern std::function<errors::Result<uid_t>(int fd)> PeerUID;

class Server {
 public:
  // Listens on <tmp>/vormel-api-<random>/api.sock (folder 0700, socket 0600)
  // and serves connections of uid only.
  static errors::Result<std::unique_ptr<Server>> Listen(std::string_view tmp, uid_t uid, Methods methods,
                                                        std::vector<std::string> permissions);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Path() const { return path_; }
  // Stops accepting, lets every call in flight write its reply, removes the
  // folder. Safe to call more than once.
  errors::Status Close();

  // The request handling of one connection's line, as a reply line
  // (newline included). ok_peer false means the peer was refused.
  std::string Handle(bool ok_peer, bool line_ok, std::string_view line);

  // At most this many connections are served at once; more wait to be
  // accepted, so a flood of connections cannot grow the process.
  static constexpr int kMaxConnections = 64;
  static constexpr size_t kMaxLine = 1 << 20;
  // Workers kept waiting for the next connection once a burst is over.
  static constexpr int kIdleWorkers = 4;

 private:
  Server() = default;
  // One worker: waits for a connection, then serves what it accepted
  // itself, so a request is not handed from thread to thread. While all
  // are busy one more starts, up to the cap.
  void Work();
  // The next connection, or -1 once the server stops accepting.
  int Next();
  void Serve(int fd);
  errors::Status StartWorkerLocked();

  Methods methods_;
  std::vector<std::string> permissions_;
  uid_t uid_ = 0;
  std::string dir_, path_;
  int listen_fd_ = -1;
  // Workers wait on one epoll set holding the listener (one shot, armed
  // again after each accept) and stop_fd_. It wakes the waiter that came
  // last, so a server asked one request at a time stays on one warm thread.
  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd; readable once accepting ends
  std::unique_ptr<context::Group> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;       // workers alive; at most kMaxConnections
  int accepting_ = 0;     // workers waiting in Next
  bool stopped_ = false;  // accepting failed or Close began: no new accepts
  bool closed_ = false;
};

// ---------------------------------------------------------------------------

namespace detail {
errors::Error BadParams(std::string message);
// A member of an object value that is not among allowed (exact case);
// empty when all are allowed, or when v is not an object.
errors::Error CheckMembers(const json::Value& v, std::span<const std::string_view> allowed);
// The same for the first JSON value in text; empty when text holds none.
errors::Error CheckMembers(std::string_view text, std::span<const std::string_view> allowed);
}  // namespace detail

template <class T>
errors::Status DecodeParams(const json::Raw& params, T& out) {
  if (params.empty()) return errors::Fail(detail::BadParams("no params"));
  if (auto err = detail::CheckMembers(params.text, T::kMembers); err) return errors::Fail(err);
  if (auto st = json::Unmarshal(params.text, out, {.strict = true}); !st) {
    return errors::Fail(detail::BadParams(st.error().Text()));
  }
  return errors::Ok();
}

}  // namespace vormel::extension::hostapi
