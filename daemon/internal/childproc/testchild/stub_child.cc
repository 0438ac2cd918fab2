// A stand-in for the daemon's child mode: it speaks the control socket on
// descriptor 3 as a child does and answers every connection it is handed
// with a report of what it was started with, then echoes. What it does is
// chosen by VORMEL_TEST_STUB (passed through the root's environment).
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/json/json.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/host_feed.h"

extern char** environ;

namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string OpenFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int self = ::dirfd(d);
  std::vector<int> fds;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != self) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

void WriteAll(int fd, std::string_view s) { (void)vormel::fdpass::WriteAll(fd, s); }

std::shared_ptr<vormel::childproc::HostSampleHolder> holder;

void Serve(vormel::childproc::Received r, std::string start_report) {
  int fd = r.conn.fd();
  const auto& h = r.handoff;
  std::string rep = start_report;
  if (holder) {
    auto [sample, ok] = holder->Sample();
    auto text = vormel::json::Marshal(sample);
    rep += fmt::format("sample={}\n", ok && text ? *text : "none");
  }
  rep += fmt::format("ip={}\nhaspeeruid={}\npeeruid={}\nhaspeerpid={}\npeerpid={}\nreplay={}\nend\n", h.ClientIP,
                     h.HasPeerUID ? 1 : 0, h.PeerUID, h.HasPeerPID ? 1 : 0, h.PeerPID, Hex(h.Replay));
  WriteAll(fd, rep);
  // Echo until the client ends its side, then say goodbye: a half-closed
  // client still gets the answer.
  char buf[4096];
  std::string got;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  WriteAll(fd, "got=" + got + "\nbye\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("VORMEL_TEST_STUB");
  std::string mode = m ? m : "";
  std::string report;
  {
    char cwd[4096] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
    std::vector<gid_t> groups(256);
    int ng = ::getgroups(static_cast<int>(groups.size()), groups.data());
    std::string gl;
    for (int i = 0; i < ng; ++i) gl += (i ? "," : "") + std::to_string(groups[static_cast<size_t>(i)]);
    report = fmt::format("argv={}\nuid={}\neuid={}\ngid={}\negid={}\ngroups={}\ncwd={}\nfds={}\n",
                         argc > 1 ? argv[1] : "", ::getuid(), ::geteuid(), ::getgid(), ::getegid(), gl, cwd, OpenFds());
    for (char** e = environ; *e != nullptr; ++e) report += fmt::format("env={}\n", *e);
  }
  if (mode == "exit") return 3;
  if (mode == "late") {
    ::pause();
    return 0;
  }
  if (mode == "X") {
    WriteAll(3, "X");
    ::pause();
    return 0;
  }
  if (mode == "stderr") {
    // One long line without a newline, then far more than the cap.
    std::string longline(20000, 'L');
    WriteAll(2, longline);
    WriteAll(2, "\n");
    std::string line(1000, 'x');
    line += "\n";
    for (int i = 0; i < 1200; ++i) WriteAll(2, line);
  }
  if (mode == "hello-stderr") WriteAll(2, "started\npartial");
  if (mode == "holder") {
    // A stand-in for a session's holder: detached in a session of its own,
    // it outlives the child; its pid goes out on standard error.
    pid_t holder_pid = ::fork();
    if (holder_pid == 0) {
      ::setsid();
      for (int fd = 0; fd < 1024; ++fd) ::close(fd);
      for (;;) ::pause();
    }
    WriteAll(2, fmt::format("holder-pid={}\n", holder_pid));
  }
  if (mode == "fd4-file") {
    int f = ::open("/dev/null", O_RDONLY);
    ::dup2(f, 4);
    ::close(f);
  }
  vormel::context::Group feed_reader;
  holder = vormel::childproc::InstallHostSampler(feed_reader, 4);
  report += fmt::format("hostmetrics={}\n", holder ? 1 : 0);
  if (auto s = vormel::childproc::SignalReady(3); !s) return 4;
  if (mode == "stale-receipts") WriteAll(3, std::string(5, '\0'));
  std::vector<std::thread> served;
  for (;;) {
    auto r = vormel::childproc::RecvConn(3);
    if (!r) break;
    served.emplace_back(Serve, std::move(*r), report);
  }
  for (auto& t : served) t.join();
  feed_reader.Stop();
  feed_reader.Wait();
  return 0;
}
