/*
 * Exercises Pack and Unpack against the system tar and gzip tools, against hand-built tar streams,
 * and against results recorded from a Go peer in testdata. Archives travel through files, file
 * descriptors or in-memory strings into Collect. Collect runs Unpack and keeps every member it is
 * handed, with its whole content, in a Member list that tests compare by value. TarBuilder writes
 * raw ustar headers and gzips them, so tests can place names and type flags that an ordinary tar
 * writer does not emit. Tests build folders on disk with WriteFile, then check both what tar lists
 * and what Unpack hands back, including members handed before a failure.
 */
#include "core/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::archive {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, so a nested path such as "notes/sub/b.txt" can be
// written in one call. The mode is applied with chmod after writing, so it is exact and not
// reduced by the umask the way the file's creation mode is.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the data is on
  // disk before chmod runs.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit.
std::string Shell(const std::string& cmd) {
  // Reads the command's output until fread returns 0. If popen itself fails, the test is marked
  // failed and an empty string comes back.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, which is 0 only for a normal exit with code 0. A failure is
  // recorded, but the output collected so far is still returned to the caller.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// O_TRUNC empties an existing file, so a test can pack twice into the same path. The descriptor is
// closed whatever Pack returned, and Pack's own status is passed back.
errors::Status PackToFile(const std::string& folder, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(errors::LastErrno());
  protocol::FdWriter w(fd);
  auto st = Pack(w, folder);
  ::close(fd);
  return st;
}

// The record tests compare by value. perm is what Unpack passed, and content stays empty for
// folders.
struct Member {
  std::string name;
  std::uint32_t perm;
  bool is_dir;
  std::string content;
  bool operator==(const Member&) const = default;
};

// Used by gtest when it prints a mismatching Member. perm is printed in octal and content only by
// its size, so a 70000-byte file does not flood the output. std::dec restores the stream's base
// afterwards.
std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << "{" << m.name << " " << std::oct << m.perm << std::dec << (m.is_dir ? " dir" : " file") << " "
            << m.content.size() << "B}";
}

// Unpacks and records every member with its whole content.
errors::Status Collect(protocol::Reader& r, std::vector<Member>& out, const Limits& limits = {}) {
  // Each content reader is drained until errors::ErrEOF. On any other read error, the partly read
  // member is still pushed before that error is returned. Unpack then ends with that error, and
  // the test can count how many bytes were handed out; PerFileLimit relies on this.
  return Unpack(
      r,
      [&](std::string_view name, std::uint32_t perm, bool is_dir, protocol::Reader* content) -> errors::Status {
        Member m{std::string(name), perm, is_dir, ""};
        if (content != nullptr) {
          char buf[8192];
          for (;;) {
            auto n = content->Read(buf);
            if (!n) {
              if (errors::Is(n.error(), errors::ErrEOF)) break;
              out.push_back(m);
              return errors::Fail(n.error());
            }
            m.content.append(buf, *n);
          }
        }
        out.push_back(std::move(m));
        return errors::Ok();
      },
      limits);
}

// Opens the archive read-only and hands the descriptor to Collect; the descriptor is closed before
// the status is returned.
errors::Status CollectFile(const std::string& file, std::vector<Member>& out, const Limits& limits = {}) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::LastErrno());
  protocol::FdReader r(fd);
  auto st = Collect(r, out, limits);
  ::close(fd);
  return st;
}

// Hand-made ustar members, for names and types no well-behaved tar writes.
class TarBuilder {
 public:
  // Fills a 512-byte ustar header: name at 0, mode at 100, uid 108, gid 116, size 124, mtime 136,
  // checksum 148, type flag 156, link name 157, magic 257, version 263. Names longer than 100
  // bytes are cut, because no prefix or long-name member is written.
  TarBuilder& Add(std::string_view name, char type, std::string_view content = "", std::string_view link = "") {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", 0644u);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    // The size is written as 11 octal digits plus a NUL, which fills the 12-byte field.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 1765000000u);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the byte sum of the header with its own field counted as eight spaces. It is
    // then written as six octal digits and a NUL, leaving the last space in place.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    data_.append(h, 512);
    data_.append(content);
    // Content is padded with zeros to a whole block. For example, 3 bytes of content get (512 - 3)
    // % 512 = 509 zeros, while 0 or 512 bytes get none.
    data_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }
  // The two zero blocks appended here are the tar end-of-archive marker.
  std::string Gz() const { return Gzip(data_ + std::string(1024, '\0')); }

  // A windowBits value of 15 + 16 makes zlib write a gzip wrapper instead of a zlib one. The
  // buffer is sized from deflateBound plus slack, so a single Z_FINISH call completes the stream.
  // An empty input still yields a valid gzip stream, which BrokenStreams uses as an empty archive.
  static std::string Gzip(std::string_view raw) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  std::string data_;
};

// Takes the bytes by value and moves them into the StringReader, which owns them while Unpack
// reads.
errors::Status CollectBytes(std::string bytes, std::vector<Member>& out, const Limits& limits = {}) {
  protocol::StringReader r(std::move(bytes));
  return Collect(r, out, limits);
}

// The folder also holds a symlink and a FIFO. The expected listing leaves both out, which shows
// that Pack writes only folders and regular files, with each folder before its contents.
TEST(PackTest, SystemTarListsTheMembersInOrder) {
  testsupport::TempDir d;
  WriteFile(d.Join("notes/a.txt"), "alpha\n");
  WriteFile(d.Join("notes/sub/b.txt"), "beta\n", 0600);
  ASSERT_EQ(::symlink("a.txt", d.Join("notes/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.Join("notes/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(PackToFile(d.Join("notes"), d.Join("notes.tgz")));

  EXPECT_EQ(Shell("tar -tzf " + d.Join("notes.tgz")), "notes/\nnotes/a.txt\nnotes/sub/\nnotes/sub/b.txt\n");
  // The system tools read the stream as plain gzip and POSIX tar.
  Shell("gzip -t " + d.Join("notes.tgz"));
  fs::create_directory(d.Join("out"));
  Shell("tar -xzf " + d.Join("notes.tgz") + " -C " + d.Join("out"));
  EXPECT_EQ(testsupport::ReadText(d.Join("out/notes/a.txt")), "alpha\n");
  EXPECT_EQ(testsupport::ReadText(d.Join("out/notes/sub/b.txt")), "beta\n");
  // The 0600 set by WriteFile survives Pack and the system tar's extraction.
  EXPECT_EQ(fs::status(d.Join("out/notes/sub/b.txt")).permissions() & fs::perms::all, fs::perms(0600));

  // And Unpack reads back what Pack wrote.
  std::vector<Member> got;
  ASSERT_TRUE(CollectFile(d.Join("notes.tgz"), got));
  // Folder modes follow the umask; names, kinds and contents are compared.
  std::vector<Member> want = {
      {"notes", 0, true, ""},
      {"notes/a.txt", 0644, false, "alpha\n"},
      {"notes/sub", 0, true, ""},
      {"notes/sub/b.txt", 0600, false, "beta\n"},
  };
  // Only names, kinds and contents are compared in the loop. The one permission checked afterwards
  // is that of the 0600 file.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].is_dir, want[i].is_dir);
    EXPECT_EQ(got[i].content, want[i].content);
  }
  EXPECT_EQ(got[3].perm, 0600u);
}

// The 150-byte base name and the path of more than 100 bytes do not fit the ustar name field. Both
// the system tar and Unpack must therefore read whatever longer-name form Pack writes. The
// non-ASCII name is checked only through Unpack.
TEST(PackTest, LongAndNonAsciiNamesSurviveBothWays) {
  testsupport::TempDir d;
  std::string long_name(150, 'l');
  std::string deep = "d1234567890/" + std::string(60, 'x') + "/" + std::string(60, 'y');  // > 100 bytes
  std::string unicode = "caf\xc3\xa9-\xe2\x9c\x93.txt";
  WriteFile(d.Join("box/" + long_name), "long");
  WriteFile(d.Join("box/" + deep + "/f"), "deep");
  WriteFile(d.Join("box/" + unicode), "uni");
  ASSERT_TRUE(PackToFile(d.Join("box"), d.Join("box.tgz")));

  std::string listing = Shell("tar -tzf " + d.Join("box.tgz"));
  EXPECT_NE(listing.find("box/" + long_name + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("box/" + deep + "/f\n"), std::string::npos) << listing;

  std::vector<Member> got;
  ASSERT_TRUE(CollectFile(d.Join("box.tgz"), got));
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "box/" + long_name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "box/" + deep + "/f"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "box/" + unicode), names.end());
}

TEST(PackTest, RefusesRootsThatAreNotFolders) {
  testsupport::TempDir d;
  WriteFile(d.Join("file"), "x");
  fs::create_directory(d.Join("dir"));
  ASSERT_EQ(::symlink(d.Join("dir").c_str(), d.Join("dirlink").c_str()), 0);
  struct Case {
    std::string folder;
    std::string want;
  };
  // The error quotes the cleaned root, so "dir/.." and "" both report ".". The symlink to a folder
  // is refused because the root is examined without following links. The missing path's trailing
  // slash is dropped in the lstat message.
  const Case cases[] = {
      {"/", "archive: pack root \"/\" has no usable base name"},
      {"dir/..", "archive: pack root \".\" has no usable base name"},
      {"", "archive: pack root \".\" has no usable base name"},
      {d.Join("file"), "archive: pack root \"" + d.Join("file") + "\" is not a directory"},
      {d.Join("dirlink"), "archive: pack root \"" + d.Join("dirlink") + "\" is not a directory"},
      {d.Join("missing/"), "lstat " + d.Join("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    protocol::StringWriter w;
    auto st = Pack(w, c.folder);
    ASSERT_FALSE(st) << c.folder;
    EXPECT_EQ(st.error().Text(), c.want);
    // A refused root leaves the sink untouched: not a single Write call.
    EXPECT_EQ(w.Calls(), 0) << c.folder;
  }
}

// The locked folder has mode 0. The parent temp folder gets 0755 so that an unprivileged child can
// still reach "top".
TEST(PackTest, UnreadableFolderEndsTheWalk) {
  testsupport::TempDir d;
  WriteFile(d.Join("top/locked/x"), "x");
  ::chmod(d.path().c_str(), 0755);
  ::chmod(d.Join("top/locked").c_str(), 0);
  // Root reads every folder: pack from a child that runs as nobody.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // When running as root, the child switches to uid and gid 65534, because root would read the
    // locked folder anyway. setgid comes first because it is no longer permitted once the uid is
    // dropped. Exit code 2 makes the parent's exit check fail.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    protocol::StringWriter w;
    auto st = Pack(w, d.Join("top"));
    std::string text = st ? "ok" : st.error().Text();
    // The folder's own member went out before the failure.
    if (w.Data().empty()) text += " (nothing written)";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  // After the child is reaped, the locked folder gets its mode back before the exit status is
  // asserted, so the temporary folder can still be removed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(d.Join("top/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "open " + d.Join("top/locked") + ": permission denied");
}

TEST(PackTest, SinkFailureIsReturned) {
  class Broken final : public protocol::Writer {
   public:
    errors::Status Write(std::string_view) override { return errors::Fail(err); }
    errors::Error err = errors::New("sink broke");
  } w;
  testsupport::TempDir d;
  // Enough incompressible content to push compressed bytes out mid-walk.
  std::string noise(300000, '\0');
  // A fixed seed makes the 300000 random bytes the same on every run. Random bytes barely
  // compress, so the compressor must push output to the sink before the walk ends.
  std::mt19937 rng(1);
  for (auto& c : noise) c = char(rng());
  WriteFile(d.Join("n/big"), noise);
  auto st = Pack(w, d.Join("n"));
  ASSERT_FALSE(st);
  // errors::Is accepts the sink's error either returned as is or wrapped by Pack.
  EXPECT_TRUE(errors::Is(st.error(), w.err)) << st.error().Text();
}

TEST(UnpackTest, ReadsWhatSystemTarWrites) {
  testsupport::TempDir d;
  WriteFile(d.Join("src/notes/a.txt"), "alpha\n", 0640);
  WriteFile(d.Join("src/notes/sub/b.txt"), std::string(70000, 'b'), 0755);
  ASSERT_EQ(::symlink("a.txt", d.Join("src/notes/link").c_str()), 0);
  ASSERT_EQ(::link(d.Join("src/notes/a.txt").c_str(), d.Join("src/notes/hard").c_str()), 0);
  std::string long_name = std::string(120, 'q') + ".txt";
  WriteFile(d.Join("src/notes/" + long_name), "long\n");

  // The same tree is packed in three formats. gnu and posix store the 124-byte name in different
  // long-name forms, and ustar cannot store it at all. --sort=name gives a fixed member order.
  for (std::string format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    std::string out = d.Join(format + ".tgz");
    if (format == "ustar") {
      // ustar cannot hold the long name: pack a copy without it.
      Shell("cd " + d.Join("src") + " && tar --format=ustar --sort=name --exclude=" + long_name + " -czf " + out +
            " notes");
    } else {
      Shell("cd " + d.Join("src") + " && tar --format=" + format + " --sort=name -czf " + out + " notes");
    }
    std::vector<Member> got;
    auto st = CollectFile(out, got);
    ASSERT_TRUE(st) << st.error().Text();
    std::map<std::string, Member> by_name;
    // by_name's operator[] inserts a default Member for a missing name. An absent file therefore
    // fails the equality checks instead of crashing.
    for (const auto& m : got) by_name[m.name] = m;
    EXPECT_EQ(by_name.count("notes/link"), 0u);  // links get no member
    ASSERT_EQ(by_name.count("notes"), 1u);
    EXPECT_TRUE(by_name["notes"].is_dir);
    EXPECT_EQ(by_name["notes/a.txt"], (Member{"notes/a.txt", 0640, false, "alpha\n"}));
    EXPECT_EQ(by_name["notes/sub/b.txt"], (Member{"notes/sub/b.txt", 0755, false, std::string(70000, 'b')}));
    if (format != "ustar") {
      EXPECT_EQ(by_name["notes/" + long_name].content, "long\n");
    }
    // tar stores the second name of a hard link as a link member, which is
    // skipped; the first name always arrives.
    std::size_t files = 0;
    // Whichever of the two hard-linked names tar stores first arrives as a file, and the other is
    // a link member that Unpack skips. The count is 1 in either order.
    for (const auto& m : got) files += m.name == "notes/a.txt" || m.name == "notes/hard";
    EXPECT_EQ(files, 1u);
  }
}

// A member function that writes into a target folder, as a real caller does.
errors::Status ExtractInto(const std::string& target, protocol::Reader& r) {
  // The name is joined to the target without further checks, so this extractor stays inside the
  // target only because Unpack refuses escaping names. Any read result other than bytes ends the
  // content loop.
  return Unpack(r, [&](std::string_view name, std::uint32_t perm, bool is_dir, protocol::Reader* content) {
    std::string path = target + "/" + std::string(name);
    if (is_dir) {
      fs::create_directories(path);
      return errors::Status(errors::Ok());
    }
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = content->Read(buf);
      if (!n) break;
      data.append(buf, *n);
    }
    WriteFile(path, data, perm);
    return errors::Status(errors::Ok());
  });
}

TEST(UnpackTest, RefusesNamesThatLeaveTheTarget) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The error quotes the raw, uncleaned name. "" and "./" are refused as well as names that climb
  // out, since both clean to ".".
  const Case cases[] = {
      {"../x", "archive: unsafe tar entry \"../x\""},
      {"/etc/x", "archive: unsafe tar entry \"/etc/x\""},
      {"a/../../x", "archive: unsafe tar entry \"a/../../x\""},
      {"", "archive: unsafe tar entry \"\""},
      {"./", "archive: unsafe tar entry \"./\""},
      {"..", "archive: unsafe tar entry \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    fs::create_directory(d.Join("target"));
    // A safe member before and after the unsafe one shows that members before the refusal are
    // written and that Unpack stops at it: later.txt never appears.
    std::string gz = TarBuilder().Add("ok.txt", '0', "ok").Add(c.name, '0', "evil").Add("later.txt", '0', "l").Gz();
    protocol::StringReader r(gz);
    auto st = ExtractInto(d.Join("target"), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(testsupport::ReadText(d.Join("target/ok.txt")), "ok");
    EXPECT_FALSE(fs::exists(d.Join("x")));
    EXPECT_FALSE(fs::exists(d.Join("target/later.txt")));
  }
  // A link member with an unsafe name is refused as well, before its type
  // is looked at.
  std::vector<Member> got;
  // Type '2' is a symlink, which Unpack normally skips. The refusal shows the name is checked
  // before the type.
  auto st = CollectBytes(TarBuilder().Add("../l", '2', "", "/etc").Gz(), got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive: unsafe tar entry \"../l\"");
}

TEST(UnpackTest, SystemTarArchiveWithParentNameIsRefused) {
  testsupport::TempDir d;
  WriteFile(d.Join("x"), "outside");
  fs::create_directories(d.Join("work/target"));
  // -P keeps the leading "../" that tar would otherwise strip.
  Shell("cd " + d.Join("work") + " && tar -czPf ../evil.tgz ../x");
  // The source file is removed after packing, so a file named x appearing later could only come
  // from extraction outside the target.
  fs::remove(d.Join("x"));
  int fd = ::open(d.Join("evil.tgz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  protocol::FdReader r(fd);
  auto st = ExtractInto(d.Join("work/target"), r);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive: unsafe tar entry \"../x\"");
  EXPECT_FALSE(fs::exists(d.Join("x")));
  EXPECT_FALSE(fs::exists(d.Join("work/x")));
}

TEST(UnpackTest, CleansNames) {
  std::vector<Member> got;
  // Type '\0' is the old way of marking a regular file. TarBuilder stores mode 0644 for every
  // member, which is the perm expected here.
  auto st = CollectBytes(TarBuilder().Add("a/../b", '0', "1").Add("./c//d/", '5').Add("e/./f", '\0', "2").Gz(), got);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Member{"b", 0644, false, "1"}));
  EXPECT_EQ(got[1], (Member{"c/d", 0644, true, ""}));
  EXPECT_EQ(got[2], (Member{"e/f", 0644, false, "2"}));  // an old-style regular file
}

TEST(UnpackTest, MemberLimit) {
  Limits limits;
  limits.entries = 3;
  // Links, devices and pipes are skipped and do not count.
  TarBuilder three;
  // Only the folder d and the files d/a and d/b count toward the limit of 3. The symlink ('2'),
  // hard link ('1') and FIFO ('6') members are skipped.
  three.Add("d", '5').Add("d/a", '0', "a").Add("d/l", '2', "", "a").Add("d/h", '1', "", "d/a").Add("d/p", '6');
  three.Add("d/b", '0', "b");
  std::vector<Member> got;
  auto st = CollectBytes(three.Gz(), got, limits);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got.size(), 3u);

  for (char last : {'0', '5'}) {
    // Copying the builder keeps three unchanged for the next loop turn. A fourth counted member,
    // file or folder, fails the run after three members were handed on.
    TarBuilder four = three;
    four.Add("d/c", last);
    got.clear();
    st = CollectBytes(four.Gz(), got, limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "archive: tar contains more than 3 entries");
    EXPECT_EQ(got.size(), 3u);
  }
}

TEST(UnpackTest, DefaultMemberLimitWithSystemTar) {
  testsupport::TempDir d;
  fs::create_directory(d.Join("many"));
  for (int i = 0; i < MaxEntries; ++i) {
    int f = ::open(d.Join("many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  // The folder plus 10000 files: one member too many.
  Shell("cd " + d.path() + " && tar -czf many.tgz many");
  int count = 0;
  int fd = ::open(d.Join("many.tgz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  protocol::FdReader r(fd);
  auto st = Unpack(r, [&](std::string_view, std::uint32_t, bool, protocol::Reader*) {
    ++count;
    return errors::Status(errors::Ok());
  });
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive: tar contains more than 10000 entries");
  EXPECT_EQ(count, MaxEntries);
}

TEST(UnpackTest, PerFileLimit) {
  Limits limits;
  limits.file_bytes = 1000;
  std::vector<Member> got;
  // Content of exactly file_bytes is accepted; only a larger file is refused.
  auto st = CollectBytes(TarBuilder().Add("exact", '0', std::string(1000, 'e')).Gz(), got, limits);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.size(), 1000u);

  got.clear();
  st = CollectBytes(TarBuilder().Add("big", '0', std::string(5000, 'b')).Add("next", '0', "n").Gz(), got, limits);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive: tar entry \"big\" exceeds per-file byte limit (1000)");
  // The member function saw one byte more than the limit, never the next member.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.size(), 1001u);
}

TEST(UnpackTest, PartlyReadMemberIsDrained) {
  std::string gz = TarBuilder().Add("a", '0', std::string(3000, 'a')).Add("b", '0', "bee").Gz();
  protocol::StringReader r(gz);
  std::vector<std::string> seen;
  // For "a", only 1 of its 3000 bytes is read before returning. Unpack must skip the remaining
  // 2999 bytes and their padding to reach "b", whose content is read until Read fails.
  auto st = Unpack(r, [&](std::string_view name, std::uint32_t, bool, protocol::Reader* content) {
    char buf[1];
    auto n = content->Read(buf);
    std::string s(name);
    if (name == "b") {
      std::string rest(buf, *n);
      char more[16];
      while (auto m = content->Read(more)) rest.append(more, *m);
      s += "=" + rest;
    }
    seen.push_back(s);
    return errors::Status(errors::Ok());
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b=bee"}));
}

TEST(UnpackTest, MemberFunctionErrorIsReturnedUnchanged) {
  auto mine = errors::New("storage full");
  protocol::StringReader r(TarBuilder().Add("a", '0', "x").Gz());
  auto st = Unpack(
      r, [&](std::string_view, std::uint32_t, bool, protocol::Reader*) { return errors::Status(errors::Fail(mine)); });
  ASSERT_FALSE(st);
  // SameAs checks that the returned error is the very error the member function gave, not a
  // wrapped copy.
  EXPECT_TRUE(st.error().SameAs(mine));
}

TEST(UnpackTest, BrokenStreams) {
  std::string noise(4096, '\0');
  // A fixed seed keeps the noise the same. Gzipped noise is valid gzip but not a valid tar header,
  // so the failure comes from the tar layer.
  std::mt19937 rng(7);
  for (auto& c : noise) c = char(rng());
  std::string good = TarBuilder().Add("a", '0', std::string(100000, 'z')).Gz();
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"empty", "", "archive: gzip open: EOF"},
      {"not gzip", "hello, this is not gzip", "archive: gzip open: gzip: invalid header"},
      {"cut header", good.substr(0, 5), "archive: gzip open: unexpected EOF"},
      {"gzip of noise", TarBuilder::Gzip(noise), "archive: tar read: "},
      {"cut stream", good.substr(0, good.size() / 2), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::vector<Member> got;
    auto st = CollectBytes(c.bytes, got);
    ASSERT_FALSE(st) << c.name;
    const auto& text = st.error().Text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
  // An empty gzip stream is an empty archive.
  std::vector<Member> got;
  EXPECT_TRUE(CollectBytes(TarBuilder::Gzip(""), got));
  EXPECT_TRUE(got.empty());
}

TEST(UnpackTest, ConcatenatedGzipMembersReadAsOneStream) {
  testsupport::TempDir d;
  WriteFile(d.Join("src/f/a"), std::string(5000, 'a'));
  WriteFile(d.Join("src/f/b"), "bee");
  // gzip -c a b > ab.gz style: the tar stream cut in two, each half its own member.
  std::string tar = Shell("cd " + d.Join("src") + " && tar --sort=name -cf - f");
  std::string gz = TarBuilder::Gzip(tar.substr(0, 700)) + TarBuilder::Gzip(tar.substr(700));
  std::vector<Member> got;
  auto st = CollectBytes(gz, got);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].content, std::string(5000, 'a'));
  EXPECT_EQ(got[2].content, "bee");
}

TEST(UnpackTest, GzipBombStopsAtTheExpansionBound) {
  testsupport::TempDir d;
  // 8 MiB of zeros compress to a few kilobytes.
  WriteFile(d.Join("bomb/zeros"), std::string(8 << 20, '\0'));
  Shell("cd " + d.path() + " && tar -czf bomb.tgz bomb");
  EXPECT_LT(fs::file_size(d.Join("bomb.tgz")), 64u * 1024);

  Limits limits;
  // The limit is 1 MiB while the archive expands to more than 8 MiB. The member function keeps
  // reading until a read fails and returns that failure, so the expansion error reaches Unpack's
  // result.
  limits.expanded_bytes = 1 << 20;
  std::int64_t handed = 0;
  int fd = ::open(d.Join("bomb.tgz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  protocol::FdReader r(fd);
  auto st = Unpack(
      r,
      [&](std::string_view, std::uint32_t, bool, protocol::Reader* content) -> errors::Status {
        if (content == nullptr) return errors::Ok();
        char buf[65536];
        for (;;) {
          auto n = content->Read(buf);
          if (!n) return errors::Fail(n.error());
          handed += std::int64_t(*n);
        }
      },
      limits);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrExpandLimit)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "archive: archive expands past 1048576 bytes");
  // The expanded count includes headers as well as content, so the content handed out stays at or
  // below the limit.
  EXPECT_LE(handed, 1 << 20);

  // The same bound holds for content the member function leaves unread.
  std::string gz = TarBuilder().Add("z", '0', std::string(4 << 20, '\0')).Gz();
  protocol::StringReader unread(gz);
  // This member function reads nothing. Unpack drains the 4 MiB member itself and hits the bound
  // while draining, which adds the drain prefix to the error text.
  st = Unpack(
      unread, [](std::string_view, std::uint32_t, bool, protocol::Reader*) { return errors::Status(errors::Ok()); },
      limits);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrExpandLimit)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "archive: drain entry \"z\": archive: archive expands past 1048576 bytes");
}

TEST(CleanPathTest, MatchesLexicalCleaning) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {".", "."},         {"./", "."},         {"a/../b", "b"},
      {"a//b/", "a/b"}, {"/../x", "/x"},    {"../x", "../x"},    {"a/../../x", "../x"},
      {"/", "/"},       {"a/./b/.", "a/b"}, {"../../", "../.."}, {"notes/", "notes"},
  };
  // ".." at the root is dropped ("/../x" gives "/x"), while a relative path keeps its leading ".."
  // ("a/../../x" gives "../x").
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// What a Go peer sees when it unpacks each hostile archive of
// testdata/hostile (made, with want.json, by testdata/gen/main.go): the same
// members with the same bytes, and the same error.
struct GoMember {
  // One member as the Go peer reported it: data is the content as a byte list and perm its
  // permission bits.
  std::string name;
  json::Uint perm = 0;
  bool dir = false;
  std::vector<std::uint8_t> data;
  VORMEL_JSON(GoMember, "main.member", json::F(&S::name, "name"), json::F(&S::perm, "perm"), json::F(&S::dir, "dir"),
              json::F(&S::data, "data"));
};

struct GoUnpack {
  std::string file;
  std::vector<GoMember> members;
  // An empty err means the Go peer's unpack succeeded.
  std::string err;
  VORMEL_JSON(GoUnpack, "main.result", json::F(&S::file, "file"), json::F(&S::members, "members"),
              json::F(&S::err, "err"));
};

TEST(UnpackTest, HostileArchivesUnpackAsGoUnpacksThem) {
  std::vector<GoUnpack> cases;
  auto st = json::Unmarshal(testsupport::ReadText("testdata/hostile/want.json"), cases);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<Member> got;
    auto r = CollectFile("testdata/hostile/" + c.file, got);
    // A successful Unpack is compared as "", so both the error text and the members handed before
    // it must match the Go peer.
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.err);
    std::vector<Member> want;
    for (const auto& m : c.members) {
      want.push_back({m.name, std::uint32_t(m.perm), m.dir, std::string(m.data.begin(), m.data.end())});
    }
    EXPECT_EQ(got, want);
  }
}

// Pack rounds modification times to the nearest second, as Go's writer does
// (testdata/pack_mtime.json, made by testdata/gen/main.go).
TEST(PackTest, ModificationTimesRoundAsGoWritesThem) {
  struct GoTime {
    // nanos is the sub-second part given to the file, and header is the whole-second value
    // expected in the tar header.
    std::int64_t nanos = 0;
    std::int64_t header = 0;
    VORMEL_JSON(GoTime, "main.mtime", json::F(&S::nanos, "nanos"), json::F(&S::header, "header"));
  };
  std::vector<GoTime> cases;
  ASSERT_TRUE(json::Unmarshal(testsupport::ReadText("testdata/pack_mtime.json"), cases));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    testsupport::TempDir d;
    WriteFile(d.Join("f/x"), "x");
    // Both the access and modification times are set to 1000 seconds plus nanos; only the
    // modification time is checked.
    struct timespec times[2] = {{1000, long(c.nanos)}, {1000, long(c.nanos)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.Join("f/x").c_str(), times, 0), 0);
    ASSERT_TRUE(PackToFile(d.Join("f"), d.Join("f.tgz")));
    // The raw header of f/x, as GNU tar lists it in seconds.
    std::string listing = Shell("TZ=UTC tar --numeric-owner --full-time -tvzf " + d.Join("f.tgz") + " f/x");
    std::time_t want = std::time_t(c.header);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&want));
    EXPECT_NE(listing.find(stamp), std::string::npos) << listing << " want " << stamp;
  }
}

}  // namespace
}  // namespace vormel::archive
