#include "headless-term/compact_scrollback.h"

#include <algorithm>

#include "headless-term/compact_line.h"

namespace vormel::headlessterm {

namespace {

// Storage kept by a slot beyond what its line needs is given back past
// this, so a ring that once held long lines shrinks with shorter ones.
bool oversized(const std::string& s, std::size_t need) { return s.capacity() > 2 * need + 64; }

}  // namespace

void CompactScrollback::Clear() {
  changed();
  slots_.clear();
  head_ = 0;
  count_ = 0;
  // The hot rows keep their storage, and the ink that says what it holds.
  hotHead_ = 0;
  hotCount_ = 0;
}

void CompactScrollback::decode(const Slot& s, Row& out) const {
  out.resize(s.width);
  std::size_t n = compact::Decode(s.form, out.data(), std::min<std::size_t>(s.ink, s.width));
  // A form the ring made always decodes; anything else reads as blanks.
  if (n == SIZE_MAX) n = 0;
  FillErased(out.data() + n, out.size() - n);
}

std::span<const Cell> CompactScrollback::Line(int index) const {
  if (index < 0 || std::size_t(index) >= count_ + hotCount_) return {};
  if (std::size_t(index) >= count_) return hotAt(std::size_t(index) - count_).cells;
  std::lock_guard<std::mutex> l(viewsMu_);
  auto [it, fresh] = views_.try_emplace(std::size_t(index));
  if (fresh) decode(slots_[physical(std::size_t(index))], it->second);
  return it->second;
}

void CompactScrollback::VisitCells(const std::function<void(std::span<const Cell>)>& visit) const {
  Row row;
  for (std::size_t i = 0; i < count_; i++) {
    decode(slots_[physical(i)], row);
    visit(row);
  }
  for (std::size_t i = 0; i < hotCount_; i++) visit(hotAt(i).cells);
}

bool CompactScrollback::LineWrapped(int index) const {
  if (index < 0 || std::size_t(index) >= count_ + hotCount_) return false;
  if (std::size_t(index) >= count_) return hotAt(std::size_t(index) - count_).wrapped;
  return slots_[physical(std::size_t(index))].wrapped;
}

std::size_t CompactScrollback::StoredBytes() const {
  std::size_t n = slots_.capacity() * sizeof(Slot) + sizeof(hot_);
  for (const Slot& s : slots_)
    if (s.form.capacity() > std::string().capacity()) n += s.form.capacity() + 1;
  for (const HotRow& h : hot_) n += h.cells.capacity() * sizeof(Cell);
  return n;
}

void CompactScrollback::dropOldest(std::size_t n) {
  for (; n > 0 && count_ > 0; n--) {
    // Keep the storage for reuse.
    slots_[head_].form.clear();
    slots_[head_].ink = 0;
    head_ = (head_ + 1) % slots_.size();
    count_--;
  }
  if (count_ == 0) head_ = 0;
  for (; n > 0 && hotCount_ > 0; n--) {
    hotHead_ = (hotHead_ + 1) % kHot;
    hotCount_--;
  }
}

// Rebuilds the ring with the oldest line in slot 0 and room for capacity lines.
void CompactScrollback::linearize(std::size_t capacity) {
  std::vector<Slot> fresh;
  fresh.reserve(std::max(capacity, count_));
  for (std::size_t i = 0; i < count_; i++) fresh.push_back(std::move(slots_[physical(i)]));
  fresh.resize(std::max(capacity, count_));
  slots_ = std::move(fresh);
  head_ = 0;
}

void CompactScrollback::SetMaxLines(int n) {
  maxLines_ = n;
  if (n > 0 && std::size_t(Len()) > std::size_t(n)) {
    changed();
    dropOldest(std::size_t(Len()) - std::size_t(n));
  }
}

void CompactScrollback::store(Slot& s, std::span<const Cell> row, std::size_t ink) {
  ink = std::min(ink, row.size());
  // The bound may be loose: erased blanks at the end need no storing.
  static const Cell kErased = ErasedBlank();
  while (ink > 0 && row[ink - 1] == kErased) ink--;
  const std::size_t len = compact::Encode(row.first(ink), scratch_);
  if (oversized(s.form, len)) std::string().swap(s.form);
  s.form.assign(scratch_.data(), len);
  s.width = std::uint32_t(row.size());
  s.ink = std::uint32_t(ink);
  // A huge row leaves no huge scratch behind.
  if (scratch_.capacity() > (std::size_t(1) << 20)) std::string().swap(scratch_);
}

void CompactScrollback::coolOldest() {
  if (count_ == slots_.size()) {
    std::size_t cap = std::max<std::size_t>(64, slots_.size() * 2);
    if (maxLines_ > 0) cap = std::max(std::min(cap, std::size_t(maxLines_)), count_ + 1);
    linearize(cap);
  }
  HotRow& h = hotAt(0);
  Slot& s = slots_[physical(count_)];
  store(s, h.cells, h.ink);
  s.wrapped = h.wrapped;
  count_++;
  hotHead_ = (hotHead_ + 1) % kHot;
  hotCount_--;
}

std::size_t CompactScrollback::push(std::span<const Cell> row, bool wrapped, std::size_t ink, Row* take) {
  changed();
  ink = std::min(ink, row.size());
  if (maxLines_ > 0 && std::size_t(Len()) >= std::size_t(maxLines_))
    dropOldest(std::size_t(Len()) - std::size_t(maxLines_) + 1);
  if (hotCount_ == kHot) coolOldest();
  HotRow& h = hotAt(hotCount_);
  hotCount_++;
  h.wrapped = wrapped;
  if (take != nullptr && h.cells.size() == take->size()) {
    // The row's storage for the slot's, whose cells past its ink are blank.
    const std::size_t back = std::min(h.ink, h.cells.size());
    h.cells.swap(*take);
    h.ink = ink;
    return back;
  }
  if (h.cells.size() != row.size() || h.ink > h.cells.size()) {
    h.cells.assign(row.begin(), row.end());
  } else {
    // Past both inks the cells are erased blanks already.
    std::copy(row.begin(), row.begin() + std::ptrdiff_t(ink), h.cells.begin());
    if (h.ink > ink) FillErased(h.cells.data() + ink, h.ink - ink);
  }
  h.ink = ink;
  return SIZE_MAX;
}

std::pair<Row, bool> CompactScrollback::PopWrapped() {
  if (count_ + hotCount_ == 0) return {Row{}, false};
  changed();
  if (hotCount_ > 0) {
    HotRow& h = hotAt(hotCount_ - 1);
    std::pair<Row, bool> out{std::move(h.cells), h.wrapped};
    h.cells = Row{};
    h.ink = 0;
    hotCount_--;
    return out;
  }
  Slot& s = slots_[physical(count_ - 1)];
  std::pair<Row, bool> out{Row{}, s.wrapped};
  decode(s, out.first);
  s.form.clear();
  s.ink = 0;
  count_--;
  if (count_ == 0) head_ = 0;
  return out;
}

void CompactScrollback::ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) {
  std::size_t start = 0;
  if (maxLines_ > 0 && rows.size() > std::size_t(maxLines_)) start = rows.size() - std::size_t(maxLines_);
  Clear();
  slots_.resize(std::max<std::size_t>(rows.size() - start, 1));
  for (std::size_t i = start; i < rows.size(); i++) {
    store(slots_[count_], rows[i], rows[i].size());
    slots_[count_].wrapped = i < flags.size() && flags[i];
    count_++;
  }
}

}  // namespace vormel::headlessterm
