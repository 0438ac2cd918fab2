#include "headless-term/cell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include "core/unicode/unicode.h"

namespace vormel::headlessterm {

void FillErased(Cell* p, std::size_t n) {
  static const std::array<Cell, 256> blanks = [] {
    std::array<Cell, 256> a;
    a.fill(ErasedBlank());
    return a;
  }();
  while (n > 0) {
    std::size_t k = std::min(n, blanks.size());
    std::memcpy(static_cast<void*>(p), blanks.data(), k * sizeof(Cell));
    p += k;
    n -= k;
  }
}

// ---- attachments ----

namespace attachments {
namespace {

// An id is a slot index (low 24 bits) and the slot's generation (high 8
// bits, never 0), so a freed and reused slot does not answer an old id.
// Slots live in fixed chunks that never move, so Lookup needs no lock.
constexpr std::uint32_t kIndexBits = 24;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunks = (1u << kIndexBits) / kChunkSize;

struct Slot {
  std::atomic<std::uint32_t> id{0};  // 0 while free
  std::uint32_t generation = 0;
  Attachment a;
};

struct Store {
  std::mutex mu;
  std::array<std::atomic<Slot*>, kChunks> chunks{};
  std::uint32_t next = 1;  // index 0 stays unused
  std::vector<std::uint32_t> free;
  std::size_t live = 0;
};

Store& store() {
  static Store* s = new Store();  // lives for the process; cells may outlive statics
  return *s;
}

Slot* slotOf(std::uint32_t index) {
  Slot* chunk = store().chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index & (kChunkSize - 1)];
}

std::uint32_t allocate(Attachment a) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  std::uint32_t index;
  if (!s.free.empty()) {
    index = s.free.back();
    s.free.pop_back();
  } else {
    if (s.next > kIndexMask) return kNone;  // 16M entries in use at once
    index = s.next++;
    if (s.chunks[index >> kChunkBits].load(std::memory_order_relaxed) == nullptr)
      s.chunks[index >> kChunkBits].store(new Slot[kChunkSize], std::memory_order_release);
  }
  Slot& slot = *slotOf(index);
  slot.generation = slot.generation % 255 + 1;
  slot.a = std::move(a);
  std::uint32_t id = (slot.generation << kIndexBits) | index;
  slot.id.store(id, std::memory_order_release);
  s.live++;
  return id;
}

void release(std::span<const std::uint32_t> ids) {
  std::vector<Attachment> gone;  // destroyed after the lock is dropped
  gone.reserve(ids.size());
  Store& s = store();
  std::lock_guard lock(s.mu);
  for (std::uint32_t id : ids) {
    Slot* slot = slotOf(id & kIndexMask);
    if (slot == nullptr || slot->id.load(std::memory_order_relaxed) != id) continue;
    slot->id.store(0, std::memory_order_release);
    gone.push_back(std::move(slot->a));
    slot->a = Attachment{};
    s.free.push_back(id & kIndexMask);
    s.live--;
  }
}

}  // namespace

const Attachment* Lookup(std::uint32_t id) {
  if (id == kNone) return nullptr;
  Slot* slot = slotOf(id & kIndexMask);
  if (slot == nullptr || slot->id.load(std::memory_order_acquire) != id) return nullptr;
  return &slot->a;
}

std::size_t Live() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  return s.live;
}

}  // namespace attachments

AttachmentTable::~AttachmentTable() { attachments::release(owned_); }

std::uint32_t AttachmentTable::make(Attachment a) {
  std::uint32_t id = attachments::allocate(std::move(a));
  if (id != attachments::kNone) owned_.push_back(id);
  return id;
}

std::uint32_t AttachmentTable::Link(std::string_view id, std::string_view uri) {
  auto key = std::make_pair(std::string(id), std::string(uri));
  if (auto it = links_.find(key); it != links_.end()) return it->second;
  std::uint32_t made =
      make(Attachment{std::make_shared<const Hyperlink>(Hyperlink{key.first, key.second}), nullptr, {}});
  if (made != attachments::kNone) links_.emplace(std::move(key), made);
  return made;
}

std::uint32_t AttachmentTable::Printed(std::uint32_t base, std::uint32_t linkOnly) {
  const Attachment* a = attachments::Lookup(base);
  if (a == nullptr || !a->image) return linkOnly;
  const Attachment* l = attachments::Lookup(linkOnly);
  return make(Attachment{l ? l->link : nullptr, a->image, {}});
}

std::uint32_t AttachmentTable::WithImage(std::uint32_t base, std::shared_ptr<const CellImage> image) {
  const Attachment* a = attachments::Lookup(base);
  return make(Attachment{a ? a->link : nullptr, std::move(image), {}});
}

std::uint32_t AttachmentTable::WithMark(std::uint32_t base, char32_t mark) {
  const Attachment* a = attachments::Lookup(base);
  std::u32string marks = a ? a->marks : std::u32string();
  if (marks.size() >= attachments::kMaxMarks) return base;
  marks.push_back(mark);
  if (a != nullptr && a->image) return make(Attachment{a->link, a->image, std::move(marks)});
  // Text with marks repeats (accented letters): equal link and marks share.
  std::shared_ptr<const Hyperlink> link = a ? a->link : nullptr;
  auto key = std::make_tuple(std::uintptr_t(link.get()), marks);
  if (auto it = shared_.find(key); it != shared_.end()) return it->second;
  std::uint32_t made = make(Attachment{std::move(link), nullptr, std::move(marks)});
  if (made != attachments::kNone) shared_.emplace(std::move(key), made);
  return made;
}

void AttachmentTable::Sweep(std::vector<std::uint32_t> held) {
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  std::vector<std::uint32_t> keep, drop;
  for (std::uint32_t id : owned_) (std::binary_search(held.begin(), held.end(), id) ? keep : drop).push_back(id);
  attachments::release(drop);
  owned_ = std::move(keep);
  std::erase_if(links_, [](const auto& e) { return attachments::Lookup(e.second) == nullptr; });
  std::erase_if(shared_, [](const auto& e) { return attachments::Lookup(e.second) == nullptr; });
  sweepAt_ = std::max<std::size_t>(kMinSweep, 2 * owned_.size());
}

std::shared_ptr<const Hyperlink> Cell::GetHyperlink() const {
  const Attachment* a = attachments::Lookup(ref_);
  return a ? a->link : nullptr;
}

std::shared_ptr<const CellImage> Cell::GetImage() const {
  if (!HasImage()) return nullptr;
  const Attachment* a = attachments::Lookup(ref_);
  return a ? a->image : nullptr;
}

std::u32string_view Cell::Marks() const {
  if (!HasMarks()) return {};
  const Attachment* a = attachments::Lookup(ref_);
  return a ? std::u32string_view(a->marks) : std::u32string_view();
}

void Cell::SetAttachmentID(std::uint32_t id) {
  ref_ = id;
  const Attachment* a = attachments::Lookup(id);
  bits_ &= std::uint8_t(~(kBitImage | kBitMarks));
  if (a && a->image) bits_ |= kBitImage;
  if (a && !a->marks.empty()) bits_ |= kBitMarks;
}

// ---- palette ----

namespace {

std::array<RGBA, 256> makePalette() {
  std::array<RGBA, 256> p{};
  static constexpr std::uint8_t base[16][3] = {{0, 0, 0},       {205, 49, 49},   {13, 188, 121}, {229, 229, 16},
                                               {36, 114, 200},  {188, 63, 188},  {17, 168, 205}, {229, 229, 229},
                                               {102, 102, 102}, {241, 76, 76},   {35, 209, 139}, {245, 245, 67},
                                               {59, 142, 234},  {214, 112, 214}, {41, 184, 219}, {255, 255, 255}};
  for (int i = 0; i < 16; i++) p[i] = RGBA{base[i][0], base[i][1], base[i][2], 255};
  for (int r = 0; r < 6; r++)
    for (int g = 0; g < 6; g++)
      for (int b = 0; b < 6; b++)
        p[16 + 36 * r + 6 * g + b] = RGBA{std::uint8_t(51 * r), std::uint8_t(51 * g), std::uint8_t(51 * b), 255};
  for (int k = 0; k < 24; k++) {
    auto v = std::uint8_t(10 * k + 8);
    p[232 + k] = RGBA{v, v, v, 255};
  }
  return p;
}

const std::array<RGBA, 256> kPalette = makePalette();

RGBA dim(RGBA c) { return RGBA{std::uint8_t(c.R * 0.66), std::uint8_t(c.G * 0.66), std::uint8_t(c.B * 0.66), 255}; }

}  // namespace

const RGBA& PaletteEntry(int index) { return kPalette[std::size_t(index) & 0xFF]; }

RGBA resolveNamedColor(int name, bool isForeground) {
  if (name >= 0 && name <= 15) return kPalette[name];
  switch (name) {
    case kNamedForeground: return kDefaultForeground;
    case kNamedBackground: return kDefaultBackground;
    case kNamedCursor: return kDefaultCursor;
    case kNamedBrightForeground: return kPalette[15];
    case kNamedDimForeground: return dim(kDefaultForeground);
    default: break;
  }
  if (name >= kNamedDimBlack && name <= kNamedDimBlack + 7) return dim(kPalette[name - kNamedDimBlack]);
  return isForeground ? kDefaultForeground : kDefaultBackground;
}

RGBA resolveDefaultColor(Color c, bool isForeground) {
  switch (c.kind()) {
    case Color::kRGB: return RGBA{c.R(), c.G(), c.B(), c.A()};
    case Color::kIndexed:
      if (c.Index() >= 0 && c.Index() <= 255) return kPalette[c.Index()];
      break;
    case Color::kNamed: return resolveNamedColor(c.Name(), isForeground);
    case Color::kNone: break;
  }
  return isForeground ? kDefaultForeground : kDefaultBackground;
}

// ---- widths ----

namespace {

// Two-stage width table built once from the Unicode property tables, so a
// lookup is two loads whatever those tables cost.
constexpr std::uint32_t kBlockBits = 7;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
constexpr std::uint32_t kBlocks = (0x110000 >> kBlockBits);

// Widths as the C library's wcwidth gives them, which is what the terminals
// clients use (xterm, tmux, libvterm) go by: where this table and a client
// disagree, every cell after the character lands in another column there.
// So spacing marks take a column, Hangul medial vowels and final consonants
// join the syllable's first cell, the soft hyphen shows, and a regional
// indicator is one column (a flag, two of them, is two).
int computeWidth(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c == 0xAD) return 1;
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
  using unicode::Category;
  const auto ea = unicode::EastAsianWidth(c);
  const bool wide = ea == unicode::EastAsian::W || ea == unicode::EastAsian::F;
  switch (unicode::GeneralCategory(c)) {
    case Category::Mc: return wide ? 2 : 1;
    case Category::Mn:
    case Category::Me:
    case Category::Cf:
    case Category::Cc: return 0;
    default: break;
  }
  return wide ? 2 : 1;
}

struct WidthTable {
  std::vector<std::uint16_t> index;  // block -> first entry in data
  std::vector<std::uint8_t> data;
  WidthTable() {
    index.resize(kBlocks);
    std::map<std::vector<std::uint8_t>, std::uint16_t> seen;
    std::vector<std::uint8_t> block(kBlockSize);
    for (std::uint32_t b = 0; b < kBlocks; b++) {
      for (std::uint32_t i = 0; i < kBlockSize; i++) block[i] = std::uint8_t(computeWidth((b << kBlockBits) | i));
      auto [it, fresh] = seen.emplace(block, std::uint16_t(data.size() / kBlockSize));
      if (fresh) data.insert(data.end(), block.begin(), block.end());
      index[b] = it->second;
    }
  }
};

const WidthTable& widthTable() {
  static const WidthTable t;
  return t;
}

}  // namespace

bool WidthDisputed(char32_t c) {
  if (c < 0xA0) return false;
  using unicode::Category;
  switch (unicode::GeneralCategory(c)) {
    // Terminals that cluster graphemes fold spacing marks into the letter.
    case Category::Mc: return true;
    // Unassigned here may be assigned, at any width, in a newer table.
    case Category::Cn: return c < 0xE0000;
    // The zero-width spaces and direction marks are zero everywhere; other
    // format characters (prepended concatenation marks, the joiner that
    // glues emoji) are not.
    case Category::Cf:
      return !((c >= 0x200B && c <= 0x200C) || (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF);
    default: break;
  }
  return c == 0xAD ||
         // Variation selectors 15 and 16 switch text and emoji presentation.
         c == 0xFE0E || c == 0xFE0F ||
         // Regional indicators pair into flags; skin-tone modifiers merge.
         (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         // Widths changed between Unicode versions.
         (c >= 0x3248 && c <= 0x324F) || (c >= 0x1D300 && c <= 0x1D376) || (c >= 0x302E && c <= 0x302F) ||
         (c >= 0x16FF0 && c <= 0x16FF1);
}

int runeWidthSlow(char32_t c) {
  if (c > 0x10FFFF) return 1;
  const WidthTable& t = widthTable();
  return t.data[(std::size_t(t.index[c >> kBlockBits]) << kBlockBits) | (c & (kBlockSize - 1))];
}

}  // namespace vormel::headlessterm
