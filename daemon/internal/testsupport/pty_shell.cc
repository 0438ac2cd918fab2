/*
 * Starts a shell on a fresh pseudo-terminal for tests, as a session leader with the slave as its
 * controlling terminal and a minimal environment. Type writes to the master, Drain reads whatever
 * is ready without blocking, and WaitFor polls a predicate. After TakeMaster the destructor no
 * longer closes the master and WaitFor stops draining.
 */
#include "daemon/internal/testsupport/pty_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/osys/osys.h"
#include "core/testsupport/pty_pair.h"

namespace vormel::testsupport {

PtyShell::PtyShell(const std::string& dir, const std::string& shell) {
  auto pty = PtyPair::Open();
  if (!pty) return;
  master_ = pty->TakeMaster();
  int slave = pty->slave();
  // argv[0] is the base name: "/bin/sh" has its last slash at 4, so substr(5) gives "sh". With no
  // slash, npos + 1 wraps to 0 and the whole path is used.
  osys::ProcAttr attr{.path = shell,
                      .argv = {shell.substr(shell.rfind('/') + 1)},
                      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb", "PS1=$ ", "HOME=/"},
                      .dir = dir,
                      .files = {slave, slave, slave},
                      .setsid = true,
                      .setctty = true,
                      .ctty = 0};
  if (auto pid = osys::StartProcess(attr)) pid_ = *pid;
}

PtyShell::~PtyShell() {
  if (pid_ > 0) {
    // The whole session: the shell and whatever it runs in the foreground.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (owns_master_ && master_ >= 0) ::close(master_);
}

int PtyShell::TakeMaster() {
  owns_master_ = false;
  return master_;
}

void PtyShell::Type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero write, or an error other than EINTR, drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

std::string PtyShell::Drain() {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // A zero poll timeout stops as soon as nothing is ready, so Drain never blocks.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

bool PtyShell::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // Discards output while this object owns the master; once it is taken, the master's new owner
    // does the reading.
    if (owns_master_) (void)Drain();
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vormel::testsupport
