// A scrollback that keeps its older lines in their compact form: about a
// ninth of the memory of MemoryScrollback for the same lines, for more work
// per scrolled line (each line is encoded once as it ages).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "headless-term/scrollback.h"

namespace vormel::headlessterm {

// In-memory scrollback for memory before speed. The newest lines (kHot of them) stay rows of cells,
// whose storage a scrolling screen trades for its own; older ones are kept
// in their compact form (headless-term/compact_line.h), about a byte a
// plain cell, so the whole ring stays in cache where rows of cells would
// not. Dropping the oldest line at the limit costs O(1) and its storage is
// reused. Line decodes an older line on demand; the rows it hands out stay
// until the next change. A limit of 0 or less means no limit.
class CompactScrollback final : public WrapScrollbackProvider {
 public:
  // More than a tee holds back, so the lines it reads again are rows.
  static constexpr std::size_t kHot = 16;

  CompactScrollback() = default;
  explicit CompactScrollback(int maxLines) : maxLines_(maxLines) {}

  void Clear() override;
  int Len() const override { return int(count_ + hotCount_); }
  std::span<const Cell> Line(int index) const override;
  int MaxLines() const override { return maxLines_; }
  Row Pop() override { return PopWrapped().first; }
  void Push(std::span<const Cell> row) override { PushWrapped(row, false); }
  void SetMaxLines(int n) override;
  // Decodes one line at a time, so a sweep holds no decoded copy.
  void VisitCells(const std::function<void(std::span<const Cell>)>& visit) const override;

  bool LineWrapped(int index) const override;
  std::pair<Row, bool> PopWrapped() override;
  void PushWrapped(std::span<const Cell> row, bool wrapped) override { PushWrappedInk(row, wrapped, row.size()); }
  void PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) override {
    (void)push(row, wrapped, ink, nullptr);
  }
  void ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) override;
  std::size_t PushWrappedTaking(Row& row, bool wrapped, std::size_t ink) override {
    return push(row, wrapped, ink, &row);
  }

  // The bytes the stored lines take, their storage included.
  std::size_t StoredBytes() const;

 private:
  struct Slot {
    std::string form;         // the cells before ink, compact
    std::uint32_t width = 0;  // cells in the row
    std::uint32_t ink = 0;    // the cells from here on are ErasedBlank()
    bool wrapped = false;
  };
  struct HotRow {
    Row cells;
    std::size_t ink = 0;  // as for Slot; kept for storage no longer in use too
    bool wrapped = false;
  };
  std::size_t push(std::span<const Cell> row, bool wrapped, std::size_t ink, Row* take);
  void store(Slot& s, std::span<const Cell> row, std::size_t ink);
  void decode(const Slot& s, Row& out) const;
  std::size_t physical(std::size_t logical) const { return (head_ + logical) % slots_.size(); }
  HotRow& hotAt(std::size_t i) { return hot_[(hotHead_ + i) % kHot]; }
  const HotRow& hotAt(std::size_t i) const { return hot_[(hotHead_ + i) % kHot]; }
  void dropOldest(std::size_t n);
  // The oldest hot row goes to the compact ring; its storage stays.
  void coolOldest();
  void linearize(std::size_t capacity);
  // Rows handed out by Line are stale once the lines change.
  void changed() {
    if (!views_.empty()) {
      std::lock_guard<std::mutex> l(viewsMu_);
      views_.clear();
    }
  }

  // The compact ring: the older lines, oldest first.
  std::vector<Slot> slots_;
  std::size_t head_ = 0;   // slot of the oldest line
  std::size_t count_ = 0;  // lines stored
  // The newest lines, after the compact ones.
  std::array<HotRow, kHot> hot_;
  std::size_t hotHead_ = 0;
  std::size_t hotCount_ = 0;
  int maxLines_ = 0;
  std::string scratch_;  // encodings are built here, then copied to their slot
  // Decoded lines by index. Readers of a terminal may call Line at once
  // under its shared lock, hence the mutex.
  mutable std::mutex viewsMu_;
  mutable std::unordered_map<std::size_t, Row> views_;
};

}  // namespace vormel::headlessterm
