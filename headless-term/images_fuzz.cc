// Fuzz entry for the image decoders: kitty commands (parse, chunk collection,
// payload decoding with zlib and PNG) and sixel data. The first input byte
// picks the path. Built by hand with a clang whose C++ library has a working
// std::expected (clang 16 or later with libstdc++ 12), for example:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     headless-term/images_fuzz.cc headless-term/kitty.cc headless-term/sixel.cc \
//     headless-term/image_store.cc core/base64/base64.cc core/errors/errors.cc \
//     -lfmt -lpng -lz -lcrypto -o images_fuzz
// Any driver that calls LLVMFuzzerTestOneInput works as well.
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
    case 0:
      Kitty(rest);
      break;
    case 1:
      Chunks(rest);
      break;
    default: {
      std::vector<int> params;
      if (!rest.empty()) params = {rest[0] & 3, (rest[0] >> 2) & 3};
      (void)ParseSixel(params, rest);
    }
  }
  return 0;
}
