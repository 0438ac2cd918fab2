// Fuzz entry for the image decoders: kitty commands (parse, chunk collection,
// payload decoding with zlib and PNG) and sixel data. The first input byte
// picks the path. Built and run by `make fuzz`; seed corpus:
// testdata/fuzz/images.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "headless-term/image_store.h"
#include "headless-term/kitty.h"
#include "headless-term/sixel.h"

using namespace vormel::headlessterm;

namespace {

// Small enough that a fuzz run never holds much, large enough for real images.
constexpr std::int64_t kFuzzImageBytes = 16 << 20;

void Kitty(std::string_view apc) {
  auto cmd = ParseKittyGraphics(apc);
  if (!cmd) return;
  (void)DecodeImageData(*cmd, kFuzzImageBytes);
}

// Splits the input at newlines into kitty commands run against one store.
void Chunks(std::string_view data) {
  ImageManager store;
  store.SetMaxMemory(kFuzzImageBytes);
  while (!data.empty()) {
    const auto nl = data.find('\n');
    auto cmd = ParseKittyGraphics(data.substr(0, nl));
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!cmd) continue;
    if (store.AccumulateKittyChunk(*cmd) != KittyChunk::kComplete) continue;
    auto img = DecodeImageData(*cmd, kFuzzImageBytes);
    if (!img || img->Width == 0 || img->Height == 0) continue;
    const std::uint32_t id = cmd->ImageID != 0 ? cmd->ImageID : store.Store(img->Width, img->Height, {});
    if (cmd->ImageID != 0) store.StoreWithID(id, img->Width, img->Height, std::move(img->Data));
    ImagePlacement p;
    p.ImageID = id;
    p.Row = int(cmd->SrcY);
    p.Col = int(cmd->SrcX);
    p.Rows = int(cmd->Rows);
    p.Cols = int(cmd->Cols);
    store.Place(p);
    (void)VisibleCells(p, 24, 80);
    store.DeletePlacementsBelow(int(cmd->CellOffsetY));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Kitty(rest); break;
    case 1: Chunks(rest); break;
    default: {
      std::vector<int> params;
      if (!rest.empty()) params = {rest[0] & 3, (rest[0] >> 2) & 3};
      (void)ParseSixel(params, rest);
    }
  }
  return 0;
}
