/*
 * Root-only tests of the extensions-allow writer, each run in a scratch folder that the Etc
 * fixture makes the configuration root. They check that an edit rewrites from parsed entries, that
 * an unchanged file keeps its inode, and that a written file has mode 0644 with no temporary file
 * left. They also check that a drop removes every uid of a name and that each refusal leaves the
 * file byte for byte as it was.
 */
#include "daemon/internal/root_policy/extensions_allow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/root_policy/root_policy.h"

namespace vormel::root_policy {
namespace {

using testsupport::ErrText;
using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Skips rather than fails when not root, since the reader accepts the file only when root owns it.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the allow file counts only when root owns it"

// A root-owned configuration directory in a scratch folder.
class Etc {
 public:
  // configRoot is overridden to return this fixture's etc folder, so path validation accepts
  // File(). The folder is made 0755 so it passes as trusted.
  Etc() : root_(configRoot, [this] { return Dir(); }), moved_("VORMEL_SYSTEM_ETC", nullptr) {
    ::mkdir(Dir().c_str(), 0755);
  }
  std::string Dir() const { return tmp_.Join("etc"); }
  std::string File() const { return Dir() + "/extensions-allow"; }
  void Seed(const std::string& text) const {
    WriteText(File(), text);
    ::chmod(File().c_str(), 0644);
  }
  // A missing file yields inode 0.
  ino_t Inode() const {
    struct stat st{};
    return ::stat(File().c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  TempDir tmp_;
  osys::Override<std::function<std::string()>> root_;
  testsupport::ScopedEnv moved_;
};

TEST(ExtensionsAllow, WritesAndRewritesFromParsedEntries) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool enable;
    const char* ext;
    std::int64_t uid;
    bool changed;
    const char* after;  // nullptr: still no file
  };
  // "hello  501" with two spaces parses as the same pair as "hello 501", so disabling removes
  // both. A rewrite keeps no comments or blank lines, and removing the last line leaves an empty
  // file rather than no file.
  for (const Case& c : std::vector<Case>{
           {"first grant creates the file", nullptr, true, "hello", 501, true, "hello 501\n"},
           {"disabling an absent pair creates nothing", nullptr, false, "hello", 501, false, nullptr},
           {"present pair left alone", "hello 501\n", true, "hello", 501, false, "hello 501\n"},
           {"new pair appended last", "b 2\nhello 501\n", true, "a", 3, true, "b 2\nhello 501\na 3\n"},
           {"a doubled pair loses both lines", "x 5\nhello 501\nhello  501\n", false, "hello", 501, true, "x 5\n"},
           {"enabling keeps a doubled pair", "hello 501\nhello 501\n", true, "hello", 501, false,
            "hello 501\nhello 501\n"},
           {"a hand-edited file loses its comments", "# grants\n\nhello\t501  # bob\nother 7\n", true, "z", 9, true,
            "hello 501\nother 7\nz 9\n"},
           {"the last line goes, the empty file stays", "hello 501\n", false, "hello", 501, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    Etc e;
    if (c.before) e.Seed(c.before);
    // The inode is taken first, so an unchanged result can be shown to have had nothing renamed
    // over it.
    const ino_t before = e.Inode();
    auto changed = WriteExtensionAllow(e.File(), c.ext, c.uid, c.enable);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.changed);
    if (c.after == nullptr) {
      EXPECT_EQ(::access(e.File().c_str(), F_OK), -1);
    } else {
      EXPECT_EQ(ReadText(e.File()), c.after);
      EXPECT_EQ(PermBits(e.File()), 0644);
      if (!c.changed) EXPECT_EQ(e.Inode(), before) << "an unchanged file is not rewritten";
      auto back = tenant::policy::LoadExtensionsAllow(e.File());
      EXPECT_TRUE(back.has_value()) << "the reader accepts what was written";
    }
    // One folder entry after a write, or none when no file was made, shows the temporary file was
    // renamed or removed.
    EXPECT_EQ(testsupport::ListDir(e.Dir()).size(), c.after ? 1u : 0u) << "no temporary file left";
  }
}

TEST(ExtensionsAllow, DropTakesEveryUidOfTheName) {
  SKIP_UNLESS_ROOT();
  Etc e;
  e.Seed("hello 501\nother 7\nhello 502\n");
  ASSERT_OK(DropExtensionAllow(e.File(), "hello"));
  EXPECT_EQ(ReadText(e.File()), "other 7\n");
  const ino_t ino = e.Inode();
  ASSERT_OK(DropExtensionAllow(e.File(), "absent"));
  EXPECT_EQ(e.Inode(), ino) << "a name not in the file writes nothing";
  Etc none;
  // A drop on an absent file succeeds and creates nothing.
  ASSERT_OK(DropExtensionAllow(none.File(), "hello"));
  EXPECT_EQ(::access(none.File().c_str(), F_OK), -1);
}

TEST(ExtensionsAllow, RefusalsLeaveTheFileAsItWas) {
  SKIP_UNLESS_ROOT();
  Etc e;
  // uid 0 and below are never written.
  EXPECT_EQ(ErrText(WriteExtensionAllow(e.File(), "hello", 0, true)), "uid 0 is never enabled for an extension");
  EXPECT_EQ(ErrText(WriteExtensionAllow(e.File(), "hello", -3, false)), "uid -3 is never enabled for an extension");
  // A malformed or badly owned file is the reader's error, untouched.
  e.Seed("hello 501\nbroken\n");
  // The one-word line makes the reader refuse the whole file, and the write returns that error
  // without touching it.
  auto r = WriteExtensionAllow(e.File(), "x", 1, true);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadText(e.File()), "hello 501\nbroken\n");
  e.Seed("hello 501\n");
  ::chmod(e.File().c_str(), 0666);
  // Mode 0666 makes the reader refuse the file, as the message checked below shows.
  r = WriteExtensionAllow(e.File(), "x", 1, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(ErrText(r).find("tenant/policy: extensions-allow refused"), std::string::npos) << ErrText(r);
  EXPECT_EQ(ReadText(e.File()), "hello 501\n");
  // A link is never followed.
  ::unlink(e.File().c_str());
  WriteText(e.Dir() + "/real", "hello 501\n");
  ::chmod((e.Dir() + "/real").c_str(), 0644);
  // The link points at a valid file in the trusted folder, so only the link check refuses it, and
  // the target stays unchanged.
  ASSERT_EQ(::symlink((e.Dir() + "/real").c_str(), e.File().c_str()), 0);
  EXPECT_NE(ErrText(DropExtensionAllow(e.File(), "hello")).find(e.File() + " is a symlink"), std::string::npos);
  EXPECT_EQ(ReadText(e.Dir() + "/real"), "hello 501\n");
  // Outside the configuration directory, and a moved root while root.
  EXPECT_NE(ErrText(ReadAllowForWrite("/tmp/extensions-allow")).find("is not under"), std::string::npos);
  {
    // The variable is refused while root even though it names this same folder.
    testsupport::ScopedEnv moved("VORMEL_SYSTEM_ETC", e.Dir().c_str());
    EXPECT_EQ(ErrText(ReadAllowForWrite(e.File())),
              "VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root");
  }
  // A folder others may write is not trusted.
  ::unlink(e.File().c_str());
  ::chmod(e.Dir().c_str(), 0777);
  // A world-writable folder is not trusted, so no file is created.
  EXPECT_FALSE(WriteExtensionAllow(e.File(), "hello", 501, true).has_value());
  EXPECT_EQ(::access(e.File().c_str(), F_OK), -1);
  ::chmod(e.Dir().c_str(), 0755);
}

TEST(ExtensionsAllow, NeverWritesALineItsReaderRefuses) {
  SKIP_UNLESS_ROOT();
  Etc e;
  e.Seed("hello 501\n");
  // A name with a line break would add a line of its own ("other 502"), an
  // empty or blank one a line that voids the file, and so would a uid the
  // reader does not take: every account would lose its extensions.
  EXPECT_EQ(ErrText(WriteExtensionAllow(e.File(), "x 502\nother", 503, true)),
            "\"x 502\\nother\" is not an extension name");
  // An empty name and a name with a space are refused too, leaving the one existing line.
  EXPECT_FALSE(WriteExtensionAllow(e.File(), "", 503, true).has_value());
  EXPECT_FALSE(WriteExtensionAllow(e.File(), "two words", 503, true).has_value());
  // This uid fits the int64 parameter but lies above the reader's ceiling, named in the message.
  EXPECT_EQ(ErrText(WriteExtensionAllow(e.File(), "hello", 4294967294, true)),
            "uid 4294967294 is above 2147483647, which extensions-allow does not hold");
  EXPECT_EQ(ReadText(e.File()), "hello 501\n");
  auto back = tenant::policy::LoadExtensionsAllow(e.File());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 1u);
}

}  // namespace
}  // namespace vormel::root_policy
