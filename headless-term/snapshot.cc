// Snapshots of the visible screen at one of three levels of detail, and the
// pixel data of one image.
#include "headless-term/snapshot.h"

#include <fmt/format.h>

#include <mutex>

#include "core/base64/base64.h"
#include "headless-term/image_store.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {

namespace {

using ReadLock = std::shared_lock<OpLock>;

// Styles 2 and 3 map to underline, 4 and 5 to bar, and every other value, negatives included, to
// block.
std::string cursorStyleName(int style) {
  switch (style) {
    case 2:
    case 3: return "underline";
    case 4:
    case 5: return "bar";
    default: return "block";
  }
}

// An unset colour gives an empty string; otherwise the colour is resolved and written as lowercase
// "#rrggbb" with alpha dropped, so (255, 0, 16) gives "#ff0010".
std::string colorText(Color c) {
  if (c.IsNone()) return {};
  RGBA v = resolveDefaultColor(c, true);
  return fmt::format("#{:02x}{:02x}{:02x}", v.R, v.G, v.B);
}

std::optional<SnapshotAttrs> attrsOf(const Cell& c) {
  SnapshotAttrs a;
  a.Bold = c.HasFlag(FlagBold);
  a.Dim = c.HasFlag(FlagDim);
  a.Italic = c.HasFlag(FlagItalic);
  // Only one underline style is reported, checked in this order, so curly wins over single when
  // both flags are set.
  if (c.HasFlag(FlagCurlyUnderline))
    a.Underline = "curly";
  else if (c.HasFlag(FlagDoubleUnderline))
    a.Underline = "double";
  else if (c.HasFlag(FlagDottedUnderline))
    a.Underline = "dotted";
  else if (c.HasFlag(FlagDashedUnderline))
    a.Underline = "dashed";
  else if (c.HasFlag(FlagUnderline))
    a.Underline = "single";
  // Fast blink wins over slow when both flags are set.
  if (c.HasFlag(FlagBlinkFast))
    a.Blink = "fast";
  else if (c.HasFlag(FlagBlinkSlow))
    a.Blink = "slow";
  a.Reverse = c.HasFlag(FlagReverse);
  a.Hidden = c.HasFlag(FlagHidden);
  a.Strikethrough = c.HasFlag(FlagStrikethrough);
  // A cell with no attributes yields nullopt rather than an all-false object, so plain cells carry
  // no attributes in the snapshot.
  if (a == SnapshotAttrs{}) return std::nullopt;
  return a;
}

std::optional<SnapshotLink> linkOf(const Cell& c) {
  auto link = c.GetHyperlink();
  if (!link) return std::nullopt;
  return SnapshotLink{link->ID, link->URI};
}

std::string charText(const Cell& c) {
  std::string s;
  // A zero character marks an empty cell and is shown as a space.
  AppendUTF8(s, c.Char == 0 ? ' ' : c.Char);
  return s;
}

// Splits the row into runs whose colours, attributes and link all match; a cell that differs in
// any of the five fields starts a new segment, so "ab" in red followed by "c" in blue gives two
// segments.
std::vector<SnapshotSegment> segmentsOf(const Buffer& b, int row, int cols) {
  std::vector<SnapshotSegment> out;
  std::optional<SnapshotSegment> cur;
  for (int col = 0; col < cols; col++) {
    const Cell* c = b.Cell(row, col);
    // Spacers are skipped so that a wide character appears once in the text.
    if (c == nullptr || c->IsWideSpacer()) continue;
    SnapshotSegment s;
    s.Fg = colorText(c->Fg);
    s.Bg = colorText(c->Bg);
    s.UnderlineColor = colorText(c->UnderlineColor);
    s.Attributes = attrsOf(*c);
    s.Hyperlink = linkOf(*c);
    if (!cur || cur->Fg != s.Fg || cur->Bg != s.Bg || cur->UnderlineColor != s.UnderlineColor ||
        cur->Attributes != s.Attributes || cur->Hyperlink != s.Hyperlink) {
      if (cur && !cur->Text.empty()) out.push_back(std::move(*cur));
      cur = std::move(s);
    }
    AppendUTF8(cur->Text, c->Char == 0 ? ' ' : c->Char);
  }
  if (cur && !cur->Text.empty()) out.push_back(std::move(*cur));
  return out;
}

// Gives one entry per column, spacers included, so indexes match screen columns; reserve treats a
// negative width as 0.
std::vector<SnapshotCell> cellsOf(const Buffer& b, int row, int cols) {
  std::vector<SnapshotCell> out;
  out.reserve(std::size_t(std::max(cols, 0)));
  for (int col = 0; col < cols; col++) {
    SnapshotCell s;
    const Cell* c = b.Cell(row, col);
    // A column with no cell in the buffer still gets an entry: a space with no style.
    if (c == nullptr) {
      s.Char = " ";
      out.push_back(std::move(s));
      continue;
    }
    s.Char = charText(*c);
    s.Fg = colorText(c->Fg);
    s.Bg = colorText(c->Bg);
    s.UnderlineColor = colorText(c->UnderlineColor);
    s.Attributes = attrsOf(*c);
    s.Hyperlink = linkOf(*c);
    if (auto img = c->GetImage())
      s.Image = SnapshotCellImage{img->ImageID, img->PlacementID, img->U0,     img->V0,
                                  img->U1,      img->V1,          img->ScaleX, img->ScaleY};
    s.Wide = c->HasFlag(FlagWide);
    s.WideSpacer = c->HasFlag(FlagWideSpacer);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

headlessterm::Snapshot Terminal::Snapshot(std::string_view detail) const {
  // The shared lock is held while the whole snapshot is built, so lines, cursor and images come
  // from one state; other readers may share the lock, while an exclusive holder of mu_ is kept out
  // until this returns.
  ReadLock l(mu_);
  headlessterm::Snapshot snap;
  snap.Size = SnapshotSize{rows_, cols_};
  snap.Cursor = SnapshotCursor{cursor_.Row, cursor_.Col, cursor_.Visible, cursorStyleName(cursor_.Style)};
  const Buffer& b = *activeBuffer_;
  // Rows come from the active buffer's own count, while columns come from cols_; detail values
  // other than styled and full give text only.
  for (int r = 0; r < b.Rows(); r++) {
    SnapshotLine line;
    line.Text = b.LineContent(r);
    if (detail == SnapshotDetailStyled)
      line.Segments = segmentsOf(b, r, cols_);
    else if (detail == SnapshotDetailFull)
      line.Cells = cellsOf(b, r, cols_);
    snap.Lines.push_back(std::move(line));
  }
  for (const ImagePlacement& p : images_->Placements()) {
    auto img = images_->Image(p.ImageID);
    // Placements whose image is no longer stored are left out.
    if (!img) continue;
    snap.Images.push_back(
        SnapshotImage{p.ImageID, p.ID, p.Row, p.Col, p.Rows, p.Cols, img->Width, img->Height, p.ZIndex});
  }
  return snap;
}

std::optional<ImageSnapshot> Terminal::GetImageData(std::uint32_t id) const {
  ReadLock l(mu_);
  auto img = images_->Image(id);
  // An unknown id gives nullopt; an image without pixel data still reports its size and leaves
  // Data at its default.
  if (!img) return std::nullopt;
  ImageSnapshot out;
  out.ID = img->ID;
  out.Width = img->Width;
  out.Height = img->Height;
  out.Format = "rgba";
  // Pixels are sent as standard base64 of the RGBA bytes.
  if (img->Data) out.Data = base64::StdEncoding.Encode(std::span<const std::uint8_t>(*img->Data));
  return out;
}

}  // namespace vormel::headlessterm
