// vormeld: the operator's command line, the `serve` verb and the hidden
// modes the daemon re-executes itself with. Verbs register themselves from
// their own files (cli.h).
#include "daemon/cmd/vormeld/cli.h"

int main(int argc, char** argv) { return vormeld::Main(argc, argv); }
