// Cells, colours, the default palette and character widths of the headless
// terminal emulator. A cell is a compact value (24 bytes): colours are packed
// into 32-bit words and the hyperlink, image slice and combining marks of a
// cell are one attachment id, so rows copy and move as plain memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vormel::headlessterm {

// Colour value: absent, a named colour, a palette index or an opaque
// red-green-blue colour. The kind sits in the top byte, the payload below.
class Color {
 public:
  enum Kind : std::uint8_t { kNone = 0, kNamed = 1, kIndexed = 2, kRGB = 3 };

  constexpr Color() = default;
  static constexpr Color None() { return Color(); }
  static constexpr Color Named(int name) { return Color(kNamed, Clamp24(name)); }
  static constexpr Color Indexed(int index) { return Color(kIndexed, Clamp24(index)); }
  static constexpr Color RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(kRGB, (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b);
  }

  constexpr Kind kind() const { return Kind(bits_ >> 24); }
  constexpr bool IsNone() const { return kind() == kNone; }
  constexpr bool IsNamed() const { return kind() == kNamed; }
  constexpr bool IsIndexed() const { return kind() == kIndexed; }
  constexpr bool IsRGB() const { return kind() == kRGB; }
  // Name of a named colour, index of an indexed colour.
  constexpr int Name() const { return int(bits_ & 0xFFFFFF); }
  constexpr int Index() const { return int(bits_ & 0xFFFFFF); }
  constexpr std::uint8_t R() const { return std::uint8_t(bits_ >> 16); }
  constexpr std::uint8_t G() const { return std::uint8_t(bits_ >> 8); }
  constexpr std::uint8_t B() const { return std::uint8_t(bits_); }
  constexpr std::uint8_t A() const { return 255; }
  constexpr std::uint32_t Bits() const { return bits_; }
  // The colour whose Bits() these are.
  static constexpr Color FromBits(std::uint32_t bits) {
    Color c;
    c.bits_ = bits;
    return c;
  }

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr Color(Kind k, std::uint32_t payload) : bits_((std::uint32_t(k) << 24) | payload) {}
  static constexpr std::uint32_t Clamp24(int v) { return v < 0 || v > 0xFFFFFF ? 0xFFFFFFu : std::uint32_t(v); }
  std::uint32_t bits_ = 0;
};

// Named colour numbers beyond the 16 standard colours.
inline constexpr int kNamedForeground = 256;
inline constexpr int kNamedBackground = 257;
inline constexpr int kNamedCursor = 258;
inline constexpr int kNamedDimBlack = 259;  // 259..266 dim black .. dim white
inline constexpr int kNamedBrightForeground = 267;
inline constexpr int kNamedDimForeground = 268;

using CellFlags = std::uint16_t;
inline constexpr CellFlags FlagBold = 0x0001;
inline constexpr CellFlags FlagDim = 0x0002;
inline constexpr CellFlags FlagItalic = 0x0004;
inline constexpr CellFlags FlagUnderline = 0x0008;
inline constexpr CellFlags FlagDoubleUnderline = 0x0010;
inline constexpr CellFlags FlagCurlyUnderline = 0x0020;
inline constexpr CellFlags FlagDottedUnderline = 0x0040;
inline constexpr CellFlags FlagDashedUnderline = 0x0080;
inline constexpr CellFlags FlagBlinkSlow = 0x0100;
inline constexpr CellFlags FlagBlinkFast = 0x0200;
inline constexpr CellFlags FlagReverse = 0x0400;
inline constexpr CellFlags FlagHidden = 0x0800;
inline constexpr CellFlags FlagStrikethrough = 0x1000;
inline constexpr CellFlags FlagWide = 0x2000;
inline constexpr CellFlags FlagWideSpacer = 0x4000;
inline constexpr CellFlags FlagDirty = 0x8000;
inline constexpr CellFlags kUnderlineFlags =
    FlagUnderline | FlagDoubleUnderline | FlagCurlyUnderline | FlagDottedUnderline | FlagDashedUnderline;

struct Hyperlink {
  std::string ID;
  std::string URI;
};

// The slice of an image drawn in one cell.
struct CellImage {
  std::uint32_t PlacementID = 0;
  std::uint32_t ImageID = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  float ScaleX = 1, ScaleY = 1;
  std::int32_t ZIndex = 0;
};

// What an attachment id stands for: the hyperlink, the image slice and the
// combining marks (shown after the cell's character) of a cell.
struct Attachment {
  std::shared_ptr<const Hyperlink> link;
  std::shared_ptr<const CellImage> image;
  std::u32string marks;
};

namespace attachments {
inline constexpr std::uint32_t kNone = 0;
// The most combining marks one cell keeps; more are dropped.
inline constexpr std::size_t kMaxMarks = 8;
// The attachment of an id, nullptr for 0 or an id no longer in use. Ids are
// process-wide, so a cell resolves without its terminal.
const Attachment* Lookup(std::uint32_t id);
// Entries in use in the whole process.
std::size_t Live();
}  // namespace attachments

// The attachments of one terminal. Each entry belongs to the table that made
// it: Sweep frees those no cell of the terminal holds any more, and the
// destructor frees them all, so memory follows what is on the screen and in
// the scrollback. A freed id resolves to nothing (ids carry a generation); a
// cell copied out of its terminal therefore resolves only while the terminal
// still holds a cell with the same attachment.
class AttachmentTable {
 public:
  AttachmentTable() = default;
  ~AttachmentTable();
  AttachmentTable(const AttachmentTable&) = delete;
  AttachmentTable& operator=(const AttachmentTable&) = delete;

  // A link-only attachment; equal ID and URI give the same id while in use.
  std::uint32_t Link(std::string_view id, std::string_view uri);
  // base with the link of linkOnly (0: none) and without marks; the image stays.
  std::uint32_t Printed(std::uint32_t base, std::uint32_t linkOnly);
  // base with this image slice.
  std::uint32_t WithImage(std::uint32_t base, std::shared_ptr<const CellImage> image);
  // base with one more combining mark; base itself when it holds kMaxMarks.
  std::uint32_t WithMark(std::uint32_t base, char32_t mark);

  std::size_t Size() const { return owned_.size(); }
  // Enough entries were made since the last sweep to make one worth its scan.
  bool SweepDue() const { return owned_.size() >= sweepAt_; }
  // held lists every id still in use (repeats allowed); the rest go.
  void Sweep(std::vector<std::uint32_t> held);

 private:
  std::uint32_t make(Attachment a);
  static constexpr std::size_t kMinSweep = 4096;
  // (link record, marks) of attachments without an image, shared by value.
  std::map<std::tuple<std::uintptr_t, std::u32string>, std::uint32_t> shared_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> links_;
  std::vector<std::uint32_t> owned_;
  std::size_t sweepAt_ = kMinSweep;
};

class Cell {
 public:
  std::int32_t Char = ' ';
  Color Fg = Color::Named(kNamedForeground);
  Color Bg = Color::Named(kNamedBackground);
  Color UnderlineColor;
  CellFlags Flags = 0;

  void Reset() { *this = Cell(); }
  bool HasFlag(CellFlags f) const { return (Flags & f) != 0; }
  void SetFlag(CellFlags f) { Flags |= f; }
  void ClearFlag(CellFlags f) { Flags &= CellFlags(~f); }
  bool IsDirty() const { return (Flags & FlagDirty) != 0; }
  void MarkDirty() { Flags |= FlagDirty; }
  void ClearDirty() { Flags &= CellFlags(~FlagDirty); }
  bool IsWide() const { return (Flags & FlagWide) != 0; }
  bool IsWideSpacer() const { return (Flags & FlagWideSpacer) != 0; }
  bool IsWrapPad() const { return (bits_ & kBitWrapPad) != 0; }
  void SetWrapPad(bool on) { bits_ = on ? (bits_ | kBitWrapPad) : (bits_ & ~kBitWrapPad); }
  // Every field, the dirty mark included, but never the pad mark.
  Cell Copy() const {
    Cell c = *this;
    c.SetWrapPad(false);
    return c;
  }
  bool HasImage() const { return (bits_ & kBitImage) != 0; }
  bool HasMarks() const { return (bits_ & kBitMarks) != 0; }

  std::shared_ptr<const Hyperlink> GetHyperlink() const;
  std::shared_ptr<const CellImage> GetImage() const;
  // The combining marks shown after Char, empty when none.
  std::u32string_view Marks() const;
  // The raw attachment id; cells with equal ids share link, image and marks.
  std::uint32_t AttachmentID() const { return ref_; }
  // A character printed into the cell: the link becomes linkOnlyID's, marks
  // go; cheap when the cell has neither image nor marks.
  void SetPrintedLink(std::uint32_t linkOnlyID, AttachmentTable& table) {
    if ((bits_ & (kBitImage | kBitMarks)) == 0)
      ref_ = linkOnlyID;
    else
      SetAttachmentID(table.Printed(ref_, linkOnlyID));
  }
  void SetImage(std::shared_ptr<const CellImage> image, AttachmentTable& table) {
    SetAttachmentID(table.WithImage(ref_, std::move(image)));
  }
  void AddMark(char32_t mark, AttachmentTable& table) { SetAttachmentID(table.WithMark(ref_, mark)); }
  void SetAttachmentID(std::uint32_t id);
  // For an id known to carry only a link (a link-only id or 0).
  void SetAttachmentIDNoImage(std::uint32_t id) {
    ref_ = id;
    bits_ &= std::uint8_t(~(kBitImage | kBitMarks));
  }

  // The private marks (pad, image, marks) and the attachment id as one
  // value, for a store that keeps cells in another form and gives them back
  // unchanged.
  std::uint64_t RawExtra() const {
    return std::uint64_t(bits_) | (std::uint64_t(spare_) << 8) | (std::uint64_t(ref_) << 16);
  }
  void SetRawExtra(std::uint64_t v) {
    bits_ = std::uint8_t(v);
    spare_ = std::uint8_t(v >> 8);
    ref_ = std::uint32_t(v >> 16);
  }

  // Everything but the character is equal: colours, flags, marks and
  // attachment. Branch-free, for scans along a row.
  bool SameLook(const Cell& o) const {
    return ((Fg.Bits() ^ o.Fg.Bits()) | (Bg.Bits() ^ o.Bg.Bits()) | (UnderlineColor.Bits() ^ o.UnderlineColor.Bits()) |
            std::uint32_t(Flags ^ o.Flags) | std::uint32_t(bits_ ^ o.bits_) | std::uint32_t(spare_ ^ o.spare_) |
            (ref_ ^ o.ref_)) == 0;
  }

  // Blank default cell: nothing but the dirty mark differs from a blank.
  bool IsBlankDefault() const {
    return (Char == 0 || Char == ' ') && (Flags & ~FlagDirty) == 0 && ref_ == 0 && UnderlineColor.IsNone() &&
           Fg == Color::Named(kNamedForeground) && Bg == Color::Named(kNamedBackground);
  }

  bool operator==(const Cell&) const = default;

 private:
  static constexpr std::uint8_t kBitWrapPad = 1;
  static constexpr std::uint8_t kBitImage = 2;
  static constexpr std::uint8_t kBitMarks = 4;
  std::uint8_t bits_ = 0;
  std::uint8_t spare_ = 0;
  std::uint32_t ref_ = 0;
};
static_assert(sizeof(Cell) == 24);
static_assert(std::is_trivially_copyable_v<Cell>);

// Sets n cells to one value. The first cell is copied onto the rest in
// doubling blocks: the generic fill of a 24-byte struct compiles to a slow
// member-by-member loop, and blanking rows is on the scrolling path.
inline void FillCells(Cell* p, std::size_t n, const Cell& v) {
  if (n == 0) return;
  p[0] = v;
  for (std::size_t done = 1; done < n;) {
    std::size_t k = std::min(done, n - done);
    std::memcpy(static_cast<void*>(p + done), p, k * sizeof(Cell));
    done += k;
  }
}

// What erasing in the default colours leaves: a blank cell carrying the
// dirty mark. Rows know how far their cells differ from it (Buffer::Ink).
inline Cell ErasedBlank() {
  Cell c;
  c.MarkDirty();
  return c;
}

// Sets n cells to ErasedBlank(), copied from a prepared block: the common
// fill, of the written part of a row, in one or a few copies.
void FillErased(Cell* p, std::size_t n);

// The current attributes and the attributes inside a saved cursor.
struct CellTemplate {
  Cell cell;
};

struct Position {
  int Row = 0;
  int Col = 0;
  bool Before(const Position& o) const { return Row < o.Row || (Row == o.Row && Col < o.Col); }
  bool Equal(const Position& o) const { return Row == o.Row && Col == o.Col; }
};

struct RGBA {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const RGBA&) const = default;
};

// The fixed default palette (256 entries).
const RGBA& PaletteEntry(int index);
inline constexpr RGBA kDefaultForeground{229, 229, 229, 255};
inline constexpr RGBA kDefaultBackground{0, 0, 0, 255};
inline constexpr RGBA kDefaultCursor{229, 229, 229, 255};

RGBA resolveDefaultColor(Color c, bool isForeground);
RGBA resolveNamedColor(int name, bool isForeground);

// Appends the UTF-8 form of a code point; invalid ones become U+FFFD.
void AppendUTF8(std::string& out, std::int32_t cp);

// Terminals are known to give this code point different widths (by table
// version, grapheme clustering or presentation), so text after it may land
// elsewhere on a client than here.
bool WidthDisputed(char32_t c);

// Display columns of a code point: 0, 1 or 2.
int runeWidthSlow(char32_t c);
inline int runeWidth(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  return runeWidthSlow(c);
}

}  // namespace vormel::headlessterm
