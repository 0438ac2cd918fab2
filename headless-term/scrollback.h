// Scrollback providers: where rows that leave the top of the primary screen
// go. A buffer hands a provider a view of the row; the provider copies what
// it keeps, so the buffer reuses its row storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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

// In-memory scrollback: a ring of rows, so dropping the oldest row at the
// limit costs O(1) and its storage is reused for the next row. A limit of 0
// or less means no limit.
class MemoryScrollback final : public WrapScrollbackProvider {
 public:
  MemoryScrollback() = default;
  explicit MemoryScrollback(int maxLines) : maxLines_(maxLines) {}

  void Clear() override;
  int Len() const override { return int(count_); }
  std::span<const Cell> Line(int index) const override;
  int MaxLines() const override { return maxLines_; }
  Row Pop() override { return PopWrapped().first; }
  void Push(std::span<const Cell> row) override { PushWrapped(row, false); }
  void SetMaxLines(int n) override;

  bool LineWrapped(int index) const override;
  std::pair<Row, bool> PopWrapped() override;
  void PushWrapped(std::span<const Cell> row, bool wrapped) override { PushWrappedInk(row, wrapped, row.size()); }
  void PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) override;
  void ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) override;
  // Full, the oldest row's storage goes back in exchange: no copy per line.
  std::size_t PushWrappedTaking(Row& row, bool wrapped, std::size_t ink) override;

 private:
  struct Slot {
    Row cells;
    bool wrapped = false;
    std::size_t ink = 0;  // the cells from here on are ErasedBlank()
  };
  // Copies row into the slot's storage, reading and writing only what
  // differs from the blanks both already hold past their ink.
  static void store(Slot& s, std::span<const Cell> row, std::size_t ink);
  std::size_t physical(std::size_t logical) const { return (head_ + logical) % slots_.size(); }
  void dropOldest(std::size_t n);
  void linearize(std::size_t capacity);

  std::vector<Slot> slots_;
  std::size_t head_ = 0;   // slot of the oldest row
  std::size_t count_ = 0;  // rows stored
  int maxLines_ = 0;
};

}  // namespace vormel::headlessterm
