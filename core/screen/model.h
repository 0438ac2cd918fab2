// The screen model: one terminal screen as the rest of the system sees it.
// It owns a headless emulator, feeds it a session's output and shows the
// screen, the scrollback, the cursor and the alternate-screen state as rows
// of plain cells. Scrolled-off logical lines can be teed into a sink.
//
// The model takes no lock: the owner serialises every call on one model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vormel::headlessterm {
class Cell;
}

namespace vormel::screen {

enum class ColorKind : std::uint8_t { Default = 0, Standard = 1, Palette = 2, RGB = 3 };

// A cell colour; fields unused by the kind are 0, so equal bytes mean equal
// colours.
struct Color {
  ColorKind Kind = ColorKind::Default;
  std::uint8_t Index = 0;
  std::uint8_t R = 0, G = 0, B = 0;
  bool Set() const { return Kind != ColorKind::Default; }
  bool operator==(const Color&) const = default;
};

struct Attrs {
  bool Bold = false;
  bool Faint = false;
  bool Italic = false;
  bool Underline = false;
  bool Blink = false;
  bool Reverse = false;
  bool Strike = false;
  bool Conceal = false;
  // The line of an underline: 0 single, 2 double, 3 curly, 4 dotted, 5
  // dashed (the numbers of SGR 4:n); 0 without an underline.
  std::uint8_t UnderlineStyle = 0;
  // Default without an underline, which alone shows it.
  Color UnderlineColor;
  bool operator==(const Attrs&) const = default;
};

struct Cell {
  std::int32_t Rune = 0;  // 0 for a position never written
  Color FG;
  Color BG;
  screen::Attrs Attrs;
  bool WideSpacer = false;  // right half of a double-width character
  std::u32string Marks;     // combining marks shown after Rune, usually none
  bool operator==(const Cell&) const = default;
};

using Row = std::vector<Cell>;

// What a program's next output meets beyond the screen and the cursor: the
// pen it prints in, its scrolling region and the modes that place text.
struct WriteState {
  Color FG;
  Color BG;
  screen::Attrs Attrs;
  int Top = 0;     // first row of the scrolling region
  int Bottom = 0;  // the row after its last; 0 for the screen's height
  bool Origin = false;
  bool AutoWrap = true;
  bool Insert = false;
  bool operator==(const WriteState&) const = default;
};

// One logical line that left the screen, as a sink sees it: a view of the
// emulator's cells, valid during the sink's call only, so the feed hands it
// over without converting or copying it. A sink that keeps the line takes
// its cells; one that records it encodes it (EncodeLine) straight from the
// view. A sink written for a Row gets the cells, converted on the way in.
class Line {
 public:
  explicit Line(std::span<const headlessterm::Cell> cells);
  // ink: the cells from it on are blanks as a default erase leaves them, so
  // a reader that trims need not look at them.
  Line(std::span<const headlessterm::Cell> cells, std::size_t ink);
  // Up to the last cell that is not a blank in the default pen, which every
  // reader drops.
  Row Cells() const;
  operator Row() const { return Cells(); }  // NOLINT(google-explicit-constructor): row sinks keep working
  std::span<const headlessterm::Cell> EmulatorCells() const;
  std::size_t Ink() const { return ink_; }

 private:
  const headlessterm::Cell* cells_;
  std::size_t size_;
  std::size_t ink_;
};

// Receives one logical line that left the screen.
using LineSink = std::function<void(const Line&)>;
// Takes back the last line given to the sink.
using Withdraw = std::function<void()>;

class Model {
 public:
  virtual ~Model() = default;
  // (row, column, visible); the column may equal the width (pending wrap).
  virtual std::tuple<int, int, bool> Cursor() const = 0;
  virtual void Feed(std::string_view bytes) = 0;
  virtual bool InAltScreen() const = 0;
  virtual void Reset() = 0;
  virtual void Resize(int cols, int rows) = 0;
  virtual std::vector<Row> Screen() const = 0;
  virtual std::vector<Row> Scrollback(int n) const = 0;
  virtual std::uint64_t ScrolledRows() const = 0;
  // (columns, rows)
  virtual std::pair<int, int> Size() const = 0;
  virtual bool Wrapped(int row) const = 0;
  virtual WriteState Writing() const { return {}; }
};

// Optional interfaces; callers test for them with dynamic_cast.
class WrappedScrollback {
 public:
  virtual ~WrappedScrollback() = default;
  virtual std::pair<std::vector<Row>, std::vector<bool>> ScrollbackWrapped(int n) const = 0;
};
class TranscriptFlusher {
 public:
  virtual ~TranscriptFlusher() = default;
  virtual void FlushTranscript() = 0;
};
class TranscriptDurableFlusher {
 public:
  virtual ~TranscriptDurableFlusher() = default;
  virtual void FlushTranscriptDurable() = 0;
};
class OwedRowsReader {
 public:
  virtual ~OwedRowsReader() = default;
  virtual int OwedRows() const = 0;
};

// Sizes below 1 mean 80 columns and 24 rows.
std::unique_ptr<Model> NewVT(int cols, int rows);
std::unique_ptr<Model> NewVTWithTranscript(int cols, int rows, LineSink sink);
std::unique_ptr<Model> NewVTWithScrollLog(int cols, int rows, LineSink log, Withdraw withdraw);

// Renderings (render.cc).
std::string Serialize(const Model& m, int n);
std::string SerializeJoined(const Model& m, int n);
std::string EncodeLine(std::span<const Cell> row);
// The same as EncodeLine(line.Cells()), without building the cells.
std::string EncodeLine(const Line& line);
// EncodeLine(line) appended to out, whose storage a caller reuses.
void AppendEncodedLine(std::string& out, const Line& line);
std::string PlainText(const Model& m);

}  // namespace vormel::screen
