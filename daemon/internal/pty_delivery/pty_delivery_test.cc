/*
 * Unit tests for the delivery package. Sanitize and Frame are checked by tables, and Compose is
 * checked at, below and just above kPasteLimit. Other tests cover the switch and attempt files
 * (round trips and file mode), how bad, oversized or non-regular files read as absent, and exactly
 * when *missing is set. The last covers which prompt style files LoadPrompt accepts and what it
 * returns for the rest. Each test works in its own TempDir, so no state is shared between tests.
 */
#include "daemon/internal/pty_delivery/pty_delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::pty_delivery {
namespace {

// Every message gets the same sender address, so expected headers can spell it out, and only the
// id, ref and body vary per case.
protocol::Message Msg(std::string id, std::string body, std::string ref = "") {
  protocol::Message m;
  m.id = std::move(id);
  m.from.address = "alice@box/s:abc";
  m.ref = std::move(ref);
  m.body = std::move(body);
  return m;
}

TEST(Sanitize, KeepsPrintableLineFeedAndTab) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // ESC and the other controls are removed byte by byte while the printable rest of an escape
  // sequence stays. CR goes but LF stays, each invalid byte such as 0xff is dropped on its own,
  // and a literal U+FFFD is dropped like invalid input.
  const Case cases[] = {
      {"plain", "hello world", "hello world"},
      {"colour escape loses its ESC", "a\x1b[31mred\x1b[0m", "a[31mred[0m"},
      {"CR LF keeps the LF", "one\r\ntwo", "one\ntwo"},
      {"C1 control", "x\xc2\x9by", "xy"},
      {"DEL and BEL", "a\x7f\x07z", "az"},
      {"tab", "a\tb", "a\tb"},
      {"invalid UTF-8", "a\xff\xfe b", "a b"},
      {"a replacement character too",
       "a\xef\xbf\xbd"
       "b",
       "ab"},
      {"multi-byte text stays", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(c.in), c.want);
  }
}

TEST(Frame, HeaderBodyAndSlash) {
  struct Case {
    const char* name;
    protocol::Message m;
    std::string want;
  };
  // Sanitize runs before the slash check, so a body starting with ESC then '/' still gets the
  // guarding space, and an ESC inside the id simply vanishes from the header.
  const Case cases[] = {
      {"plain", Msg("01A", "hi"), "[vormel message 01A from alice@box/s:abc]\nhi"},
      {"with ref", Msg("01A", "hi", "2026-01-01-x"), "[vormel message 01A from alice@box/s:abc re 2026-01-01-x]\nhi"},
      {"leading slash gets a space", Msg("01A", "/exit now"), "[vormel message 01A from alice@box/s:abc]\n /exit now"},
      {"later slash stays", Msg("01A", "a/b"), "[vormel message 01A from alice@box/s:abc]\na/b"},
      {"escape in the id",
       Msg("0\x1b"
           "1",
           "x"),
       "[vormel message 01 from alice@box/s:abc]\nx"},
      {"slash after a removed control", Msg("01A", "\x1b/x"), "[vormel message 01A from alice@box/s:abc]\n /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(c.m), c.want);
  }
}

TEST(Compose, LimitsAndPointers) {
  // The header length depends only on the id, sender and ref, so sized() can pad the body to give
  // a frame of an exact total length. All ids here are three characters long, so the same head
  // size fits each.
  const std::string head = FrameHead(Msg("01A", ""));
  auto sized = [&](std::string id, std::size_t framed) {
    return Msg(std::move(id), std::string(framed - head.size(), 'x'));
  };
  {
    // One byte over the limit turns the message into a pointer; it is still listed in ids, so the
    // caller counts it as taken.
    auto b = Compose({sized("01A", 16385)}, kPasteLimit);
    EXPECT_EQ(b.ids, std::vector<std::string>{"01A"});
    EXPECT_EQ(b.pointer_ids, std::vector<std::string>{"01A"});
    EXPECT_EQ(b.text, head + "this message is too large to paste; read it with message_inbox");
  }
  {
    // Exactly at the limit is not too large, because Compose tests piece.size() > limit strictly.
    auto b = Compose({sized("01A", 16384)}, kPasteLimit);
    EXPECT_EQ(b.ids, std::vector<std::string>{"01A"});
    EXPECT_TRUE(b.pointer_ids.empty());
    EXPECT_EQ(b.text.size(), 16384u);
  }
  {
    // First piece: 10000 + 2 = 10002. Adding the second gives 10002 + 10000 + 2 = 20004, which is
    // over 16384, so only the first message is taken.
    auto b = Compose({sized("01A", 10000), sized("01B", 10000)}, kPasteLimit);
    EXPECT_EQ(b.ids, std::vector<std::string>{"01A"});
  }
  {
    auto b = Compose({Msg("01A", "one"), Msg("01B", "two")}, kPasteLimit);
    EXPECT_EQ(b.ids, (std::vector<std::string>{"01A", "01B"}));
    // Frames are joined by one blank line, with nothing before the first frame and nothing after
    // the last.
    EXPECT_EQ(b.text, Frame(Msg("01A", "one")) + "\n\n" + Frame(Msg("01B", "two")));
  }
}

TEST(Records, SwitchAndAttempts) {
  testsupport::TempDir d;
  EXPECT_EQ(DeliverOf(d.path()), "");
  ASSERT_OK(SetDeliver(d.path(), "off"));
  EXPECT_EQ(DeliverOf(d.path()), "off");
  // The switch file is written with mode 0600 regardless of umask-free defaults elsewhere.
  EXPECT_EQ(testsupport::PermBits(d.Join(std::string(kDeliverFile))), 0600);

  EXPECT_TRUE(Attempted(d.path()).empty());
  ASSERT_OK(AddAttempts(d.path(), {"a", "b"}));
  // "b" is already listed, so only "c" is appended and the order of first addition is kept.
  ASSERT_OK(AddAttempts(d.path(), {"b", "c"}));
  EXPECT_EQ(Attempted(d.path()), (std::vector<std::string>{"a", "b", "c"}));

  // Keeping everything writes nothing: a planted marker survives.
  const std::string path = d.Join(std::string(kAttemptsFile));
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_OK(KeepAttempts(d.path(), [](std::string_view) { return true; }));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode is how the test sees that KeepAttempts did not rewrite the file when it
  // dropped nothing.
  EXPECT_EQ(before.st_ino, after.st_ino);

  ASSERT_OK(ForgetAttempts(d.path(), {"b"}));
  EXPECT_EQ(Attempted(d.path()), (std::vector<std::string>{"a", "c"}));
}

TEST(Records, BadFilesReadAsAbsent) {
  testsupport::TempDir d;
  const std::string path = d.Join(std::string(kAttemptsFile));
  struct Case {
    const char* name;
    std::string content;
  };
  // The file is kMaxStateFile bytes of padding plus a valid record, so it exceeds the cap.
  // ReadLimited refuses it outright rather than decoding the valid head.
  std::string big = "{\"ids\":[\"a\"]}" + std::string(kMaxStateFile, ' ');
  const Case cases[] = {
      {"not JSON", "nope"},
      {"over 1 MiB", big},
      {"wrong type", "{\"ids\":7}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(path, c.content);
    EXPECT_TRUE(Attempted(d.path()).empty());
  }
  // Lenient: unknown keys and trailing values are ignored.
  testsupport::WriteText(path, "{\"ids\":[\"x\"],\"other\":1} {\"ids\":[]}");
  EXPECT_EQ(Attempted(d.path()), std::vector<std::string>{"x"});

  // A FIFO reads as absent, and reading it does not wait for a writer.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The read opens with O_NONBLOCK, so this does not hang waiting for a writer; the FIFO is then
  // refused as no regular file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(Attempted(d.path()).empty());
  ASSERT_EQ(::mkfifo(d.Join(std::string(kDeliverFile)).c_str(), 0600), 0);
  EXPECT_EQ(DeliverOf(d.path()), "");
}

// Only a name that is not there at all is told missing: callers remember
// such names until the folder changes, and anything else under the name
// can change without that.
TEST(Records, OnlyANameNotThereIsMissing) {
  // make plants whatever sits under the file name; missing is what the read should report for it.
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    bool missing;
  };
  const Case cases[] = {
      {"no such name", [](const std::string&, const std::string&) {}, true},
      {"a record", [](const std::string& p, const std::string&) { testsupport::WriteText(p, R"({"ids":["a"]})"); },
       false},
      {"not JSON", [](const std::string& p, const std::string&) { testsupport::WriteText(p, "nope"); }, false},
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
      {"a dangling link",
       [](const std::string& p, const std::string& dir) {
         // The first open without following fails with ELOOP, so missing is set false. The retry
         // that follows the link then fails with ENOENT, but missing stays false.
         ASSERT_EQ(::symlink((dir + "/later").c_str(), p.c_str()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view file : {kAttemptsFile, kDeliverFile}) {
      SCOPED_TRACE(std::string(file));
      testsupport::TempDir d;
      c.make(d.Join(std::string(file)), d.path());
      // Starting from the opposite of the expected value proves the call really wrote *missing
      // rather than leaving it alone.
      bool missing = !c.missing;
      if (file == kAttemptsFile) {
        (void)Attempted(d.path(), &missing);
      } else {
        (void)DeliverOf(d.path(), &missing);
      }
      EXPECT_EQ(missing, c.missing);
    }
  }
  // A link is read through, as ever.
  testsupport::TempDir d;
  testsupport::WriteText(d.Join("elsewhere"), R"({"deliver":"off"})");
  // A link to a real record is followed on the second open, and the record behind it is decoded.
  ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join(std::string(kDeliverFile)).c_str()), 0);
  bool missing = true;
  EXPECT_EQ(DeliverOf(d.path(), &missing), "off");
  EXPECT_FALSE(missing);
}

TEST(Prompt, Styles) {
  testsupport::TempDir d;
  testsupport::WriteText(d.Join("claude.json"), R"({"paste":"bracketed","submit":"enter"})");
  testsupport::WriteText(d.Join("other.json"), R"({"paste":"bracketed","submit":"tab"})");
  testsupport::WriteText(d.Join("typed.json"), R"({"paste":"typed","submit":"enter"})");
  testsupport::WriteText(d.Join("broken.json"), "{");
  testsupport::WriteText(d.Join("huge.json"),
                         R"({"paste":"bracketed","submit":"enter"})" + std::string(kMaxStateFile, ' '));
  testsupport::WriteText(d.Join(".hidden.json"), R"({"paste":"bracketed","submit":"enter"})");
  ASSERT_EQ(::mkfifo(d.Join("fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string harness;
    bool ok;
    Prompt want;
  };
  // For a style other than the accepted one, LoadPrompt still returns the decoded Prompt with
  // false. For an unreadable, oversized, absent or refused file it returns a default Prompt.
  const Case cases[] = {
      {"accepted", "claude", true, {"bracketed", "enter"}},
      {"other submit", "other", false, {"bracketed", "tab"}},
      {"other paste", "typed", false, {"typed", "enter"}},
      {"not JSON", "broken", false, {}},
      {"too large", "huge", false, {}},
      {"absent", "nobody", false, {}},
      {"FIFO", "fifo", false, {}},
      {"leading dot", ".hidden", false, {}},
      {"path separator", "../" + d.path().substr(d.path().rfind('/') + 1) + "/claude", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, ok] = LoadPrompt(d.path(), c.harness);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(p, c.want);
  }
  // Only the pairing of bracketed paste and enter yields CR and true.
  EXPECT_EQ(Prompt({"bracketed", "enter"}).SubmitBytes(), (std::pair<std::string, bool>{"\r", true}));
  EXPECT_EQ(Prompt({"bracketed", "tab"}).SubmitBytes(), (std::pair<std::string, bool>{"", false}));
}

}  // namespace
}  // namespace vormel::pty_delivery
