/*
 * Wraps a non-blocking eventfd. Raise adds one to its counter and Clear reads it back to zero.
 * Errors from write and read are discarded.
 */
#include "core/osys/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vormel::osys {

Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

void Wake::Raise() {
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void Wake::Clear() {
  std::uint64_t v;
  (void)!::read(fd_, &v, sizeof v);
}

}  // namespace vormel::osys
