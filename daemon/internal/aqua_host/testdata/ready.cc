// The smallest program the host can start: its ready byte and nothing more.
#include <unistd.h>

int main() { return ::write(3, "R", 1) == 1 ? 0 : 1; }
