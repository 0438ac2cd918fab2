/*
 * Checks the header's byte layout, which headers a version-1 session accepts, that FrameReader
 * cuts the same frames however the bytes are chunked, and that its protocol error persists.
 * Encoded builds the wire bytes for each test.
 */
#include "daemon/internal/stream_mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vormel::stream_mux {
namespace {

// Appends the payload as given; h.length is not set from it, so each caller must keep the two in
// step.
std::string Encoded(Header h, std::string_view payload = {}) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader(h, std::span<char, kHeaderSize>(out.data(), kHeaderSize));
  out.append(payload);
  return out;
}

TEST(Frame, HeaderIsLittleEndianLengthAndStreamId) {
  std::string b = Encoded({1, Cmd::kPsh, 0x1234, 0x89abcdef});
  // Version and command come first, then 0x1234 and 0x89abcdef each written low byte first.
  EXPECT_EQ(b, std::string("\x01\x02\x34\x12\xef\xcd\xab\x89", 8));
  Header h = DecodeHeader(std::span<const char, kHeaderSize>(b.data(), kHeaderSize));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.cmd, Cmd::kPsh);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.sid, 0x89abcdefu);
}

// A wrong version, kUpd, a command past kNop, and a payload on any command but kPsh are all
// refused; a zero-length kPsh passes.
TEST(Frame, CheckHeaderRefusesWhatVersionOneHasNot) {
  struct Case {
    const char* name;
    Header h;
    bool ok;
  };
  const Case cases[] = {
      {"syn", {1, Cmd::kSyn, 0, 1}, true},
      {"fin", {1, Cmd::kFin, 0, 1}, true},
      {"data", {1, Cmd::kPsh, 65535, 1}, true},
      {"empty data", {1, Cmd::kPsh, 0, 1}, true},
      {"keepalive", {1, Cmd::kNop, 0, 0}, true},
      {"version 2", {2, Cmd::kSyn, 0, 1}, false},
      {"version 0", {0, Cmd::kNop, 0, 0}, false},
      {"window update", {1, Cmd::kUpd, 0, 1}, false},
      {"unknown command", {1, static_cast<Cmd>(9), 0, 1}, false},
      {"payload on syn", {1, Cmd::kSyn, 1, 1}, false},
      {"payload on fin", {1, Cmd::kFin, 4, 1}, false},
      {"payload on keepalive", {1, Cmd::kNop, 8, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckHeader(c.h, 1);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidProtocol));
    }
  }
}

// Bytes arriving one at a time or in odd chunks give the same frames as
// bytes arriving at once.
TEST(FrameReader, FramesCutTheSameWhateverTheChunks) {
  // The 65535-byte frame makes the reader compact across chunk sizes 1, 7, 4096 and the whole
  // wire.
  std::string wire = Encoded({1, Cmd::kSyn, 0, 3}) + Encoded({1, Cmd::kPsh, 5, 3}, "hello") +
                     Encoded({1, Cmd::kPsh, 65535, 3}, std::string(65535, 'x')) + Encoded({1, Cmd::kNop, 0, 0}) +
                     Encoded({1, Cmd::kFin, 0, 3});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r(1);
    std::vector<std::pair<Cmd, std::size_t>> got;
    std::size_t data = 0;
    for (std::size_t off = 0; off < wire.size();) {
      auto space = r.Space();
      ASSERT_FALSE(space.empty());
      // n is also capped by the Space size, so a chunk never writes past what the reader offered.
      std::size_t n = std::min({chunk, space.size(), wire.size() - off});
      std::copy_n(wire.data() + off, n, space.data());
      r.Commit(n);
      off += n;
      for (;;) {
        auto f = r.Next();
        ASSERT_TRUE(f) << f.error().Text();
        if (!*f) break;
        got.emplace_back((*f)->header.cmd, (*f)->payload.size());
        // Only the "hello" frame has length 5, so this checks the payload's content as well as its
        // size.
        if ((*f)->header.length == 5) {
          EXPECT_EQ((*f)->payload, "hello");
        }
        data += (*f)->payload.size();
      }
    }
    EXPECT_EQ(got, (std::vector<std::pair<Cmd, std::size_t>>{
                       {Cmd::kSyn, 0}, {Cmd::kPsh, 5}, {Cmd::kPsh, 65535}, {Cmd::kNop, 0}, {Cmd::kFin, 0}}));
    // The payload bytes add up to 5 + 65535 = 65540.
    EXPECT_EQ(data, 65540u);
    // Pending 0 means no trailing bytes were left unframed.
    EXPECT_EQ(r.Pending(), 0u);
  }
}

// The first kNop decodes, the kUpd header then fails, and the valid kNop after it is never
// returned: both later calls give the same error.
TEST(FrameReader, ProtocolErrorSticks) {
  FrameReader r(1);
  std::string wire = Encoded({1, Cmd::kNop, 0, 0}) + Encoded({1, Cmd::kUpd, 0, 1}) + Encoded({1, Cmd::kNop, 0, 0});
  auto space = r.Space();
  // A fresh reader's Space is the whole buffer, so all three headers fit in one copy.
  std::copy(wire.begin(), wire.end(), space.begin());
  r.Commit(wire.size());
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  for (int i = 0; i < 2; i++) {
    auto f = r.Next();
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrInvalidProtocol)) << f.error().Text();
  }
}

}  // namespace
}  // namespace vormel::stream_mux
