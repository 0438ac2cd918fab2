/*
 * Table tests for kv_config::Lookup. Each case rewrites one temporary file and looks up
 * "transport" in it.
 */
#include "daemon/internal/kv_config/kv_config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vormel::kv_config {
namespace {

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's with a unique name and creates the file. The descriptor is closed
    // at once because Write reopens the file by path.
    char tmpl[] = "/tmp/vormel-kv-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // Truncating makes each case see only its own text.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

TEST_F(Lookups, Lines) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The 70000-byte lines exceed the scanner's limit. Such a line before the key hides the key,
  // while one after it does not.
  const Case cases[] = {
      {"transport=auto\n", "auto"},
      {"  transport  =  auto  \n", "auto"},
      {"Transport=auto\n", std::nullopt},
      {"transport\ntransport=x\n", "x"},  // a bare key is skipped
      {"# transport=no\ntransport=first\ntransport=second\n", "first"},
      {"transport=a=b\n", "a=b"},
      {"transport=\n", ""},
      {"aqua_first=1\r\n", std::nullopt},
      {"x=" + std::string(70000, 'y') + "\ntransport=late\n", std::nullopt},
      {"transport=early\nx=" + std::string(70000, 'y') + "\n", "early"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_EQ(Lookup(path_, "transport"), c.want) << c.text.substr(0, 40);
  }
}

// The ".none" suffix names a file that is never created.
TEST_F(Lookups, MissingFile) { EXPECT_FALSE(Lookup(path_ + ".none", "transport")); }

}  // namespace
}  // namespace vormel::kv_config
