/*
 * Turns kitty graphics APC strings into KittyCommand records and their payloads into RGBA pixels.
 * ParseKittyGraphics reads the comma-separated key=value control data and base64-decodes the
 * payload after the first ';'. DecodeImageData then optionally inflates the payload with zlib and
 * dispatches on the format to raw RGB, raw RGBA or libpng. One byte limit, derived from maxBytes,
 * bounds both the inflated size and a PNG's width*height*4, and both are checked before
 * allocation. PNG output is premultiplied by alpha; raw formats pass through. FormatKittyResponse
 * builds the reply text.
 */
#include "headless-term/kitty.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/base64/base64.h"

namespace vormel::headlessterm {
namespace {

// Unsigned decimal of at most 32 bits: a value that is not a number reads as
// 0, one past the range as the largest value.
std::uint32_t ParseU32(std::string_view v) {
  // Examples: "123" gives 123, "12a" gives 0, and "4294967296" gives UINT32_MAX. Checking after
  // each digit keeps n far below 64-bit overflow.
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + std::uint64_t(c - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return std::uint32_t(n);
}

// Signed decimal of 32 bits with an optional sign; past the range it
// saturates towards the sign.
std::int32_t ParseI32(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + std::uint64_t(c - '0');
    if (n > UINT32_MAX) break;
  }
  // Example: "-2147483648" gives n = 2^31, which maps to INT32_MIN; "-5" gives -5.
  if (neg) return n >= (std::uint64_t(1) << 31) ? INT32_MIN : -std::int32_t(n);
  return n > std::uint64_t(INT32_MAX) ? INT32_MAX : std::int32_t(n);
}

// Writes digits backwards from the end of the buffer. The largest 128-bit value has 39 digits, so
// 48 bytes suffice, and the do-while gives "0" for zero.
std::string Decimal(unsigned __int128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// A zero or negative maxBytes gives limit 0: any inflated byte, or any PNG with nonzero
// dimensions, is then refused.
std::size_t Limit(std::int64_t maxBytes) { return maxBytes <= 0 ? 0 : std::size_t(maxBytes); }

// Inflates a zlib stream into at most limit bytes.
errors::Result<std::vector<std::uint8_t>> Inflate(std::span<const std::uint8_t> in, std::size_t limit) {
  const auto readerFail = [](std::string_view text) {
    return errors::Fail(errors::Wrap("failed to create zlib reader", errors::New(std::string(text))));
  };
  // Checks the two-byte zlib header before inflateInit. The method must be deflate (8), the window
  // field at most 7, the 16-bit header a multiple of 31, and no preset dictionary. Example: 0x78
  // 0x9C gives 30876 = 31*996, which passes.
  if (in.empty()) return readerFail("EOF");
  if (in.size() < 2) return readerFail("unexpected EOF");
  if ((in[0] & 0x0F) != Z_DEFLATED || (in[0] >> 4) > 7 || ((unsigned(in[0]) << 8) | in[1]) % 31 != 0)
    return readerFail("zlib: invalid header");
  if ((in[1] & 0x20) != 0) return readerFail("zlib: invalid dictionary");

  const auto fail = [](std::string text) {
    return errors::Fail(errors::Wrap("failed to decompress data", errors::New(std::move(text))));
  };
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("zlib: out of memory");
  // Ends the stream on every return after a successful init.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<std::uint8_t> out;
  std::size_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    // avail_in is a uInt, so input is fed in slices of at most UINT_MAX bytes.
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - fed, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(in.data() + fed);
      zs.avail_in = uInt(n);
      fed += n;
    }
    std::uint8_t probe = 0;
    bool probing = false;
    // When the buffer is full it doubles, to at least 64 KiB, capped at limit. Example: with limit
    // 100000 the sizes are 65536 and then 100000.
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // The room is used up: one more byte of output means too much.
        probing = true;
      } else {
        out.resize(std::min(limit, std::max<std::size_t>(out.size() * 2, 64 << 10)));
      }
    }
    // A one-byte probe tells a stream of exactly limit bytes, which ends with got 0 and
    // Z_STREAM_END, from one that has more.
    if (probing) {
      zs.next_out = &probe;
      zs.avail_out = 1;
    } else {
      zs.next_out = out.data() + produced;
      zs.avail_out = uInt(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    }
    const uInt room = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = room - zs.avail_out;
    if (probing && got > 0) return fail(fmt::format("zlib: decompressed data exceeds {} bytes", limit));
    if (!probing) produced += got;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_NEED_DICT) return fail("zlib: invalid dictionary");
    if (ret == Z_DATA_ERROR) {
      const std::string_view msg = zs.msg ? zs.msg : "corrupt input";
      if (msg == "incorrect data check") return fail("zlib: invalid checksum");
      return fail(fmt::format("flate: corrupt input: {}", msg));
    }
    if (ret == Z_MEM_ERROR) return fail("zlib: out of memory");
    // All input has been fed and inflate either could not progress or left output room without
    // reaching the stream end, so the stream is truncated.
    if (zs.avail_in == 0 && fed == in.size() && (ret == Z_BUF_ERROR || zs.avail_out > 0)) return fail("unexpected EOF");
  }
  // Drops the unused part of the last growth step.
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

// libpng reports errors by a long jump; everything the jump crosses is
// trivially destructible, and the decoded pixels live in the caller's job.
struct PngJob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Read offset into data, advanced by PngRead.
  std::size_t pos = 0;
  std::size_t limit = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t>* pixels = nullptr;  // RGBA out, 8 bits a channel
  std::vector<std::uint8_t>* wide = nullptr;    // 16-bit work rows
  // Error text, filled by PngError or RunPng and truncated to 199 characters.
  char message[200] = {};
};

// A short read raises png_error, which reaches PngError and long-jumps back to RunPng's setjmp.
void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->size - job->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(out, job->data + job->pos, n);
  job->pos += n;
}

// Saves the message in the job before jumping, because the error path in RunPng returns only
// false.
[[noreturn]] void PngError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop decoding.
void PngWarning(png_structp, png_const_charp) {}

// Colour premultiplied by alpha in 16 bits, then its high byte: what a
// decoder handing out premultiplied 16-bit channels gives.
inline std::uint8_t Premul16(std::uint32_t c16, std::uint32_t a16) { return std::uint8_t((c16 * a16 / 0xFFFF) >> 8); }

// Widens each channel to 16 bits by multiplying by 0x101, so 8-bit and 16-bit images share
// Premul16. Fully opaque pixels are skipped. Example: colour 200 at alpha 128 gives
// 51400*32896/65535 = 25800, then >> 8 = 100.
void Premultiply8(std::uint8_t* px, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, px += 4) {
    const std::uint32_t a = px[3] * 0x101u;
    if (a == 0xFFFF) continue;
    for (int k = 0; k < 3; ++k) px[k] = Premul16(px[k] * 0x101u, a);
  }
}

// Input holds 8 bytes a pixel: four big-endian 16-bit channels. The output alpha is the high byte
// of the 16-bit alpha.
void Premultiply16(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, in += 8, out += 4) {
    const std::uint32_t a = (std::uint32_t(in[6]) << 8) | in[7];
    for (int k = 0; k < 3; ++k) out[k] = Premul16((std::uint32_t(in[2 * k]) << 8) | in[2 * k + 1], a);
    out[3] = in[6];
  }
}

bool RunPng(PngJob& job) {
  // The job is both the error pointer and, below, the I/O pointer, so the callbacks find the data
  // and the message buffer.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, PngError, PngWarning);
  if (png == nullptr) {
    std::snprintf(job.message, sizeof job.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job.message, sizeof job.message, "out of memory");
    return false;
  }
  // Every png_error from here on lands back here. The structs are freed and the message is already
  // in the job.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job, PngRead);
  // The byte limit below is the bound; the library's own width and height
  // limits would refuse wide images that fit it.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);

  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  // Checked before anything the size of the image is allocated.
  const unsigned __int128 need = (unsigned __int128)w * h * 4;
  if (need > job.limit) {
    std::snprintf(job.message, sizeof job.message, "image of %ux%u pixels exceeds %zu bytes", unsigned(w), unsigned(h),
                  job.limit);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Normalises every colour type to RGBA at 8 or 16 bits: palette to RGB, low-depth gray to 8
  // bits, tRNS to alpha, gray to RGB, and an opaque filler when there is no alpha. 16-bit depth is
  // kept so premultiplying uses full precision.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !trns)
    png_set_add_alpha(png, depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  // Adam7 interlacing needs 7 passes, and each pass reads every row; otherwise there is 1 pass.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const bool sixteen = png_get_bit_depth(png, info) == 16;
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  // Ensures the transforms gave exactly 4 or 8 bytes a pixel, so the row writes below stay inside
  // the w*4-byte output rows.
  if (rowBytes != std::size_t(w) * (sixteen ? 8 : 4)) png_error(png, "unexpected row layout");

  job.width = w;
  job.height = h;
  job.pixels->resize(std::size_t(need));
  std::uint8_t* out = job.pixels->data();
  const std::size_t outRow = std::size_t(w) * 4;
  // 8-bit rows are read straight into the output; interlaced passes refine the same rows in place,
  // and premultiplying waits until the last pass.
  if (!sixteen) {
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out + y * outRow, nullptr);
    Premultiply8(out, std::size_t(w) * h);
  } else if (passes == 1) {
    job.wide->resize(rowBytes);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, job.wide->data(), nullptr);
      Premultiply16(job.wide->data(), out + y * outRow, w);
    }
  } else {
    // Interlaced passes refine the whole picture, so the work rows are whole.
    job.wide->resize(rowBytes * h);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, job.wide->data() + y * rowBytes, nullptr);
    Premultiply16(job.wide->data(), out, std::size_t(w) * h);
  }
  // Reads the chunks after the image data; errors there also long-jump to the setjmp.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

errors::Result<DecodedImage> DecodePNG(std::span<const std::uint8_t> data, std::size_t limit) {
  const auto fail = [](std::string_view text) {
    return errors::Fail(errors::Wrap("failed to decode PNG", errors::New(fmt::format("png: {}", text))));
  };
  // The declared size sits in the header chunk that must come first; refuse
  // an image over the limit before the decoder reads (or allocates) anything.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The IHDR width and height sit at bytes 16 and 20, after the 8-byte signature and the chunk's
  // 4-byte length and 4-byte type. Example: 4096x2048 gives 33554432 bytes, equal to
  // kMaxImageBytes and so not refused.
  if (data.size() >= 24 && std::memcmp(data.data(), kSignature, 8) == 0 &&
      std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
             (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
    };
    const std::uint32_t w = be32(16), h = be32(20);
    if ((unsigned __int128)w * h * 4 > limit)
      return fail(fmt::format("image of {}x{} pixels exceeds {} bytes", w, h, limit));
  }
  DecodedImage img;
  std::vector<std::uint8_t> wide;
  PngJob job;
  job.data = data.data();
  job.size = data.size();
  job.limit = limit;
  job.pixels = &img.Data;
  job.wide = &wide;
  if (!RunPng(job)) return fail(job.message);
  img.Width = job.width;
  img.Height = job.height;
  return img;
}

// Bytes past width*height*bpp are ignored; fewer bytes are an error naming both counts.
errors::Result<DecodedImage> DecodeRaw(const KittyCommand& cmd, std::span<const std::uint8_t> data, int bpp) {
  const char* name = bpp == 3 ? "RGB" : "RGBA";
  if (cmd.Width == 0 || cmd.Height == 0)
    return errors::Fail(errors::New(fmt::format("{} format requires width and height", name)));
  // 128-bit arithmetic keeps the product of two 32-bit values exact. Example: s=2, v=2 in RGB
  // needs 12 bytes.
  const unsigned __int128 pixels = (unsigned __int128)cmd.Width * cmd.Height;
  const unsigned __int128 need = pixels * unsigned(bpp);
  if (data.size() < need) {
    return errors::Fail(
        errors::New(fmt::format("insufficient {} data: got {}, expected {}", name, data.size(), Decimal(need))));
  }
  // The product fits: the data holds it.
  DecodedImage img;
  img.Width = cmd.Width;
  img.Height = cmd.Height;
  if (bpp == 4) {
    img.Data.assign(data.begin(), data.begin() + std::size_t(need));
    return img;
  }
  // RGB is widened to RGBA with alpha 255.
  img.Data.resize(std::size_t(pixels) * 4);
  const std::uint8_t* in = data.data();
  std::uint8_t* out = img.Data.data();
  for (std::size_t i = 0; i < std::size_t(pixels); ++i, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
  return img;
}

}  // namespace

errors::Result<KittyCommand> ParseKittyGraphics(std::string_view apc) {
  KittyCommand cmd;
  std::string_view s = apc;
  // The leading 'G' is optional. The control data ends at the first ';', and everything after it
  // is payload.
  if (!s.empty() && s[0] == 'G') s.remove_prefix(1);
  std::string_view control = s, payload;
  if (const auto semi = s.find(';'); semi != std::string_view::npos) {
    control = s.substr(0, semi);
    payload = s.substr(semi + 1);
  }
  while (true) {
    const auto comma = control.find(',');
    const std::string_view part = control.substr(0, comma);
    const auto eq = part.find('=');
    // Parts with no '=' or an empty key are skipped; a repeated key overwrites the earlier value.
    if (eq != std::string_view::npos && eq > 0) {
      const std::string_view v = part.substr(eq + 1);
      // One-letter fields take the first byte of the value; an empty value keeps the default.
      const auto byte = [&](std::uint8_t& field) {
        if (!v.empty()) field = std::uint8_t(v[0]);
      };
      switch (part[0]) {
        case 'a': byte(cmd.Action); break;
        case 't': byte(cmd.Transmission); break;
        case 'o': byte(cmd.Compression); break;
        case 'd': byte(cmd.Delete); break;
        case 'f': cmd.Format = ParseU32(v); break;
        case 'i': cmd.ImageID = ParseU32(v); break;
        case 'I': cmd.ImageNumber = ParseU32(v); break;
        case 'p': cmd.PlacementID = ParseU32(v); break;
        case 's': cmd.Width = ParseU32(v); break;
        case 'v': cmd.Height = ParseU32(v); break;
        case 'S': cmd.Size = ParseU32(v); break;
        case 'O': cmd.Offset = ParseU32(v); break;
        // Only the exact value "1" sets More; "m=01" reads as false.
        case 'm': cmd.More = v == "1"; break;
        case 'x': cmd.SrcX = ParseU32(v); break;
        case 'y': cmd.SrcY = ParseU32(v); break;
        case 'w': cmd.SrcW = ParseU32(v); break;
        case 'h': cmd.SrcH = ParseU32(v); break;
        case 'c': cmd.Cols = ParseU32(v); break;
        case 'r': cmd.Rows = ParseU32(v); break;
        case 'X': cmd.CellOffsetX = ParseU32(v); break;
        case 'Y': cmd.CellOffsetY = ParseU32(v); break;
        case 'z': cmd.ZIndex = ParseI32(v); break;
        case 'C': cmd.DoNotMoveCursor = v == "1"; break;
        case 'q': cmd.Quiet = ParseU32(v); break;
        default: break;
      }
    }
    if (comma == std::string_view::npos) break;
    control.remove_prefix(comma + 1);
  }
  if (!payload.empty()) {
    // Tries padded base64 first, then unpadded; on failure the error from the unpadded attempt is
    // reported.
    auto decoded = base64::StdEncoding.Strict().Decode(payload);
    if (!decoded) {
      decoded = base64::RawStdEncoding.Strict().Decode(payload);
      if (!decoded) return errors::Fail(errors::Wrap("failed to decode base64 payload", decoded.error()));
    }
    cmd.Payload = std::move(*decoded);
  }
  return cmd;
}

errors::Result<DecodedImage> DecodeImageData(const KittyCommand& cmd, std::int64_t maxBytes) {
  const std::size_t limit = Limit(maxBytes);
  std::span<const std::uint8_t> data(cmd.Payload);
  std::vector<std::uint8_t> inflated;
  // Only 'z' means zlib. An empty payload is not inflated, so the format decoder sees it empty.
  if (cmd.Compression == 'z' && !cmd.Payload.empty()) {
    auto r = Inflate(data, limit);
    if (!r) return errors::Fail(r.error());
    inflated = std::move(*r);
    data = inflated;
  }
  // With no f= key the command's default format is RGBA (32).
  switch (cmd.Format) {
    case KittyFormatRGB: return DecodeRaw(cmd, data, 3);
    case KittyFormatRGBA: return DecodeRaw(cmd, data, 4);
    case KittyFormatPNG: return DecodePNG(data, limit);
    default: return errors::Fail(errors::New(fmt::format("unsupported format: {}", cmd.Format)));
  }
}

// Example: id 7 and no error give ESC "_Gi=7;OK" ESC "\"; id 0 omits "i=".
std::string FormatKittyResponse(std::uint32_t imageID, std::string_view message, bool isError) {
  std::string out = "\x1b_G";
  if (imageID != 0) out += fmt::format("i={}", imageID);
  out += ';';
  out += isError ? message : std::string_view("OK");
  out += "\x1b\\";
  return out;
}

}  // namespace vormel::headlessterm
