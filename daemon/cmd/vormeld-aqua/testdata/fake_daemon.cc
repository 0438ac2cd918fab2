// A stand-in for the daemon program the host starts: it appends its pid
// and arguments as one line to $FAKE_DAEMON_LOG, then writes its ready byte
// on descriptor 3 and waits a moment for the test to see it, unless one of
// its arguments holds the word "silent": then it never gets ready.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool silent = false;
  std::string line = std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
    if (std::strstr(argv[i], "silent") != nullptr) silent = true;
  }
  line += '\n';
  if (const char* log = std::getenv("FAKE_DAEMON_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  if (silent) {
    for (;;) ::pause();
  }
  if (::write(3, "R", 1) != 1) return 3;
  ::close(3);
  ::sleep(2);
  return 0;
}
