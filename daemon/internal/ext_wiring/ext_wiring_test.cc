/*
 * Checks ConsentFrom against a table of answers, each fed from a temporary file, with standard
 * error captured through open_memstream to confirm the prompt is written exactly once whatever the
 * answer.
 */
#include "daemon/internal/ext_wiring/ext_wiring.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::ext_wiring {
namespace {

TEST(Consent, YesOnlyForYOrYesInAnyCase) {
  struct Case {
    const char* input;
    bool yes;
  };
  // Only the first line counts: "n\ny\n" is no, and any word after the y, however far past blanks,
  // makes it no.
  for (const Case& c :
       {Case{"y\n", true}, Case{"YES\n", true}, Case{"  Yes \t\n", true}, Case{"yes", true}, Case{"ye\n", false},
        Case{"yes please\n", false}, Case{"\n", false}, Case{"", false}, Case{"n\ny\n", false},
        Case{"y                                                                no\n", false}}) {
    SCOPED_TRACE(c.input);
    testsupport::TempDir tmp;
    const std::string in_path = tmp.Join("in");
    testsupport::WriteText(in_path, c.input);
    std::FILE* in = std::fopen(in_path.c_str(), "r");
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* err = ::open_memstream(&buf, &len);
    EXPECT_EQ(ConsentFrom(in, err, "remove it"), c.yes);
    std::fclose(in);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, len), "remove it? [y/N] ");
    std::free(buf);
  }
}

}  // namespace
}  // namespace vormel::ext_wiring
