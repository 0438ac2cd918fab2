/*
 * Tests the PTY frame codec and payload helpers from pty_frame.h, pinning exact wire bytes and
 * error texts. Frame tests write with WritePTYFrame or AppendPTYFrame into a StringWriter and read
 * back with ReadPTYFrame, checking that a refused frame causes no Write call. A PieceReader feeds
 * a BufferedReader in chosen pieces, so its frames can be compared one by one with an unbuffered
 * read of the same bytes. Payload tests cover the binary encoders and decoders, the JSON frames
 * with their checks, and the HostStats readings and disk filtering.
 */
#include "core/protocol/pty_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/protocol/frame.h"
#include "core/testsupport/status.h"

namespace vormel::protocol {
namespace {

// Builds a byte string from ints, each cut to a char, so tests can write 0xFF or a type number
// inline.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

using testsupport::ErrText;

// Walks all 256 type bytes. Each legal type must encode in one Write call with a head of type plus
// big-endian length, and decode back whole with nothing left over. Every payload here is under 256
// bytes, so only the last length byte is nonzero.
TEST(PTYFrameTest, EveryLegalTypeRoundTrips) {
  for (int t = 0; t < 256; t++) {
    bool legal = (t >= 1 && t <= 10) || (t >= 16 && t <= 32);
    EXPECT_EQ(IsPTYFrameType(std::uint8_t(t)), legal) << t;
    if (!legal) continue;
    StringWriter w;
    std::string payload = "payload of " + std::to_string(t);
    ASSERT_TRUE(WritePTYFrame(w, std::uint8_t(t), payload)) << t;
    EXPECT_EQ(w.Calls(), 1);
    EXPECT_EQ(w.Data().substr(0, 5), bytes({t, 0, 0, 0, int(payload.size())}));
    StringReader r(w.Data());
    auto f = ReadPTYFrame(r);
    ASSERT_TRUE(f) << ErrText(f.error());
    EXPECT_EQ(f->type, t);
    EXPECT_EQ(f->payload, payload);
    EXPECT_EQ(r.Rest(), "");
  }
}

// Each illegal type is refused by the writer before any Write and by the reader right after the
// head. The error text shows the type in two-digit hex, so 11 becomes 0x0b and 33 becomes 0x21.
TEST(PTYFrameTest, UnknownTypesRefusedBothWays) {
  for (int t : {0, 11, 15, 33, 255}) {
    StringWriter w;
    auto st = WritePTYFrame(w, std::uint8_t(t), "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrUnknownPTYFrameType));
    EXPECT_EQ(w.Calls(), 0);
    StringReader r(bytes({t, 0, 0, 0, 1, 'x'}));
    auto f = ReadPTYFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrUnknownPTYFrameType));
  }
  StringWriter w;
  EXPECT_EQ(ErrText(WritePTYFrame(w, 11, "").error()), "protocol: unknown PTY frame type: 0x0b");
  StringReader r(bytes({33, 0, 0, 0, 0}));
  EXPECT_EQ(ErrText(ReadPTYFrame(r).error()), "protocol: unknown PTY frame type: 0x21");
}

TEST(PTYFrameTest, LengthsAndEndOfStream) {
  {
    // Two empty frames back to back: reading the first must consume only its 5-byte head, leaving
    // the second head for the next read.
    StringReader r(bytes({PTYTake, 0, 0, 0, 0, PTYByeAck, 0, 0, 0, 0}));
    auto f = ReadPTYFrame(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, PTYTake);
    EXPECT_EQ(f->payload, "");
    EXPECT_EQ(r.Rest().size(), 5u);
  }
  {
    // 16,777,217 announced: refused after the head, the payload left unread.
    StringReader r(bytes({PTYLive, 0x01, 0x00, 0x00, 0x01}) + "rest");
    auto f = ReadPTYFrame(r);
    ASSERT_FALSE(f);
    EXPECT_EQ(ErrText(f.error()), "protocol: frame exceeds MaxFrame: 16777217 bytes");
    EXPECT_TRUE(errors::Is(f.error(), ErrFrameTooLarge));
    EXPECT_EQ(r.Rest(), "rest");
  }
  {
    // MaxFrame limits the payload, not the whole frame. MaxFrame+1 bytes are refused with no
    // Write, while exactly MaxFrame bytes go through and read back whole.
    StringWriter w;
    std::string big(MaxFrame + 1, 'x');
    auto st = WritePTYFrame(w, PTYLive, big);
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrText(st.error()), "protocol: frame exceeds MaxFrame: 16777217 bytes");
    EXPECT_EQ(w.Calls(), 0);
    // Dropping one byte leaves exactly MaxFrame, the largest payload accepted.
    big.pop_back();
    ASSERT_TRUE(WritePTYFrame(w, PTYLive, big));
    StringReader r(w.Data());
    auto f = ReadPTYFrame(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), MaxFrame);
  }
  // Truncations: an empty stream is a clean ErrEOF. A partial head (3 of 5 bytes) or a payload
  // shorter than its length (1 of 3) is ErrUnexpectedEOF.
  struct Case {
    std::string data;
    const errors::Error* want;
  } cases[] = {
      {"", &errors::ErrEOF},
      {bytes({PTYLive, 0, 0}), &errors::ErrUnexpectedEOF},
      {bytes({PTYLive, 0, 0, 0, 3, 'a'}), &errors::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    StringReader r(c.data);
    auto f = ReadPTYFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), *c.want)) << ErrText(f.error());
  }
}

// Hands the bytes over in the given pieces (the rest in one), then fails
// with end (EOF or another error); counts the calls.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, std::vector<std::size_t> pieces, errors::Error end)
      : data_(std::move(data)), pieces_(std::move(pieces)), end_(end) {}
  // Each call returns at most the next listed piece, or everything left once the list runs out,
  // always capped by buf's size. A call with no bytes left returns end, never zero bytes.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    // Counted before any return, so the failing last call counts too.
    ++calls;
    if (pos_ == data_.size()) return errors::Fail(end_);
    std::size_t n = data_.size() - pos_;
    if (next_ < pieces_.size()) n = std::min(n, pieces_[next_++]);
    n = std::min(n, buf.size());
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Number of Read calls so far, compared against a case's max_calls.
  int calls = 0;

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  errors::Error end_;
  // pos_ is the next unread byte of data_; next_ is the index of the next piece to apply.
  std::size_t pos_ = 0, next_ = 0;
};

// Runs each case through a BufferedReader over a PieceReader and through a plain StringReader on
// the same bytes. Both must yield the same frames in the same order, and the buffered one must end
// with the error in c.want.
TEST(PTYFrameTest, BufferedReaderKeepsFramesWhole) {
  const errors::Error closed = errors::New("test: connection closed");
  std::string keys;
  // Fifty one-byte input frames of 6 bytes each, 300 bytes in all; the returned statuses are
  // ignored.
  for (int i = 0; i < 50; i++) (void)AppendPTYFrame(keys, PTYInput, std::string(1, char('a' + i % 26)));
  // A resize (9 bytes framed), a 1000-byte input, an empty frame and a one-byte input, so one
  // payload can outgrow a small buffer.
  std::string mixed;
  (void)AppendPTYFrame(mixed, PTYResize, bytes({0, 80, 0, 24}));
  (void)AppendPTYFrame(mixed, PTYInput, std::string(1000, 'p'));
  (void)AppendPTYFrame(mixed, PTYClearScrollback, "");
  (void)AppendPTYFrame(mixed, PTYInput, "z");
  // capacity sizes the BufferedReader; end is what the PieceReader returns once out of data; a
  // max_calls of 0 means the call count is not checked.
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::size_t> pieces;
    std::size_t capacity;
    errors::Error end;
    const errors::Error* want;  // the error after the last whole frame
    int max_calls;              // inner reads, when bounded
  } cases[] = {
      {"keys at once", keys, {}, 65536, errors::ErrEOF, &errors::ErrEOF, 2},
      {"keys byte by byte", keys, std::vector<std::size_t>(keys.size(), 1), 65536, errors::ErrEOF, &errors::ErrEOF, 0},
      {"head split", mixed, {3, 4, 2}, 65536, errors::ErrEOF, &errors::ErrEOF, 0},
      {"payload past the buffer", mixed, {}, 16, errors::ErrEOF, &errors::ErrEOF, 0},
      {"cut inside a payload", mixed.substr(0, 9 + 5 + 500), {}, 64, errors::ErrEOF, &errors::ErrUnexpectedEOF, 0},
      {"closed after frames", keys, {7, 100}, 65536, closed, &closed, 0},
  };
  // Worked cases: "keys at once" fits its 300 bytes in a 65536-byte buffer, so two inner reads
  // suffice, one with all data and one returning EOF. "cut inside a payload" keeps 9+5+500 bytes,
  // the resize frame plus the input's head and half its payload, so both readers must fail there
  // with ErrUnexpectedEOF. In "closed after frames" the first piece holds one frame and a byte of
  // the next, and the custom error must come through unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader inner(c.data, c.pieces, c.end);
    BufferedReader r(inner, c.capacity);
    StringReader direct(c.data);
    for (;;) {
      auto want = ReadPTYFrame(direct);
      auto got = ReadPTYFrame(r);
      // The direct reader decides where the stream ends; the buffered one must fail at the same
      // frame.
      if (!want) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(errors::Is(got.error(), *c.want)) << ErrText(got.error());
        break;
      }
      ASSERT_TRUE(got) << ErrText(got.error());
      EXPECT_EQ(got->type, want->type);
      EXPECT_EQ(got->payload, want->payload);
    }
    // Only bounded cases check that the buffered reader makes no more inner reads than needed.
    if (c.max_calls > 0) {
      EXPECT_LE(inner.calls, c.max_calls);
    }
  }
}

// Wire layouts: a resize is cols then rows as big-endian 16-bit numbers (80 is 0x0050, 24 is
// 0x0018). A history size is a big-endian 64-bit count, and -5 goes out as eight zero bytes. Each
// writer makes exactly one Write call.
TEST(PTYPayloadTest, BinaryGoldens) {
  StringWriter w;
  ASSERT_TRUE(WriteResize(w, 80, 24));
  ASSERT_TRUE(WriteResize(w, 0xFFFF, 0x0102));
  ASSERT_TRUE(WriteHistorySize(w, 0x0102030405060708));
  ASSERT_TRUE(WriteHistorySize(w, -5));
  EXPECT_EQ(w.Data(), bytes({2,  0, 0, 0, 4, 0x00, 0x50, 0x00, 0x18,                          //
                             2,  0, 0, 0, 4, 0xFF, 0xFF, 0x01, 0x02,                          //
                             23, 0, 0, 0, 8, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
                             23, 0, 0, 0, 8, 0,    0,    0,    0,    0,    0,    0,    0}));
  EXPECT_EQ(w.Calls(), 4);

  // Decoders check exact sizes: resize needs 4 bytes, ping 8 bytes read as a big-endian 64-bit
  // value, bye exactly 1 byte of any value, and take only an empty payload.
  auto rs = DecodeResize(bytes({0xFF, 0xFF, 0x01, 0x02}));
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, (Resize{0xFFFF, 0x0102}));
  EXPECT_EQ(ErrText(DecodeResize("abc").error()), "protocol: resize payload must be 4 bytes, got 3");

  auto ping = DecodePing(bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03}));
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, 0xDEADBEEF00010203u);
  // Ping and take errors wrap their sentinel, so errors::Is finds ErrInvalidPing or
  // ErrInvalidTake; the resize and bye texts have no such prefix.
  auto badPing = DecodePing("1234567");
  EXPECT_EQ(ErrText(badPing.error()), "protocol: invalid ping payload: payload must be 8 bytes, got 7");
  EXPECT_TRUE(errors::Is(badPing.error(), ErrInvalidPing));

  auto bye = DecodeBye(bytes({0}));
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, 0);
  EXPECT_EQ(*DecodeBye(bytes({0xFE})), 0xFE);
  EXPECT_EQ(ErrText(DecodeBye("ab").error()), "protocol: bye payload must be 1 byte, got 2");
  EXPECT_EQ(ErrText(DecodeBye("").error()), "protocol: bye payload must be 1 byte, got 0");

  EXPECT_TRUE(DecodeTake(""));
  auto take = DecodeTake(bytes({0}));
  EXPECT_EQ(ErrText(take.error()), "protocol: invalid take payload: 1 bytes");
  EXPECT_TRUE(errors::Is(take.error(), ErrInvalidTake));
}

// A header sub-frame is 1 sub-type byte, a big-endian 16-bit name length, the name and a
// big-endian 32-bit declared size. Here that is 1+2+5+4, or 12 bytes, and the four 0xFF bytes
// decode as 4294967295.
TEST(PTYPayloadTest, BlobSubFrames) {
  std::string header = bytes({1, 0x00, 0x05}) + "a.txt" + bytes({0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(header.size(), 12u);
  auto b = DecodeBlob(header);
  ASSERT_TRUE(b) << ErrText(b.error());
  EXPECT_EQ(*b, (Blob{BlobHeader, "a.txt", 4294967295u, ""}));

  // A name length of 0 is accepted, and the size bytes 0x00000100 decode as 256.
  auto empty = DecodeBlob(bytes({1, 0, 0, 0, 0, 0x01, 0x00}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Blob{BlobHeader, "", 256, ""}));

  // A data sub-frame's whole remainder is its data, NUL and 0xFF included. The explicit length 6
  // keeps the embedded NUL in the string.
  auto data = DecodeBlob(bytes({2}) + std::string("\0\xff"
                                                  "data",
                                                  6));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (Blob{BlobData, "", 0,
                         std::string("\0\xff"
                                     "data",
                                     6)}));
  // An end sub-frame ignores any bytes after its sub-type.
  auto end = DecodeBlob(bytes({3, 9, 9}));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (Blob{BlobEnd, "", 0, ""}));

  // Every failure wraps ErrInvalidBlob. Name length 0x1001 is 4097, one above MaxBlobName, and is
  // refused though the payload holds all its bytes. Cutting the 12-byte header to 11 bytes counts
  // as truncated, and one extra byte counts as trailing. Sub-types 0 and 4 are unknown.
  struct Case {
    std::string payload;
    std::string_view err;
  } cases[] = {
      {"", "protocol: invalid blob payload: empty payload"},
      {bytes({1, 0}), "protocol: invalid blob payload: header missing filename length"},
      {bytes({1, 0x10, 0x01}) + std::string(4097 + 4, 'n'),
       "protocol: invalid blob payload: filename too long (4097 bytes)"},
      {header.substr(0, 11), "protocol: invalid blob payload: header truncated"},
      {header + "x", "protocol: invalid blob payload: header has trailing bytes"},
      {bytes({4}), "protocol: invalid blob payload: unknown sub-type 0x04"},
      {bytes({0, 1}), "protocol: invalid blob payload: unknown sub-type 0x00"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBlob(c.payload);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(ErrText(got.error()), c.err);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidBlob));
  }
  // The longest legal name.
  std::string longest = bytes({1, 0x10, 0x00}) + std::string(4096, 'n') + bytes({0, 0, 0, 1});
  auto l = DecodeBlob(longest);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name.size(), 4096u);
  EXPECT_EQ(l->declared_size, 1u);
}

TEST(PTYPayloadTest, JSONWriters) {
  StringWriter w;
  ASSERT_TRUE(WriteClosed(w, "holder exited"));
  ASSERT_TRUE(WriteBlobAck(w, true, ""));
  ASSERT_TRUE(WriteBlobAck(w, false, "size mismatch"));
  ASSERT_TRUE(WriteCmdHistory(w, {}));
  ASSERT_TRUE(WriteCmdHistory(w, {"ls -l", "echo \"<hi>\""}));
  ASSERT_TRUE(WriteLastActive(w, false));
  StringReader r(w.Data());
  struct Want {
    std::uint8_t type;
    std::string_view payload;
  } want[] = {
      {PTYClosed, R"({"reason":"holder exited"})"},
      {PTYBlobAck, R"({"ok":true})"},
      {PTYBlobAck, R"({"ok":false,"error":"size mismatch"})"},
      {PTYCmdHistory, "[]"},
      {PTYCmdHistory, R"(["ls -l","echo \"\u003chi\u003e\""])"},
      {PTYLastActive, R"({"last":false})"},
  };
  for (const auto& wnt : want) {
    auto f = ReadPTYFrame(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, wnt.type);
    EXPECT_EQ(f->payload, wnt.payload);
  }
  // DecodeClosed matches the key regardless of case, ignores unknown fields and refuses broken
  // JSON.
  EXPECT_EQ(*DecodeClosed(R"({"reason":"bye"})"), "bye");
  EXPECT_EQ(*DecodeClosed(R"({"REASON":"bye","extra":1})"), "bye");
  EXPECT_FALSE(DecodeClosed("{"));
}

// DecodeAway accepts leading whitespace and an optional from_offset. A park must carry only the
// away flag, a wake needs both cols and rows, and from_offset may not be negative. An empty, blank
// or non-object payload and a wrong field type all fail wrapped in ErrInvalidAwayFrame.
TEST(PTYPayloadTest, Away) {
  struct Case {
    std::string_view payload;
    std::string_view err;
    AwayFrame want;
  } cases[] = {
      {R"({"away":true})", "", {true, 0, 0, 0}},
      {" \t\r\n{\"away\":false,\"cols\":80,\"rows\":24}", "", {false, 0, 80, 24}},
      {R"({"away":false,"from_offset":1234,"cols":80,"rows":24})", "", {false, 1234, 80, 24}},
      {R"({"away":true,"cols":80})", "protocol: invalid away frame: away carries no from_offset, cols or rows", {}},
      {R"({"away":false,"cols":80})", "protocol: invalid away frame: a wake needs cols and rows", {}},
      {R"({"away":false,"cols":80,"rows":24,"from_offset":-1})",
       "protocol: invalid away frame: negative from_offset",
       {}},
      {"[]", "protocol: invalid away frame: not a JSON object", {}},
      {"  ", "protocol: invalid away frame: not a JSON object", {}},
      {"", "protocol: invalid away frame: not a JSON object", {}},
      {R"({"away":"yes"})",
       "protocol: invalid away frame: json: cannot unmarshal string into Go struct field AwayFrame.away of type bool",
       {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeAway(c.payload);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.payload << ": " << ErrText(got.error());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(ErrText(got.error()), c.err);
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidAwayFrame));
    }
  }
  // A decoder failure is wrapped, not replaced.
  auto syntax = DecodeAway("{\"away\":");
  ASSERT_FALSE(syntax);
  // The two causes are the away-frame sentinel and the decoder's own error beneath it.
  EXPECT_EQ(syntax.error().Causes().size(), 2u);
  // Zero from_offset, cols and rows are left out when encoding, so a park encodes as just the away
  // flag.
  EXPECT_EQ(*json::Marshal(AwayFrame{true, 0, 0, 0}), R"({"away":true})");
  EXPECT_EQ(*json::Marshal(AwayFrame{false, 0, 80, 24}), R"({"away":false,"cols":80,"rows":24})");
}

// Only the three lower-case kinds pass. A missing kind reads as empty and is refused like any
// other unknown kind, and a bare JSON string is not an object.
TEST(PTYPayloadTest, Activity) {
  for (auto kind : {"key", "scroll", "touch"}) {
    auto got = DecodeActivity(std::string(R"({"kind":")") + kind + "\"}");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kind);
  }
  EXPECT_EQ(ErrText(DecodeActivity(R"({"kind":"Key"})").error()),
            "protocol: invalid activity frame: unknown kind \"Key\"");
  EXPECT_EQ(ErrText(DecodeActivity(R"({})").error()), "protocol: invalid activity frame: unknown kind \"\"");
  EXPECT_EQ(ErrText(DecodeActivity("\"key\"").error()), "protocol: invalid activity frame: not a JSON object");
}

// WriteMode writes every field even when empty: a missing writer as null and an empty timestamp as
// an empty string. A present writer is written as an object with its device and mode.
TEST(PTYPayloadTest, Mode) {
  StringWriter w;
  ASSERT_TRUE(WriteMode(w, "view", false, std::nullopt, ""));
  SessionWriter writer;
  writer.device = "phone";
  writer.mode = "auto write";
  ASSERT_TRUE(WriteMode(w, "auto write", true, writer, "2026-12-10T08:00:00.123456789Z"));
  StringReader r(w.Data());
  auto f1 = ReadPTYFrame(r);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->type, PTYMode);
  EXPECT_EQ(f1->payload, R"({"mode":"view","bound":false,"writer":null,"writer_input_at":""})");
  auto f2 = ReadPTYFrame(r);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->payload, R"({"mode":"auto write","bound":true,"writer":{"device":"phone","mode":"auto write"},)"
                         R"("writer_input_at":"2026-12-10T08:00:00.123456789Z"})");

  // Refusals come before any Write and wrap ErrInvalidModeFrame. The cases are an unknown mode, a
  // writer whose own mode is view, and a timestamp that is not RFC 3339 or has ten fraction
  // digits.
  SessionWriter viewer;
  viewer.mode = "view";
  struct Case {
    std::string_view mode;
    std::optional<SessionWriter> writer;
    std::string_view at;
    std::string_view err;
  } cases[] = {
      {"auto-write", std::nullopt, "", "protocol: invalid mode frame: mode \"auto-write\""},
      {"write", viewer, "", "protocol: invalid mode frame: writer mode \"view\""},
      {"write", SessionWriter{}, "2026-12-10T08:00:00.1234567891Z",
       "protocol: invalid mode frame: writer_input_at \"2026-12-10T08:00:00.1234567891Z\""},
      {"write", std::nullopt, "yesterday", "protocol: invalid mode frame: writer_input_at \"yesterday\""},
      // Go's parser takes these layouts too; the ten digits are refused in each.
      {"write", std::nullopt, "2026-12-10T08:00:00,1234567891Z",
       "protocol: invalid mode frame: writer_input_at \"2026-12-10T08:00:00,1234567891Z\""},
      {"write", std::nullopt, "2026-12-10T8:00:00.1234567891Z",
       "protocol: invalid mode frame: writer_input_at \"2026-12-10T8:00:00.1234567891Z\""},
      {"write", std::nullopt, "2026-12-10T08:00:00.1234567891+02:00",
       "protocol: invalid mode frame: writer_input_at \"2026-12-10T08:00:00.1234567891+02:00\""},
  };
  for (const auto& c : cases) {
    StringWriter bad;
    auto st = WriteMode(bad, c.mode, false, c.writer, c.at);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(ErrText(st.error()), c.err);
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidModeFrame));
    EXPECT_EQ(bad.Calls(), 0);
  }
  // A timestamp passes with no fraction or nine fraction digits, also with a comma before the
  // fraction, a one-digit hour or a numeric offset.
  StringWriter ok;
  EXPECT_TRUE(WriteMode(ok, "write", false, std::nullopt, "2026-12-10T08:00:00+02:00"));
  EXPECT_TRUE(WriteMode(ok, "write", false, std::nullopt, "2026-12-10T08:00:00,123456789Z"));
  EXPECT_TRUE(WriteMode(ok, "write", false, std::nullopt, "2026-12-10T8:00:00.123456789Z"));
}

TEST(PTYPayloadTest, AwayNotice) {
  StringWriter w;
  ASSERT_TRUE(WriteAwayNotice(w, "osc9", "\x1b]9;hi\x07", "2026-12-10T08:00:00.123Z"));
  StringReader r(w.Data());
  auto f = ReadPTYFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, PTYAwayNotice);
  EXPECT_EQ(f->payload, R"({"kind":"osc9","raw":"G105O2hpBw==","at":"2026-12-10T08:00:00.123Z"})");

  // Boundaries: raw of 1 and 4096 bytes passes, while 0 and 4097 fail. The at field needs exactly
  // three fraction digits, so two, four or none are refused, and an unknown kind such as osc8 is
  // refused. A valid notice makes one Write call and an invalid one none.
  struct Case {
    std::string_view kind;
    std::string raw;
    std::string_view at;
    std::string_view err;
  } cases[] = {
      {"bel", "\a", "2026-12-10T08:00:00.000Z", ""},
      {"osc7501", std::string(4096, 'x'), "2026-12-10T08:00:00.999+01:00", ""},
      {"osc8", "\a", "2026-12-10T08:00:00.123Z", "protocol: invalid away notice: unknown kind \"osc8\""},
      {"bel", "", "2026-12-10T08:00:00.123Z", "protocol: invalid away notice: raw is 0 bytes, want 1..4096"},
      {"bel", std::string(4097, 'x'), "2026-12-10T08:00:00.123Z",
       "protocol: invalid away notice: raw is 4097 bytes, want 1..4096"},
      {"bel", "\a", "2026-12-10T08:00:00.12Z",
       "protocol: invalid away notice: at \"2026-12-10T08:00:00.12Z\" is not RFC3339 with milliseconds"},
      {"bel", "\a", "2026-12-10T08:00:00.1234Z",
       "protocol: invalid away notice: at \"2026-12-10T08:00:00.1234Z\" is not RFC3339 with milliseconds"},
      {"bel", "\a", "2026-12-10T08:00:00Z",
       "protocol: invalid away notice: at \"2026-12-10T08:00:00Z\" is not RFC3339 with milliseconds"},
      // Reads, but prints back with "Z".
      {"bel", "\a", "2026-12-10T08:00:00.123+00:00",
       "protocol: invalid away notice: at \"2026-12-10T08:00:00.123+00:00\" is not RFC3339 with milliseconds"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    auto st = WriteAwayNotice(out, c.kind, c.raw, c.at);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.at << ": " << ErrText(st.error());
      EXPECT_EQ(out.Calls(), 1);
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(ErrText(st.error()), c.err);
      EXPECT_EQ(out.Calls(), 0);
    }
  }
}

// An encoded record round-trips to an equal struct. Zero cols, rows, skipped_lines, skipped_known
// and gap_started_at are left out, while mode and offset always appear.
TEST(PTYPayloadTest, ReattachInfo) {
  ReattachInfo info{"skip", 4096, 120, 40, 17, true, 1765353600};
  auto enc = EncodeReattachInfo(info);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"mode":"skip","offset":4096,"cols":120,"rows":40,"skipped_lines":17,"skipped_known":true,)"
                  R"("gap_started_at":1765353600})");
  auto back = DecodeReattachInfo(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
  EXPECT_EQ(*EncodeReattachInfo(ReattachInfo{"join", 0}), R"({"mode":"join","offset":0})");

  StringWriter w;
  // WriteReattachInfo sends the encoding as a type 29 frame.
  ASSERT_TRUE(WriteReattachInfo(w, ReattachInfo{"resize", 7}));
  StringReader r(w.Data());
  EXPECT_EQ(ReadPTYFrame(r)->type, PTYReattach);

  // Encoding refuses an unknown mode and a negative offset, skipped_lines or gap_started_at, and
  // the writer then makes no Write call.
  struct Case {
    ReattachInfo info;
    std::string_view err;
  } cases[] = {
      {{"full", 0}, "protocol: invalid reattach info: unknown mode \"full\""},
      {{"join", -1}, "protocol: invalid reattach info: negative offset"},
      {{"join", 0, 0, 0, -1}, "protocol: invalid reattach info: negative skipped_lines"},
      {{"join", 0, 0, 0, 0, false, -1}, "protocol: invalid reattach info: negative gap_started_at"},
  };
  for (const auto& c : cases) {
    auto e = EncodeReattachInfo(c.info);
    ASSERT_FALSE(e);
    EXPECT_EQ(ErrText(e.error()), c.err);
    StringWriter none;
    EXPECT_FALSE(WriteReattachInfo(none, c.info));
    EXPECT_EQ(none.Calls(), 0);
  }
  // Decoding runs the same checks, and JSON null is not an object.
  EXPECT_EQ(ErrText(DecodeReattachInfo(R"({"mode":"join","offset":-3})").error()),
            "protocol: invalid reattach info: negative offset");
  EXPECT_EQ(ErrText(DecodeReattachInfo("null").error()), "protocol: invalid reattach info: not a JSON object");
}

// Levels 1 to 5 have names; 0, negatives and anything above 5 read as unknown.
TEST(HostStatsTest, Readings) {
  EXPECT_EQ(ThermalLevelString(0), "unknown");
  EXPECT_EQ(ThermalLevelString(1), "nominal");
  EXPECT_EQ(ThermalLevelString(4), "trapping");
  EXPECT_EQ(ThermalLevelString(5), "sleeping");
  EXPECT_EQ(ThermalLevelString(6), "unknown");
  EXPECT_EQ(ThermalLevelString(-1), "unknown");

  // A record with no readings: thermal 0, cpu_percent and mem_used -1, all totals 0. Each copy
  // below adds one reading. A cpu of 0 counts but NaN does not, memory needs a positive total, and
  // a positive disk_total or a disks list also counts.
  HostStats none{0, -1, -1, 0, 0, 0, {}, 0};
  EXPECT_FALSE(none.ReadsSomething());
  HostStats cpu = none;
  cpu.cpu_percent = 0;
  EXPECT_TRUE(cpu.ReadsSomething());
  HostStats nan = none;
  nan.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan.ReadsSomething());
  HostStats mem = none;
  mem.mem_used = 0;
  EXPECT_FALSE(mem.ReadsSomething());  // no total
  mem.mem_total = 1;
  EXPECT_TRUE(mem.ReadsSomething());
  HostStats thermal = none;
  thermal.thermal = 2;
  EXPECT_TRUE(thermal.ReadsSomething());
  HostStats disk = none;
  disk.disk_total = 10;
  EXPECT_TRUE(disk.HasDisk());
  EXPECT_TRUE(disk.ReadsSomething());
  HostStats extra = none;
  extra.disks = {{"/", 0, 0, ""}, {"/data", 1, 2, ""}};
  EXPECT_TRUE(extra.HasDisks());
  EXPECT_TRUE(extra.ReadsSomething());
}

// The zero-total disk is not reported, so the first eight reported are /d0 to /d7, and /d8 and /d9
// are dropped.
TEST(HostStatsTest, ReportedDisks) {
  HostStats s;
  s.disks.push_back({"/zero", 0, 0, "skipped"});
  for (int i = 0; i < 10; i++) s.disks.push_back({"/d" + std::to_string(i), 1, 100, "disk"});
  auto got = s.ReportedDisks();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().mount, "/d0");
  EXPECT_EQ(got.back().mount, "/d7");

  // Of these five entries, the 257-byte mount and the negative used count are dropped. The
  // 129-byte name and the invalid UTF-8 name are cleared in the copies, while a 128-byte name is
  // kept.
  HostStats names;
  names.disks = {{"/a", 0, 1, std::string(128, 'n')},
                 {"/b", 0, 1, std::string(129, 'n')},
                 {"/c", 0, 1, "bad\xff"},
                 {std::string(257, 'm'), 0, 1, "long mount"},
                 {"/e", -1, 1, "negative used"}};
  got = names.ReportedDisks();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name.size(), 128u);
  EXPECT_EQ(got[1].name, "");
  EXPECT_EQ(got[2].name, "");
  EXPECT_EQ(names.disks[1].name.size(), 129u);  // the record itself is left alone
}

// Embed puts the HostStats fields at the top level, ahead of the server fields. Stats numbers
// appear even when zero, while an empty disk name, an empty disks list and a zero disks_omitted
// are left out.
TEST(HostStatsTest, FrameJSON) {
  HostStatsFrame f;
  f.stats = HostStats{1, 12.5, 100, 200, 0, 0, {{"/", 1, 2, ""}}, 0};
  f.server_unix_nano = 1765353600000000000;
  f.server_zone = "CET";
  f.server_offset = 3600;
  auto enc = json::Marshal(f);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"thermal":1,"cpu_percent":12.5,"mem_used":100,"mem_total":200,"disk_used":0,"disk_total":0,)"
                  R"("disks":[{"mount":"/","used":1,"total":2}],"server_unix_nano":1765353600000000000,)"
                  R"("server_zone":"CET","server_offset":3600})");
  HostStatsFrame back;
  // Reading it back restores the embedded disks and the server fields.
  ASSERT_TRUE(json::Unmarshal(*enc, back));
  EXPECT_EQ(back.stats.disks, f.stats.disks);
  EXPECT_EQ(back.server_zone, "CET");
  EXPECT_EQ(*json::Marshal(HostStats{}),
            R"({"thermal":0,"cpu_percent":0,"mem_used":0,"mem_total":0,"disk_used":0,"disk_total":0})");
}

}  // namespace
}  // namespace vormel::protocol
