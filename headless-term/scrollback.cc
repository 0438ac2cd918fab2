#include "headless-term/scrollback.h"

#include <algorithm>

#include "headless-term/compact_line.h"

namespace vormel::headlessterm {

namespace {

// Storage kept by a slot beyond what its line needs is given back past
// this, so a ring that once held long lines shrinks with shorter ones.
bool oversized(const std::string& s, std::size_t need) { return s.capacity() > 2 * need + 64; }

}  // namespace

void MemoryScrollback::Clear() {
  changed();
  slots_.clear();
  head_ = 0;
  count_ = 0;
}

void MemoryScrollback::decode(const Slot& s, Row& out) const {
  out.resize(s.width);
  std::size_t n = compact::Decode(s.form, out.data(), std::min<std::size_t>(s.ink, s.width));
  // A form the ring made always decodes; anything else reads as blanks.
  if (n == SIZE_MAX) n = 0;
  FillErased(out.data() + n, out.size() - n);
}

std::span<const Cell> MemoryScrollback::Line(int index) const {
  if (index < 0 || std::size_t(index) >= count_) return {};
  std::lock_guard<std::mutex> l(viewsMu_);
  auto [it, fresh] = views_.try_emplace(std::size_t(index));
  if (fresh) decode(slots_[physical(std::size_t(index))], it->second);
  return it->second;
}

void MemoryScrollback::VisitCells(const std::function<void(std::span<const Cell>)>& visit) const {
  Row row;
  for (std::size_t i = 0; i < count_; i++) {
    decode(slots_[physical(i)], row);
    visit(row);
  }
}

bool MemoryScrollback::LineWrapped(int index) const {
  if (index < 0 || std::size_t(index) >= count_) return false;
  return slots_[physical(std::size_t(index))].wrapped;
}

std::size_t MemoryScrollback::StoredBytes() const {
  std::size_t n = slots_.capacity() * sizeof(Slot);
  for (const Slot& s : slots_)
    if (s.form.capacity() > std::string().capacity()) n += s.form.capacity() + 1;
  return n;
}

void MemoryScrollback::dropOldest(std::size_t n) {
  n = std::min(n, count_);
  for (std::size_t i = 0; i < n; i++) {
    // Keep the storage for reuse.
    slots_[head_].form.clear();
    slots_[head_].ink = 0;
    head_ = (head_ + 1) % slots_.size();
  }
  count_ -= n;
  if (count_ == 0) head_ = 0;
}

// Rebuilds the ring with the oldest line in slot 0 and room for capacity lines.
void MemoryScrollback::linearize(std::size_t capacity) {
  std::vector<Slot> fresh;
  fresh.reserve(std::max(capacity, count_));
  for (std::size_t i = 0; i < count_; i++) fresh.push_back(std::move(slots_[physical(i)]));
  fresh.resize(std::max(capacity, count_));
  slots_ = std::move(fresh);
  head_ = 0;
}

void MemoryScrollback::SetMaxLines(int n) {
  maxLines_ = n;
  if (n > 0 && count_ > std::size_t(n)) {
    changed();
    dropOldest(count_ - std::size_t(n));
  }
}

void MemoryScrollback::store(Slot& s, std::span<const Cell> row, std::size_t ink) {
  ink = std::min(ink, row.size());
  // The bound may be loose: erased blanks at the end need no storing.
  static const Cell kErased = ErasedBlank();
  while (ink > 0 && row[ink - 1] == kErased) ink--;
  compact::Encode(row.first(ink), scratch_);
  if (oversized(s.form, scratch_.size())) std::string().swap(s.form);
  s.form.assign(scratch_);
  s.width = std::uint32_t(row.size());
  s.ink = std::uint32_t(ink);
  // A huge row leaves no huge scratch behind.
  if (scratch_.capacity() > (std::size_t(1) << 20)) std::string().swap(scratch_);
}

void MemoryScrollback::PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) {
  changed();
  if (maxLines_ > 0 && count_ >= std::size_t(maxLines_)) {
    if (count_ > std::size_t(maxLines_)) dropOldest(count_ - std::size_t(maxLines_));
    if (slots_.size() != count_) linearize(count_);
    // Full: the oldest slot becomes the newest.
    Slot& s = slots_[head_];
    store(s, row, ink);
    s.wrapped = wrapped;
    head_ = (head_ + 1) % slots_.size();
    return;
  }
  if (count_ == slots_.size()) {
    std::size_t cap = std::max<std::size_t>(64, slots_.size() * 2);
    if (maxLines_ > 0) cap = std::min(cap, std::size_t(maxLines_));
    linearize(cap);
  }
  Slot& s = slots_[physical(count_)];
  store(s, row, ink);
  s.wrapped = wrapped;
  count_++;
}

std::pair<Row, bool> MemoryScrollback::PopWrapped() {
  if (count_ == 0) return {Row{}, false};
  changed();
  Slot& s = slots_[physical(count_ - 1)];
  std::pair<Row, bool> out{Row{}, s.wrapped};
  decode(s, out.first);
  s.form.clear();
  s.ink = 0;
  count_--;
  if (count_ == 0) head_ = 0;
  return out;
}

void MemoryScrollback::ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) {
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
