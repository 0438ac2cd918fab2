// Real program output recorded with script(1) (see testdata/record.sh)
// replays to the screen text a real terminal showed for the same bytes,
// scrollback included.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/testsupport/temp_dir.h"
#include "core/testsupport/term_rows.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class Corpus : public testing::TestWithParam<const char*> {};

TEST_P(Corpus, ReplaysToReferenceScreen) {
  std::string name = GetParam();
  std::string data = testsupport::ReadText("testdata/" + name + ".typescript");
  ASSERT_FALSE(data.empty()) << name;
  auto want = lines(testsupport::ReadText("testdata/" + name + ".screen"));

  // Fed whole and fed in small uneven pieces, the result is the same.
  for (std::size_t piece : {data.size(), std::size_t(7)}) {
    auto sb = std::make_shared<MemoryScrollback>(10000);
    auto t = Terminal::New({WithSize(24, 80), WithScrollback(sb)});
    for (std::size_t off = 0; off < data.size(); off += piece) t->Write(std::string_view(data).substr(off, piece));
    std::vector<std::string> got;
    for (int i = 0; i < sb->Len(); i++) got.push_back(testsupport::RowText(sb->Line(i)));
    for (int r = 0; r < t->Rows(); r++) got.push_back(t->LineContent(r));
    while (!got.empty() && got.back().empty()) got.pop_back();
    EXPECT_EQ(got, want) << name << " in pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, Corpus, testing::Values("bash", "less", "vim", "top"));

}  // namespace
}  // namespace vormel::headlessterm
