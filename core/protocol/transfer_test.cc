#include "core/protocol/transfer.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/frame_testing.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

TEST(TransferTest, WritersProduceGoldenBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<errors::Status(Writer&)> write;
    std::string want;
  };
  std::vector<Case> cases = {
      {"data", [](Writer& w) { return WriteTransfer(w, TransferData, "hi"); }, "\x00\x00\x00\x03\x03hi"s},
      {"end", [](Writer& w) { return WriteTransfer(w, TransferEnd, ""); }, "\x00\x00\x00\x01\x04"s},
      {"upload ack ok", [](Writer& w) { return WriteUploadAck(w, true, ""); }, "\x00\x00\x00\x0c\x05{\"ok\":true}"s},
      {"upload ack error", [](Writer& w) { return WriteUploadAck(w, false, "too large"); },
       Frame("\x05{\"ok\":false,\"error\":\"too large\"}")},
      {"download meta dir", [](Writer& w) { return WriteDownloadMeta(w, "dir", "notes", 0, 1765000000, 3, ""); },
       Frame("\x11{\"kind\":\"dir\",\"name\":\"notes\",\"size\":0,\"mtime\":1765000000,\"entries\":3}")},
      {"download meta error", [](Writer& w) { return WriteDownloadMeta(w, "file", "a<b>.txt", 12, -1, 0, "gone"); },
       Frame("\x11{\"kind\":\"file\",\"name\":\"a\\u003cb\\u003e.txt\",\"size\":12,\"mtime\":-1,\"error\":\"gone\"}")},
      {"download ack ok", [](Writer& w) { return WriteDownloadAck(w, true, "", 0); }, Frame("\x14{\"ok\":true}")},
      {"download ack skipped", [](Writer& w) { return WriteDownloadAck(w, true, "", 2); },
       Frame("\x14{\"ok\":true,\"skipped\":2}")},
      {"download ack error", [](Writer& w) { return WriteDownloadAck(w, false, "bad offset", 0); },
       Frame("\x14{\"ok\":false,\"error\":\"bad offset\"}")},
  };
  for (const auto& c : cases) {
    StringWriter w;
    auto st = c.write(w);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(w.Data(), c.want) << c.name;
    EXPECT_EQ(w.Calls(), 1) << c.name;
  }
}

TEST(TransferTest, OverlongBodyIsRefusedBeforeWriting) {
  StringWriter w;
  std::string body(MaxFrame - 1, 'x');  // with the type byte: exactly MaxFrame
  ASSERT_TRUE(WriteTransfer(w, TransferData, body));
  EXPECT_EQ(w.Data().size(), 4 + MaxFrame);

  StringWriter refused;
  body.push_back('x');
  auto st = WriteTransfer(refused, TransferData, body);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrFrameTooLarge)) << st.error().Text();
  EXPECT_EQ(refused.Calls(), 0);
}

TEST(TransferTest, ReadTransferFrame) {
  using namespace std::string_literals;
  {
    StringReader r(
        "\x00\x00\x00\x01\x04"s
        "\x00\x00\x00\x03\x10{}"s);
    auto f = ReadTransferFrame(r);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->type, TransferEnd);
    EXPECT_EQ(f->body, "");
    f = ReadTransferFrame(r);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->type, TransferDownloadInit);
    EXPECT_EQ(f->body, "{}");
    f = ReadTransferFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), errors::ErrEOF));
  }
  {
    StringReader r("\x00\x00\x00\x00"s);
    auto f = ReadTransferFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrInvalidTransferFrame));
    EXPECT_EQ(f.error().Text(), "protocol: invalid transfer frame: empty frame");
  }
  {
    StringReader r("\x01\x00\x00\x01"s);  // one byte over MaxFrame
    auto f = ReadTransferFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), ErrFrameTooLarge)) << f.error().Text();
    EXPECT_FALSE(errors::Is(f.error(), ErrInvalidTransferFrame));
  }
  {
    StringReader r(
        "\x00\x00\x00\x05\x03"
        "ab"s);
    auto f = ReadTransferFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(errors::Is(f.error(), errors::ErrUnexpectedEOF)) << f.error().Text();
  }
}

TEST(TransferTest, DecodeUploadInit) {
  auto in = DecodeUploadInit(
      R"({"upload_id":"u1","dest":"uploads/notes/","total_size":42,"archive":true,"sid":"s","resume":true,"x":1})");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->upload_id, "u1");
  EXPECT_EQ(in->dest, "uploads/notes/");
  EXPECT_EQ(in->total_size, 42);
  EXPECT_TRUE(in->archive);
  EXPECT_EQ(in->sid, "s");
  EXPECT_TRUE(in->resume);

  // Only the JSON is checked: an empty record passes.
  auto empty = DecodeUploadInit("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_size, 0);

  auto bad = DecodeUploadInit(R"({"dest":5})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidTransferFrame));
  EXPECT_EQ(bad.error().Text(),
            "protocol: invalid transfer frame: json: cannot unmarshal number into Go struct field "
            "UploadInit.dest of type string");

  auto cut = DecodeUploadInit("{");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "protocol: invalid transfer frame: unexpected end of JSON input");
}

TEST(TransferTest, UploadInitEncodesOptionalMembersOnlyWhenSet) {
  auto text = json::Marshal(UploadInit{"u", "d", 7});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"upload_id":"u","dest":"d","total_size":7})");
}

TEST(TransferTest, DecodeDownloadInit) {
  auto in = DecodeDownloadInit(R"({"path":"notes","sid":"abc"})");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->path, "notes");
  EXPECT_EQ(in->sid, "abc");

  auto bad = DecodeDownloadInit("[1]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidTransferFrame));
  EXPECT_EQ(bad.error().Text().rfind("protocol: invalid transfer frame: json: cannot unmarshal array", 0), 0u)
      << bad.error().Text();
}

TEST(TransferTest, DecodeDownloadProceed) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"\x00\x00\x00\x00\x00\x00\x00\x00"s, 0, nullptr},
      {"\x00\x00\x00\x01\x00\x00\x00\x02"s, (std::int64_t(1) << 32) + 2, nullptr},
      {"\x7f\xff\xff\xff\xff\xff\xff\xff"s, INT64_MAX, nullptr},
      {"\x80\x00\x00\x00\x00\x00\x00\x00"s, 0, "protocol: invalid transfer frame: negative offset"},
      {"\x00\x00\x00\x00\x00\x00\x00"s, 0, "protocol: invalid transfer frame: bad proceed frame"},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00"s, 0, "protocol: invalid transfer frame: bad proceed frame"},
      {""s, 0, "protocol: invalid transfer frame: bad proceed frame"},
  };
  for (const auto& c : cases) {
    auto off = DecodeDownloadProceed(c.body);
    if (c.err == nullptr) {
      ASSERT_TRUE(off) << off.error().Text();
      EXPECT_EQ(*off, c.want);
    } else {
      ASSERT_FALSE(off) << c.err;
      EXPECT_EQ(off.error().Text(), c.err);
      EXPECT_TRUE(errors::Is(off.error(), ErrInvalidTransferFrame));
    }
  }
}

}  // namespace
}  // namespace vormel::protocol
