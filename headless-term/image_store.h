// The image store of a terminal: images by id with reuse of identical pixel
// data, their placements on the screen, a memory cap with eviction of the
// least recently used unplaced images, and the collected bytes of a kitty
// transmission sent in chunks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "headless-term/kitty.h"

namespace vormel::headlessterm {

using ImageTime = std::chrono::system_clock::time_point;
// The clock of the store's time stamps; tests may replace it.
extern std::function<ImageTime()> imageClock;

struct ImageData {
  std::uint32_t ID = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  // RGBA, 4 bytes a pixel, rows top first; shared with the store, never copied.
  std::shared_ptr<const std::vector<std::uint8_t>> Data;
  std::array<std::uint8_t, 32> Hash{};  // SHA-256 of Data
  ImageTime CreatedAt;
  ImageTime AccessedAt;

  std::int64_t Size() const { return Data ? std::int64_t(Data->size()) : 0; }
};

struct ImagePlacement {
  std::uint32_t ID = 0;
  std::uint32_t ImageID = 0;
  int Row = 0;
  int Col = 0;
  int Cols = 0;
  int Rows = 0;
  std::uint32_t SrcX = 0, SrcY = 0, SrcW = 0, SrcH = 0;
  std::int32_t ZIndex = 0;
  std::uint32_t OffsetX = 0, OffsetY = 0;
};

// The part of a placement that lies on a screen: rows FirstRow..EndRow-1 and
// columns FirstCol..EndCol-1; empty when nothing of it is visible.
struct CellSpan {
  int FirstRow = 0, EndRow = 0;
  int FirstCol = 0, EndCol = 0;
  bool Empty() const { return FirstRow >= EndRow || FirstCol >= EndCol; }
};
// Computed in 64-bit arithmetic, so a placement far off the screen or of a
// huge size gives only the cells it covers on screen.
CellSpan VisibleCells(const ImagePlacement& p, int screenRows, int screenCols);

// One transmission of a kitty image may arrive in many chunks; the program in
// the session decides how many, so the collected bytes are capped.
inline constexpr std::size_t kMaxKittyTransfer = std::size_t(kMaxImageBytes);

enum class KittyChunk {
  kPending,   // a chunk with more to follow was collected (or discarded)
  kComplete,  // the command now carries the whole transmission
  kDropped,   // the transmission passed kMaxKittyTransfer and was dropped
};

class ImageManager {
 public:
  ImageManager() = default;
  ImageManager(const ImageManager&) = delete;
  ImageManager& operator=(const ImageManager&) = delete;

  void SetMaxMemory(std::int64_t bytes);
  std::int64_t MaxMemory() const;

  std::uint32_t Store(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> data);
  void StoreWithID(std::uint32_t id, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> data);
  std::optional<ImageData> Image(std::uint32_t id);

  std::uint32_t Place(ImagePlacement placement);
  // Moves a stored placement (after the screen scrolled under it).
  void MovePlacement(std::uint32_t id, int row, int col);
  std::optional<ImagePlacement> Placement(std::uint32_t id) const;
  std::vector<ImagePlacement> Placements() const;
  void RemovePlacement(std::uint32_t id);
  void RemovePlacementsForImage(std::uint32_t imageID);
  void DeleteImage(std::uint32_t imageID);
  void Clear();
  void ClearPlacements();

  void DeletePlacementsByPosition(int row, int col);
  void DeletePlacementsByZIndex(std::int32_t z);
  void DeletePlacementsInRow(int row);
  void DeletePlacementsInColumn(int col);
  void DeletePlacementsInRowRange(int firstRow, int endRow);
  void DeletePlacementsBelow(int row);
  void DeletePlacementsAbove(int row);

  std::int64_t UsedMemory() const;
  std::size_t ImageCount() const;
  std::size_t PlacementCount() const;

  // The chunk step of a kitty transmission. A chunk with More set is
  // collected and gives kPending. The last chunk of a chunked transmission
  // gets the collected bytes in front of its payload and takes the first
  // chunk's id, format, size and compression where its own are 0; the
  // collector is then reset. A transmission whose bytes pass
  // kMaxKittyTransfer is dropped: its later chunks are discarded and its
  // last chunk gives kDropped (carrying the remembered id for the reply).
  KittyChunk AccumulateKittyChunk(KittyCommand& cmd);

 private:
  struct Entry {
    ImageData data;
    std::uint64_t seq = 0;  // access order, for eviction among equal times
  };

  void insertLocked(std::uint32_t id, std::uint32_t width, std::uint32_t height,
                    std::shared_ptr<const std::vector<std::uint8_t>> data, const std::array<std::uint8_t, 32>& hash);
  void forgetHashLocked(const ImageData& img);
  void pruneLocked();
  template <class Pred>
  void erasePlacementsLocked(Pred pred);

  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, Entry> images_;
  std::map<std::uint32_t, ImagePlacement> placements_;
  std::map<std::array<std::uint8_t, 32>, std::uint32_t> hashToID_;
  std::uint32_t nextImageID_ = 0;
  std::uint32_t nextPlacementID_ = 0;
  std::int64_t maxMemory_ = kDefaultImageMaxMemory;
  std::int64_t usedMemory_ = 0;
  std::uint64_t accessSeq_ = 0;

  std::vector<std::uint8_t> accumulator_;
  std::uint32_t accumulatorID_ = 0;
  bool accumulatorMore_ = false;
  KittyFormat accumulatorFormat_ = 0;
  std::uint32_t accumulatorWidth_ = 0;
  std::uint32_t accumulatorHeight_ = 0;
  std::uint8_t accumulatorCompression_ = 0;
  bool accumulatorDropped_ = false;
};

}  // namespace vormel::headlessterm
