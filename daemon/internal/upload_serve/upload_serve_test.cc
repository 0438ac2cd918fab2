/*
 * Tests Serve by feeding it a prebuilt client byte stream and decoding what it wrote back.
 * FakeBackend records Abort, Finalize and Keep calls and the appended bytes in a shared Log.
 * FakeResumable adds Keep and a fixed Offset, so the service takes its resumable branch. Replies
 * renders each reply frame as a short string, so a case states the whole exchange as text. Other
 * tests cover the byte limit, an ended context, the init fields and the destination messages.
 */
#include "daemon/internal/upload_serve/upload_serve.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"

namespace vormel::upload_serve {
namespace {

using testsupport::ErrText;

// What a backend was asked to do, in order.
struct Log {
  // End calls in order: "abort", "finalize" or "keep".
  std::vector<std::string> calls;
  // Every byte handed to WriteChunk, in order.
  std::string data;
};

class FakeBackend : public AppendBackend {
 public:
  FakeBackend(Log& log, bool fail_write = false, bool fail_finalize = false)
      : log_(log), fail_write_(fail_write), fail_finalize_(fail_finalize) {}
  errors::Status Abort() override { return Note("abort"); }
  errors::Status Finalize() override {
    // Fails without logging, so the Abort the service then calls is the only entry: "finalize
    // fails" expects just "abort".
    if (fail_finalize_) return errors::Fail(errors::New("disk full"));
    return Note("finalize");
  }
  errors::Status WriteChunk(std::string_view data) override {
    // Fails before appending, so the "write fails" case sees no data.
    if (fail_write_) return errors::Fail(errors::New("disk full"));
    log_.data.append(data);
    return errors::Ok();
  }

 protected:
  errors::Status Note(std::string c) {
    log_.calls.push_back(std::move(c));
    return errors::Ok();
  }
  Log& log_;
  bool fail_write_, fail_finalize_;
};

// Implements both interfaces on one object, which is what the service's dynamic_cast looks for.
class FakeResumable final : public FakeBackend, public ResumableBackend {
 public:
  FakeResumable(Log& log, std::int64_t offset) : FakeBackend(log), offset_(offset) {}
  errors::Status Keep() override { return Note("keep"); }
  std::int64_t Offset() const override { return offset_; }

 private:
  std::int64_t offset_;
};

// Encodes through WriteTransfer, the same framing the service reads.
std::string Frame(std::uint8_t type, std::string_view body) {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteTransfer(w, type, body));
  return w.Data();
}

std::string Init(std::string_view json) { return Frame(protocol::TransferUploadInit, json); }
std::string Data(std::string_view b) { return Frame(protocol::TransferData, b); }
std::string End() { return Frame(protocol::TransferEnd, ""); }

// The frames the service wrote: "offset:<n>" and "ack:<json>".
std::vector<std::string> Replies(const std::string& out) {
  protocol::StringReader r(out);
  std::vector<std::string> got;
  for (;;) {
    auto f = protocol::ReadTransferFrame(r);
    if (!f) break;
    if (f->type == protocol::TransferUploadOffset) {
      std::int64_t v = 0;
      // Decodes big-endian. The "/8" suffix records the body length, which pins the offset's
      // 8-byte width.
      for (char c : f->body) v = v << 8 | std::uint8_t(c);
      got.push_back("offset:" + std::to_string(v) + "/" + std::to_string(f->body.size()));
    } else {
      got.push_back("ack:" + f->body);
    }
  }
  return got;
}

// An opener that hands out a fresh fake of type B over log.
template <class B, class... Args>
Opener OpenerOf(Log& log, Args... args) {
  // Captures args by value and log by reference, so the Log must outlive the opener.
  return [&log, args...](const protocol::UploadInit&) -> errors::Result<std::unique_ptr<AppendBackend>> {
    return std::make_unique<B>(log, args...);
  };
}

// One client stream served: the result and the replies written.
struct Served {
  Result r;
  std::vector<std::string> replies;
};
Served ServeStream(const context::Context& ctx, const std::string& client, const Opener& open) {
  protocol::StringReader in(client);
  protocol::StringWriter out;
  Result r = Serve(ctx, in, out, open);
  return {std::move(r), Replies(out.Data())};
}

// 32 lower-case hex digits, so resume inits using it pass IsUploadID.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

TEST(UploadServe, Exchanges) {
  // Chooses what the opener returns: a working, resumable or failing fake, a null backend, a
  // wrapped busy error or another error.
  enum class Kind { kPlain, kResumable, kFailWrite, kFailFinalize, kNone, kBusy, kOtherError };
  struct Case {
    std::string name;
    std::string client;
    Kind backend = Kind::kPlain;
    std::int64_t offset = 0;
    std::vector<std::string> want_replies;
    std::vector<std::string> want_calls;
    std::string want_data;
    bool completed = false;
    std::int64_t bytes = 0;
    // Most cases reach the opener; before_open clears this for refusals at the init.
    bool opened = true;
  };
  // The positive ack body; its error field is absent.
  const std::string ok = R"(ack:{"ok":true})";
  auto refused = [](std::string why) { return "ack:{\"ok\":false,\"error\":\"" + why + "\"}"; };
  // Refused at the init, before any backend is opened.
  auto before_open = [&](std::string name, std::string client, std::string why) {
    // Init refusals leave no calls, no data and no open.
    return Case{.name = std::move(name), .client = std::move(client), .want_replies = {refused(why)}, .opened = false};
  };
  // "largest size accepted" passes the init at exactly the limit, then fails to read a frame, so
  // it aborts as a broken plain stream. "one byte too large" never reads its data frame. Size
  // mismatches abort after the data was already written. The resumable cases set Keep for a broken
  // stream apart from Abort for a short end.
  std::vector<Case> cases = {
      {.name = "plain file",
       .client = Init(R"({"upload_id":"x","dest":"notes.txt","total_size":5})") + Data("hel") + Data("lo") + End(),
       .want_replies = {"offset:0/8", ok},
       .want_calls = {"finalize"},
       .want_data = "hello",
       .completed = true,
       .bytes = 5},
      {.name = "zero bytes",
       .client = Init(R"({"upload_id":"x","dest":"empty","total_size":0})") + End(),
       .want_replies = {"offset:0/8", ok},
       .want_calls = {"finalize"},
       .completed = true},
      {.name = "dated upload",
       .client = Init(R"({"upload_id":"x","dest":"uploads/2026-12-15/a.txt","total_size":1})") + Data("a") + End(),
       .want_replies = {"offset:0/8", ok},
       .want_calls = {"finalize"},
       .want_data = "a",
       .completed = true,
       .bytes = 1},
      {.name = "largest size accepted",
       .client = Init(R"({"upload_id":"x","dest":"big","total_size":2147483648})"),
       .want_replies = {"offset:0/8", refused("protocol error")},
       .want_calls = {"abort"}},
      before_open("one byte too large", Init(R"({"upload_id":"x","dest":"big","total_size":2147483649})") + Data("a"),
                  "too large"),
      before_open("negative size", Init(R"({"upload_id":"x","dest":"big","total_size":-1})"), "too large"),
      before_open("directory part", Init(R"({"upload_id":"x","dest":"a/b","total_size":1})"), "rejected dest"),
      before_open("dotfile", Init(R"({"upload_id":"x","dest":".bashrc","total_size":1})"), "rejected dest"),
      before_open("archive without slash",
                  Init(R"({"upload_id":"x","dest":"uploads/proj","total_size":1,"archive":true})"), "rejected dest"),
      {.name = "archive folder",
       .client = Init(R"({"upload_id":"x","dest":"uploads/proj/","total_size":1,"archive":true})") + Data("z") + End(),
       .want_replies = {"offset:0/8", ok},
       .want_calls = {"finalize"},
       .want_data = "z",
       .completed = true,
       .bytes = 1},
      before_open("not an init", Data("x"), "protocol error"),
      before_open("init not json", Init("{"), "protocol error"),
      before_open("empty stream", "", "protocol error"),
      before_open("resume with a bad id", Init(R"({"upload_id":"ABC","dest":"f","total_size":1,"resume":true})"),
                  "protocol error"),
      {.name = "short end",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":4})") + Data("abc") + End(),
       .want_replies = {"offset:0/8", refused("size mismatch")},
       .want_calls = {"abort"},
       .want_data = "abc"},
      {.name = "long end",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})") + Data("abc") + End(),
       .want_replies = {"offset:0/8", refused("size mismatch")},
       .want_calls = {"abort"},
       .want_data = "abc"},
      {.name = "unexpected frame",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})") + Frame(9, "?"),
       .want_replies = {"offset:0/8", refused("protocol error")},
       .want_calls = {"abort"}},
      {.name = "write fails",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})") + Data("ab") + End(),
       .backend = Kind::kFailWrite,
       .want_replies = {"offset:0/8", refused("write failed")},
       .want_calls = {"abort"}},
      {.name = "finalize fails",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})") + Data("ab") + End(),
       .backend = Kind::kFailFinalize,
       .want_replies = {"offset:0/8", refused("write failed")},
       .want_calls = {"abort"},
       .want_data = "ab"},
      // The opener was asked, and its answer refuses the upload.
      {.name = "no backend",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})"),
       .backend = Kind::kNone,
       .want_replies = {refused("uploads unavailable")}},
      {.name = "busy",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})"),
       .backend = Kind::kBusy,
       .want_replies = {refused("upload busy")}},
      {.name = "opener fails",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":2})"),
       .backend = Kind::kOtherError,
       .want_replies = {refused("uploads unavailable")}},
      {.name = "resume continues at the offset",
       .client = Init(R"({"upload_id":")" + std::string(kID) + R"(","dest":"f","total_size":5,"resume":true})") +
                 Data("lo") + End(),
       .backend = Kind::kResumable,
       .offset = 3,
       .want_replies = {"offset:3/8", ok},
       .want_calls = {"finalize"},
       .want_data = "lo",
       .completed = true,
       .bytes = 5},
      {.name = "resumable stream breaks",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":5})") + Data("ab"),
       .backend = Kind::kResumable,
       .want_replies = {"offset:0/8", refused("protocol error")},
       .want_calls = {"keep"},
       .want_data = "ab"},
      {.name = "resumable short end aborts",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":5})") + Data("ab") + End(),
       .backend = Kind::kResumable,
       .want_replies = {"offset:0/8", refused("size mismatch")},
       .want_calls = {"abort"},
       .want_data = "ab"},
      {.name = "plain stream breaks",
       .client = Init(R"({"upload_id":"x","dest":"f","total_size":5})") + Data("ab"),
       .want_replies = {"offset:0/8", refused("protocol error")},
       .want_calls = {"abort"},
       .want_data = "ab"},
  };
  // Each case gets a fresh Log and opener, so calls and data belong to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    bool opened = false;
    protocol::UploadInit seen;
    // Captures the case by reference and notes that it was asked, so init refusals can be told
    // apart from refusals by the opener.
    Opener open = [&](const protocol::UploadInit& init) -> errors::Result<std::unique_ptr<AppendBackend>> {
      opened = true;
      seen = init;
      switch (c.backend) {
        case Kind::kPlain: return std::make_unique<FakeBackend>(log);
        case Kind::kResumable: return std::make_unique<FakeResumable>(log, c.offset);
        case Kind::kFailWrite: return std::make_unique<FakeBackend>(log, true);
        case Kind::kFailFinalize: return std::make_unique<FakeBackend>(log, false, true);
        // A null backend is refused as "uploads unavailable" without any end call.
        case Kind::kNone: return nullptr;
        // Wrapped on purpose: the service must still recognise ErrUploadBusy inside it.
        case Kind::kBusy: return errors::Fail(errors::Wrap("serve", ErrUploadBusy));
        case Kind::kOtherError: return errors::Fail(errors::New("no storage"));
      }
      // Reached only if a Kind were added without a switch case.
      return nullptr;
    };
    auto [r, replies] = ServeStream(context::Background(), c.client, open);
    EXPECT_EQ(replies, c.want_replies);
    EXPECT_EQ(log.calls, c.want_calls);
    EXPECT_EQ(log.data, c.want_data);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(opened, c.opened);
    // No case here fails writing a frame, so err stays empty throughout.
    EXPECT_EQ(ErrText(r.err), "");
  }
}

// Checks that the init reaches the opener whole and that sid and dest flow into the Result.
TEST(UploadServe, OpenerGetsEveryInitField) {
  Log log;
  protocol::UploadInit seen;
  Opener open = [&](const protocol::UploadInit& init) -> errors::Result<std::unique_ptr<AppendBackend>> {
    seen = init;
    return std::make_unique<FakeBackend>(log);
  };
  // A zero-byte archive resume with a valid id: End alone completes it, because count starts at
  // the fake's offset of 0 and equals total_size 0.
  Result r =
      ServeStream(context::Background(),
                  Init(R"({"upload_id":")" + std::string(kID) +
                       R"(","dest":"uploads/2026-01-02/d/","total_size":0,"archive":true,"sid":"s1","resume":true})") +
                      End(),
                  open)
          .r;
  EXPECT_EQ(seen.upload_id, kID);
  EXPECT_EQ(seen.dest, "uploads/2026-01-02/d/");
  EXPECT_TRUE(seen.archive);
  EXPECT_TRUE(seen.resume);
  EXPECT_EQ(r.sid, "s1");
  EXPECT_EQ(r.dest, "uploads/2026-01-02/d/");
  EXPECT_TRUE(r.completed);
}

TEST(UploadServe, DataPastTheLimitIsRefusedAtTheCrossingFrame) {
  // The limit is lowered to 10 for this test only.
  osys::Override<std::int64_t> limit(maxUploadBytes, 10);
  Log log;
  auto [r, replies] = ServeStream(context::Background(),
                                  Init(R"({"upload_id":"x","dest":"f","total_size":10})") + Data("123456") +
                                      Data("78901") + Data("never read") + End(),
                                  OpenerOf<FakeBackend>(log));
  // The "too large" refusal comes at the second data frame; "never read" and End stay unread.
  EXPECT_EQ(replies, (std::vector<std::string>{"offset:0/8", R"(ack:{"ok":false,"error":"too large"})"}));
  EXPECT_EQ(log.calls, std::vector<std::string>{"abort"});
  // Only the first frame was written: 6 bytes fit, and 6+5=11 crosses 10 before the write.
  EXPECT_EQ(log.data, "123456");
  EXPECT_FALSE(r.completed);
}

TEST(UploadServe, EndedContextKeepsTheResumablePart) {
  Log log;
  // The context is cancelled before Serve starts. The offset is still sent, because the check
  // happens only between data frames.
  auto wc = context::WithCancel(context::Background());
  wc.cancel();
  auto [r, replies] = ServeStream(wc.ctx, Init(R"({"upload_id":"x","dest":"f","total_size":1})") + Data("a") + End(),
                                  OpenerOf<FakeResumable>(log, std::int64_t(0)));
  // Keep, not Abort: an ended context counts as a broken stream, so the resumable part is kept.
  EXPECT_EQ(log.calls, std::vector<std::string>{"keep"});
  EXPECT_EQ(replies, (std::vector<std::string>{"offset:0/8", R"(ack:{"ok":false,"error":"protocol error"})"}));
  EXPECT_FALSE(r.completed);
}

TEST(UploadServe, DestinationTexts) {
  struct Case {
    std::string dest;
    bool archive;
    std::string want;
  };
  // The NUL case gives its length explicitly so the embedded zero byte stays in the string. %q
  // renders it as \x00 in the message.
  std::vector<Case> cases = {
      {"a.txt", false, ""},
      {"uploads/2026-12-01/a.txt", false, ""},
      {"", false, "upload_serve: blob filename length must be 1..255, got 0"},
      {std::string(256, 'a'), true, "upload_serve: blob filename length must be 1..255, got 256"},
      {"a/b", false, "upload_serve: blob filename \"a/b\" has a directory component"},
      {"uploads/proj/", true, ""},
      {"uploads/2026-12-01/proj/", true, ""},
      {std::string("uploads/a\0b/", 12), true, "upload_serve: archive dest \"uploads/a\\x00b/\" has a NUL byte"},
      {"proj/", true, "upload_serve: archive dest \"proj/\" must begin \"uploads/\""},
      {"uploads/proj", true,
       "upload_serve: archive dest \"uploads/proj\" must be uploads/<name>/ or uploads/<date>/<name>/"},
      {"uploads/a/b/c/", true,
       "upload_serve: archive dest \"uploads/a/b/c/\" must be uploads/<name>/ or uploads/<date>/<name>/"},
      {"uploads/2026-1-01/proj/", true,
       "upload_serve: archive dest \"uploads/2026-1-01/proj/\" has a bad date segment \"2026-1-01\""},
      {"uploads//", true, "upload_serve: archive dest \"uploads//\" has an empty name segment"},
      {"uploads/../", true, "upload_serve: archive dest name \"..\" is a dotfile / traversal"},
      {"uploads/a b/", true, "upload_serve: archive dest name \"a b\" has a disallowed character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto st = ValidateBlobFilename(c.dest, c.archive);
    // Compares the whole error text, prefix included, or empty for an accepted destination.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace vormel::upload_serve
