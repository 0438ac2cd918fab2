/*
 * Tests the extension registry: placing a verified package as a version folder, switching the
 * current link, locking, listing, removing, keeping overrides, and re-proving a placed copy
 * against its kept signed evidence. The fixture builds signed packages with PackageMaker, verifies
 * them, and places them under a temporary root owned by the running uid. Most tests then edit the
 * placed tree by hand and compare the registry's exact error text. Forked children cover cases
 * that need a process limit, a second lock holder or a writer killed mid-update. Subclasses repeat
 * the flow as root in a root-owned machine registry, and as a throwaway account.
 */
#include "core/extension/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::extension {
namespace {

namespace fs = std::filesystem;
using testing::PackageMaker;
using testing::PackageOptions;

// The error text of a result, or the empty string on success. Every test compares outcomes through
// it, so an expected "" means the call passed.
template <class T>
std::string Err(const errors::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// Every time built here has the same sub-second part, so receipts placed with At(sec, offset) and
// read back compare equal to At(sec) only if Place stored the time with offset zero.
gotime::Time At(std::int64_t sec, std::int32_t offset = 0) { return gotime::Time{sec, 120000000, offset}; }

// Each test gets its own temporary folder and package maker, and an account-scope registry under
// that folder whose uid is the effective uid. Files the test writes are then owned as the
// registry's trust rule expects, so a failure comes only from the edit under test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package maker shells out to these tools to build zips, checksum lists and signatures;
    // without them no package can be made.
    if (!testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign (scripts/bootstrap)";
    ASSERT_TRUE(maker_.ok());
    reg_.root = tmp_.Join("extensions");
    reg_.scope = "account";
    reg_.uid = ::geteuid();
  }

  // Verifies a freshly made package. A failure is recorded without stopping the test, and an empty
  // Verified comes back, so later steps fail with their own messages.
  Verified Package(const PackageOptions& o = {}) {
    auto v = Verify(maker_.TrustSet(), maker_.Make(o));
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : Verified{};
  }
  // The receipt's scope follows the registry's, because Place refuses a receipt that names another
  // scope. SetCurrent runs only when the place worked and current is wanted; tests that need a
  // version that is not current pass false.
  Installed Placed(const Registry& reg, const Verified& v, bool current = true) {
    auto in = reg.Place(v, v.Receipt(reg.IsMachine() ? "machine" : "account", "", At(1767225600)));
    EXPECT_TRUE(in) << Err(in);
    if (current && in) EXPECT_TRUE(reg.SetCurrent(in->name, in->version)) << in->name;
    return in ? *in : Installed{};
  }

  testsupport::TempDir tmp_;
  PackageMaker maker_;
  Registry reg_;
};

TEST_F(RegistryTest, PlaceWritesTheVersionFolderAndCurrentLink) {
  // A restrictive umask is set around Place, and the expected tree below still shows 644 and 755
  // files. So modes come from the package, not from the process umask.
  const mode_t old = ::umask(077);
  Verified v = Package();
  // The receipt is given a non-zero offset; the read-back at Get below compares against offset 0,
  // showing Place stores the time in UTC.
  auto in = reg_.Place(v, v.Receipt("account", "", At(1767225600, 3600)));
  ::umask(old);
  ASSERT_TRUE(in) << Err(in);
  const std::string vd = reg_.root + "/hello/1.0.0";
  EXPECT_EQ(in->dir, vd);
  std::vector<std::string> tree;
  // Lists every path below the name folder with its octal permission bits. It is sorted next
  // because directory iteration order is unspecified.
  for (const auto& e : fs::recursive_directory_iterator(reg_.root + "/hello")) {
    tree.push_back(fs::relative(e.path(), reg_.root).string() + " " +
                   fmt::format("{:o}", testsupport::PermBits(e.path().string())));
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "hello/1.0.0 700",
                      "hello/1.0.0/evidence 700",
                      "hello/1.0.0/evidence/SHA256SUMS.txt 644",
                      "hello/1.0.0/evidence/SHA256SUMS.txt.minisig 644",
                      "hello/1.0.0/evidence/hello-1.0.0.zip 644",
                      "hello/1.0.0/extension.json 644",
                      "hello/1.0.0/files 700",
                      "hello/1.0.0/files/bin 700",
                      "hello/1.0.0/files/bin/hello 755",
                      "hello/1.0.0/files/share 700",
                      "hello/1.0.0/files/share/readme.txt 644",
                      "hello/1.0.0/receipt.json 644",
                  }));
  // The registry root itself is created private to its owner.
  EXPECT_EQ(testsupport::PermBits(reg_.root), 0700);
  EXPECT_EQ(testsupport::ReadText(vd + "/extension.json"), v.manifest_json);
  EXPECT_EQ(testsupport::ReadText(vd + "/evidence/hello-1.0.0.zip"), v.evidence.zip);
  // Receipts are Go's indented JSON in key order; the time in UTC.
  EXPECT_EQ(testsupport::ReadText(vd + "/receipt.json"),
            "{\n  \"name\": \"hello\",\n  \"version\": \"1.0.0\",\n  \"stamp\": \"20260101-1\",\n"
            "  \"component\": \"vormel.extensions.hello\",\n  \"min_vormel\": \"0.4.0\",\n"
            "  \"zip\": \"hello-1.0.0.zip\",\n  \"sha256\": \"" +
                v.evidence.zip_sha256 + "\",\n  \"key_id\": \"" + minisign::KeyIDHex(v.evidence.key_id) +
                "\",\n  \"dev\": true,\n  \"scope\": \"account\",\n"
                "  \"installed_at\": \"2026-01-01T00:00:00.12Z\"\n}\n");

  // Not current until SetCurrent.
  EXPECT_TRUE(errors::Is(reg_.Get("hello").error(), ErrNotInstalled));
  // A placed but not current version is not installed as far as Get is concerned; the text names
  // the missing current version.
  EXPECT_EQ(Err(reg_.Get("hello")), "extension: not installed: hello has no current version");
  ASSERT_TRUE(reg_.SetCurrent("hello", "1.0.0"));
  // The current link is relative and names only the version, so the name folder can be moved
  // whole.
  EXPECT_EQ(fs::read_symlink(reg_.root + "/hello/current").string(), "1.0.0");
  auto got = reg_.Get("hello");
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->receipt.installed_at, At(1767225600));
  auto checked = got->Check(maker_.TrustSet());
  EXPECT_TRUE(checked) << Err(checked);
  // Each payload path of the manifest passes the one-file check on its own.
  for (const auto& p : got->manifest.Payload()) {
    EXPECT_EQ(Err(got->CheckFile(maker_.TrustSet(), p)), "") << p;
  }

  // Again: the copy placed first, its install time kept.
  auto again = reg_.Place(v, v.Receipt("account", "", At(1800000000)));
  // Placing the same package again succeeds without rewriting: the returned receipt keeps the
  // first install time, not the later one passed in.
  ASSERT_TRUE(again) << Err(again);
  EXPECT_EQ(again->receipt.installed_at, At(1767225600));

  // Same name and version but another stamp makes a different package, which must not replace the
  // placed copy.
  PackageOptions other;
  other.stamp = "20260202-7";
  Verified w = Package(other);
  auto clash = reg_.Place(w, w.Receipt("account", "", At(1800000000)));
  EXPECT_EQ(Err(clash), "extension: another package of this version is placed: hello 1.0.0 is placed from 20260101-1");
  EXPECT_TRUE(errors::Is(clash.error(), ErrOtherPackagePlaced));

  // The current version cannot be removed; the folder stays in place.
  EXPECT_EQ(Err(reg_.RemoveVersion("hello", "1.0.0")), "extension: the version is current: hello 1.0.0");
  EXPECT_TRUE(fs::exists(vd));
}

// Each case edits one receipt field so it no longer matches the verified package or the registry's
// scope. Place must refuse before writing anything: not even the root is created.
TEST_F(RegistryTest, ReceiptMustDescribeThePackageInThisScope) {
  Verified v = Package();
  struct Case {
    const char* name;
    std::function<void(Receipt&)> change;
  };
  const Case cases[] = {
      {"machine receipt in an account registry", [](Receipt& r) { r.scope = "machine"; }},
      {"another stamp", [](Receipt& r) { r.stamp = "x"; }},
      {"another key", [](Receipt& r) { r.key_id = std::string(16, '0'); }},
      {"dev flag", [](Receipt& r) { r.dev = !r.dev; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = v.Receipt("account", "", At(1767225600));
    c.change(r);
    EXPECT_EQ(Err(reg_.Place(v, r)),
              "receipt.json: registry: extension: registry: the receipt does not describe the verified package in "
              "this scope");
    EXPECT_FALSE(fs::exists(reg_.root));  // nothing written
  }
}

// Receipt converts the given time to UTC. Empty options and an empty install root are left out of
// the JSON, while a set install root appears.
TEST_F(RegistryTest, ReceiptTimeIsUTCAndEmptyOptionsAreLeftOut) {
  Verified v = Package();
  Receipt r = v.Receipt("machine", "", At(1767225600, -5 * 3600), {});
  EXPECT_EQ(r.installed_at.offset, 0);
  EXPECT_EQ(r.installed_at, At(1767225600));
  auto text = json::Marshal(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("options"), std::string::npos);
  EXPECT_EQ(text->find("install_root"), std::string::npos);
  EXPECT_NE(text->find(R"("scope":"machine")"), std::string::npos);
  // The fourth argument carries options; here one option with a default-constructed JSON value,
  // and a non-empty install root.
  Receipt with = v.Receipt("account", "~/.hello", At(1), {{"verbose", json::Value()}});
  EXPECT_NE(json::Marshal(with)->find(R"("install_root":"~/.hello")"), std::string::npos);
}

// The receipt's text against Go's encoding/json on the same records
// (testdata/receipt, made by its main.go).
TEST(Receipt, TextIsGoEncoding) {
  // A receipt with only the required fields set, against a fixture file from the other encoder.
  Receipt bare;
  bare.name = "hello";
  bare.version = "1.0.0";
  bare.stamp = "20260101-1";
  bare.component = "vormel.extensions.hello";
  bare.min_vormel = "0.4.0";
  bare.zip = "hello-1.0.0.zip";
  bare.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  bare.key_id = "8a1b2c3d4e5f6071";
  bare.dev = true;
  bare.scope = "account";
  // The stored time is the UTC form of an offset time, as Receipt itself would produce.
  bare.installed_at = At(1767225600, -5 * 3600).UTC();
  // The full record adds every optional field, flips dev and scope, and has two options, so field
  // order, omission rules and nested values are all compared.
  Receipt full = bare;
  full.api = 1;
  full.min_vormeld = "0.5.0";
  full.dev = false;
  full.scope = "machine";
  full.install_root = "~/.hello";
  full.installed_at = gotime::Time{1767225600, 0, 0};
  json::Value yes, region;
  ASSERT_TRUE(json::Unmarshal("true", yes));
  ASSERT_TRUE(json::Unmarshal("\"eu-west\"", region));
  full.options = {{"verbose", yes}, {"region", region}};
  // For each record, the indented text plus a trailing newline must match the fixture byte for
  // byte. Parsing the fixture and marshalling again must give the same text, so no field is lost
  // or reordered by a round trip.
  for (const auto& [file, r] : {std::pair{"receipt_bare.json", &bare}, std::pair{"receipt_full.json", &full}}) {
    SCOPED_TRACE(file);
    const std::string want = testsupport::ReadText(std::string("testdata/receipt/") + file);
    auto got = json::MarshalIndent(*r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got + "\n", want);
    Receipt back;
    ASSERT_TRUE(json::Unmarshal(want, back));
    EXPECT_EQ(*json::MarshalIndent(back) + "\n", want);
  }
}

// A write that fails part way (files past the size limit) leaves no
// temporary folder and no version behind.
TEST_F(RegistryTest, FailedPlaceLeavesNothingBehind) {
  // The limit and the ignored signal are set in a child so the test process keeps its normal
  // limits. The outcome comes back as the exit code.
  Verified v = Package();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 512-byte file size limit and SIGXFSZ ignored, a larger write fails with EFBIG ("file
    // too large") instead of killing the process, so Place must handle a mid-write failure.
    struct rlimit lim{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto in = reg_.Place(v, v.Receipt("account", "", At(1767225600)));
    ::_exit(!in && Err(in).find("file too large") != std::string::npos ? 0 : 1);
  }
  // The child exits 0 only if Place failed with that error.
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the write did not fail as it should";
  // Place made the name folder before failing; it must exist yet hold nothing, neither the
  // temporary folder nor a version.
  ASSERT_TRUE(fs::exists(reg_.root + "/hello"));
  EXPECT_EQ(fs::directory_iterator(reg_.root + "/hello"), fs::directory_iterator()) << "something was left";
  // Nothing stands in the way of the next write.
  auto in = reg_.Place(v, v.Receipt("account", "", At(1767225600)));
  EXPECT_TRUE(in) << Err(in);
}

// Lock returns a release function. While it is held, any other Lock fails at once instead of
// waiting: from a second open in this process and from a child process alike.
TEST_F(RegistryTest, SecondLockFailsAtOnce) {
  auto first = reg_.Lock();
  ASSERT_TRUE(first) << Err(first);
  const std::string want = "extension: the registry is locked by another writer: " + reg_.root + "/.lock";
  auto second = reg_.Lock();  // another open in this process
  EXPECT_EQ(Err(second), want);
  EXPECT_TRUE(errors::Is(second.error(), ErrRegistryLocked));
  // The child gets the same text, so the lock is not tied to the process that took it.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = reg_.Lock();
    ::_exit(!r && Err(r) == want ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another process took the lock";
  (*first)();
  // After the first holder releases, the lock can be taken again.
  auto third = reg_.Lock();
  EXPECT_TRUE(third) << Err(third);
  (*third)();
}

// A symlink planted as the lock file makes the open fail with ELOOP, and the link's target is not
// created.
TEST_F(RegistryTest, LockFileIsNeverALink) {
  ASSERT_EQ(::mkdir(reg_.root.c_str(), 0700), 0);
  const std::string lock = reg_.root + "/.lock";
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), lock.c_str()), 0);
  auto got = reg_.Lock();
  EXPECT_EQ(Err(got), "extension: registry: " + lock + ": open " + lock + ": too many levels of symbolic links");
  EXPECT_TRUE(errors::Is(got.error(), ErrRegistry));
  EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere")));
}

// Lock creates only the root folder itself. With a missing parent the mkdir fails and nothing
// above the root is made.
TEST_F(RegistryTest, LockDoesNotMakeTheParent) {
  Registry r = reg_;
  r.root = tmp_.Join("no-such-home/.vormel/extensions");
  EXPECT_EQ(Err(r.Lock()), r.root + ": registry: mkdir " + r.root + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp_.Join("no-such-home")));
}

// Each case changes one thing in a freshly placed copy and expects the exact error, or success.
TEST_F(RegistryTest, CheckRefusesEveryChangeToThePlacedCopy) {
  Verified v = Package();
  struct Case {
    const char* name;
    std::function<void(const std::string& vd)> change;
    // Some expected texts have markers, decoded in the loop below: a leading "*" stands for the
    // zip's name, a leading "=" asks only for a prefix, and a "*" inside stands for the failing
    // path.
    std::string want;  // after the version folder; "" passes
  };
  // The shared middle of most expected texts for the untrusted-file error.
  const std::string u = "registry: extension: untrusted file: ";
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, ""},
      {"one appended byte",
       [](const std::string& vd) {
         // Any change to a body fails the digest check against the signed list.
         testsupport::WriteText(vd + "/files/bin/hello", testsupport::ReadText(vd + "/files/bin/hello") + "x");
       },
       "/files/bin/hello: " + u + "checksum mismatch with the signed package"},
      {"chmod 0744", [](const std::string& vd) { ::chmod((vd + "/files/bin/hello").c_str(), 0744); },
       "/files/bin/hello: " + u + "mode -rwxr--r--, the package says -rwxr-xr-x"},
      {"an extra file under files", [](const std::string& vd) { testsupport::WriteText(vd + "/files/bin/extra", ""); },
       "/files/bin/extra: " + u + "not a file of the package"},
      {"an empty extra folder", [](const std::string& vd) { ::mkdir((vd + "/files/more").c_str(), 0700); }, ""},
      {"an extra file in evidence", [](const std::string& vd) { testsupport::WriteText(vd + "/evidence/a", ""); },
       "/evidence/a: " + u + "not kept evidence"},
      {"a symlink to a file", [](const std::string& vd) { ::symlink("hello", (vd + "/files/bin/link").c_str()); },
       "/files/bin/link: " + u + "a symlink"},
      {"a symlink to a folder", [](const std::string& vd) { ::symlink("/etc", (vd + "/files/etc").c_str()); },
       "/files/etc: " + u + "a symlink"},
      {"a payload file replaced by a symlink",
       [](const std::string& vd) {
         ::unlink((vd + "/files/share/readme.txt").c_str());
         ::symlink("/etc/hostname", (vd + "/files/share/readme.txt").c_str());
       },
       "/files/share/readme.txt: " + u + "a symlink"},
      {"a group-writable file", [](const std::string& vd) { ::chmod((vd + "/files/share/readme.txt").c_str(), 0664); },
       "/files/share/readme.txt: " + u + "group- or other-writable"},
      {"a group-writable folder", [](const std::string& vd) { ::chmod((vd + "/files/share").c_str(), 0770); },
       "/files/share: " + u + "group- or other-writable"},
      {"a file of another uid",
       [](const std::string& vd) { ASSERT_EQ(::lchown((vd + "/files/bin/hello").c_str(), 4242, 4242), 0); },
       "/files/bin/hello: " + u + "owned by uid 4242, not " + std::to_string(::geteuid())},
      {"a payload file deleted", [](const std::string& vd) { ::unlink((vd + "/files/share/readme.txt").c_str()); },
       "/files/share/readme.txt: " + u + "missing"},
      {"the manifest respaced",
       [](const std::string& vd) {
         // One trailing space is enough: the placed manifest is compared byte for byte, not
         // parsed.
         testsupport::WriteText(vd + "/extension.json", testsupport::ReadText(vd + "/extension.json") + " ");
       },
       "/extension.json: " + u + "differs from the signed extension.json"},
      {"the kept zip changed",
       [](const std::string& vd) {
         std::string z = testsupport::ReadText(vd + "/evidence/hello-1.0.0.zip");
         // Flipping one bit in the middle of the kept zip changes its digest, which the signed
         // checksum list then refuses.
         z[z.size() / 2] ^= 1;
         testsupport::WriteText(vd + "/evidence/hello-1.0.0.zip", z);
       },
       "*: zip: checksum mismatch with the signed SHA256SUMS.txt"},
      {"the kept zip missing", [](const std::string& vd) { ::unlink((vd + "/evidence/hello-1.0.0.zip").c_str()); },
       "/evidence/hello-1.0.0.zip: registry: lstat *: no such file or directory"},
      {"the kept zip a symlink",
       [](const std::string& vd) {
         // The real zip is moved beside it and linked back, so the bytes read through the link
         // would be sound; the link itself is what is refused.
         const std::string z = vd + "/evidence/hello-1.0.0.zip";
         ::rename(z.c_str(), (vd + "/elsewhere.zip").c_str());
         ::symlink("../elsewhere.zip", z.c_str());
       },
       "/evidence/hello-1.0.0.zip: " + u + "a symlink"},
      {"the kept checksum list changed",
       [](const std::string& vd) {
         std::string t = testsupport::ReadText(vd + "/evidence/SHA256SUMS.txt");
         // Choosing 'b' when the first character is 'a' and 'a' otherwise guarantees a change, so
         // the signature over the list must fail.
         t[0] = t[0] == 'a' ? 'b' : 'a';
         testsupport::WriteText(vd + "/evidence/SHA256SUMS.txt", t);
       },
       "=SHA256SUMS.txt: signature: "},
  };
  // Counts runs so each gets a fresh root, and no case's edit leaks into the next.
  int n = 0;
  for (const auto& c : cases) {
    // The check of a copy just placed from v gives the same answers as the
    // whole check, without unpacking the kept zip again.
    for (bool from_verified : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_verified ? " (CheckPlaced)" : " (Check)"));
      // A copy of the fixture registry, so only the root differs per run.
      Registry reg = reg_;
      reg.root = tmp_.Join("check" + std::to_string(n++));
      Installed in = Placed(reg, v);
      c.change(in.dir);
      // Check returns the verified result while CheckPlaced returns a status; the lambda turns
      // Check's result into a status so both are compared alike.
      errors::Status got = from_verified ? in.CheckPlaced(maker_.TrustSet(), v) : [&]() -> errors::Status {
        auto r = in.Check(maker_.TrustSet());
        if (!r) return errors::Fail(r.error());
        return {};
      }();
      if (c.want.empty()) {
        EXPECT_TRUE(got) << Err(got);
      } else if (c.want.starts_with("*")) {
        // "*" form: the error is reported against the zip's name, not its full path.
        EXPECT_EQ(Err(got), "hello-1.0.0.zip" + c.want.substr(1));
      } else if (c.want.starts_with("=")) {
        EXPECT_TRUE(Err(got).starts_with(c.want.substr(1))) << Err(got);
      } else {
        // Example: for the missing zip, want is dir + "/evidence/hello-1.0.0.zip: registry: lstat
        // *: …". Everything before the first ": " is the zip's full path, which replaces the star.
        // The result is the lstat error naming the file it tried.
        std::string want = in.dir + c.want;
        if (auto star = want.find('*'); star != std::string::npos) {
          want.replace(star, 1, want.substr(0, want.find(": ")));
        }
        EXPECT_EQ(Err(got), want);
        // Any expected text that says untrusted must also carry the ErrUntrustedFile sentinel, so
        // callers can branch on it.
        EXPECT_TRUE(errors::Is(got.error(), ErrUntrustedFile) || !c.want.contains("untrusted"));
      }
    }
  }
}

// The quick check trusts the kept zip's contents only because they are the
// bytes v was verified from: a copy of another package is refused.
TEST_F(RegistryTest, CheckPlacedRefusesAnotherPackageThanTheVerifiedOne) {
  // CheckPlaced skips unpacking the kept zip, so it first requires the receipt to describe exactly
  // the package in the Verified it is handed.
  Verified v = Package();
  // The same name and version with another file body, and with another stamp.
  PackageOptions other_body;
  // The second default file gets another body: same name and version, different digests.
  other_body.files[1].body = "other\n";
  PackageOptions other_stamp;
  other_stamp.stamp = "20260101-2";
  Installed in = Placed(reg_, v);
  EXPECT_EQ(Err(in.CheckPlaced(maker_.TrustSet(), v)), "");
  // Each other package, though validly signed by the same key, is refused at the receipt.
  for (const auto& o : {other_body, other_stamp}) {
    Verified other = Package(o);
    EXPECT_EQ(Err(in.CheckPlaced(maker_.TrustSet(), other)),
              in.dir +
                  "/receipt.json: registry: extension: untrusted file: describes another package than the "
                  "verified one");
  }
  // Only the digests, modes and paths of v's files are used, not its zip.
  Verified hollow = v;
  // With the zip emptied the check still passes, so CheckPlaced reads only v's digests, modes and
  // paths.
  hollow.evidence.zip.clear();
  EXPECT_EQ(Err(in.CheckPlaced(maker_.TrustSet(), hollow)), "");
  // Another trust set refuses the kept signature.
  PackageMaker stranger;
  ASSERT_TRUE(stranger.ok());
  EXPECT_NE(Err(in.CheckPlaced(stranger.TrustSet(), v)), "");
}

// Files are placed straight from the verified zip and hashed again on the
// way: a record whose zip was swapped after verification places nothing.
TEST_F(RegistryTest, PlaceRefusesABodyThatIsNotTheVerifiedOne) {
  PackageOptions o;
  // The swapped zip is made with the same options and a body of the same length, so it has the
  // same layout as the verified one.
  o.zip_flags = {"-0"};  // stored: a body of the same length keeps every entry in its place
  Verified v = Package(o);
  PackageOptions other = o;
  other.files[1].body = "other\n";
  Verified swapped = v;
  swapped.evidence.zip = maker_.Make(other).zip;
  // Place hashes each body again as it extracts it, so the swapped zip is caught even though the
  // record says it was verified.
  auto in = reg_.Place(swapped, swapped.Receipt("account", "", At(1767225600)));
  ASSERT_FALSE(in);
  EXPECT_EQ(Err(in), other.files[1].path + ": zip: differs from the verified package");
  // Nothing left behind, not even the temporary folder; the sound record
  // still places.
  EXPECT_EQ(testsupport::ListDir(reg_.root + "/hello"), std::vector<std::string>{});
  // The failure left nothing that blocks a later place of the sound record, which then passes a
  // full Check.
  Installed placed = Placed(reg_, v);
  EXPECT_EQ(Err(placed.Check(maker_.TrustSet())), "");
}

// PlaceForCheck writes the bodies as the record's zip holds them, unhashed:
// a record whose zip was swapped after verification is placed, and
// CheckPlaced, which hashes what was placed, refuses it; a sound record
// passes. A body of another size, or an entry not at its verified place,
// still places nothing.
TEST_F(RegistryTest, PlaceForCheckLeavesTheDigestsToTheCheck) {
  PackageOptions o;
  o.zip_flags = {"-0"};
  Verified v = Package(o);
  PackageOptions other = o;
  other.files[1].body = "other\n";
  Verified swapped = v;
  swapped.evidence.zip = maker_.Make(other).zip;
  Registry reg = reg_;
  reg.root = tmp_.Join("swapped");
  // PlaceForCheck writes the swapped bodies without hashing them, so the placed file holds the
  // other body.
  auto in = reg.PlaceForCheck(swapped, swapped.Receipt("account", "", At(1767225600)));
  ASSERT_TRUE(in) << Err(in);
  EXPECT_EQ(testsupport::ReadText(in->dir + "/files/share/readme.txt"), "other\n");
  // Checking against the sound record fails on the kept zip: its digest no longer matches the
  // signed checksum list.
  EXPECT_EQ(Err(in->CheckPlaced(maker_.TrustSet(), v)),
            "hello-1.0.0.zip: zip: checksum mismatch with the signed SHA256SUMS.txt");

  auto sound = reg_.PlaceForCheck(v, v.Receipt("account", "", At(1767225600)));
  ASSERT_TRUE(sound) << Err(sound);
  EXPECT_EQ(Err(sound->CheckPlaced(maker_.TrustSet(), v)), "");
  EXPECT_EQ(Err(sound->Check(maker_.TrustSet())), "");

  PackageOptions longer = o;
  // Growing the first file changes its size and shifts every later entry. The error below names
  // bin/hello, the first file whose size differs. Even this placement skips hashing but still
  // refuses it, and the version folder is never made.
  longer.files[0].body += "# and more\n";  // its size, and every later entry's place
  Verified moved = v;
  moved.evidence.zip = maker_.Make(longer).zip;
  reg.root = tmp_.Join("moved");
  auto none = reg.PlaceForCheck(moved, moved.Receipt("account", "", At(1767225600)));
  EXPECT_EQ(Err(none), "bin/hello: zip: differs from the verified package");
  EXPECT_FALSE(fs::exists(reg.root + "/hello/1.0.0"));
}

TEST_F(RegistryTest, CheckFileProvesTheEvidenceAndOneFile) {
  Verified v = Package();
  Installed in = Placed(reg_, v);
  // Check walks the whole files tree and refuses the extra file; CheckFile looks at one payload
  // path only.
  testsupport::WriteText(in.dir + "/files/extra", "");  // fails Check, not CheckFile
  EXPECT_FALSE(in.Check(maker_.TrustSet()));
  auto p = in.CheckFile(maker_.TrustSet(), "bin/hello");
  EXPECT_EQ(Err(p), "");
  // On success CheckFile gives the full path of the placed file.
  if (p) EXPECT_EQ(*p, in.dir + "/files/bin/hello");
  // A path that escapes, an absolute path, and a path absent from the manifest are all refused as
  // not a file of the package.
  for (std::string bad : {"../x", "/etc/passwd", "share/other.txt"}) {
    EXPECT_EQ(Err(in.CheckFile(maker_.TrustSet(), bad)), bad +
                                                             ": registry: extension: untrusted file: not a file of "
                                                             "the package");
  }
  ::chmod((in.dir + "/files/bin").c_str(), 0775);
  // Folders on the way to the file are held to the same rule: a group-writable parent fails the
  // check.
  EXPECT_EQ(Err(in.CheckFile(maker_.TrustSet(), "bin/hello")),
            in.dir + "/files/bin: registry: extension: untrusted file: group- or other-writable");
}

// A Check reads the kept zip from its file and holds none of it: a body
// wanted afterwards is read from the kept file again and held to its
// verified digest, so a zip replaced after the check gives nothing; a zip
// whose entries cannot be read front to back is read whole and held; a
// record that holds no zip places nothing.
TEST_F(RegistryTest, ACheckReadsTheKeptZipFromItsFile) {
  PackageOptions o;
  o.zip_flags = {"-0"};  // stored: a body of the same length keeps every entry in its place
  // Stored entries again, so a same-length replacement below keeps every entry at its offset.
  Installed in = Placed(reg_, Package(o));
  const std::string kept = in.dir + "/evidence/hello-1.0.0.zip";
  auto v = in.Check(maker_.TrustSet());
  ASSERT_TRUE(v) << v.error().Text();
  // A successful Check leaves the verified result without zip bytes; bodies are read from the kept
  // file when asked for.
  EXPECT_TRUE(v->evidence.zip.empty());
  for (const auto& f : o.files) {
    auto body = v->Body(*v->Find(f.path));
    EXPECT_EQ(body ? *body : body.error().Text(), f.body);
  }
  auto placed_again = reg_.Place(*v, v->Receipt("account", "", At(1767225600)));
  // Such a result cannot be placed again, since Place needs the zip bytes in the record.
  EXPECT_EQ(Err(placed_again),
            "evidence/hello-1.0.0.zip: registry: extension: registry: the verified package's zip is not held");

  // Another package's zip in its place, every entry where it was.
  PackageOptions other = o;
  other.files[1].body = "HELLO\n";
  const std::string good = testsupport::ReadText(kept);
  // The mode is set back after the write, so the later failures come from content, not from the
  // trust rule on modes.
  testsupport::WriteText(kept, maker_.Make(other).zip);
  ::chmod(kept.c_str(), 0644);
  auto body = v->Body(*v->Find("share/readme.txt"));
  // The body read from the replaced file is held to its verified digest and refused.
  EXPECT_EQ(body ? *body : body.error().Text(), "share/readme.txt: zip: differs from the verified package");
  // The first file's body is the same in both packages, so it still reads from the replaced zip.
  auto same = v->Body(*v->Find("bin/hello"));  // a body both share still reads
  EXPECT_EQ(same ? *same : same.error().Text(), o.files[0].body);
  // A link in its place is not followed.
  ::unlink(kept.c_str());
  // Even with the sound bytes at the link's target, a symlink in the kept zip's place is refused
  // without being followed.
  ASSERT_EQ(::symlink((tmp_.Join("elsewhere.zip")).c_str(), kept.c_str()), 0);
  testsupport::WriteText(tmp_.Join("elsewhere.zip"), good);
  body = v->Body(*v->Find("share/readme.txt"));
  EXPECT_EQ(body ? *body : body.error().Text(), kept + ": registry: extension: untrusted file: a symlink");
}

TEST_F(RegistryTest, AKeptZipOutOfOrderIsCheckedWhole) {
  PackageOptions o;
  o.zip_flags = {"-0"};
  // A large third file, so its data lies far from the other entries once the directory order is
  // swapped.
  o.files.push_back({"share/big", std::string(300 * 1024, 'b'), 0644});
  Input in = maker_.Make(o);
  ASSERT_FALSE(in.zip.empty());
  // The directory lists the last two entries the other way round: the big
  // one's data then lies behind what a front-to-back read has passed.
  const auto u16 = [&](std::size_t at) {
    // Little-endian 16-bit field of the zip at a byte offset.
    return std::size_t(std::uint8_t(in.zip[at])) | std::size_t(std::uint8_t(in.zip[at + 1])) << 8;
  };
  // A central directory header is 46 fixed bytes followed by the name. The last occurrence of a
  // name is in the central directory, which follows the entries, so stepping back 46 from it finds
  // the header's start.
  const auto record = [&](const std::string& name) { return in.zip.rfind(name) - 46; };
  std::size_t ra = record("share/readme.txt"), rb = record("share/big");
  if (ra > rb) std::swap(ra, rb);
  // Header length is 46 plus the name, extra field and comment lengths held at offsets 28, 30 and
  // 32 of the header.
  const std::size_t la = 46 + u16(ra + 28) + u16(ra + 30) + u16(ra + 32);
  const std::size_t lb = 46 + u16(rb + 28) + u16(rb + 30) + u16(rb + 32);
  // The two headers must sit back to back, so they can be exchanged as one span.
  ASSERT_EQ(ra + la, rb);
  // Swaps the two headers in place; the entries themselves stay where they were.
  in.zip.replace(ra, la + lb, in.zip.substr(rb, lb) + in.zip.substr(ra, la));
  // The zip's bytes changed, so the checksum list and signature are made again for it.
  ASSERT_TRUE(maker_.Resign(in));
  auto v = Verify(maker_.TrustSet(), in);
  ASSERT_TRUE(v) << v.error().Text();
  Installed placed = Placed(reg_, *v);
  auto checked = placed.Check(maker_.TrustSet());
  ASSERT_TRUE(checked) << checked.error().Text();
  // This zip cannot be read front to back, so Check reads it whole and keeps it in the result.
  EXPECT_EQ(checked->evidence.zip, in.zip);  // held, as read
  auto big = checked->Body(*checked->Find("share/big"));
  // The big body still comes out at full size from the held bytes.
  EXPECT_EQ(big ? big->size() : 0u, 300u * 1024);
  // Damaged, it is refused as any kept zip is.
  const std::string kept = placed.dir + "/evidence/hello-1.0.0.zip";
  std::string bytes = in.zip;
  bytes[bytes.size() / 2] ^= 1;
  testsupport::WriteText(kept, bytes);
  EXPECT_EQ(Err(placed.Check(maker_.TrustSet())),
            "hello-1.0.0.zip: zip: checksum mismatch with the signed SHA256SUMS.txt");
}

// After a whole Check, one file is checked against that result alone: the
// same answers, without reading the evidence again.
TEST_F(RegistryTest, CheckFileOfAVerifiedCopy) {
  Installed in = Placed(reg_, Package());
  // The result of a whole Check serves as the reference for the one-file checks below.
  auto v = in.Check(maker_.TrustSet());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Err(in.CheckFileOf(*v, "bin/hello")), "");
  EXPECT_EQ(Err(in.CheckFileOf(*v, "share/other.txt")),
            "share/other.txt: registry: extension: untrusted file: not a file of the package");
  // Overwriting the kept checksum list does not affect CheckFileOf, which reads no evidence;
  // CheckFile, which re-proves the evidence, now fails.
  testsupport::WriteText(in.dir + "/evidence/SHA256SUMS.txt", "gone\n");  // not read again
  EXPECT_EQ(Err(in.CheckFileOf(*v, "bin/hello")), "");
  EXPECT_NE(Err(in.CheckFile(maker_.TrustSet(), "bin/hello")), "");
  testsupport::WriteText(in.dir + "/files/bin/hello", "changed");
  // The placed file itself is still hashed against the verified digest.
  EXPECT_NE(Err(in.CheckFileOf(*v, "bin/hello")), "");
  ::chmod((in.dir + "/files/bin").c_str(), 0775);
  // And the folders above it are still held to the trust rule.
  EXPECT_EQ(Err(in.CheckFileOf(*v, "bin/hello")),
            in.dir + "/files/bin: registry: extension: untrusted file: group- or other-writable");
}

// GetForCheck leaves the placed manifest to the check: the copy carries the
// signed manifest once proven, and a placed one that differs is refused
// without being taken, even when it parses and names this package.
TEST_F(RegistryTest, GetForCheckTakesTheSignedManifestFromTheCheck) {
  Installed placed = Placed(reg_, Package());
  auto got = reg_.GetForCheck("hello");
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->receipt.name, "hello");
  // GetForCheck does not read the placed manifest, so the copy has none until a check proves it.
  EXPECT_TRUE(got->manifest.name.empty());
  // Once the kept evidence is proven, CheckTakingManifest fills in the signed manifest; its
  // payload matches the one Get read when placing.
  auto v = got->CheckTakingManifest(maker_.TrustSet());
  ASSERT_TRUE(v) << Err(v);
  EXPECT_EQ(got->manifest.name, "hello");
  EXPECT_EQ(got->manifest.version, "1.0.0");
  EXPECT_EQ(got->manifest.Payload(), placed.manifest.Payload());
  EXPECT_EQ(Err(got->CheckFileOf(*v, "bin/hello")), "");

  const std::string mp = placed.dir + "/extension.json";
  const std::string signed_json = testsupport::ReadText(mp);
  std::string edited = signed_json;
  // Inserts an extra entry at the start of the files list; "\"files\":[" is nine characters,
  // replaced with itself plus the entry. The text still parses and names this package.
  edited.replace(edited.find("\"files\":["), 9, "\"files\":[\"share/extra\",");
  testsupport::WriteText(mp, edited);
  auto plain = reg_.Get("hello");
  // Get takes the edited manifest as it is.
  ASSERT_TRUE(plain) << Err(plain);  // Get alone takes the placed manifest
  auto again = reg_.GetForCheck("hello");
  ASSERT_TRUE(again) << Err(again);
  // The check refuses it as differing from the signed manifest, and the copy's manifest stays
  // empty.
  EXPECT_EQ(Err(again->CheckTakingManifest(maker_.TrustSet())),
            mp + ": registry: extension: untrusted file: differs from the signed extension.json");
  EXPECT_TRUE(again->manifest.name.empty());
  testsupport::WriteText(mp, signed_json);

  // The receipt and the folders are held to the same rule as by Get.
  std::string receipt = testsupport::ReadText(placed.dir + "/receipt.json");
  testsupport::WriteText(
      placed.dir + "/receipt.json",
      std::string(receipt).replace(receipt.find("\"scope\": \"account\""), 18, "\"scope\": \"machine\""));
  const std::string other =
      placed.dir + "/receipt.json: registry: extension: untrusted file: names another package or scope";
  EXPECT_EQ(Err(reg_.Get("hello")), other);
  EXPECT_EQ(Err(reg_.GetForCheck("hello")), other);
  testsupport::WriteText(placed.dir + "/receipt.json", receipt);
  ::chmod(placed.dir.c_str(), 0770);
  EXPECT_EQ(Err(reg_.GetForCheck("hello")),
            placed.dir + ": registry: extension: untrusted file: group- or other-writable");
  ::chmod(placed.dir.c_str(), 0700);
  // A name folder reached through a symlink is refused.
  ASSERT_EQ(::symlink((reg_.root + "/hello").c_str(), (reg_.root + "/alias").c_str()), 0);
  EXPECT_EQ(Err(reg_.GetForCheck("alias")), reg_.root + "/alias: registry: extension: untrusted file: a symlink");
  EXPECT_TRUE(errors::Is(reg_.GetForCheck("absent").error(), ErrNotInstalled));
  // A name that is not valid extension text is reported as not installed, with its own message.
  EXPECT_EQ(Err(reg_.GetForCheck("Foo")), "extension: not installed: \"Foo\" is not an extension name");
}

TEST_F(RegistryTest, ReceiptNamingAnUnsafeZip) {
  Installed in = Placed(reg_, Package());
  // Only the in-memory receipt is edited. A zip name with a slash is refused before any file is
  // opened.
  in.receipt.zip = "a/b.zip";
  EXPECT_EQ(Err(in.Check(maker_.TrustSet())),
            in.dir + "/receipt.json: registry: extension: untrusted file: names an unsafe zip");
}

TEST_F(RegistryTest, CurrentLinkMustNameAVersion) {
  Placed(reg_, Package());
  const std::string link = reg_.root + "/hello/current";
  // Each target is something other than a plain version in the same folder: a path that leaves it,
  // a leading zero, an absolute path, a sibling package, two parts, or a prefix.
  for (std::string target : {"../x", "1.02.0", "/tmp/x", "../other/1.0.0", "1.0", "v1.0.0"}) {
    SCOPED_TRACE(target);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(Err(reg_.Get("hello")),
              link + ": registry: extension: untrusted file: points at \"" + target + "\", not a version");
  }
  // Version text is three dot-separated decimals with no leading zero except a lone 0, and nothing
  // else around them.
  for (std::string_view ok : {"0.0.0", "10.20.30", "1.0.0"}) EXPECT_TRUE(IsVersionText(ok)) << ok;
  for (std::string_view bad : {"01.0.0", "1.0.0.0", "1..0", "", "1.0.0 "}) EXPECT_FALSE(IsVersionText(bad)) << bad;
  EXPECT_EQ(Err(reg_.SetCurrent("hello", "v1.0.0")), "extension: not installed: \"hello\" \"v1.0.0\"");
}

TEST_F(RegistryTest, SetCurrentNeedsAVersionThatLoads) {
  Placed(reg_, Package());
  PackageOptions two;
  two.version = "1.1.0";
  // A second version is placed but not made current.
  Installed in2 = Placed(reg_, Package(two), false);
  std::string receipt = testsupport::ReadText(in2.dir + "/receipt.json");
  // The receipt now names another version than its folder.
  receipt.replace(receipt.find("1.1.0"), 5, "1.2.0");
  testsupport::WriteText(in2.dir + "/receipt.json", receipt);
  EXPECT_EQ(Err(reg_.SetCurrent("hello", "1.1.0")),
            in2.dir + "/receipt.json: registry: extension: untrusted file: names another package or scope");
  // The refused switch leaves the current link untouched.
  EXPECT_EQ(fs::read_symlink(reg_.root + "/hello/current").string(), "1.0.0");
  // A version that is not current may be removed, and its folder goes with it.
  EXPECT_TRUE(reg_.RemoveVersion("hello", "1.1.0"));
  EXPECT_FALSE(fs::exists(in2.dir));
  EXPECT_EQ(Err(reg_.RemoveVersion("hello", "1.3.0")),
            reg_.root + "/hello/1.3.0: registry: lstat " + reg_.root + "/hello/1.3.0: no such file or directory");
  EXPECT_EQ(Err(reg_.Remove("absent")),
            reg_.root + "/absent: registry: lstat " + reg_.root + "/absent: no such file or directory");
  EXPECT_TRUE(reg_.Remove("hello"));
  // After Remove the name is unknown, so the message lacks the "no current version" part seen when
  // only the link is missing.
  EXPECT_EQ(Err(reg_.Get("hello")), "extension: not installed: hello");
  EXPECT_FALSE(fs::exists(reg_.root + "/hello"));
}

TEST_F(RegistryTest, ListSkipsOtherNamesAndFailsOnOneBadCopy) {
  // With no root folder List gives an empty list, not an error.
  EXPECT_EQ(Err(reg_.List()), "");  // no root: empty
  EXPECT_EQ(Err(reg_.Get("hello")), "extension: not installed: hello");
  Placed(reg_, Package());
  PackageOptions b;
  b.name = "bye";
  Placed(reg_, Package(b));
  // Folders whose names are not extension names, a temporary place folder, and the overrides file
  // are all passed over without error.
  for (const char* n : {"Foo", "_x", ".place-1.0.0-0011223344556677"}) ::mkdir((reg_.root + "/" + n).c_str(), 0700);
  testsupport::WriteText(reg_.root + "/overrides.json", "{\"v\":1,\"decisions\":null}\n");
  ::mkdir((reg_.root + "/idle").c_str(), 0700);  // no current version
  ::mkdir((reg_.root + "/idle/1.0.0").c_str(), 0700);
  // The idle name has a version but no current link, so List leaves it out too; the two current
  // copies come back in name order.
  auto all = reg_.List();
  ASSERT_TRUE(all) << Err(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "bye");
  EXPECT_EQ((*all)[1].name, "hello");
  EXPECT_EQ(Err(reg_.Get("Foo")), "extension: not installed: \"Foo\" is not an extension name");

  ::chmod((reg_.root + "/bye/1.0.0/receipt.json").c_str(), 0664);
  // One copy with a bad receipt fails the whole listing rather than being dropped.
  EXPECT_EQ(Err(reg_.List()),
            reg_.root + "/bye/1.0.0/receipt.json: registry: extension: untrusted file: group- or other-writable");
  ::chmod((reg_.root + "/bye/1.0.0/receipt.json").c_str(), 0644);
  // A plain file under a valid extension name is not passed over: List fails on it.
  testsupport::WriteText(reg_.root + "/foo", "");
  EXPECT_EQ(Err(reg_.List()), reg_.root + "/foo: registry: extension: untrusted file: not a directory");
}

TEST_F(RegistryTest, OverridesRoundTripAsVersionOne) {
  // With no overrides file, an empty version-one record is returned.
  auto none = reg_.Overrides();
  ASSERT_TRUE(none) << Err(none);
  EXPECT_EQ(none->v, 1);
  Overrides o;
  o.v = 3;
  Decision d;
  d.path = {"deploy"};
  d.winner = "hello";
  d.over = {"bye"};
  d.at = At(1767225600);
  o.decisions = std::vector<Decision>{d};
  // Written with another version number, the file still reads back as version one with the same
  // decision.
  ASSERT_TRUE(reg_.WriteOverrides(o));
  EXPECT_EQ(testsupport::PermBits(reg_.root + "/overrides.json"), 0644);
  auto back = reg_.Overrides();
  ASSERT_TRUE(back) << Err(back);
  EXPECT_EQ(back->v, 1);
  ASSERT_TRUE(back->decisions && back->decisions->size() == 1);
  EXPECT_EQ((*back->decisions)[0], d);
  // WriteOverrides writes through a temporary and must not leave it behind.
  for (const auto& e : fs::directory_iterator(reg_.root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".overrides")) << "temporary folder left";
  }
  const std::string bad = reg_.root + "/overrides.json: registry: extension: registry: not a v1 overrides file";
  // Any version other than one, or text that is not JSON, is refused with the same message.
  for (std::string text : {"{\"v\":2}\n", "not json"}) {
    testsupport::WriteText(reg_.root + "/overrides.json", text);
    EXPECT_EQ(Err(reg_.Overrides()), bad) << text;
  }
}

TEST_F(RegistryTest, MachineRegistryWithoutSecureCheckTrustsNoFile) {
  Registry machine = reg_;
  machine.scope = "machine";
  // A stub secure check lets the copy be placed as the machine scope.
  machine.secure = [](const std::string&) { return errors::Status{}; };
  Placed(machine, Package());
  // With no secure check set, every file in the machine registry is refused, so List and Get both
  // fail at the first receipt they read.
  machine.secure = nullptr;
  const std::string want = machine.root +
                           "/hello/1.0.0/receipt.json: registry: extension: untrusted file: no secure check for a "
                           "machine registry";
  EXPECT_EQ(Err(machine.List()), want);
  EXPECT_EQ(Err(machine.Get("hello")), want);
  EXPECT_TRUE(machine.Current("hello"));  // folders and links still pass
}

// A writer killed at any point leaves each visible copy whole: every
// version folder in sight and every current copy passes Check.
TEST_F(RegistryTest, KilledWriterLeavesOnlyWholeCopies) {
  std::vector<Verified> versions;
  for (const char* ver : {"1.0.0", "1.0.1", "1.0.2"}) {
    PackageOptions o;
    o.version = ver;
    // The version text appended to the large body gives each version different digests and a long
    // write to be interrupted in.
    o.files.push_back({"share/big.bin", std::string(256 << 10, 'z') + ver, 0644});
    versions.push_back(Package(o));
  }
  // A fixed seed keeps the kill times the same from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child never returns; it starts at a different version each round and is ended by the
      // kill below.
      for (int i = round;; i++) {
        const Verified& v = versions[std::size_t(i) % versions.size()];
        // The version removed is the one placed in the next iteration, so at most two versions
        // exist at once.
        const Verified& old = versions[std::size_t(i + 1) % versions.size()];
        auto unlock = reg_.Lock();
        // If the lock cannot be taken, the child simply tries again.
        if (!unlock) continue;
        (void)reg_.Place(v, v.Receipt("account", "", At(1767225600)));
        (void)reg_.SetCurrent("hello", v.manifest.version);
        (void)reg_.RemoveVersion("hello", old.manifest.version);
        (*unlock)();
      }
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 60000)(rng));
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    SCOPED_TRACE("round " + std::to_string(round));
    // After each kill, everything the listing returns and every version-named folder must pass
    // Check. Temporary folders, whose names are not versions, are skipped.
    auto all = reg_.List();
    ASSERT_TRUE(all) << Err(all);
    for (const auto& in : *all) EXPECT_TRUE(in.Check(maker_.TrustSet())) << Err(in.Check(maker_.TrustSet()));
    if (!fs::exists(reg_.root + "/hello")) continue;
    for (const auto& e : fs::directory_iterator(reg_.root + "/hello")) {
      const std::string ver = e.path().filename().string();
      if (!IsVersionText(ver)) continue;
      auto in = reg_.Load("hello", ver);
      ASSERT_TRUE(in) << Err(in);
      EXPECT_TRUE(in->Check(maker_.TrustSet())) << Err(in->Check(maker_.TrustSet()));
    }
  }
}

// The machine registry as root in a root-owned tree, with the root-secure
// check: a group-writable folder above the registry fails every file.
class MachineRegistryTest : public RegistryTest {
 protected:
  // Needs root because the tree above the registry must be owned by root and pass the root-secure
  // check.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the machine registry";
    RegistryTest::SetUp();
    // The base fixture may have skipped for missing tools; then there is nothing to set up.
    if (IsSkipped()) return;
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/opt"}) {
      // Each candidate parent gets a fresh folder; the first whose probe passes the root-secure
      // check is used, and the others are removed.
      std::string tmpl = std::string(parent) + "/vormel-ext-registry-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      ::chmod(tmpl.c_str(), 0755);
      // The check is made of files: probe the folder with one.
      const std::string probe = tmpl + "/probe";
      testsupport::WriteText(probe, "");
      ::chmod(probe.c_str(), 0644);
      bool ok = root_secure::IsRootSecure(probe).has_value();
      ::unlink(probe.c_str());
      if (!ok) {
        fs::remove_all(tmpl);
        continue;
      }
      base_ = tmpl;
      break;
    }
    ASSERT_FALSE(base_.empty()) << "no root-owned system folder for the machine registry";
    // The registry sits two levels below the chosen folder, so the test can loosen a folder above
    // it.
    reg_.root = base_ + "/system/extensions";
    ASSERT_EQ(::mkdir((base_ + "/system").c_str(), 0755), 0);
    reg_.scope = "machine";
    reg_.uid = 0;
    // Every trusted file must pass the root-secure exec check.
    reg_.secure = [](const std::string& p) { return root_secure::RequireRootSecureExec("extension file", p); };
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }
  std::string base_;
};

TEST_F(MachineRegistryTest, CopiesPassUntilAFolderAboveBecomesWritable) {
  Placed(reg_, Package());
  auto in = reg_.Get("hello");
  ASSERT_TRUE(in) << Err(in);
  EXPECT_TRUE(in->Check(maker_.TrustSet())) << Err(in->Check(maker_.TrustSet()));
  // In the machine registry the version folder is readable by all, unlike the owner-only folders
  // of an account registry.
  EXPECT_EQ(testsupport::PermBits(in->dir), 0755);
  // Making a folder above the registry group-writable fails the root-secure check for every file.
  // The first file Check reads, the receipt, is refused.
  ASSERT_EQ(::chmod((base_ + "/system").c_str(), 0775), 0);
  auto got = in->Check(maker_.TrustSet());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Err(got).starts_with(in->dir + "/receipt.json: registry: extension: untrusted file: ")) << Err(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrUntrustedFile));
  EXPECT_FALSE(reg_.Get("hello"));
}

// An account registry written and checked as a throwaway account: the owner
// must be its uid.
class AccountRegistryTest : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign (scripts/bootstrap)";
    // Account may skip or fail the test itself; then setup ends here.
    if (!Account("vmtest-ext", &acct_)) return;
    home_ = OwnedDir("home", acct_, 0700);
    ASSERT_FALSE(home_.empty());
    ASSERT_TRUE(maker_.ok());
    // The package is made and verified as the test process before any switch to the account.
    auto v = Verify(maker_.TrustSet(), maker_.Make({}));
    ASSERT_TRUE(v) << v.error().Text();
    v_ = *v;
    reg_.root = home_ + "/extensions";
    reg_.scope = "account";
    // The registry expects the account's uid as owner, not the test process's.
    reg_.uid = acct_.uid;
  }
  testsupport::TestAccount acct_;
  std::string home_;
  PackageMaker maker_;
  Verified v_;
  Registry reg_;
};

TEST_F(AccountRegistryTest, PlacedAndCheckedAsTheAccount) {
  const Trust trust = maker_.TrustSet();  // the key file is not the account's to read
  // RunAs runs the steps as the account and returns their text; "ok" only if lock, place, switch,
  // get and check all succeed.
  const std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto unlock = reg_.Lock();
    if (!unlock) return unlock.error().Text();
    auto in = reg_.Place(v_, v_.Receipt("account", "", At(1767225600)));
    if (!in) return in.error().Text();
    if (auto s = reg_.SetCurrent("hello", "1.0.0"); !s) return s.error().Text();
    auto cur = reg_.Get("hello");
    if (!cur) return cur.error().Text();
    auto ok = cur->Check(trust);
    return ok ? "ok" : ok.error().Text();
  });
  EXPECT_EQ(got, "ok");
  // Read back as the test process, the copy still passes, since ownership is checked against the
  // registry's uid, not the caller's.
  auto in = reg_.Get("hello");
  ASSERT_TRUE(in) << Err(in);
  EXPECT_TRUE(in->Check(maker_.TrustSet()));
  // A file root planted there is not the account's.
  const std::string planted = in->dir + "/files/share/readme.txt";
  // A file owned by root inside the account's copy fails on its owner.
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  EXPECT_EQ(Err(in->Check(maker_.TrustSet())),
            planted + ": registry: extension: untrusted file: owned by uid 0, not " + std::to_string(acct_.uid));
  // The account's registry as another uid sees nothing it may trust.
  Registry other = reg_;
  other.uid = acct_.uid + 1;
  // A registry expecting another uid refuses already at the root folder.
  EXPECT_EQ(Err(other.Get("hello")), reg_.root + ": registry: extension: untrusted file: owned by uid " +
                                         std::to_string(acct_.uid) + ", not " + std::to_string(acct_.uid + 1));
}

}  // namespace
}  // namespace vormel::extension
