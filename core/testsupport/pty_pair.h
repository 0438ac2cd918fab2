// A fresh pseudo-terminal for tests and benchmarks: both ends, owned until
// taken, optionally in raw mode (bytes arrive as written: no echo, no
// output processing) and with a window size set.
#pragma once

#include <string>

#include "core/errors/errors.h"

namespace vormel::testsupport {

struct PtyOptions {
  bool raw = false;
  // Both non-zero: the window size set on the terminal.
  int cols = 0;
  int rows = 0;
};

class PtyPair {
 public:
  // Opens a pair (both ends close-on-exec, neither a controlling terminal).
  static errors::Result<PtyPair> Open(PtyOptions opts = {});

  PtyPair() = default;
  PtyPair(PtyPair&& o) noexcept;
  PtyPair& operator=(PtyPair&& o) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  // Closes the ends still owned.
  ~PtyPair();

  // The descriptors, -1 once taken or closed.
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Gives up ownership of one end (for an object or a child that closes it).
  int TakeMaster();
  int TakeSlave();
  // Closes this side's copy of the slave (after a child got it), so the
  // master sees end of file once the child's copies are gone.
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace vormel::testsupport
