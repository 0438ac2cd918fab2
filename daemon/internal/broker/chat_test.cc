// Session chat on real files: numbering from the file's tail, broken lines,
// trimming and history pages.
#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>

#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

// Each fixture gets a fresh session; Path is the chat file inside that session's folder.
struct ChatFixture : BrokerFixture {
  std::string sid = NewSession();
  std::string Path() { return dir.Join(sid) + "/chat.jsonl"; }
  // Writes raw bytes straight to the file, bypassing ChatSend, to plant prebuilt or broken lines.
  void Append(std::string_view text) {
    std::ofstream out(Path(), std::ios::app | std::ios::binary);
    out << text;
  }
  // Returns the new sequence number, or -1 after recording a test failure.
  std::int64_t Send(std::string_view text = "hi") {
    auto m = b->ChatSend(sid, text, false, Who("SHA256:k", "tui", "laptop"));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? m->seq : -1;
  }
};

// Builds a minimal valid record without fp as one line with its newline. The text is inserted
// unescaped, so only plain text is passed in.
std::string Line(std::int64_t seq, std::string_view text) {
  return fmt::format(R"({{"seq":{},"at":1,"device":"d","text":"{}"}})", seq, text) + "\n";
}

TEST(Chat, NumbersFromOneAndStoresTheSender) {
  ChatFixture f;
  auto sub = f.b->Events().Subscribe();
  auto m = f.b->ChatSend(f.sid, "hello <there>", true, Who("SHA256:key1", "tui", "laptop"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->seq, 1);
  // at comes from the fixture's clock.
  EXPECT_EQ(m->at, f.clock.t->load());
  EXPECT_EQ(m->text, "hello <there>");
  EXPECT_TRUE(m->paste);
  EXPECT_EQ(f.Send(), 2);

  struct stat st{};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = testsupport::ReadText(f.Path());
  // The file keeps the sender's key even though the returned message does not carry it.
  EXPECT_NE(data.find(R"("fp":"SHA256:key1")"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\n"));

  auto evs = Drain(sub);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "chat");
  ASSERT_TRUE(evs[0].chat);
  EXPECT_EQ(evs[0].chat->seq, 1);
  sub.cancel();

  // With the file gone, LastChatSeq finds nothing and numbering restarts at 1.
  ASSERT_EQ(::unlink(f.Path().c_str()), 0);
  EXPECT_EQ(f.Send(), 1);
}

TEST(Chat, BrokenLinesDoNotBreakNumberingOrHistory) {
  ChatFixture f;
  // Of these lines only seqs 1, 2 and 3 decode: "not json" fails, seq 0 is rejected and the last
  // line has no newline.
  f.Append(Line(1, "a") + "not json\n" + Line(2, "b") +
           R"({"seq":0,"text":"zero"})"
           "\n" +
           Line(3, "c") + R"({"seq":9,"at":1,"dev)");  // cut off
  // The cut-off tail is skipped, so numbering continues from 3, and ChatSend puts a newline ahead
  // of its own line.
  EXPECT_EQ(f.Send("d"), 4);
  auto h = f.b->ChatHistory(f.sid, 0, 0);
  ASSERT_TRUE(h) << h.error().Text();
  std::vector<std::int64_t> seqs;
  for (const auto& m : *h) seqs.push_back(m.seq);
  // The cut line stays broken; the new message is a line of its own.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(h->back().text, "d");
  // The previous send ended with a newline, so nothing is cut off now and 5 follows.
  EXPECT_EQ(f.Send("e"), 5);
}

TEST(Chat, TrimsToTheNewestTwoMebibytes) {
  ChatFixture f;
  std::string text(1000, 'x');
  std::string block;
  std::int64_t seq = 0;
  while (block.size() <= (4 << 20)) block += Line(++seq, text);
  // The block ends just over 4 MiB, so the next send crosses kTrimAbove and triggers a trim.
  f.Append(block);
  EXPECT_EQ(f.Send("after"), seq + 1);

  struct stat st{};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  EXPECT_LE(st.st_size, 2 << 20);
  // Each line is just over 1000 bytes, so a trim that stopped more than one line short of 2 MiB
  // would fail this check.
  EXPECT_GT(st.st_size, (2 << 20) - 1100);  // nothing dropped that would have fit
  auto h = f.b->ChatHistory(f.sid, 0, 1 << 20);
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->empty());
  EXPECT_EQ(h->back().seq, seq + 1);
  EXPECT_EQ(h->back().text, "after");
  // Consecutive seqs show the trim kept one contiguous newest run.
  for (std::size_t i = 1; i < h->size(); ++i) ASSERT_EQ((*h)[i].seq, (*h)[i - 1].seq + 1);
  // After the trim, numbering still reads the new tail.
  EXPECT_EQ(f.Send(), seq + 2);
}

TEST(Chat, HistoryPages) {
  ChatFixture f;
  std::string block;
  for (int i = 1; i <= 250; ++i) block += Line(i, "m");
  f.Append(block);
  struct Case {
    std::string name;
    std::int64_t from;
    int max;
    std::int64_t first, count;
  };
  // The file holds seqs 1 to 250, so "after the last" asks for seqs above 250 and gets none.
  const std::vector<Case> cases = {
      {"oldest 200 by default", 0, 0, 1, 200},   {"negative max is the default", 0, -3, 1, 200},
      {"after a sequence number", 10, 5, 11, 5}, {"max has no upper bound", 0, 1000, 1, 250},
      {"after the last", 250, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = f.b->ChatHistory(f.sid, c.from, c.max);
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_EQ(std::int64_t(h->size()), c.count);
    if (c.count > 0) {
      EXPECT_EQ(h->front().seq, c.first);
      EXPECT_EQ(h->back().seq, c.first + c.count - 1);
    }
  }
}

TEST(Chat, ALineOverTheBufferFailsReads) {
  ChatFixture f;
  // The text alone is 70 KiB, over the 64 KiB line limit.
  f.Append(Line(1, std::string(70 << 10, 'y')));
  auto h = f.b->ChatHistory(f.sid, 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "broker: chat read: bufio.Scanner: token too long");
  // Numbering reads only the tail: the last line is cut there and skipped.
  EXPECT_EQ(f.Send(), 1);
}

// A backend whose session-folder lookup fails as a missing user root does.
class NoFolders final : public testsupport::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  // Returns an error that wraps ErrNotExist, which ChatDir turns into "session not found".
  errors::Result<std::string> SessionDir(std::string_view, std::string_view) override {
    return errors::Fail(errors::Wrap("no root", errors::ErrNotExist));
  }
};

TEST(Chat, WithoutASessionFolder) {
  {
    NoFolders hb(kUser);
    auto b = Broker::New(&hb, kUser);
    auto m = b->ChatSend("0123456789abcdef0123456789abcdef", "x", false, Who("SHA256:k"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "broker: session not found");
  }
  {
    // As the expected error text shows, this backend gives the broker no directory resolver.
    testsupport::FakeHolderBackend hb(kUser);
    auto b = Broker::New(&hb, kUser);
    auto h = b->ChatHistory("0123456789abcdef0123456789abcdef", 0, 0);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "broker: chat unavailable: no session dir");
  }
  {
    BrokerFixture f(false);  // the resolver exists but knows no root
    std::string sid = f.NewSession();
    auto m = f.b->ChatSend(sid, "x", false, Who("SHA256:k"));
    ASSERT_FALSE(m);
    // Any other resolver error is wrapped rather than mapped to "session not found".
    EXPECT_TRUE(m.error().Text().starts_with("broker: chat dir: ")) << m.error().Text();
  }
}

}  // namespace
}  // namespace vormel::broker
