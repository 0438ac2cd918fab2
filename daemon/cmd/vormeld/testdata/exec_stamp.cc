// A box command for the extension benchmark: prints the monotonic clock as
// it starts, so the bench sees when the command's exec happened.
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  return n > 0 && ::write(1, buf, std::size_t(n)) == n ? 0 : 1;
}
