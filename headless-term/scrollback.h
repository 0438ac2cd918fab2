// Scrollback providers: where rows that leave the top of the primary screen
// go. A buffer hands a provider a view of the row; the provider copies what
// it keeps, so the buffer reuses its row storage.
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

#include "headless-term/cell.h"

namespace vormel::headlessterm {

using Row = std::vector<Cell>;

class ScrollbackProvider {
 public:
  virtual ~ScrollbackProvider() = default;
  virtual void Clear() = 0;
  virtual int Len() const = 0;
  // The stored row at index (0 is the oldest); empty outside 0..Len-1. The
  // view is valid until the next change of the provider.
  virtual std::span<const Cell> Line(int index) const = 0;
  virtual int MaxLines() const = 0;
  virtual Row Pop() = 0;
  virtual void Push(std::span<const Cell> row) = 0;
  virtual void SetMaxLines(int n) = 0;
  // Hands every row of cells the provider keeps to visit, so the terminal
  // knows which cell attachments are still in use. A provider that keeps
  // cells beyond its lines must hand those over too.
  virtual void VisitCells(const std::function<void(std::span<const Cell>)>& visit) const {
    for (int i = 0; i < Len(); i++) visit(Line(i));
  }
};

class WrapScrollbackProvider : public ScrollbackProvider {
 public:
  virtual bool LineWrapped(int index) const = 0;
  // (row, wrapped); (empty, false) when empty.
  virtual std::pair<Row, bool> PopWrapped() = 0;
  virtual void PushWrapped(std::span<const Cell> row, bool wrapped) = 0;
  // PushWrapped of a row whose cells from ink on are ErasedBlank(): a
  // provider may skip reading them.
  virtual void PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) {
    (void)ink;
    PushWrapped(row, wrapped);
  }
  virtual void ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) = 0;
  // PushWrappedInk of a row the caller blanks next, so the provider may
  // take its storage: it swaps row with storage of the same size it no
  // longer needs and returns that storage's ink (its cells from there on are
  // ErasedBlank()); SIZE_MAX when it copied and left row as it was.
  virtual std::size_t PushWrappedTaking(Row& row, bool wrapped, std::size_t ink) {
    PushWrappedInk(row, wrapped, ink);
    return SIZE_MAX;
  }
};

// Keeps nothing; a buffer never pushes into it because its limit is 0.
class NoopScrollback final : public ScrollbackProvider {
 public:
  void Clear() override {}
  int Len() const override { return 0; }
  std::span<const Cell> Line(int) const override { return {}; }
  int MaxLines() const override { return 0; }
  Row Pop() override { return {}; }
  void Push(std::span<const Cell>) override {}
  void SetMaxLines(int) override {}
};

// In-memory scrollback. The newest lines (kHot of them) stay rows of cells,
// whose storage a scrolling screen trades for its own; older ones are kept
// in their compact form (headless-term/compact_line.h), about a byte a
// plain cell, so the whole ring stays in cache where rows of cells would
// not. Dropping the oldest line at the limit costs O(1) and its storage is
// reused. Line decodes an older line on demand; the rows it hands out stay
// until the next change. A limit of 0 or less means no limit.
class MemoryScrollback final : public WrapScrollbackProvider {
 public:
  // More than a tee holds back, so the lines it reads again are rows.
  static constexpr std::size_t kHot = 16;

  MemoryScrollback() = default;
  explicit MemoryScrollback(int maxLines) : maxLines_(maxLines) {}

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
