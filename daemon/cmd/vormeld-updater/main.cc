// vormeld-updater (beta: vormeldb-updater): see updater.h.
#include "daemon/cmd/vormeld-updater/updater.h"

int main(int argc, char** argv) { return vormeld_updater::Run(std::vector<std::string>(argv + 1, argv + argc)); }
