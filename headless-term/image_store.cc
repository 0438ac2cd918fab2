/*
 * Keeps decoded images by id together with their placements on the screen, and collects the chunks
 * of kitty transmissions, all guarded by one shared mutex. Read-only queries take the shared lock;
 * every method that changes state takes the exclusive one, including Image, which moves the access
 * order. Store and StoreWithID hash the pixels with SHA-256 before locking, then go through
 * insertLocked, which keeps usedMemory_ and hashToID_ in step with images_. After either call adds
 * bytes past maxMemory_, pruneLocked evicts unplaced images, oldest access first. Methods whose
 * names end in Locked expect mu_ to be held exclusively by the caller.
 */
#include "headless-term/image_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace vormel::headlessterm {

// Every CreatedAt and AccessedAt stamp in the store is read through this function, so a test that
// replaces it controls all of them.
std::function<ImageTime()> imageClock = [] { return std::chrono::system_clock::now(); };

namespace {

// EVP_Digest writes exactly 32 bytes for SHA-256, which fills out completely; n receives that
// length and is not used further.
std::array<std::uint8_t, 32> Hash(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Covered rows Row .. Row+Rows-1 and columns Col .. Col+Cols-1, in 64 bits.
std::int64_t LastRow(const ImagePlacement& p) { return std::int64_t(p.Row) + p.Rows - 1; }
// A placement with Rows or Cols of 0 gets a last index of Row-1 or Col-1, so it covers no row or
// column at all.
std::int64_t LastCol(const ImagePlacement& p) { return std::int64_t(p.Col) + p.Cols - 1; }
bool CoversRow(const ImagePlacement& p, int row) { return p.Row <= row && row <= LastRow(p); }
bool CoversCol(const ImagePlacement& p, int col) { return p.Col <= col && col <= LastCol(p); }

}  // namespace

// Clips the placement's row range to [0, screenRows) and its column range to [0, screenCols)
// separately; the two results are independent.
CellSpan VisibleCells(const ImagePlacement& p, int screenRows, int screenCols) {
  // For example, Row -5 with Rows 10 on a 24-row screen gives a = 0 and b = min(5, 24) = 5, so the
  // span is 0..5. Row INT_MAX with Rows INT_MAX gives a = INT_MAX and b = 24, so lo becomes 24 and
  // the span 24..24 is empty.
  const auto clip = [](std::int64_t first, std::int64_t count, int limit, int& lo, int& hi) {
    const std::int64_t a = std::max<std::int64_t>(first, 0);
    const std::int64_t b = std::min<std::int64_t>(first + std::max<std::int64_t>(count, 0), limit);
    // lo is capped at the limit and hi is never below lo. A range that is wholly off screen or has
    // a negative count therefore gives lo == hi, which Empty reports, rather than an inverted
    // span.
    lo = int(std::min<std::int64_t>(a, std::max(limit, 0)));
    hi = int(std::max<std::int64_t>(b, lo));
  };
  CellSpan s;
  clip(p.Row, p.Rows, screenRows, s.FirstRow, s.EndRow);
  clip(p.Col, p.Cols, screenCols, s.FirstCol, s.EndCol);
  return s;
}

void ImageManager::SetMaxMemory(std::int64_t bytes) {
  std::unique_lock lock(mu_);
  maxMemory_ = bytes;
}

std::int64_t ImageManager::MaxMemory() const {
  std::shared_lock lock(mu_);
  return maxMemory_;
}

// Removes the hash entry only if it still points at this image.
void ImageManager::forgetHashLocked(const ImageData& img) {
  // Another id may hold the same pixels under this hash; leave its entry.
  if (auto it = hashToID_.find(img.Hash); it != hashToID_.end() && it->second == img.ID) hashToID_.erase(it);
}

// Adds or replaces the entry for id, including one that StoreWithID reuses. Placements live in a
// separate map, so replacing pixels leaves the placements that point at this id in place.
void ImageManager::insertLocked(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                                std::shared_ptr<const std::vector<std::uint8_t>> data,
                                const std::array<std::uint8_t, 32>& hash) {
  // The old bytes come off the total and the old hash is dropped before the entry is overwritten,
  // so a replacement counts only its new length.
  if (auto old = images_.find(id); old != images_.end()) {
    usedMemory_ -= old->second.data.Size();
    forgetHashLocked(old->second.data);
  }
  const ImageTime now = imageClock();
  Entry& e = images_[id];
  e.data = ImageData{id, width, height, std::move(data), hash, now, now};
  e.seq = ++accessSeq_;
  // A hash already mapped to another id is repointed here; that other image stays stored but is no
  // longer found by its pixels.
  hashToID_[hash] = id;
  usedMemory_ += e.data.Size();
}

// Identical pixel bytes return the existing id and count as an access, even when width and height
// differ; the new vector is then discarded.
std::uint32_t ImageManager::Store(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> data) {
  const auto hash = Hash(data);
  std::unique_lock lock(mu_);
  // If the hash maps to an id that is no longer in images_, the lookup falls through and the
  // pixels are stored under a fresh id.
  if (auto h = hashToID_.find(hash); h != hashToID_.end()) {
    if (auto it = images_.find(h->second); it != images_.end()) {
      it->second.data.AccessedAt = imageClock();
      it->second.seq = ++accessSeq_;
      return h->second;
    }
  }
  // Ids run 1, 2, 3, ... past the highest id ever used, whether assigned here or given to
  // StoreWithID. Clear does not reset the counter.
  std::uint32_t id = nextImageID_ + 1;
  if (id == 0) id = 1;  // the counter wrapped; 0 means "none"
  nextImageID_ = id;
  insertLocked(id, width, height, std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), hash);
  // Pruning may evict the image just stored when it is unplaced and alone exceeds the cap. The id
  // is still returned, but Image(id) will then find nothing.
  if (usedMemory_ > maxMemory_) pruneLocked();
  return id;
}

void ImageManager::StoreWithID(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint8_t> data) {
  const auto hash = Hash(data);
  std::unique_lock lock(mu_);
  insertLocked(id, width, height, std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), hash);
  // Store then hands out ids after this one: StoreWithID(5) followed by Store gives 7. A lower id
  // leaves the counter unchanged.
  if (id >= nextImageID_) nextImageID_ = id + 1;
  if (usedMemory_ > maxMemory_) pruneLocked();
}

std::optional<ImageData> ImageManager::Image(std::uint32_t id) {
  // The access time changes, so lookups take the exclusive lock.
  std::unique_lock lock(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return std::nullopt;
  it->second.data.AccessedAt = imageClock();
  it->second.seq = ++accessSeq_;
  // The copy shares the pixel vector through the shared_ptr, so no pixel bytes are copied.
  return it->second.data;
}

// Images that any placement refers to are never evicted, so usedMemory_ may stay above maxMemory_
// when placed images alone exceed it.
void ImageManager::pruneLocked() {
  std::set<std::uint32_t> placed;
  for (const auto& [_, p] : placements_) placed.insert(p.ImageID);
  struct candidate {
    std::uint32_t id;
    std::uint64_t seq;
    std::int64_t size;
  };
  std::vector<candidate> candidates;
  for (const auto& [id, e] : images_)
    if (!placed.contains(id)) candidates.push_back({id, e.seq, e.data.Size()});
  // Sorting by ascending seq evicts the least recently stored or looked-up image first. For
  // example, with a cap of 1000 and two 600-byte images, only the older one goes, leaving 600.
  std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) { return a.seq < b.seq; });
  for (const candidate& c : candidates) {
    // The check runs before each eviction, so eviction stops as soon as the total fits.
    if (usedMemory_ <= maxMemory_) break;
    auto it = images_.find(c.id);
    forgetHashLocked(it->second.data);
    usedMemory_ -= c.size;
    images_.erase(it);
  }
}

std::uint32_t ImageManager::Place(ImagePlacement placement) {
  std::unique_lock lock(mu_);
  // Placement ids start at 1 in each manager and replace whatever ID the caller set. The image id
  // is not checked against images_.
  const std::uint32_t id = ++nextPlacementID_;
  placement.ID = id;
  placements_[id] = placement;
  return id;
}

// An unknown id is ignored.
void ImageManager::MovePlacement(std::uint32_t id, int row, int col) {
  std::unique_lock lock(mu_);
  if (auto it = placements_.find(id); it != placements_.end()) {
    it->second.Row = row;
    it->second.Col = col;
  }
}

std::optional<ImagePlacement> ImageManager::Placement(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = placements_.find(id);
  if (it == placements_.end()) return std::nullopt;
  return it->second;
}

std::vector<ImagePlacement> ImageManager::Placements() const {
  std::shared_lock lock(mu_);
  std::vector<ImagePlacement> out;
  out.reserve(placements_.size());
  // The placements come back in ascending id order, since placements_ is a std::map.
  for (const auto& [_, p] : placements_) out.push_back(p);
  return out;
}

template <class Pred>
void ImageManager::erasePlacementsLocked(Pred pred) {
  std::erase_if(placements_, [&](const auto& kv) { return pred(kv.second); });
}

void ImageManager::RemovePlacement(std::uint32_t id) {
  std::unique_lock lock(mu_);
  placements_.erase(id);
}

void ImageManager::RemovePlacementsForImage(std::uint32_t imageID) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return p.ImageID == imageID; });
}

// The placements of imageID are removed even when the image itself is not stored.
void ImageManager::DeleteImage(std::uint32_t imageID) {
  std::unique_lock lock(mu_);
  if (auto it = images_.find(imageID); it != images_.end()) {
    usedMemory_ -= it->second.data.Size();
    forgetHashLocked(it->second.data);
    images_.erase(it);
  }
  erasePlacementsLocked([&](const ImagePlacement& p) { return p.ImageID == imageID; });
}

// Only the collected bytes of a chunked transmission are freed here. The accumulator's id, format,
// size and More flag survive, so the next last chunk still completes that transmission. The id
// counters and maxMemory_ also keep their values.
void ImageManager::Clear() {
  std::unique_lock lock(mu_);
  images_.clear();
  placements_.clear();
  hashToID_.clear();
  usedMemory_ = 0;
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<std::uint8_t>().swap(accumulator_);
}

void ImageManager::ClearPlacements() {
  std::unique_lock lock(mu_);
  placements_.clear();
}

// Removes every placement whose rows and columns both include the given cell.
void ImageManager::DeletePlacementsByPosition(int row, int col) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return CoversRow(p, row) && CoversCol(p, col); });
}

void ImageManager::DeletePlacementsByZIndex(std::int32_t z) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return p.ZIndex == z; });
}

void ImageManager::DeletePlacementsInRow(int row) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return CoversRow(p, row); });
}

void ImageManager::DeletePlacementsInColumn(int col) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return CoversCol(p, col); });
}

// Treats the range as half-open, [firstRow, endRow), and removes each placement that overlaps it.
void ImageManager::DeletePlacementsInRowRange(int firstRow, int endRow) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return p.Row < endRow && LastRow(p) >= firstRow; });
}

// Removes each placement that reaches row or any row after it, going by its last covered row.
void ImageManager::DeletePlacementsBelow(int row) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return LastRow(p) >= row; });
}

// Looks only at the first row: a placement that starts at or before row is removed, however far
// down it reaches.
void ImageManager::DeletePlacementsAbove(int row) {
  std::unique_lock lock(mu_);
  erasePlacementsLocked([&](const ImagePlacement& p) { return p.Row <= row; });
}

std::int64_t ImageManager::UsedMemory() const {
  std::shared_lock lock(mu_);
  return usedMemory_;
}

std::size_t ImageManager::ImageCount() const {
  std::shared_lock lock(mu_);
  return images_.size();
}

std::size_t ImageManager::PlacementCount() const {
  std::shared_lock lock(mu_);
  return placements_.size();
}

KittyChunk ImageManager::AccumulateKittyChunk(KittyCommand& cmd) {
  std::unique_lock lock(mu_);
  if (cmd.More) {
    // Id, format, size and compression are remembered only from the chunk that opens a
    // transmission. Later chunks with More set do not overwrite them.
    if (accumulator_.empty() && !accumulatorDropped_) {
      accumulatorID_ = cmd.ImageID;
      accumulatorFormat_ = cmd.Format;
      accumulatorWidth_ = cmd.Width;
      accumulatorHeight_ = cmd.Height;
      accumulatorCompression_ = cmd.Compression;
    }
    accumulatorMore_ = true;
    // Once dropped, further chunks are discarded without storing anything until the last chunk
    // resets the collector.
    if (accumulatorDropped_) return KittyChunk::kPending;
    const std::size_t need = accumulator_.size() + cmd.Payload.size();
    // When the total would pass the cap, the collected bytes are freed at once rather than held
    // until the last chunk.
    if (need > kMaxKittyTransfer) {
      std::vector<std::uint8_t>().swap(accumulator_);
      accumulatorDropped_ = true;
      return KittyChunk::kPending;
    }
    // Grow by doubling but never past the cap, so the reserve stays bounded.
    if (need > accumulator_.capacity())
      accumulator_.reserve(std::min(kMaxKittyTransfer, std::max(need, accumulator_.capacity() * 2)));
    accumulator_.insert(accumulator_.end(), cmd.Payload.begin(), cmd.Payload.end());
    return KittyChunk::kPending;
  }
  // With no chunked transmission in progress, the command is already whole and is returned
  // untouched.
  if (!accumulatorMore_) return KittyChunk::kComplete;

  KittyChunk result = KittyChunk::kComplete;
  // The last chunk is checked against the cap too. For example, cap-1 collected bytes plus a
  // 2-byte last chunk is dropped.
  if (accumulatorDropped_ || accumulator_.size() + cmd.Payload.size() > kMaxKittyTransfer) {
    result = KittyChunk::kDropped;
    cmd.Payload.clear();
  } else {
    accumulator_.insert(accumulator_.end(), cmd.Payload.begin(), cmd.Payload.end());
    // The collected bytes are moved out here, and the swap below leaves accumulator_ empty with no
    // capacity in either branch.
    cmd.Payload = std::move(accumulator_);
  }
  if (cmd.ImageID == 0) cmd.ImageID = accumulatorID_;
  // Format, width and height are replaced together whenever any one of them is 0, so the last
  // chunk never mixes its own values with the first chunk's.
  if (cmd.Format == 0 || cmd.Width == 0 || cmd.Height == 0) {
    cmd.Format = accumulatorFormat_;
    cmd.Width = accumulatorWidth_;
    cmd.Height = accumulatorHeight_;
  }
  if (cmd.Compression == 0) cmd.Compression = accumulatorCompression_;
  // Resetting every field lets the next chunk open a new transmission and clears the dropped
  // state.
  std::vector<std::uint8_t>().swap(accumulator_);
  accumulatorID_ = 0;
  accumulatorMore_ = false;
  accumulatorFormat_ = 0;
  accumulatorWidth_ = 0;
  accumulatorHeight_ = 0;
  accumulatorCompression_ = 0;
  accumulatorDropped_ = false;
  return result;
}

}  // namespace vormel::headlessterm
