/*
 * Tests of package verification, run on packages that PackageMaker builds with the real zip,
 * sha256sum and minisign tools; the fixture skips when those tools are absent. Each package case
 * runs the same way: Make gives an Input, an optional hook then alters it, and Resign signs the
 * checksum list again so that a later check is reached rather than the signature. The tests
 * compare the verified record's files, evidence and bodies read again, and the exact text of each
 * refusal. They also check that the moving Verify leaves a refused input unchanged, and run
 * VerifyKept against a receipt built from a verified record. Separate plain tests cover ParseSums,
 * IsMachO and the codesign argv and checker.
 */
#include "core/extension/verify.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/extension/package_testing.h"
#include "core/extension/verify_internal.h"
#include "core/osys/osys.h"

namespace vormel::extension {
namespace {

using testing::PackageFile;
using testing::PackageMaker;
using testing::PackageOptions;
using testing::Q;
using testing::Shell;

// An empty string on success, so EXPECT_EQ(Text(v), "") asserts success and a failure shows its
// own text in the message.
std::string Text(const VerifyResult& r) { return r ? std::string() : r.error().Text(); }

class VerifyPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test of this fixture builds real packages, so it is skipped as a whole rather than
    // failing when a tool is missing.
    if (!testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign (scripts/bootstrap)";
    // A maker that could not set up its key and folder would make every later failure misleading,
    // so the test stops here.
    ASSERT_TRUE(maker_.ok());
  }
  PackageMaker maker_;
};

// Each case checks three things: payload order, where readme comes first though the zip lists
// bin/hello first; mode normalisation; and that the copying and moving forms give the same
// package.
TEST_F(VerifyPackage, GoodPackageGivesFilesInPayloadOrderAndEvidence) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string zip_key;
  };
  const Case cases[] = {
      {"deflated", {}, ""},
      {"stored", {"-0"}, ""},
      {"zip64 records", {"-fz"}, ""},
      {"zip key without folder", {}, "hello-1.0.0.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageOptions o;
    // The odd modes are chosen on purpose: 0666 has no owner-execute bit and becomes 0644, while
    // 0741 has it and becomes 0755.
    o.files = {{"share/readme.txt", "read me\n", 0666}, {"bin/hello", "#!/bin/sh\n", 0741}};
    o.zip_flags = c.flags;
    o.zip_key = c.zip_key;
    // The zip's order differs from the payload's.
    o.zip_names = {"bin/hello", "extension.json", "SHA256SUMS", "share/readme.txt"};
    Input in = maker_.Make(o);
    ASSERT_FALSE(in.zip.empty());
    auto v = Verify(maker_.TrustSet(), in);
    ASSERT_TRUE(v) << Text(v);
    ASSERT_EQ(v->files.size(), 2u);
    EXPECT_EQ(v->files[0].path, "share/readme.txt");
    EXPECT_EQ(v->files[0].mode, 0644u);
    // The size is 8, the length of "read me\n".
    EXPECT_EQ(v->files[0].size, 8u);
    auto body = v->Body(v->files[0]);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, "read me\n");
    EXPECT_EQ(v->files[0].sha256, crypto::Hex(crypto::SHA256(std::string_view("read me\n"))));
    EXPECT_EQ(v->files[1].path, "bin/hello");
    EXPECT_EQ(v->files[1].mode, 0755u);
    EXPECT_FALSE(v->files[1].macho);
    EXPECT_EQ(v->manifest.name, "hello");
    EXPECT_EQ(v->manifest_json, PackageMaker::Manifest(o));
    const Evidence& ev = v->evidence;
    EXPECT_EQ(ev.component, "vormel.extensions.hello");
    EXPECT_EQ(ev.stamp, "20260101-1");
    EXPECT_EQ(ev.zip_name, "hello-1.0.0.zip");
    EXPECT_EQ(ev.zip_sha256, in.entry.sha256);
    EXPECT_EQ(ev.key_id, maker_.TrustSet().keys()[0].KeyIDBytes());
    // The maker's key is not the release key here; ReleaseKeySignatureIsNotDev shows the flag
    // clears once the two are the same.
    EXPECT_TRUE(ev.dev);
    EXPECT_EQ(ev.zip, in.zip);
    EXPECT_EQ(ev.sums, in.sums);
    EXPECT_EQ(ev.sig, in.sig);
    // The copying form gives the evidence its own buffer, so the two data pointers differ even
    // though the bytes are equal.
    EXPECT_NE(ev.zip.data(), in.zip.data());
    // Verified from an input it may take: the same package, holding the
    // input's own zip rather than a copy.
    Input taken = in;
    const char* zip_bytes = taken.zip.data();
    auto moved = Verify(maker_.TrustSet(), std::move(taken));
    ASSERT_TRUE(moved) << Text(moved);
    // Equal data pointers prove the zip's heap buffer was moved into the evidence rather than
    // copied.
    EXPECT_EQ(moved->evidence.zip.data(), zip_bytes);
    EXPECT_EQ(moved->evidence.zip, in.zip);
    EXPECT_EQ(moved->evidence.sums, in.sums);
    EXPECT_EQ(moved->evidence.sig, in.sig);
    EXPECT_EQ(moved->manifest_json, v->manifest_json);
    EXPECT_EQ(moved->files.size(), v->files.size());
  }
}

// A verified record holds no bodies: each is unpacked from the zip it was
// verified from when asked for, and hashed again, so a zip put in its place
// afterwards gives nothing of its own.
TEST_F(VerifyPackage, BodiesComeFromTheVerifiedZipAndNoOther) {
  PackageOptions o;
  o.files = {{"share/readme.txt", "read me\n", 0644}, {"bin/hello", "#!/bin/sh\n", 0755}};
  o.zip_flags = {"-0"};  // stored: a body of the same length keeps every entry in its place
  auto v = Verify(maker_.TrustSet(), maker_.Make(o));
  ASSERT_TRUE(v) << Text(v);
  // Find and Body both go by the File record, so a body read here passes the digest and size
  // recorded at verification.
  for (const auto& f : v->files) {
    auto body = v->Body(f);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, f.path == "bin/hello" ? "#!/bin/sh\n" : "read me\n");
  }
  ASSERT_NE(v->Find("share/readme.txt"), nullptr);
  EXPECT_EQ(v->Find("share/other.txt"), nullptr);
  const File& readme = *v->Find("share/readme.txt");

  // Each case puts another zip into a copy of the record while keeping readme's recorded entry
  // position, digest and size.
  struct Case {
    const char* name;
    std::string readme;  // the other package's body; empty: no zip at all
    std::string want;
  };
  const Case cases[] = {
      {"same length, other bytes", "READ ME\n", "share/readme.txt: zip: differs from the verified package"},
      {"longer, the entries moved", "read me, and more\n", "share/readme.txt: zip: differs from the verified package"},
      {"no zip", "", "share/readme.txt: zip: zip: not a zip file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is used, so each case starts from the verified record, and v stays usable for the
    // shared-file check below.
    Verified swapped = *v;
    if (c.readme.empty()) {
      // An empty evidence zip with no open_zip leaves nothing to read from, and the zip reader's
      // own "not a zip file" text is wrapped under the file's path.
      swapped.evidence.zip.clear();
    } else {
      PackageOptions other = o;
      other.files[0].body = c.readme;
      swapped.evidence.zip = maker_.Make(other).zip;
    }
    // The sink drops every piece; only the final status matters, because Read refuses after
    // handing over a wrong body's pieces.
    auto read = swapped.Read(readme, [&](std::string_view) -> errors::Status { return {}; });
    EXPECT_EQ(read ? std::string("no error") : read.error().Text(), c.want);
    // Body must give the same refusal as Read, since it is the same read made whole.
    auto body = swapped.Body(readme);
    EXPECT_EQ(body ? std::string("no error") : body.error().Text(), c.want);
  }
  // A file the two packages share reads from either.
  Verified swapped = *v;
  PackageOptions other = o;
  other.files[0].body = "READ ME\n";
  swapped.evidence.zip = maker_.Make(other).zip;
  // Only readme differs between the two packages, so bin/hello's entry still hashes to the
  // verified digest and is read from the other zip.
  auto hello = swapped.Body(*v->Find("bin/hello"));
  EXPECT_EQ(hello ? *hello : hello.error().Text(), "#!/bin/sh\n");
}

// The payload's digests come from the signed inner list by a checked look-up:
// a payload that names a file the list lacks is refused, not read past.
TEST_F(VerifyPackage, PayloadFilesAreLookedUpInTheInnerList) {
  PackageOptions o;
  o.files = {{"share/readme.txt", "read me\n", 0644}, {"bin/hello", "#!/bin/sh\n", 0741}};
  const Input in = maker_.Make(o);
  // The verify_detail steps are called directly so that a payload list the manifest checks would
  // stop earlier can reach PayloadFiles.
  auto pkg = verify_detail::ReadPackageZip("hello-1.0.0.zip", in.zip);
  ASSERT_TRUE(pkg) << pkg.error().ToError().Text();
  auto inner_item = pkg->by_name.find("SHA256SUMS");
  ASSERT_NE(inner_item, pkg->by_name.end());
  // ReadPackageZip keeps the SHA256SUMS body, so the inner list can be parsed from it here.
  auto inner = ParseSums(inner_item->second->body);
  ASSERT_TRUE(inner) << inner.error().Text();
  struct Case {
    const char* name;
    std::vector<std::string> payload;
    std::string want;
  };
  // The inner list does not name itself, so a payload naming SHA256SUMS is refused at the list
  // even though the file is in the zip.
  const Case cases[] = {
      {"the package's files", {"bin/hello", "share/readme.txt"}, ""},
      {"the inner list itself",
       {"bin/hello", "SHA256SUMS"},
       "SHA256SUMS: inner sums: listed in extension.json, not in SHA256SUMS"},
      {"a file not in the zip", {"share/gone"}, "share/gone: zip: listed in extension.json, missing from the zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = verify_detail::PayloadFiles(c.payload, *pkg, *inner);
    EXPECT_EQ(files ? std::string() : files.error().ToError().Text(), c.want);
    // Only the good case gets this far. Its files follow the payload's order, so [0] is bin/hello,
    // with 0741 raised to 0755 and size 10, the length of "#!/bin/sh\n".
    if (!files) continue;
    ASSERT_EQ(files->size(), c.payload.size());
    EXPECT_EQ((*files)[0].path, "bin/hello");
    EXPECT_EQ((*files)[0].mode, 0755u);
    EXPECT_EQ((*files)[0].size, 10u);
    EXPECT_EQ((*files)[1].sha256, crypto::Hex(crypto::SHA256(std::string_view("read me\n"))));
  }
}

TEST_F(VerifyPackage, ReleaseKeySignatureIsNotDev) {
  // This makes the maker's own key the release key, so a package signed with it is not marked dev.
  osys::Override release(release_public_key, maker_.KeyText());
  Input in = maker_.Make({});
  auto v = Verify(maker_.TrustSet(), in);
  ASSERT_TRUE(v) << Text(v);
  EXPECT_FALSE(v->evidence.dev);
}

// Reads the whole file and writes it back with text appended; the before_zip hooks use it to
// change a package's files after they are listed and before they are zipped.
void Append(const std::string& path, const std::string& text) {
  std::string t = testsupport::ReadText(path);
  testsupport::WriteText(path, t + text);
}

// options changes how a package is built, and after changes the built Input. A want that ends in
// ": " is matched as a prefix, because the zip reader's text for a non-zip is not fixed here.
TEST_F(VerifyPackage, EachFaultGivesItsText) {
  const std::string zeros(64, '0');
  struct Case {
    const char* name;
    std::function<void(PackageOptions&)> options;
    std::function<void(Input&, PackageMaker&)> after;
    std::string want;
  };
  const Case cases[] = {
      {"entry stamp with a space", nullptr, [](Input& in, PackageMaker&) { in.entry.stamp = "a b"; },
       "entry.stamp: entry: extension: catalog: the entry's stamp is not valid"},
      {"entry api 2", nullptr, [](Input& in, PackageMaker&) { in.entry.api = 2; },
       "entry.api: entry: extension: catalog: the entry's api is not valid"},
      {"download key with a query", nullptr, [](Input& in, PackageMaker&) { in.entry.sums = "a?b"; },
       "entry.sha256sums: entry: extension: catalog: download key \"a?b\" is not a plain relative key"},
      {"zip key naming no zip", nullptr, [](Input& in, PackageMaker&) { in.entry.zip = "extensions/hello/pkg"; },
       "entry.zip: entry: \"extensions/hello/pkg\" does not name a .zip"},
      {"zip changed after signing", nullptr, [](Input& in, PackageMaker&) { in.zip.back() ^= 1; },
       "hello-1.0.0.zip: zip: checksum mismatch with the signed SHA256SUMS.txt"},
      {"entry digest differs", nullptr, [&](Input& in, PackageMaker&) { in.entry.sha256 = zeros; },
       "entry.sha256: zip: the entry's digest differs from the signed one"},
      {"checksum list changed", nullptr, [&](Input& in, PackageMaker&) { in.sums += zeros + "  other.zip\n"; },
       "SHA256SUMS.txt: signature: minisign: signature verification failed"},
      {"trusted comment edited", nullptr,
       [](Input& in, PackageMaker&) { in.sig.replace(in.sig.find("20260101-1"), 10, "20260101-2"); },
       "SHA256SUMS.txt.minisig: signature: minisign: trusted comment verification failed"},
      {"signed for another stamp", [](PackageOptions& o) { o.comment = "vormel vormel.extensions.hello 2027"; },
       nullptr,
       "entry.stamp: trusted comment: signed for \"vormel vormel.extensions.hello 2027\", the entry names "
       "\"vormel vormel.extensions.hello 20260101-1\""},
      {"signed for another component", [](PackageOptions& o) { o.comment = "vormel vormel.extensions.bye 20260101-1"; },
       nullptr,
       "entry.component: trusted comment: signed for \"vormel vormel.extensions.bye 20260101-1\", the entry names "
       "\"vormel vormel.extensions.hello 20260101-1\""},
      {"comment of one word", [](PackageOptions& o) { o.comment = "vormel"; }, nullptr,
       "SHA256SUMS.txt.minisig: trusted comment: signed for \"vormel\", the entry names "
       "\"vormel vormel.extensions.hello 20260101-1\""},
      {"zip not in the signed list", nullptr,
       [](Input& in, PackageMaker&) { in.entry.zip = "extensions/hello/other.zip"; },
       "entry.zip: zip: other.zip is not in the signed SHA256SUMS.txt"},
      {"no zip at all", nullptr,
       [](Input& in, PackageMaker& m) {
         in.zip = "this is not a zip file at all";
         // The nonsense zip is signed again, so its digest matches the signed list and the refusal
         // comes from reading the zip, not from the checksum.
         ASSERT_TRUE(m.Resign(in));
       },
       "hello-1.0.0.zip: zip: "},
      {"climbing name",
       [](PackageOptions& o) {
         o.files.push_back({"zz/zz/evil", "x", 0644});
         // patch renames the entry to a name of the same length (10 bytes), so the zip's offsets
         // stay valid.
         o.patch = {{"zz/zz/evil", "../../evil"}};
       },
       nullptr, "../../evil: zip: not a safe relative path"},
      {"stored body changed under its CRC", [](PackageOptions& o) { o.zip_flags = {"-0"}; },
       [](Input& in, PackageMaker& m) {
         // The default bin/hello body is stored as plain bytes, so editing four of them leaves the
         // length alone but breaks the entry's CRC. Signing again lets the package get past the
         // outer digest.
         in.zip.replace(in.zip.find("echo hello"), 4, "ECHO");
         ASSERT_TRUE(m.Resign(in));
       },
       "bin/hello: zip: zip: checksum error"},
      {"cut short", nullptr,
       [](Input& in, PackageMaker& m) {
         // Dropping the last 10 bytes cuts into the zip's end record, so the zip cannot be opened
         // at all.
         in.zip.resize(in.zip.size() - 10);
         ASSERT_TRUE(m.Resign(in));
       },
       "hello-1.0.0.zip: zip: zip: not a zip file"},
      {"climbing name in the directory alone", [](PackageOptions& o) { o.files.push_back({"zz/zz/evil", "x", 0644}); },
       [](Input& in, PackageMaker& m) {
         // The central directory comes after the local headers.
         in.zip.replace(in.zip.rfind("zz/zz/evil"), 10, "../../evil");
         // rfind reaches the directory copy of the name and leaves the local header alone, so the
         // refusal must come from the directory name.
         ASSERT_TRUE(m.Resign(in));
       },
       "../../evil: zip: not a safe relative path"},
      {"symbolic link",
       [](PackageOptions& o) {
         o.before_zip = [](const std::string& root) { ASSERT_TRUE(Shell("ln -s bin/hello " + Q(root + "/link"))); };
         // -y stores the link as a link rather than following it, which gives an entry that is not
         // a regular file.
         o.zip_flags = {"-y"};
         o.zip_names = {"SHA256SUMS", "extension.json", "bin/hello", "share/readme.txt", "link"};
       },
       nullptr, "link: zip: not a regular file"},
      {"folder entry",
       [](PackageOptions& o) {
         // The empty folder becomes a directory entry "empty/", which is refused under its name
         // with the trailing slash.
         o.before_zip = [](const std::string& root) { ASSERT_TRUE(Shell("mkdir " + Q(root + "/empty"))); };
         o.zip_names = {"SHA256SUMS", "extension.json", "empty", "bin/hello", "share/readme.txt"};
       },
       nullptr, "empty/: zip: not a regular file"},
      {"name twice",
       [](PackageOptions& o) {
         o.files.push_back({"bin/aaaa", "1", 0644});
         o.files.push_back({"bin/bbbb", "2", 0644});
         // The rename keeps the length and produces two directory entries with the same name.
         o.patch = {{"bin/bbbb", "bin/aaaa"}};
       },
       nullptr, "bin/aaaa: zip: in the zip twice"},
      {"inner list missing",
       [](PackageOptions& o) { o.zip_names = {"extension.json", "bin/hello", "share/readme.txt"}; }, nullptr,
       "SHA256SUMS: inner sums: missing from the zip"},
      {"manifest not in the inner list",
       [](PackageOptions& o) {
         o.before_zip = [](const std::string& root) {
           // The manifest is also made invalid. The error shows the inner-list check fails first,
           // before the manifest is ever parsed.
           ASSERT_TRUE(Shell("sed -i /extension.json/d " + Q(root + "/SHA256SUMS")));
         };
         o.manifest = "not json";
       },
       nullptr, "extension.json: inner sums: in the zip, not in SHA256SUMS"},
      {"inner list malformed",
       [](PackageOptions& o) { o.before_zip = [](const std::string& root) { Append(root + "/SHA256SUMS", "\n"); }; },
       nullptr, "SHA256SUMS: inner sums: not lines of a lower-case SHA-256 digest, two spaces and a name"},
      {"payload changed after listing",
       [](PackageOptions& o) {
         // The readme is changed after SHA256SUMS was written, so its digest no longer matches its
         // line.
         o.before_zip = [](const std::string& root) { Append(root + "/share/readme.txt", "more"); };
       },
       nullptr, "share/readme.txt: inner sums: checksum mismatch"},
      {"two listed names missing",
       [&](PackageOptions& o) {
         o.before_zip = [&](const std::string& root) {
           // Both missing names are listed, zzz first, yet the error names aaa: the parsed list is
           // a sorted map, so it is walked in name order.
           Append(root + "/SHA256SUMS", zeros + "  zzz\n" + zeros + "  aaa\n");
         };
       },
       nullptr, "aaa: inner sums: listed in SHA256SUMS, missing from the zip"},
      {"manifest refused", [](PackageOptions& o) { o.manifest = R"({"name":"hello"})"; }, nullptr,
       "extension.json: manifest: version: missing"},
      {"payload file missing",
       [](PackageOptions& o) {
         o.manifest = PackageMaker::Manifest(o);
         // Adds a path to the manifest's file array that no entry in the zip has.
         o.manifest.replace(o.manifest.find("]}"), 2, ",\"bin/extra\"]}");
       },
       nullptr, "bin/extra: zip: listed in extension.json, missing from the zip"},
      {"file the manifest does not list",
       [](PackageOptions& o) {
         o.files.push_back({"bin/stray", "x", 0755});
         o.manifest = PackageMaker::Manifest(o);
         // Removes `,"bin/stray"`, which is 12 characters, from the generated manifest, so the
         // file is zipped and listed in SHA256SUMS but not in the payload.
         o.manifest.replace(o.manifest.find(",\"bin/stray\""), 12, "");
       },
       nullptr, "bin/stray: zip: in the zip, not listed in extension.json"},
      {"version disagrees", nullptr, [](Input& in, PackageMaker&) { in.entry.version = "1.0.1"; },
       "entry.version: agreement: extension.json says \"1.0.0\", the entry \"1.0.1\""},
      {"min_vormeld disagrees", nullptr, [](Input& in, PackageMaker&) { in.entry.min_vormeld = "1.2.3"; },
       "entry.min_vormeld: agreement: extension.json says \"\", the entry \"1.2.3\""},
      {"component of another name", [](PackageOptions& o) { o.comment = "vormel vormel.extensions.hellox 20260101-1"; },
       [](Input& in, PackageMaker&) { in.entry.component = "vormel.extensions.hellox"; },
       "entry.component: entry: extension: catalog: component \"vormel.extensions.hellox\" is not "
       "vormel.extensions.hello"},
  };
  // Each case builds a fresh package, so one case's changes never reach another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageOptions o;
    if (c.options) c.options(o);
    Input in = maker_.Make(o);
    ASSERT_FALSE(in.zip.empty());
    if (c.after) c.after(in, maker_);
    auto v = Verify(maker_.TrustSet(), in);
    ASSERT_FALSE(v);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(v.error().Text().starts_with(c.want)) << v.error().Text();
    } else {
      EXPECT_EQ(v.error().Text(), c.want);
    }
    // A refused input that could have been taken is left as it was.
    Input taken = in;
    auto moved = Verify(maker_.TrustSet(), std::move(taken));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Text(), v.error().Text());
    EXPECT_EQ(taken.zip, in.zip);
    EXPECT_EQ(taken.sums, in.sums);
    EXPECT_EQ(taken.sig, in.sig);
  }
}

// Names come from the central directory: a local header that names another
// path never names a placed file.
TEST_F(VerifyPackage, LocalHeaderNameIsNotTrusted) {
  // Only the first match is replaced, which is the local header; the central directory still says
  // zz/zz/evil.
  PackageOptions o;
  o.files.push_back({"zz/zz/evil", "x", 0644});
  Input in = maker_.Make(o);
  ASSERT_FALSE(in.zip.empty());
  in.zip.replace(in.zip.find("zz/zz/evil"), 10, "../../evil");
  ASSERT_TRUE(maker_.Resign(in));
  auto v = Verify(maker_.TrustSet(), in);
  ASSERT_TRUE(v) << Text(v);
  // Two default files plus the added one make three, and the added one comes last in the payload.
  ASSERT_EQ(v->files.size(), 3u);
  EXPECT_EQ(v->files[2].path, "zz/zz/evil");
}

TEST_F(VerifyPackage, AnotherKeyIsRefusedAtTheSignature) {
  PackageMaker other;
  ASSERT_TRUE(other.ok());
  // A second maker has its own key, so its trust set does not hold the key that signed this
  // package.
  auto v = Verify(other.TrustSet(), maker_.Make({}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "SHA256SUMS.txt.minisig: signature: minisign: signed by another key");
  EXPECT_TRUE(errors::Is(v.error().ToError(), minisign::ErrOtherKey));
}

TEST_F(VerifyPackage, EntrySizeLimitIsSixteenMebibytes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string want;
  };
  // The limit is 16 * 1024 * 1024 = 16777216 bytes: exactly that much passes, and one byte more is
  // refused under the entry's name.
  const Case cases[] = {
      {"at the limit", kMaxEntryBytes, ""},
      {"one byte more", kMaxEntryBytes + 1, "share/big: zip: larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageOptions o;
    o.files.push_back({"share/big", std::string(c.size, 'z'), 0644});
    auto v = Verify(maker_.TrustSet(), maker_.Make(o));
    EXPECT_EQ(Text(v), c.want);
  }
}

TEST(ChecksumList, Lines) {
  const std::string d(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "name=digest;..." or the error
  };
  const std::string bad = "not lines of a lower-case SHA-256 digest, two spaces and a name";
  // Results come from the sorted map joined with commas. A name with a space is kept whole, and a
  // name given once with two spaces and once with "*" still counts as twice.
  const Case cases[] = {
      {"two spaces", d + "  a.zip\n", "a.zip"},
      {"binary mark", d + " *a.zip\n", "a.zip"},
      {"names with spaces", d + "  a b\n" + d + "  c\n", "a b,c"},
      {"one space", d + " a.zip\n", bad},
      {"upper case digits", std::string(64, 'A') + "  a.zip\n", bad},
      {"blank line after", d + "  a.zip\n\n", bad},
      {"blank line between", d + "  a\n\n" + d + "  b\n", bad},
      {"no final line feed", d + "  a.zip", bad},
      {"empty", "", bad},
      {"empty name", d + "  \n", bad},
      {"carriage return", d + "  a.zip\r\n", bad},
      {"short digest", std::string(63, 'a') + "  a.zip\n", bad},
      {"name twice", d + "  a\n" + d + " *a\n", "a listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSums(c.text);
    std::string got;
    if (!r) {
      got = r.error().Text();
    } else {
      for (const auto& [n, digest] : *r) {
        EXPECT_EQ(digest, d);
        got += (got.empty() ? "" : ",") + n;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MachO, Magic) {
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  using std::string_literals::operator""s;
  // Some cases share their first four bytes and differ only in the next four, so IsMachO's answer
  // depends on more than those four bytes. Inputs too short to hold the bytes it looks at are
  // refused.
  const Case cases[] = {
      {"thin 64 little", "\xCF\xFA\xED\xFE"s, true},
      {"thin 32 big", "\xFE\xED\xFA\xCE"s, true},
      {"short", "\xCF\xFA\xED"s, false},
      {"fat of two", "\xCA\xFE\xBA\xBE\x00\x00\x00\x02"s, true},
      {"java class file", "\xCA\xFE\xBA\xBE\x00\x00\x00\x34"s, false},
      {"fat of zero", "\xCA\xFE\xBA\xBE\x00\x00\x00\x00"s, false},
      {"fat 64 of 19", "\xCA\xFE\xBA\xBF\x00\x00\x00\x13"s, true},
      {"fat 64 of 20", "\xCA\xFE\xBA\xBF\x00\x00\x00\x14"s, false},
      {"fat little of one", "\xBE\xBA\xFE\xCA\x01\x00\x00\x00"s, true},
      {"fat without count", "\xCA\xFE\xBA\xBE\x00"s, false},
      {"script", "#!/bin/sh\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMachO(c.bytes), c.want);
  }
}

TEST(Codesign, Argv) {
  const std::vector<std::string> want = {
      "/usr/bin/codesign",
      "--verify",
      "--strict",
      "--check-notarization",
      "--test-requirement",
      "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"AB12CD34EF\"",
      "/opt/x/bin/tool"};
  // The argv is compared in full, including the requirement string, so any change to the test's
  // text shows here.
  EXPECT_EQ(CodesignArgv("AB12CD34EF", "/opt/x/bin/tool"), want);
  struct Case {
    const char* name;
    std::string team, path;
  };
  // The team must be exactly ten characters of A-Z and 0-9, and the path must be absolute.
  // Anything else gets no argv, and CheckCodesign refuses it with ErrCodesign.
  const Case refused[] = {
      {"relative path", "AB12CD34EF", "bin/tool"}, {"empty path", "AB12CD34EF", ""},
      {"nine characters", "AB12CD34E", "/x"},      {"lower case", "ab12cd34ef", "/x"},
      {"eleven characters", "AB12CD34EFG", "/x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CodesignArgv(c.team, c.path).empty());
    EXPECT_TRUE(errors::Is(CheckCodesign(c.team, c.path).error(), ErrCodesign));
  }
}

TEST(Codesign, CheckerIsReplaceable) {
  std::vector<std::string> seen;
  // The fake records the argv it is given and accepts the file, which shows that CheckCodesign
  // hands the same argv it builds to run_codesign.
  osys::Override fake(run_codesign, [&](const std::vector<std::string>& argv) -> errors::Status {
    seen = argv;
    return errors::Ok();
  });
  EXPECT_TRUE(CheckCodesign("AB12CD34EF", "/a/b"));
  EXPECT_EQ(seen, CodesignArgv("AB12CD34EF", "/a/b"));
}

TEST(Codesign, ThisPlatformRefusesByDefault) {
  // No override is set here, so the default run_codesign is the one that refuses.
  auto st = CheckCodesign("AB12CD34EF", "/a/b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCodesign));
}

// Fills only the fields VerifyKept compares, taking them from the verified manifest and evidence.
// The key id is written as hex, the form the upper-case case changes.
Receipt ReceiptOf(const Verified& v) {
  Receipt r;
  r.name = v.manifest.name;
  r.version = v.manifest.version;
  r.stamp = v.evidence.stamp;
  r.component = v.evidence.component;
  r.api = v.manifest.api;
  r.min_vormel = v.manifest.min_vormel;
  r.min_vormeld = v.manifest.min_vormeld;
  r.zip = v.evidence.zip_name;
  r.sha256 = v.evidence.zip_sha256;
  r.key_id = minisign::KeyIDHex(v.evidence.key_id);
  r.dev = v.evidence.dev;
  return r;
}

TEST_F(VerifyPackage, KeptEvidenceAgainstItsReceipt) {
  Input in = maker_.Make({});
  auto v = Verify(maker_.TrustSet(), in);
  ASSERT_TRUE(v) << Text(v);
  // The evidence of a fresh Verify must pass against its own receipt before any one field is
  // changed.
  auto again = VerifyKept(maker_.TrustSet(), v->evidence, ReceiptOf(*v));
  ASSERT_TRUE(again) << Text(again);
  EXPECT_EQ(again->files.size(), v->files.size());

  // The same package under a zip key with a folder, for the receipt.zip row.
  PackageOptions nested;
  nested.zip_key = "hello-1.0.0.zip";
  struct Case {
    const char* name;
    std::function<void(Receipt&, Evidence&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"zip differs from the evidence", [](Receipt& r, Evidence&) { r.zip = "other.zip"; },
       "receipt.json: receipt: the receipt and the kept evidence disagree"},
      {"zip with a folder",
       [](Receipt& r, Evidence& e) {
         r.zip = "x/hello-1.0.0.zip";
         // The evidence's zip name is changed too, so the two agree and the receipt's own check of
         // the name is what refuses it.
         e.zip_name = r.zip;
       },
       "receipt.zip: receipt: \"x/hello-1.0.0.zip\" is not a .zip name"},
      {"version not valid", [](Receipt& r, Evidence&) { r.version = "1.0"; },
       "receipt.version: entry: extension: catalog: the entry's version is not valid"},
      {"version differs", [](Receipt& r, Evidence&) { r.version = "2.0.0"; },
       "receipt.version: agreement: extension.json says \"1.0.0\", the entry \"2.0.0\""},
      {"another stamp",
       [](Receipt& r, Evidence& e) {
         r.stamp = "other";
         // The stamp is changed on both sides, so the mismatch is found against the signed trusted
         // comment.
         e.stamp = "other";
       },
       "receipt.stamp: trusted comment: signed for \"vormel vormel.extensions.hello 20260101-1\", the entry names "
       "\"vormel vormel.extensions.hello other\""},
      {"key id in upper case",
       [](Receipt& r, Evidence&) {
         // The key id is compared as exact lower-case hex, so upper-case letters alone make the
         // receipt disagree.
         for (auto& ch : r.key_id) ch = char(std::toupper(static_cast<unsigned char>(ch)));
       },
       "receipt.json: receipt: the receipt's key differs from the signature's"},
      {"dev flag differs", [](Receipt& r, Evidence&) { r.dev = !r.dev; },
       "receipt.json: receipt: the receipt's key differs from the signature's"},
      {"kept zip changed", [](Receipt&, Evidence& e) { e.zip.back() ^= 1; },
       "hello-1.0.0.zip: zip: checksum mismatch with the signed SHA256SUMS.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = ReceiptOf(*v);
    // A copy of the evidence, so each case changes only its own receipt and evidence.
    Evidence e = v->evidence;
    c.change(r, e);
    EXPECT_EQ(Text(VerifyKept(maker_.TrustSet(), e, r)), c.want);
  }
}

}  // namespace
}  // namespace vormel::extension
