// A test build's extension settings, from its environment: the key its
// packages are trusted with, the loopback catalog, the scratch tree standing
// for the system root (machine registry and config folder) and the folder of
// a stand-in sudo. Linked only into test builds, never into an installed
// program.
#include <cstdlib>

extern "C" const char* vormel_test_extension_key() { return std::getenv("VORMEL_TEST_EXTENSION_KEY"); }
extern "C" const char* vormel_test_extension_catalog() { return std::getenv("VORMEL_TEST_EXTENSION_CATALOG"); }
extern "C" const char* vormel_test_extension_ca() { return std::getenv("VORMEL_TEST_EXTENSION_CA"); }
extern "C" const char* vormel_test_extension_system_root() { return std::getenv("VORMEL_TEST_EXTENSION_SYSTEM_ROOT"); }
extern "C" const char* vormel_test_extension_program_dir() { return std::getenv("VORMEL_TEST_EXTENSION_PROGRAM_DIR"); }
