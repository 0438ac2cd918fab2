/*
 * Tests the store through ImageManager's public methods only, each test on a fresh manager. They
 * cover pixel deduplication, eviction order under the memory cap, id assignment, placement removal
 * by position, row, column, range and z-index, clipping to the screen, and chunk collection. Many
 * expected values follow from simple byte arithmetic, such as 600-byte images against caps of 1000
 * or 1300.
 */
#include "headless-term/image_store.h"

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::headlessterm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixel bytes of length n all set to v. Different values of v give different hashes, so they count
// as distinct images.
Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Leaves ID at 0 because Place assigns it, and leaves the z-index and source fields at their
// defaults.
ImagePlacement At(std::uint32_t image, int row, int col, int rows, int cols) {
  ImagePlacement p;
  p.ImageID = image;
  p.Row = row;
  p.Col = col;
  p.Rows = rows;
  p.Cols = cols;
  return p;
}

// The second Store hits the hash of the first, so the image keeps the first call's width of 2.
TEST(ImageStore, IdenticalDataIsStoredOnce) {
  ImageManager m;
  const std::uint32_t a = m.Store(2, 2, Filled(16, 1));
  const std::uint32_t b = m.Store(4, 1, Filled(16, 1));  // size not looked at
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.UsedMemory(), 16);
  EXPECT_EQ(m.ImageCount(), 1u);
  auto img = m.Image(a);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width, 2u);
  EXPECT_EQ(*img->Data, Filled(16, 1));
  EXPECT_NE(m.Store(2, 2, Filled(16, 2)), a);
}

// The first part stores 600 + 600 bytes against a cap of 1000. The older image a is evicted,
// leaving 600.
TEST(ImageStore, EvictsLeastRecentlyUsedUnplaced) {
  ImageManager m;
  m.SetMaxMemory(1000);
  const auto a = m.Store(1, 1, Filled(600, 1));
  const auto b = m.Store(1, 1, Filled(600, 2));
  EXPECT_FALSE(m.Image(a).has_value());
  EXPECT_TRUE(m.Image(b).has_value());
  EXPECT_EQ(m.UsedMemory(), 600);

  // A looked-up image counts as used.
  m.SetMaxMemory(1300);
  // With a cap of 1300, b and c together use 1200. The lookup at the next line gives b a later
  // access than c, so the fourth 600-byte image pushes the total to 1800 and c is evicted first,
  // leaving 1200.
  const auto c = m.Store(1, 1, Filled(600, 3));
  ASSERT_TRUE(m.Image(b).has_value());
  m.Store(1, 1, Filled(600, 4));
  EXPECT_TRUE(m.Image(b).has_value());
  EXPECT_FALSE(m.Image(c).has_value());
}

// Image a is placed, so it is not a candidate. b is the only unplaced image and is evicted as soon
// as it is stored.
TEST(ImageStore, PlacedImagesStay) {
  ImageManager m;
  m.SetMaxMemory(1000);
  const auto a = m.Store(1, 1, Filled(600, 1));
  m.Place(At(a, 0, 0, 1, 1));
  const auto b = m.Store(1, 1, Filled(600, 2));
  EXPECT_NE(b, 0u);
  EXPECT_FALSE(m.Image(b).has_value());
  EXPECT_TRUE(m.Image(a).has_value());
  EXPECT_EQ(m.UsedMemory(), 600);
  // The same pixels again are a new store, not a stale hash hit.
  const auto b2 = m.Store(1, 1, Filled(600, 2));
  EXPECT_NE(b2, b);
}

TEST(ImageStore, TooLargeImageRemovesItself) {
  ImageManager m;
  m.SetMaxMemory(1000);
  // 2000 bytes exceed the cap of 1000 by themselves. The image gets id 1 and is evicted within the
  // same call.
  const auto id = m.Store(1, 1, Filled(2000, 1));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(m.ImageCount(), 0u);
  EXPECT_EQ(m.UsedMemory(), 0);
}

TEST(ImageStore, StoreWithID) {
  ImageManager m;
  // StoreWithID(5) moves the counter so that Store hands out 7.
  m.StoreWithID(5, 1, 1, Filled(4, 1));
  EXPECT_EQ(m.Store(1, 1, Filled(4, 2)), 7u);

  // Replacing keeps the placements and accounts the new length only.
  const auto p = m.Place(At(5, 0, 0, 1, 1));
  // Usage is the 4 bytes of id 7 plus the new 8 bytes of id 5, so 12. The old 4 bytes of id 5 are
  // no longer counted.
  m.StoreWithID(5, 2, 1, Filled(8, 3));
  EXPECT_EQ(m.UsedMemory(), 12);
  EXPECT_TRUE(m.Placement(p).has_value());
  EXPECT_EQ(m.Image(5)->Width, 2u);
  // The replaced pixels are no longer found by hash.
  EXPECT_NE(m.Store(1, 1, Filled(4, 1)), 5u);
}

// Removing the placements of b leaves b itself stored. DeleteImage(a) then removes a's two
// placements and leaves b's 4 bytes as the total.
TEST(ImageStore, DeleteAndClear) {
  ImageManager m;
  const auto a = m.Store(1, 1, Filled(4, 1));
  const auto b = m.Store(1, 1, Filled(4, 2));
  m.Place(At(a, 0, 0, 1, 1));
  m.Place(At(a, 1, 0, 1, 1));
  const auto pb = m.Place(At(b, 2, 0, 1, 1));
  m.RemovePlacementsForImage(b);
  EXPECT_FALSE(m.Placement(pb).has_value());
  EXPECT_TRUE(m.Image(b).has_value());

  m.DeleteImage(a);
  EXPECT_FALSE(m.Image(a).has_value());
  EXPECT_EQ(m.PlacementCount(), 0u);
  EXPECT_EQ(m.UsedMemory(), 4);
  // Deleting a also dropped its hash, so its pixels come back under a new id.
  EXPECT_NE(m.Store(1, 1, Filled(4, 1)), a);

  m.Place(At(b, 0, 0, 1, 1));
  m.Clear();
  EXPECT_EQ(m.ImageCount(), 0u);
  EXPECT_EQ(m.PlacementCount(), 0u);
  EXPECT_EQ(m.UsedMemory(), 0);
  // Ids keep growing after a clear.
  EXPECT_GT(m.Store(1, 1, Filled(4, 1)), b);
}

// Two identical placements still get separate ids, numbered from 1.
TEST(ImageStore, PlacementIDs) {
  ImageManager m;
  const auto p1 = m.Place(At(1, 3, 4, 2, 2));
  const auto p2 = m.Place(At(1, 3, 4, 2, 2));
  EXPECT_EQ(p1, 1u);
  EXPECT_EQ(p2, 2u);
  EXPECT_EQ(m.Placement(p1)->ID, p1);
  m.MovePlacement(p1, 1, 2);
  EXPECT_EQ(m.Placement(p1)->Row, 1);
  EXPECT_EQ(m.Placement(p1)->Col, 2);
  m.RemovePlacement(p1);
  EXPECT_EQ(m.Placements().size(), 1u);
  m.ClearPlacements();
  EXPECT_EQ(m.PlacementCount(), 0u);
}

// Each case places one placement on a fresh manager, runs one deletion and checks whether the
// placement is gone.
TEST(ImageStore, PlacementDeletions) {
  struct Case {
    std::string name;
    std::function<void(ImageManager&)> del;
    ImagePlacement p;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"below reaches", [](ImageManager& m) { m.DeletePlacementsBelow(10); }, At(1, 8, 0, 3, 1), true},
      {"below above it", [](ImageManager& m) { m.DeletePlacementsBelow(10); }, At(1, 5, 0, 5, 1), false},
      {"above starts there", [](ImageManager& m) { m.DeletePlacementsAbove(10); }, At(1, 10, 0, 3, 1), true},
      {"above starts below", [](ImageManager& m) { m.DeletePlacementsAbove(10); }, At(1, 11, 0, 3, 1), false},
      {"position inside", [](ImageManager& m) { m.DeletePlacementsByPosition(4, 6); }, At(1, 3, 5, 2, 2), true},
      {"position right of", [](ImageManager& m) { m.DeletePlacementsByPosition(4, 7); }, At(1, 3, 5, 2, 2), false},
      {"row covered", [](ImageManager& m) { m.DeletePlacementsInRow(4); }, At(1, 3, 5, 2, 2), true},
      {"row past", [](ImageManager& m) { m.DeletePlacementsInRow(5); }, At(1, 3, 5, 2, 2), false},
      {"column covered", [](ImageManager& m) { m.DeletePlacementsInColumn(5); }, At(1, 3, 5, 2, 2), true},
      {"column before", [](ImageManager& m) { m.DeletePlacementsInColumn(4); }, At(1, 3, 5, 2, 2), false},
      {"range overlaps", [](ImageManager& m) { m.DeletePlacementsInRowRange(0, 4); }, At(1, 3, 5, 2, 2), true},
      {"range ends before", [](ImageManager& m) { m.DeletePlacementsInRowRange(0, 3); }, At(1, 3, 5, 2, 2), false},
      {"range starts after", [](ImageManager& m) { m.DeletePlacementsInRowRange(5, 9); }, At(1, 3, 5, 2, 2), false},
      {"z-index", [](ImageManager& m) { m.DeletePlacementsByZIndex(-3); },
       [] {
         auto p = At(1, 0, 0, 1, 1);
         p.ZIndex = -3;
         return p;
       }(),
       true},
      {"other z-index", [](ImageManager& m) { m.DeletePlacementsByZIndex(3); }, At(1, 0, 0, 1, 1), false},
      // Huge placements do not wrap the covered range.
      {"huge below", [](ImageManager& m) { m.DeletePlacementsBelow(5); }, At(1, INT_MAX - 1, 0, INT_MAX, 1), true},
      {"huge row", [](ImageManager& m) { m.DeletePlacementsInRow(INT_MAX); }, At(1, INT_MAX, INT_MAX, INT_MAX, INT_MAX),
       true},
      {"huge column", [](ImageManager& m) { m.DeletePlacementsInColumn(0); }, At(1, 0, INT_MAX, 1, INT_MAX), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ImageManager m;
    const auto id = m.Place(tc.p);
    tc.del(m);
    EXPECT_EQ(!m.Placement(id).has_value(), tc.removed);
  }
}

// Every case is clipped to a 24 by 80 screen. Expected cell fields are compared only when the span
// is not empty.
TEST(ImageStore, VisibleCells) {
  struct Case {
    std::string name;
    ImagePlacement p;
    CellSpan want;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"inside", At(1, 2, 3, 4, 5), {2, 6, 3, 8}, false},
      {"clipped bottom right", At(1, 22, 78, 10, 10), {22, 24, 78, 80}, false},
      {"starts above", At(1, -5, 0, 10, 1), {0, 5, 0, 1}, false},
      {"huge", At(1, 0, 0, INT_MAX, INT_MAX), {0, 24, 0, 80}, false},
      {"far below", At(1, INT_MAX, 0, INT_MAX, 1), {}, true},
      {"far above", At(1, INT_MIN, 0, 5, 1), {}, true},
      {"zero size", At(1, 3, 3, 0, 0), {}, true},
      {"negative size", At(1, 3, 3, -4, 2), {}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const CellSpan s = VisibleCells(tc.p, 24, 80);
    EXPECT_EQ(s.Empty(), tc.empty);
    if (tc.empty) continue;
    EXPECT_EQ(s.FirstRow, tc.want.FirstRow);
    EXPECT_EQ(s.EndRow, tc.want.EndRow);
    EXPECT_EQ(s.FirstCol, tc.want.FirstCol);
    EXPECT_EQ(s.EndCol, tc.want.EndCol);
  }
}

// Builds one chunk with the given payload and More flag; every other field keeps the KittyCommand
// default.
KittyCommand Chunk(std::string_view payload, bool more) {
  KittyCommand c;
  c.Payload.assign(payload.begin(), payload.end());
  c.More = more;
  return c;
}

TEST(KittyChunks, CollectedInOrder) {
  ImageManager m;
  KittyCommand first = Chunk("ab", true);
  first.ImageID = 7;
  first.Format = 24;
  first.Width = 3;
  first.Height = 1;
  first.Compression = 'z';
  EXPECT_EQ(m.AccumulateKittyChunk(first), KittyChunk::kPending);
  // The second chunk leaves its id, format and size at their defaults. The last chunk gets the
  // first chunk's values because the collector took them when the transmission opened.
  KittyCommand second = Chunk("cd", true);
  EXPECT_EQ(m.AccumulateKittyChunk(second), KittyChunk::kPending);
  KittyCommand last = Chunk("e", false);
  ASSERT_EQ(m.AccumulateKittyChunk(last), KittyChunk::kComplete);
  EXPECT_EQ(std::string(last.Payload.begin(), last.Payload.end()), "abcde");
  EXPECT_EQ(last.ImageID, 7u);
  EXPECT_EQ(last.Format, 24u);
  EXPECT_EQ(last.Width, 3u);
  EXPECT_EQ(last.Height, 1u);
  EXPECT_EQ(last.Compression, 'z');

  // The collector was reset: a single chunk is its own transmission.
  KittyCommand alone = Chunk("x", false);
  ASSERT_EQ(m.AccumulateKittyChunk(alone), KittyChunk::kComplete);
  EXPECT_EQ(alone.Payload, Bytes{'x'});
  EXPECT_EQ(alone.ImageID, 0u);
  EXPECT_EQ(alone.Format, 32u);
}

// Clear frees the bytes "abc" but leaves the pending state and id 9 in place. The last chunk
// therefore completes with only its own payload and takes id 9.
TEST(KittyChunks, ClearDropsOnlyTheBytes) {
  ImageManager m;
  KittyCommand first = Chunk("abc", true);
  first.ImageID = 9;
  m.AccumulateKittyChunk(first);
  m.Clear();
  KittyCommand last = Chunk("z", false);
  ASSERT_EQ(m.AccumulateKittyChunk(last), KittyChunk::kComplete);
  EXPECT_EQ(last.Payload, Bytes{'z'});
  EXPECT_EQ(last.ImageID, 9u);
}

TEST(KittyChunks, EndlessTransferIsDropped) {
  ImageManager m;
  KittyCommand first = Chunk("", true);
  first.ImageID = 11;
  first.Payload.assign(1 << 20, 'a');
  ASSERT_EQ(m.AccumulateKittyChunk(first), KittyChunk::kPending);
  // One mebibyte per chunk, with eight chunks more than the cap holds, so the total passes
  // kMaxKittyTransfer. Every chunk still returns kPending.
  const std::size_t chunks = kMaxKittyTransfer / (1 << 20) + 8;
  for (std::size_t i = 1; i < chunks; ++i) {
    KittyCommand c = Chunk("", true);
    c.Payload.assign(1 << 20, 'b');
    ASSERT_EQ(m.AccumulateKittyChunk(c), KittyChunk::kPending);
  }
  KittyCommand last = Chunk("end", false);
  EXPECT_EQ(m.AccumulateKittyChunk(last), KittyChunk::kDropped);
  EXPECT_EQ(last.ImageID, 11u);  // for the error reply
  EXPECT_TRUE(last.Payload.empty());

  // The next transmission starts clean.
  KittyCommand next = Chunk("ok", true);
  next.ImageID = 12;
  EXPECT_EQ(m.AccumulateKittyChunk(next), KittyChunk::kPending);
  KittyCommand done = Chunk("!", false);
  ASSERT_EQ(m.AccumulateKittyChunk(done), KittyChunk::kComplete);
  EXPECT_EQ(std::string(done.Payload.begin(), done.Payload.end()), "ok!");
  EXPECT_EQ(done.ImageID, 12u);
}

// cap-1 bytes collected plus a 2-byte last chunk is one byte over the cap, which only the check on
// the last chunk catches.
TEST(KittyChunks, LastChunkOverTheCapIsDropped) {
  ImageManager m;
  KittyCommand first = Chunk("", true);
  first.Payload.assign(kMaxKittyTransfer - 1, 'a');
  ASSERT_EQ(m.AccumulateKittyChunk(first), KittyChunk::kPending);
  KittyCommand last = Chunk("ab", false);
  EXPECT_EQ(m.AccumulateKittyChunk(last), KittyChunk::kDropped);
}

// Four threads alternate Image, which takes the exclusive lock, and Placements, which takes the
// shared lock, while the main thread adds 200 placements. The final count shows that no placement
// was lost.
TEST(ImageStore, ConcurrentLookups) {
  ImageManager m;
  const auto id = m.Store(1, 1, Filled(4, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(m.Image(id).has_value());
        m.Placements();
      }
    });
  for (int i = 0; i < 200; ++i) m.Place(At(id, i, 0, 1, 1));
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.PlacementCount(), 200u);
}

}  // namespace
}  // namespace vormel::headlessterm
