// Replies to the program's queries, read through a test writer, and the
// state kept by the OSC handlers: colours, hyperlinks, the working
// directory, user variables and notifications.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base64/base64.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// Each query gets a terminal of 24 rows by 80 columns whose replies are appended to `out`; `reply`
// clears `out` first, so it returns only the bytes that its own input produced, and anything a
// setup string wrote earlier is discarded.
struct Fixture {
  std::unique_ptr<Terminal> t = Terminal::New({WithSize(24, 80)});
  std::string out;
  Fixture() {
    t->SetPTYWriter([this](std::string_view b) { out.append(b); });
  }
  std::string reply(std::string_view input) {
    out.clear();
    t->WriteString(input);
    return out;
  }
};

// Reports a cell of 7 by 15 pixels; the reply to the cell-size query shows these as 15;7, height
// first.
class FixedSize final : public SizeProvider {
 public:
  std::pair<int, int> CellSizePixels() override { return {7, 15}; }
  std::pair<int, int> WindowSizePixels() override { return {0, 0}; }
};

// Each case writes its setup and then compares the reply to its query alone. Worked numbers: 80
// characters on an 80-column row leave a pending wrap, reported as column 81; with the region 5;10
// and origin mode on, 2;3 is reported relative to the region; the pixel text area is 24×20=480 by
// 80×10=800; in rgb:f/8/800 each component is scaled to two digits (f→ff, 8→88, 800→80), while
// #f80 puts each digit in the high bits (f0/80/00).
TEST(Reports, Replies) {
  struct Case {
    const char* name;
    std::string setup;
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"status", "", "\x1b[5n", "\x1b[0n"},
      {"unknown status", "", "\x1b[7n", ""},
      {"cursor at home", "", "\x1b[6n", "\x1b[1;1R"},
      {"cursor position", "\x1b[5;10H", "\x1b[6n", "\x1b[5;10R"},
      {"pending wrap reports one past the last column", std::string(80, 'x'), "\x1b[6n", "\x1b[1;81R"},
      {"relative to the region under origin mode", "\x1b[5;10r\x1b[?6h\x1b[2;3H", "\x1b[6n", "\x1b[2;3R"},
      {"device attributes", "", "\x1b[c\x1b[>c\x1bZ", "\x1b[?62;c\x1b[?62;c\x1b[?62;c"},
      {"text area in characters", "", "\x1b[18t", "\x1b[8;24;80t"},
      {"text area in pixels", "", "\x1b[14t", "\x1b[4;480;800t"},
      {"cell size without a provider", "", "\x1b[16t", "\x1b[6;20;10t"},
      {"palette entry before any change", "", "\x1b]4;1;?\a", "\x1b]4;1;rgb:cd/31/31\a"},
      {"terminator follows the query", "", "\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:cd/31/31\x1b\\"},
      {"palette entry after a change", "\x1b]4;1;rgb:12/34/56\a", "\x1b]4;1;?\a", "\x1b]4;1;rgb:12/34/56\a"},
      {"several entries in one command", "\x1b]4;2;#ff8000\a", "\x1b]4;1;?;2;?\a",
       "\x1b]4;1;rgb:cd/31/31\a\x1b]4;2;rgb:ff/80/00\a"},
      {"components are scaled", "\x1b]4;3;rgb:f/8/800\a", "\x1b]4;3;?\a", "\x1b]4;3;rgb:ff/88/80\a"},
      {"short hash form keeps the high bits", "\x1b]4;3;#f80\a", "\x1b]4;3;?\a", "\x1b]4;3;rgb:f0/80/00\a"},
      {"a bad colour changes nothing", "\x1b]4;1;rgb:zz/00/00\a\x1b]4;1;red\a", "\x1b]4;1;?\a",
       "\x1b]4;1;rgb:cd/31/31\a"},
      {"entry reset", "\x1b]4;1;#010203\a\x1b]104;1\a", "\x1b]4;1;?\a", "\x1b]4;1;rgb:cd/31/31\a"},
      {"reset of all entries", "\x1b]4;1;#010203\a\x1b]4;200;#010203\a\x1b]104\a", "\x1b]4;1;?;200;?\a",
       "\x1b]4;1;rgb:cd/31/31\a\x1b]4;200;rgb:ff/00/cc\a"},
      {"palette number out of range", "", "\x1b]4;256;?\a", ""},
      {"default foreground unset", "", "\x1b]10;?\a\x1b]11;?\a\x1b]12;?\a", ""},
      {"default colours once set", "\x1b]10;#102030\a\x1b]11;rgb:0/0/0\a\x1b]12;#ffffff\a",
       "\x1b]10;?\a\x1b]11;?\x1b\\\x1b]12;?\a",
       "\x1b]10;rgb:10/20/30\a\x1b]11;rgb:00/00/00\x1b\\\x1b]12;rgb:ff/ff/ff\a"},
      {"default colour reset", "\x1b]10;#102030\a\x1b]110\a", "\x1b]10;?\a", ""},
      {"full reset empties the colour map",
       "\x1b]4;1;#010203\a\x1b"
       "c",
       "\x1b]4;1;?\a", "\x1b]4;1;rgb:cd/31/31\a"},
      {"keyboard modes", "\x1b[=1;2u\x1b[=2;2u\x1b[=1;3u", "\x1b[?u", "\x1b[?2u"},
      {"modify other keys", "\x1b[>4;2m", "\x1b[?4m", "\x1b[>4;2m"},
  };
  // A new Fixture per case, so palette, mode and cursor changes from one case never reach the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.t->WriteString(c.setup);
    EXPECT_EQ(f.reply(c.query), c.want);
  }
}

TEST(Reports, PaletteEntry200IsFromTheCube) {
  // 200 = 16 + 36*5 + 6*0 + 4: red 255, green 0, blue 204.
  Fixture f;
  EXPECT_EQ(f.reply("\x1b]4;200;?\a"), "\x1b]4;200;rgb:ff/00/cc\a");
}

// With a provider the cell size comes from it, but the text area in pixels stays 480 by 800, so it
// does not use the provider's cell size.
TEST(Reports, CellSizeFromProvider) {
  Fixture f;
  f.t->SetSizeProvider(std::make_shared<FixedSize>());
  EXPECT_EQ(f.reply("\x1b[16t"), "\x1b[6;15;7t");
  EXPECT_EQ(f.reply("\x1b[14t"), "\x1b[4;480;800t");  // always 10 by 20 per cell
}

// Without a writer the queries are still parsed and their replies dropped; the cursor staying at
// the origin shows that none of the query bytes were printed.
TEST(Reports, NoWriterDropsReplies) {
  auto t = Terminal::New({WithSize(24, 80)});
  t->WriteString("\x1b[6n\x1b]4;1;?\a");  // nothing to see, nothing may break
  EXPECT_EQ(t->CursorPos(), (std::pair<int, int>(0, 0)));
}

// The parameters before the first ';' (id=a:x=y) are separated by ':', and the URI keeps its own
// ';'. The empty form that follows closes the link, so 'C' has none, and the cells of one link
// return the same record.
TEST(Osc, Hyperlinks) {
  Fixture f;
  f.t->WriteString("\x1b]8;id=a:x=y;http://h/p;q\aAB\x1b]8;;\aC");
  auto link = f.t->Cell(0, 0)->GetHyperlink();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ID, "a");
  EXPECT_EQ(link->URI, "http://h/p;q");
  EXPECT_EQ(f.t->Cell(0, 1)->GetHyperlink(), link);
  EXPECT_FALSE(f.t->Cell(0, 2)->GetHyperlink());
  // The same link opened again shares one record.
  f.t->WriteString("\x1b]8;id=a;http://h/p;q\aD");
  EXPECT_EQ(f.t->Cell(0, 3)->GetHyperlink(), link);
}

TEST(Osc, WorkingDirectory) {
  struct Case {
    std::string dir, path;
  };
  const Case cases[] = {
      {"file://host/a/b", "/a/b"},      {"file:///a", "/a"}, {"file://h", ""}, {"/tmp", ""}, {"file://", ""},
      {"file://h/a%20b;c", "/a%20b;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Fixture f;
    f.t->WriteString("\x1b]7;" + c.dir + "\x1b\\");
    EXPECT_EQ(f.t->WorkingDirectory(), c.dir);
    EXPECT_EQ(f.t->WorkingDirectoryPath(), c.path);
  }
}

// Values are base64, padded or not. An undecodable value, a key other than SetUserVar, and a
// SetUserVar with no '=' leave the map unchanged, so only three variables remain.
TEST(Osc, UserVars) {
  Fixture f;
  f.t->WriteString("\x1b]1337;SetUserVar=foo=YmFy\a");              // padded
  f.t->WriteString("\x1b]1337;SetUserVar=raw=YmE\a");               // unpadded
  f.t->WriteString("\x1b]1337;SetUserVar=bad=!!\a");                // undecodable: dropped
  f.t->WriteString("\x1b]1337;SetUserVar=eq=YT1i\a");               // value "a=b"
  f.t->WriteString("\x1b]1337;Other=1\a\x1b]1337;SetUserVar=x\a");  // not a variable
  EXPECT_EQ(f.t->GetUserVar("foo"), "bar");
  EXPECT_EQ(f.t->GetUserVar("raw"), "ba");
  EXPECT_EQ(f.t->GetUserVar("eq"), "a=b");
  EXPECT_EQ(f.t->GetUserVars(), (std::map<std::string, std::string>{{"eq", "a=b"}, {"foo", "bar"}, {"raw", "ba"}}));
  // A full reset keeps them; ClearUserVars does not.
  f.t->WriteString(
      "\x1b"
      "c");
  EXPECT_EQ(f.t->GetUserVar("foo"), "bar");
  f.t->ClearUserVars();
  EXPECT_TRUE(f.t->GetUserVars().empty());
}

// Program output decides how many variables arrive: the store stays bounded
// and drops the least recently set first.
TEST(Osc, UserVarsAreBounded) {
  Fixture f;
  for (int i = 0; i < 5000; i++) f.t->WriteString(fmt::format("\x1b]1337;SetUserVar=v{}=YQ==\a", i));
  auto all = f.t->GetUserVars();
  // v904 through v4999 survive and v903 does not, so with 5000 names set in order the limit keeps
  // the newest 4096.
  EXPECT_EQ(all.size(), UserVars::kMaxVars);
  EXPECT_EQ(f.t->GetUserVar("v903"), "");
  EXPECT_EQ(f.t->GetUserVar("v904"), "a");
  EXPECT_EQ(f.t->GetUserVar("v4999"), "a");

  // A second limit, on total bytes: 100 values of 40 KiB cannot all fit, so the oldest ones (b0
  // first) are evicted until the total is within kMaxBytes.
  UserVars v;
  std::string big(40 << 10, 'x');
  for (int i = 0; i < 100; i++) v.Set(fmt::format("b{}", i), big);
  EXPECT_LE(v.Bytes(), UserVars::kMaxBytes);
  EXPECT_EQ(v.Get("b99"), big);
  EXPECT_EQ(v.Get("b0"), "");
  // Setting a variable again makes it the newest.
  v.Set("b80", "small");
  // These 24 new values evict b81, the oldest by set order, but not b80, because setting b80 again
  // made it the newest.
  for (int i = 100; i < 124; i++) v.Set(fmt::format("b{}", i), big);
  EXPECT_EQ(v.Get("b80"), "small");
  EXPECT_EQ(v.Get("b81"), "");
  // A single value larger than the whole budget is refused, and it evicts nothing, so b123 is
  // still there.
  v.Set("huge", std::string(UserVars::kMaxBytes + 1, 'h'));
  EXPECT_EQ(v.Get("huge"), "");
  EXPECT_EQ(v.Get("b123"), big);
}

class RecordingNotifications final : public NotificationProvider {
 public:
  // Records every notification. The returned string is written back to the program as the reply,
  // and an empty string means no reply.
  std::string Notify(const Notification& n) override {
    got.push_back(n);
    return answer;
  }
  std::vector<Notification> got;
  std::string answer;
};

TEST(Osc, Notifications) {
  Fixture f;
  auto p = std::make_shared<RecordingNotifications>();
  f.t->SetNotificationProvider(p);
  // The metadata before the first ';' becomes ordered key/value pairs split on ':', with ID taken
  // from i; the payload is the rest, including any further ';'.
  EXPECT_EQ(f.reply("\x1b]99;i=1:d=0;hello; world\a"), "");
  ASSERT_EQ(p->got.size(), 1u);
  EXPECT_EQ(p->got[0].ID, "1");
  EXPECT_EQ(p->got[0].Payload, "hello; world");
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p->got[0].Params, (KV{{"i", "1"}, {"d", "0"}}));
  p->answer = "\x1b]99;i=1;p=?\a";
  EXPECT_EQ(f.reply("\x1b]99;;body\a"), p->answer);
  EXPECT_EQ(p->got[1].Payload, "body");
  EXPECT_TRUE(p->got[1].Params.empty());
}

// Read returns the same text for every selector. Write records each store as the selector
// character followed by the data.
class MemoryClipboard final : public ClipboardProvider {
 public:
  std::string Read(std::uint8_t) override { return text; }
  void Write(std::uint8_t selector, std::string_view data) override {
    writes.emplace_back(char(selector) + std::string(data));
  }
  std::string text;
  std::vector<std::string> writes;
};

TEST(Osc, Clipboard) {
  Fixture f;
  auto cb = std::make_shared<MemoryClipboard>();
  cb->text = "secret";
  f.t->SetClipboardProvider(cb);
  // Program output never reaches the clipboard.
  EXPECT_EQ(f.reply("\x1b]52;c;aGk=\a\x1b]52;c;?\a"), "");
  EXPECT_TRUE(cb->writes.empty());
  // The operations themselves work for an embedding program that calls them.
  f.t->ClipboardStore('c', "hi");
  EXPECT_EQ(cb->writes, std::vector<std::string>{"chi"});
  f.out.clear();
  // The loaded text is sent base64-encoded and closed with the terminator the caller passes in.
  f.t->ClipboardLoad('p', "\x1b\\");
  EXPECT_EQ(f.out, "\x1b]52;p;" + base64::StdEncoding.Encode("secret") + "\x1b\\");
  cb->text.clear();
  f.out.clear();
  // An empty clipboard produces no reply at all.
  f.t->ClipboardLoad('c', "\a");
  EXPECT_EQ(f.out, "");
}

// A hook decides whether the default handling runs by calling or skipping `next`. The
// user-variable hook skips it, so nothing is stored; the colour hook forwards, so entry 5 becomes
// black. The '?' query does not reach SetColor, so "color 5" is seen only once.
TEST(Osc, HooksDecide) {
  Middleware m;
  std::vector<std::string> seen;
  m.SetUserVar = [&](std::string_view name, std::string_view value,
                     const std::function<void(std::string_view, std::string_view)>&) {
    seen.push_back(std::string(name) + "=" + std::string(value));  // swallowed
  };
  m.SetColor = [&](int n, Color c, const std::function<void(int, Color)>& next) {
    seen.push_back(fmt::format("color {}", n));
    next(n, c);
  };
  auto t = Terminal::New({WithSize(24, 80), WithMiddleware(m)});
  std::string out;
  t->SetPTYWriter([&](std::string_view b) { out.append(b); });
  t->WriteString("\x1b]1337;SetUserVar=k=dg==\a\x1b]4;5;#000000\a\x1b]4;5;?\a");
  EXPECT_EQ(seen, (std::vector<std::string>{"k=v", "color 5"}));
  EXPECT_EQ(t->GetUserVar("k"), "");
  EXPECT_EQ(out, "\x1b]4;5;rgb:00/00/00\a");
}

}  // namespace
}  // namespace vormel::headlessterm

namespace vormel::headlessterm {
namespace {

// Pushed keyboard modes are bounded like the title stack: the oldest entry
// goes first, so popping everything ends on an empty stack.
TEST(Reports, KeyboardModeStackIsBounded) {
  // One push of 1 and 5000 pushes of 2. After 4095 pops the top is still 2, and one more pop
  // empties the stack, so it holds 4096 entries and the push of 1, as the oldest, was dropped.
  Fixture f;
  f.t->WriteString("\x1b[>1u");
  for (int i = 0; i < 5000; i++) f.t->WriteString("\x1b[>2u");
  EXPECT_EQ(f.reply("\x1b[?u"), "\x1b[?2u");
  f.t->WriteString("\x1b[<4095u");
  EXPECT_EQ(f.reply("\x1b[?u"), "\x1b[?2u");
  f.t->WriteString("\x1b[<1u");
  EXPECT_EQ(f.reply("\x1b[?u"), "\x1b[?0u");  // the first push was dropped
}

}  // namespace
}  // namespace vormel::headlessterm
