// Kitty graphics commands and sixel images run against the terminal: chunked
// transmissions collected in the image store, placements at the cursor, the
// image references written into the covered cells, cursor moves, deletions
// and the kitty replies.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "headless-term/image_store.h"
#include "headless-term/kitty.h"
#include "headless-term/sixel.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {

namespace {

using ReadLock = std::shared_lock<OpLock>;
using WriteLock = std::unique_lock<OpLock>;

// The character a covered cell holds: a private-use code point.
constexpr std::int32_t kImageCellChar = 0x10EEEE;

// Kitty's counts are unsigned 32-bit; the screen works in int.
int clampToInt(std::int64_t v) { return int(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

// Rounds a / b up for non-negative a and gives 0 when b is not positive; a 45-pixel source over
// 20-pixel cells needs (45 + 19) / 20 = 3 rows.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

std::shared_ptr<ImageManager> Terminal::newImageManager() {
  auto m = std::make_shared<ImageManager>();
  m->SetMaxMemory(kDefaultImageMaxMemory);
  return m;
}

// ---- pass-throughs ----

std::optional<ImageData> Terminal::Image(std::uint32_t id) const { return images_->Image(id); }
std::vector<ImagePlacement> Terminal::ImagePlacements() const { return images_->Placements(); }
std::size_t Terminal::ImageCount() const { return images_->ImageCount(); }
std::size_t Terminal::ImagePlacementCount() const { return images_->PlacementCount(); }
std::int64_t Terminal::ImageUsedMemory() const { return images_->UsedMemory(); }
void Terminal::SetImageMaxMemory(std::int64_t bytes) { images_->SetMaxMemory(bytes); }
void Terminal::ClearImages() { images_->Clear(); }

// ---- erase steps (terminal lock held; the store's lock comes second) ----

void Terminal::clearImagePlacementsLocked() { images_->ClearPlacements(); }
void Terminal::deleteImagePlacementsBelowLocked(int row) { images_->DeletePlacementsBelow(row); }
void Terminal::deleteImagePlacementsAboveLocked(int row) { images_->DeletePlacementsAbove(row); }
void Terminal::clearImageStoreLocked() { images_->Clear(); }

// The provider pointer is copied under the read lock and called only after the lock is released,
// so the provider runs without the terminal lock held.
std::pair<int, int> Terminal::getCellSizePixels() const {
  std::shared_ptr<headlessterm::SizeProvider> p;
  {
    ReadLock l(mu_);
    p = sizeProvider_;
  }
  if (p) {
    auto [w, h] = p->CellSizePixels();
    if (w > 0 && h > 0) return {w, h};
  }
  // With no provider, or one reporting a zero or negative width or height, cells count as 10 by 20
  // pixels.
  return {10, 20};
}

// ---- kitty ----

void Terminal::handleKittyGraphics(std::string_view apc) {
  // A command that fails to parse gets no reply at all.
  auto parsed = ParseKittyGraphics(apc);
  if (!parsed) return;
  KittyCommand& cmd = *parsed;
  switch (cmd.Action) {
    case KittyActionTransmitDisplay:
      // The transmission's own More mark decides; the accumulation clears it.
      if (cmd.More) {
        // An intermediate chunk only accumulates; display runs when the chunk that ends the
        // transmission arrives.
        kittyTransmit(cmd);
        return;
      }
      // kittyTransmit may write a store-assigned ID back into cmd, so this display step places the
      // image just stored.
      kittyTransmit(cmd);
      kittyDisplay(cmd);
      break;
    case KittyActionTransmit: kittyTransmit(cmd); break;
    case KittyActionDisplay: kittyDisplay(cmd); break;
    case KittyActionDelete: kittyDelete(cmd); break;
    case KittyActionQuery:
      // A query answers OK for the ID it names unless Quiet is 2, and stores nothing whatever
      // payload it carries.
      if (cmd.Quiet < 2) writeResponse(FormatKittyResponse(cmd.ImageID, "", false));
      break;
    default: break;
  }
}

void Terminal::kittyTransmit(KittyCommand& cmd) {
  const KittyChunk chunk = images_->AccumulateKittyChunk(cmd);
  // kPending means more chunks are due, so nothing is replied yet; any result other than kPending
  // and kComplete falls through to the ENODATA reply.
  if (chunk == KittyChunk::kPending) return;
  bool ok = false;
  if (chunk == KittyChunk::kComplete) {
    // The decoded size is bounded by the smaller of the store's cap and kMaxImageBytes.
    auto img = DecodeImageData(cmd, std::min(images_->MaxMemory(), kMaxImageBytes));
    if (img && img->Width > 0 && img->Height > 0) {
      // An explicit ID is kept; otherwise Store assigns one and it is written back into cmd for
      // the reply and a following display.
      if (cmd.ImageID != 0)
        images_->StoreWithID(cmd.ImageID, img->Width, img->Height, std::move(img->Data));
      else
        cmd.ImageID = images_->Store(img->Width, img->Height, std::move(img->Data));
      ok = true;
    }
  }
  // A transmission dropped past the collector's cap decoded to nothing too.
  if (ok) {
    // Quiet 0 answers success and errors, Quiet 1 only errors, Quiet 2 nothing.
    if (cmd.Quiet == 0) writeResponse(FormatKittyResponse(cmd.ImageID, "", false));
  } else if (cmd.Quiet < 2) {
    writeResponse(FormatKittyResponse(cmd.ImageID, "ENODATA", true));
  }
}

// Explicit Cols and Rows win; otherwise the source rectangle is divided by the cell size and
// rounded up, so a 100 by 45 image with 10 by 20 cells takes 10 columns and 3 rows.
void Terminal::kittyDisplay(const KittyCommand& cmd) {
  auto img = images_->Image(cmd.ImageID);
  if (!img) {
    if (cmd.Quiet < 2) writeResponse(FormatKittyResponse(cmd.ImageID, "ENOENT", true));
    return;
  }
  auto [cellW, cellH] = getCellSizePixels();
  // A source origin past the image's edge leaves nothing to show rather
  // than wrapping around.
  const std::int64_t srcW =
      cmd.SrcW != 0 ? std::int64_t(cmd.SrcW) : std::max<std::int64_t>(0, std::int64_t(img->Width) - cmd.SrcX);
  const std::int64_t srcH =
      cmd.SrcH != 0 ? std::int64_t(cmd.SrcH) : std::max<std::int64_t>(0, std::int64_t(img->Height) - cmd.SrcY);
  // clampToInt turns a count of 4294967295 into INT_MAX, which is why sums with Col and Row below
  // are taken in 64 bits.
  const int cols = clampToInt(cmd.Cols != 0 ? std::int64_t(cmd.Cols) : ceilDiv(srcW, cellW));
  const int rows = clampToInt(cmd.Rows != 0 ? std::int64_t(cmd.Rows) : ceilDiv(srcH, cellH));

  ImagePlacement p;
  p.ImageID = img->ID;
  {
    ReadLock l(mu_);
    p.Row = cursor_.Row;
    p.Col = cursor_.Col;
  }
  p.Cols = cols;
  p.Rows = rows;
  p.SrcX = cmd.SrcX;
  p.SrcY = cmd.SrcY;
  p.SrcW = cmd.SrcW;
  p.SrcH = cmd.SrcH;
  p.ZIndex = cmd.ZIndex;
  p.OffsetX = cmd.CellOffsetX;
  p.OffsetY = cmd.CellOffsetY;
  // The store assigns the placement ID; assignImageToCells may still move the placement up and
  // update p.Row, and the cursor move below uses that updated row.
  p.ID = images_->Place(p);
  assignImageToCells(img->ID, p.ID, p, img->Width, img->Height, cellW, cellH);

  if (!cmd.DoNotMoveCursor) {
    WriteLock l(mu_);
    const std::int64_t right = std::int64_t(p.Col) + p.Cols;
    // Reaching the right margin sends the cursor to column 0 of the next row, held on the last row
    // without scrolling: 10 columns from column 70 of 80 end at 80, so row 4 becomes row 5.
    // Otherwise it stays on the row just past the image.
    if (right >= cols_) {
      cursor_.Row = std::min<std::int64_t>(std::int64_t(p.Row) + 1, rows_ - 1);
      cursor_.Col = 0;
    } else {
      cursor_.Row = std::clamp(p.Row, 0, rows_ - 1);
      cursor_.Col = int(std::max<std::int64_t>(right, 0));
    }
  }
  if (cmd.Quiet == 0) writeResponse(FormatKittyResponse(img->ID, "", false));
}

// Position selectors use the cursor as it was when the command arrived; no selector sends a reply.
void Terminal::kittyDelete(const KittyCommand& cmd) {
  int row, col;
  {
    ReadLock l(mu_);
    row = cursor_.Row;
    col = cursor_.Col;
  }
  switch (cmd.Delete) {
    case 'A': images_->Clear(); break;
    case 'a': images_->ClearPlacements(); break;
    case 'C':
    case 'c': images_->DeletePlacementsByPosition(row, col); break;
    case 'I': images_->DeleteImage(cmd.ImageID); break;
    case 'i': images_->RemovePlacementsForImage(cmd.ImageID); break;
    case 'X':
    case 'x': images_->DeletePlacementsInColumn(col); break;
    case 'Y':
    case 'y': images_->DeletePlacementsInRow(row); break;
    case 'Z':
    case 'z': images_->DeletePlacementsByZIndex(cmd.ZIndex); break;
    default: break;
  }
}

// ---- cell references ----

void Terminal::assignImageToCells(std::uint32_t imageID, std::uint32_t placementID, ImagePlacement& p,
                                  std::uint32_t imageWidth, std::uint32_t imageHeight, int cellWidth, int cellHeight) {
  // The scroll and every cell write run under one write lock, so buffer and cursor can't change in
  // between.
  WriteLock l(mu_);
  sweepAttachmentsIfDueLocked();
  const std::int64_t bottom = std::int64_t(p.Row) + p.Rows;
  // scrollBottom_ is an exclusive end: a 3-row placement at row 22 of a 24-row region gives bottom
  // 25, scrolls one line and lands at row 21.
  if (bottom > scrollBottom_) {
    // Scrolling by more than the region's height blanks it all the same.
    const std::int64_t by = std::min<std::int64_t>(bottom - scrollBottom_, scrollBottom_ - scrollTop_);
    if (by > 0) scrollActiveRegionUp(int(by));
    // Because the scroll is capped at the region height, a placement of INT_MAX rows blanks the
    // region once and is moved to scrollTop_; the store's copy is kept in step.
    p.Row = int(std::max<std::int64_t>(std::int64_t(scrollBottom_) - p.Rows, scrollTop_));
    images_->MovePlacement(placementID, p.Row, p.Col);
  }

  // On-screen pixels per source pixel: 20-pixel cells times 3 rows over a 45-pixel source give
  // 60/45, and 10 times 10 over 100 gives 1.
  const float scaleY = float(cellHeight) * float(p.Rows) / float(p.SrcH != 0 ? p.SrcH : imageHeight);
  const float scaleX = float(cellWidth) * float(p.Cols) / float(p.SrcW != 0 ? p.SrcW : imageWidth);

  // Only the cells on screen are visited, however large or far off the
  // placement is.
  Buffer& b = *activeBuffer_;
  const CellSpan span = VisibleCells(p, std::min(rows_, b.Rows()), cols_);
  if (span.Empty()) return;
  for (int r = span.FirstRow; r < span.EndRow; r++) {
    Row& line = b.RowAt(r);
    const std::int64_t dr = std::int64_t(r) - p.Row;
    // A row shorter than the screen width stops the walk at its end.
    for (int c = span.FirstCol; c < span.EndCol && std::size_t(c) < line.size(); c++) {
      const std::int64_t dc = std::int64_t(c) - p.Col;
      auto img = std::make_shared<CellImage>();
      img->PlacementID = placementID;
      img->ImageID = imageID;
      // Each cell gets its slice of the placement as fractions capped at 1; in a 10 by 3
      // placement, the cell 9 columns and 2 rows in spans U 0.9 to 1 and V 2/3 to 1.
      img->U0 = std::min(1.0f, float(dc) / float(p.Cols));
      img->V0 = std::min(1.0f, float(dr) / float(p.Rows));
      img->U1 = std::min(1.0f, float(dc + 1) / float(p.Cols));
      img->V1 = std::min(1.0f, float(dr + 1) / float(p.Rows));
      img->ScaleX = scaleX;
      img->ScaleY = scaleY;
      img->ZIndex = p.ZIndex;
      headlessterm::Cell& cell = line[std::size_t(c)];
      cell.Char = kImageCellChar;
      cell.SetImage(std::move(img), attachments_);
      cell.MarkDirty();
    }
  }
  b.SetHasDirty();
}

// ---- sixel ----

void Terminal::dispatchSixel(const Params& p, std::string_view data) {
  // The first value of every parameter group; a missing one reads as 0.
  std::vector<int> params;
  // Sub-parameters are skipped and negative values become 0, so ESC P ; 1 q yields {0, 1}.
  for (int i = 0; i < p.count; i++)
    if (!p.IsSub(i)) params.push_back(std::max(p.value[i], 0));
  SixelReceived(params, data);
}

void Terminal::SixelReceived(const std::vector<int>& params, std::string_view data) {
  // The hook gets the parameters, the data and a continuation into sixelReceivedInternal; if it
  // never calls that continuation, the image is neither decoded nor stored.
  if (Middleware* m = middleware_.get(); m && m->SixelReceived) {
    m->SixelReceived(params, data,
                     [this](const std::vector<int>& ps, std::string_view d) { sixelReceivedInternal(ps, d); });
    return;
  }
  sixelReceivedInternal(params, data);
}

void Terminal::sixelReceivedInternal(const std::vector<int>& params, std::string_view data) {
  // With sixel disabled, or on data that decodes to no pixels, nothing is stored or placed, and
  // sixel never replies.
  if (!sixelEnabled_) return;
  SixelImage six = ParseSixel(params, data);
  if (six.Width == 0 || six.Height == 0) return;
  const std::uint32_t w = six.Width, h = six.Height;
  const std::uint32_t id = images_->Store(w, h, std::move(six.Data));
  auto [cellW, cellH] = getCellSizePixels();

  ImagePlacement p;
  p.ImageID = id;
  {
    ReadLock l(mu_);
    p.Row = cursor_.Row;
    p.Col = cursor_.Col;
  }
  // The placement covers the whole image rounded up to cells: 35 by 50 pixels over 10 by 20 cells
  // take 4 columns and 3 rows.
  p.Cols = clampToInt(ceilDiv(w, cellW));
  p.Rows = clampToInt(ceilDiv(h, cellH));
  p.SrcW = w;
  p.SrcH = h;
  p.ID = images_->Place(p);
  assignImageToCells(id, p.ID, p, w, h, cellW, cellH);

  WriteLock l(mu_);
  // The cursor goes to the row below the image, clamped to the last row, and keeps its column; a
  // placement moved to row 21 with 3 rows leaves it on row 23.
  cursor_.Row = int(std::clamp<std::int64_t>(std::int64_t(p.Row) + p.Rows, 0, rows_ - 1));
}

}  // namespace vormel::headlessterm
