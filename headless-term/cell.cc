#include "headless-term/cell.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "core/unicode/unicode.h"

namespace vormel::headlessterm {

// ---- attachments ----

namespace attachments {
namespace {

// Entries live in fixed chunks that never move, so Lookup needs no lock.
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunks = 256;  // about a million entries
constexpr std::size_t kMaxTextBytes = 64u << 20;

struct Table {
  std::mutex mu;
  std::array<std::atomic<Attachment*>, kChunks> chunks{};
  std::uint32_t next = 1;  // 0 means none
  std::size_t textBytes = 0;
  std::map<std::pair<const void*, const void*>, std::uint32_t> byPointers;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Hyperlink>, std::less<>> links;
};

Table& table() {
  static Table* t = new Table();  // lives for the process; cells may outlive statics
  return *t;
}

std::uint32_t internLocked(Table& t, std::shared_ptr<const Hyperlink> link,
                           std::shared_ptr<const CellImage> image) {
  auto key = std::make_pair(static_cast<const void*>(link.get()), static_cast<const void*>(image.get()));
  if (auto it = t.byPointers.find(key); it != t.byPointers.end()) return it->second;
  if (t.next >= kChunks * kChunkSize) return kNone;
  std::uint32_t id = t.next;
  Attachment* chunk = t.chunks[id >> kChunkBits].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Attachment[kChunkSize];
    t.chunks[id >> kChunkBits].store(chunk, std::memory_order_release);
  }
  chunk[id & (kChunkSize - 1)] = Attachment{std::move(link), std::move(image)};
  t.next++;
  t.byPointers.emplace(key, id);
  return id;
}

}  // namespace

std::uint32_t Intern(std::shared_ptr<const Hyperlink> link, std::shared_ptr<const CellImage> image) {
  if (!link && !image) return kNone;
  Table& t = table();
  std::lock_guard lock(t.mu);
  return internLocked(t, std::move(link), std::move(image));
}

std::uint32_t InternHyperlink(std::string_view id, std::string_view uri) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::shared_ptr<const Hyperlink> link;
  auto key = std::make_pair(std::string(id), std::string(uri));
  if (auto it = t.links.find(key); it != t.links.end()) {
    link = it->second;
  } else {
    if (t.textBytes + id.size() + uri.size() > kMaxTextBytes) return kNone;
    t.textBytes += id.size() + uri.size();
    link = std::make_shared<const Hyperlink>(Hyperlink{key.first, key.second});
    t.links.emplace(std::move(key), link);
  }
  return internLocked(t, std::move(link), nullptr);
}

const Attachment* Lookup(std::uint32_t id) {
  if (id == kNone || id >= kChunks * kChunkSize) return nullptr;
  Attachment* chunk = table().chunks[id >> kChunkBits].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  return &chunk[id & (kChunkSize - 1)];
}

}  // namespace attachments

std::shared_ptr<const Hyperlink> Cell::GetHyperlink() const {
  const Attachment* a = attachments::Lookup(ref_);
  return a ? a->link : nullptr;
}

std::shared_ptr<const CellImage> Cell::GetImage() const {
  if (!HasImage()) return nullptr;
  const Attachment* a = attachments::Lookup(ref_);
  return a ? a->image : nullptr;
}

void Cell::SetAttachmentID(std::uint32_t id) {
  ref_ = id;
  const Attachment* a = attachments::Lookup(id);
  bits_ = (a && a->image) ? (bits_ | kBitImage) : (bits_ & ~kBitImage);
}

void Cell::setHyperlinkKeepingImage(std::uint32_t linkOnlyID) {
  const Attachment* link = attachments::Lookup(linkOnlyID);
  SetAttachmentID(attachments::Intern(link ? link->link : nullptr, GetImage()));
}

void Cell::SetHyperlink(std::shared_ptr<const Hyperlink> link) {
  SetAttachmentID(attachments::Intern(std::move(link), GetImage()));
}

void Cell::SetImage(std::shared_ptr<const CellImage> image) {
  SetAttachmentID(attachments::Intern(GetHyperlink(), std::move(image)));
}

// ---- palette ----

namespace {

std::array<RGBA, 256> makePalette() {
  std::array<RGBA, 256> p{};
  static constexpr std::uint8_t base[16][3] = {
      {0, 0, 0},       {205, 49, 49},   {13, 188, 121}, {229, 229, 16}, {36, 114, 200},  {188, 63, 188},
      {17, 168, 205},  {229, 229, 229}, {102, 102, 102}, {241, 76, 76}, {35, 209, 139},  {245, 245, 67},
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

RGBA dim(RGBA c) {
  return RGBA{std::uint8_t(c.R * 0.66), std::uint8_t(c.G * 0.66), std::uint8_t(c.B * 0.66), 255};
}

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

int computeWidth(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  using unicode::Category;
  switch (unicode::GeneralCategory(c)) {
    case Category::Mn:
    case Category::Mc:
    case Category::Me:
    case Category::Cf:
    case Category::Cc: return 0;
    default: break;
  }
  if ((c >= 0x1F1E6 && c <= 0x1F1FF)) return 2;
  auto ea = unicode::EastAsianWidth(c);
  if (ea == unicode::EastAsian::W || ea == unicode::EastAsian::F) return 2;
  return 1;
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

int runeWidthSlow(char32_t c) {
  if (c > 0x10FFFF) return 1;
  const WidthTable& t = widthTable();
  return t.data[(std::size_t(t.index[c >> kBlockBits]) << kBlockBits) | (c & (kBlockSize - 1))];
}

}  // namespace vormel::headlessterm
