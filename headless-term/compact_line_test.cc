// The scrollback keeps lines in their compact form: a line must read back
// exactly as it was pushed, whatever its cells hold, and cost no more than
// a few bytes a cell.
#include "headless-term/compact_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "headless-term/compact_scrollback.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// The rows a terminal of the given width made of the output, scrolled out
// into an unlimited scrollback.
std::vector<std::pair<Row, bool>> rowsOf(const std::string& out, int cols) {
  auto sb = std::make_shared<MemoryScrollback>(100000);
  auto t = Terminal::New({WithSize(4, cols), WithScrollback(sb), WithReflow(true)});
  t->WriteString(out + "\r\n\n\n\n\n");
  std::vector<std::pair<Row, bool>> rows;
  for (int i = 0; i < sb->Len(); i++) {
    std::span<const Cell> l = sb->Line(i);
    rows.emplace_back(Row(l.begin(), l.end()), sb->LineWrapped(i));
  }
  return rows;
}

// Any value in every field; a new look about every restyle cells and a
// character other than ASCII about every odd cells, so runs are short or
// long and end anywhere.
Row randomRow(std::mt19937& rng, std::size_t n, unsigned restyle, unsigned odd) {
  Row r(n);
  Cell cur;
  for (Cell& c : r) {
    if (rng() % restyle == 0) {
      cur.Fg = Color::FromBits(std::uint32_t(rng()));
      cur.Bg = rng() % 2 ? Color::RGB(std::uint8_t(rng()), 0, 7) : Color::Indexed(int(rng() % 256));
      cur.UnderlineColor = rng() % 2 ? Color::None() : Color::FromBits(std::uint32_t(rng()));
      cur.Flags = CellFlags(rng());
      cur.SetRawExtra(rng() % 2 ? 0 : (std::uint64_t(rng()) << 16 | std::uint64_t(rng() & 0xFFFF)));
    }
    c = cur;
    if (rng() % odd != 0) {
      c.Char = std::int32_t(0x20 + rng() % 0x60);
      continue;
    }
    switch (rng() % 5) {
      case 0: c.Char = std::int32_t(rng()); break;                    // any value, negative ones too
      case 1: c.Char = std::int32_t(0x4E00 + rng() % 0x5000); break;  // three bytes
      case 2: c.Char = std::int32_t(0x1F600 + rng() % 64); break;     // four bytes
      default: c.Char = 0; break;
    }
  }
  return r;
}

TEST(CompactLine, RandomCellsRoundTrip) {
  std::mt19937 rng(11);
  std::string form;
  const unsigned mixes[][2] = {{3, 2}, {40, 30}, {200, 1000}};
  for (int i = 0; i < 600; i++) {
    const auto [restyle, odd] = mixes[i % 3];
    Row row = randomRow(rng, rng() % 300, restyle, odd);
    form.resize(compact::Encode(row, form));
    Row back(row.size() + 3);
    ASSERT_EQ(compact::Decode(form, back.data(), back.size()), row.size()) << i;
    back.resize(row.size());
    ASSERT_TRUE(back == row) << i;
    // A form cut anywhere, or given too little room, never writes past the
    // room it was given.
    if (!row.empty()) {
      Row small(row.size() - 1);
      EXPECT_EQ(compact::Decode(form, small.data(), small.size()), SIZE_MAX);
      std::string_view cut(form.data(), rng() % form.size());
      const std::size_t n = compact::Decode(cut, back.data(), back.size());
      EXPECT_TRUE(n == SIZE_MAX || n < row.size()) << i;
    }
  }
}

TEST(CompactLine, GarbageIsRefused) {
  std::mt19937 rng(12);
  Row out(64);
  for (int i = 0; i < 2000; i++) {
    std::string junk(rng() % 40, '\0');
    for (char& c : junk) c = char(rng());
    std::size_t n = compact::Decode(junk, out.data(), out.size());
    EXPECT_TRUE(n == SIZE_MAX || n <= out.size());
  }
}

// Rows as a terminal leaves them: every way a cell gets its look.
TEST(CompactScrollback, LinesReadBackExactly) {
  struct Case {
    const char* name;
    std::string out;
    int cols;
  };
  const Case cases[] = {
      {"plain", "hello world", 20},
      {"empty rows", "\r\n\r\n", 10},
      {"colours", "\x1b[31ma\x1b[38;5;200mb\x1b[48;2;1;2;3mc\x1b[0m \x1b[1;4;58;5;9md\x1b[7me\x1b[m", 12},
      {"erased in colour", "ab\x1b[44m\x1b[K\x1b[m", 10},
      {"wide and emoji", "\xe4\xb8\xad\xe6\x96\x87x\xf0\x9f\x98\x80\x1b[32m\xe4\xb8\xad\x1b[m", 12},
      {"wide at the edge", "abcd\xe4\xb8\xad\xe4\xb8\xad", 5},
      {"soft wraps", std::string(23, 'w'), 10},
      {"marks and links", "e\xcc\x81\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", 12},
      {"line drawing", "\x1b(0lqqk\x1b(B", 10},
      {"overwritten wide", "\xe4\xb8\xad\r a", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rowsOf(c.out, c.cols);
    ASSERT_FALSE(rows.empty());
    CompactScrollback sb;
    for (const auto& [row, wrapped] : rows) {
      sb.PushWrapped(row, wrapped);
      // A loose bound is fine: the cells past it are erased blanks.
      std::size_t ink = row.size();
      while (ink > 0 && row[ink - 1] == ErasedBlank()) ink--;
      sb.PushWrappedInk(row, wrapped, std::min(ink + 1, row.size()));
    }
    ASSERT_EQ(sb.Len(), int(2 * rows.size()));
    for (int i = 0; i < sb.Len(); i++) {
      const auto& [row, wrapped] = rows[std::size_t(i / 2)];
      std::span<const Cell> got = sb.Line(i);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), row.begin(), row.end())) << "line " << i;
      EXPECT_EQ(sb.LineWrapped(i), wrapped) << "line " << i;
    }
    auto [popped, wrapped] = sb.PopWrapped();
    EXPECT_TRUE(popped == rows.back().first);
    EXPECT_EQ(wrapped, rows.back().second);
  }
}

// The views Line hands out hold together until the scrollback changes, as
// a repaint reading many lines at once relies on.
TEST(CompactScrollback, ViewsLastUntilTheNextChange) {
  CompactScrollback sb(100);
  for (int i = 0; i < 50; i++) {
    Row r(8);
    for (Cell& c : r) c.Char = 'a' + i % 26;
    sb.Push(r);
  }
  std::vector<std::span<const Cell>> views;
  for (int i = 0; i < sb.Len(); i++) views.push_back(sb.Line(i));
  for (int i = 0; i < sb.Len(); i++) {
    EXPECT_EQ(views[std::size_t(i)].data(), sb.Line(i).data());
    EXPECT_EQ(views[std::size_t(i)][0].Char, 'a' + i % 26);
  }
  Row z(8);
  for (Cell& c : z) c.Char = 'z';
  sb.Push(z);
  EXPECT_EQ(sb.Line(50)[7].Char, 'z');
  EXPECT_EQ(sb.Line(49)[0].Char, 'a' + 49 % 26);
}

// What a full 2000-line scrollback at 200 columns costs a cell.
TEST(CompactScrollback, BytesPerCell) {
  struct Case {
    const char* name;
    std::string line;
    double most;
  };
  std::mt19937 rng(3);
  std::string styled;
  for (int c = 0; c < 200; c++) {
    switch (rng() % 4) {
      case 0: styled += "\x1b[38;5;" + std::to_string(rng() % 256) + "m"; break;
      case 1: styled += "\x1b[48;2;" + std::to_string(rng() % 256) + ";9;" + std::to_string(rng() % 256) + "m"; break;
      case 2: styled += "\x1b[" + std::to_string(30 + rng() % 8) + ";" + std::to_string(1 + rng() % 9) + "m"; break;
      default: styled += "\x1b[0m"; break;
    }
    styled.push_back(char('A' + rng() % 26));
  }
  const Case cases[] = {
      {"plain", std::string(200, 'x'), 4},
      {"styled", styled + "\x1b[m", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = std::make_shared<CompactScrollback>(2000);
    auto t = Terminal::New({WithSize(50, 200), WithScrollback(sb), WithReflow(true)});
    for (int i = 0; i < 2100; i++) t->WriteString(c.line + "\r\n");
    ASSERT_EQ(sb->Len(), 2000);
    EXPECT_LE(double(sb->StoredBytes()) / (2000.0 * 200.0), c.most);
  }
}

}  // namespace
}  // namespace vormel::headlessterm
