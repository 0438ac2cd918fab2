/*
 * Opens a pseudo-terminal pair through osys::OpenPTY, then sets raw mode and the window size
 * through the slave end. The object owns both descriptors until they are taken or closed.
 */
#include "core/testsupport/pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/osys/pty.h"

namespace vormel::testsupport {

errors::Result<PtyPair> PtyPair::Open(PtyOptions opts) {
  PtyPair p;
  // If any later step fails, the early return destroys p, and its destructor closes both ends.
  if (auto st = osys::OpenPTY(p.master_, p.slave_); !st) return errors::Fail(st.error());
  if (opts.raw) {
    termios t{};
    if (::tcgetattr(p.slave_, &t) != 0) return errors::Fail(errors::SyscallError("tcgetattr", errno));
    ::cfmakeraw(&t);
    if (::tcsetattr(p.slave_, TCSANOW, &t) != 0) return errors::Fail(errors::SyscallError("tcsetattr", errno));
  }
  // The window size is set only when both figures are positive; otherwise the terminal keeps its
  // default size.
  if (opts.cols > 0 && opts.rows > 0) {
    winsize ws{};
    ws.ws_col = std::uint16_t(opts.cols);
    ws.ws_row = std::uint16_t(opts.rows);
    if (::ioctl(p.slave_, TIOCSWINSZ, &ws) != 0) return errors::Fail(errors::SyscallError("TIOCSWINSZ", errno));
  }
  return p;
}

// The source is left at -1 on both ends, so its destructor closes nothing.
PtyPair::PtyPair(PtyPair&& o) noexcept : master_(std::exchange(o.master_, -1)), slave_(std::exchange(o.slave_, -1)) {}

PtyPair& PtyPair::operator=(PtyPair&& o) noexcept {
  if (this != &o) {
    // The ends this object holds are closed before it takes the other object's ends, so none of
    // them leak.
    CloseSlave();
    if (master_ >= 0) ::close(master_);
    master_ = std::exchange(o.master_, -1);
    slave_ = std::exchange(o.slave_, -1);
  }
  return *this;
}

PtyPair::~PtyPair() {
  CloseSlave();
  if (master_ >= 0) ::close(master_);
}

int PtyPair::TakeMaster() { return std::exchange(master_, -1); }
int PtyPair::TakeSlave() { return std::exchange(slave_, -1); }

void PtyPair::CloseSlave() {
  if (slave_ >= 0) ::close(std::exchange(slave_, -1));
}

}  // namespace vormel::testsupport
