// For tests and benchmarks: a harness host stand-in on a unix socket, in
// this process. Each connection gets one scripted reply to its request (the
// host wire: one JSON request, half-close, one JSON reply). Silent mode
// listens and never accepts, so a dial succeeds and no reply ever comes;
// garbage mode answers bytes that are no reply.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "daemon/internal/harness_host/wire.h"

namespace vormel::tenant::harness::testing {

class FakeHost {
 public:
  enum class Mode { kScript, kSilent, kGarbage };
  using Script = std::function<harness_host::Reply(const harness_host::Request&)>;

  // A host that answers version with version and protocol, list with no
  // harnesses, and everything else with ok.
  static Script Version(std::string version, int protocol = 2) {
    return [version, protocol](const harness_host::Request& r) {
      harness_host::Reply rep{.ok = true};
      if (r.op == "version") {
        rep.version = version;
        rep.handoff_protocol = protocol;
      }
      return rep;
    };
  }

  FakeHost(std::string path, Script script, Mode mode = Mode::kScript)
      : path_(std::move(path)), script_(std::move(script)), mode_(mode) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (ok_ && ::pipe2(stop_, O_CLOEXEC) == 0 && mode_ != Mode::kSilent) thread_ = std::thread([this] { Loop(); });
  }
  ~FakeHost() { Stop(); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  bool ok() const { return ok_; }
  // Keeps no request it sees from now on: a benchmark's host answers
  // without end, and what it kept would grow with every exchange.
  void KeepNoRequests() { keep_.store(false, std::memory_order_relaxed); }
  // Stops serving and removes the socket file: the host is gone.
  void Stop() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&fd_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  // Closes the listener but leaves the file: connections are refused.
  void Refuse() {
    path_.clear();
    Stop();
  }
  std::vector<harness_host::Request> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<std::string> SeenRaw() {
    std::lock_guard<std::mutex> l(mu_);
    return raw_;
  }
  int Count(std::string_view op) {
    int n = 0;
    for (const auto& r : Seen()) n += r.op == op;
    return n;
  }

 private:
  void Loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
    }
    std::string out;
    if (mode_ == Mode::kGarbage) {
      out = "this is no reply";
    } else {
      harness_host::Request req;
      harness_host::Reply rep{.ok = false, .error = "fake: bad request"};
      if (json::Unmarshal(in, req)) {
        if (keep_.load(std::memory_order_relaxed)) {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(req);
          raw_.push_back(in);
        }
        rep = script_(req);
      }
      out = json::Marshal(rep).value_or("{}");
    }
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += std::size_t(n);
    }
  }

  std::string path_;
  Script script_;
  Mode mode_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> keep_{true};
  std::mutex mu_;
  std::vector<harness_host::Request> seen_;
  std::vector<std::string> raw_;
};

}  // namespace vormel::tenant::harness::testing
