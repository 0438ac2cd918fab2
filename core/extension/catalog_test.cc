/*
 * Exercises Catalog against a local HTTPS test server: list fetching and decoding, refusal of bad
 * entries, size limits, non-200 answers, redirects, stalls, certificate checks, cancellation and
 * package downloads. It also covers the key and entry helpers. The CatalogClient fixture skips
 * when the server is not ok. Its At builds a Catalog whose base is the server's base plus a path
 * and which trusts the server's CA file. The base paths used in AnswersOtherThanOK pick the server
 * behaviours their case names describe.
 */
#include "core/extension/catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/https_server.h"

namespace vormel::extension {
namespace {

// Sixty-four lower-case hex digits, the form IsDigestText requires.
const std::string kDigest(64, 'a');

// Builds one valid entry for name; more is inserted before the closing brace and must start with a
// comma. A member it repeats appears later in the text than the original.
std::string EntryJSON(const std::string& name, const std::string& more = "") {
  return R"({"name":")" + name + R"(","component":"vormel.extensions.)" + name +
         R"(","version":"1.0.0","stamp":"s1","min_vormel":"0.4.0","zip":"x/)" + name + R"(.zip","sha256":")" + kDigest +
         R"(","sha256sums":"x/SHA256SUMS.txt","minisig":"x/SHA256SUMS.txt.minisig",)"
         R"("manifest":"x/extension.json")" +
         more + "}";
}

// Joins the entries with commas, with none before the first.
std::string ListJSON(const std::vector<std::string>& entries) {
  std::string body = R"({"channel":"production","updated":"today","extensions":[)";
  for (std::size_t i = 0; i < entries.size(); i++) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

class CatalogClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.why();
  }
  // The path becomes part of the base, so At("/files") asks for server base + "/files/" + key.
  Catalog At(const std::string& path) const {
    Catalog c;
    c.base = server_.base() + path;
    c.ca_file = server_.ca_file();
    return c;
  }
  // Empty on success and the error text otherwise, so a failure can be compared directly with
  // EXPECT_EQ and printed.
  std::string Err(const errors::Status& st) const { return st ? "" : st.error().Text(); }
  template <class T>
  std::string Err(const errors::Result<T>& r) const {
    return r ? "" : r.error().Text();
  }
  testsupport::HttpsServer server_;
  context::Context ctx_ = context::Background();
};

TEST_F(CatalogClient, ListReturnsTheEntries) {
  // The third entry repeats "hello" and spells "Version" with different case, covering both
  // duplicate names and case-insensitive member matching.
  server_.Put("extensions/production.json", ListJSON({EntryJSON("hello"), EntryJSON("notes", R"(,"api":1)"),
                                                      EntryJSON("hello", R"(,"Version":"2.0.0")")}));
  // All three spellings must give the same requests, since Address strips trailing slashes.
  for (const char* base : {"/files", "/files/", "/files///"}) {
    SCOPED_TRACE(base);
    auto list = At(base).FetchList(ctx_, "production");
    ASSERT_TRUE(list) << Err(list);
    EXPECT_EQ(list->channel, "production");
    EXPECT_EQ(list->Names(), (std::vector<std::string>{"hello", "notes", "hello"}));
    EXPECT_EQ(list->extensions[1].api, 1);
    // Member names match without regard to case, the last one winning.
    EXPECT_EQ(list->extensions[2].version, "2.0.0");
    ASSERT_TRUE(list->Find("hello"));
    // Find returns the first match, so the later duplicate with version 2.0.0 is not the one
    // found.
    EXPECT_EQ(list->Find("hello")->version, "1.0.0");
    EXPECT_FALSE(list->Find("none"));
  }
  EXPECT_EQ(At("/files//").Address("k/x.json"), server_.base() + "/files/k/x.json");
}

TEST_F(CatalogClient, OneBadEntryRefusesTheList) {
  struct Case {
    const char* name;
    std::string entry;
    std::string want;  // after "extension: catalog: production list: "
  };
  // Each case follows a good entry with one bad one; the good entry does not save the list.
  // Expected texts have the form "file: step: cause", with file "entry.<key>" and step "entry".
  const Case cases[] = {
      {"api 2", EntryJSON("bad", R"(,"api":2)"),
       "bad: entry.api: entry: extension: catalog: the entry's api is not valid"},
      {"short min_vormeld", EntryJSON("bad", R"(,"min_vormeld":"1.2")"),
       "bad: entry.min_vormeld: entry: extension: catalog: the entry's min_vormeld is not valid"},
      {"stamp with a space", EntryJSON("bad", R"(,"stamp":"a b")"),
       "bad: entry.stamp: entry: extension: catalog: the entry's stamp is not valid"},
      {"component of another name", EntryJSON("bad", R"(,"component":"vormel.extensions.good")"),
       "bad: entry.component: entry: extension: catalog: component \"vormel.extensions.good\" is not "
       "vormel.extensions.bad"},
      {"climbing key", EntryJSON("bad", R"(,"zip":"../bad.zip")"),
       "bad: entry.zip: entry: extension: catalog: download key \"../bad.zip\" is not a plain relative key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("extensions/production.json", ListJSON({EntryJSON("hello"), c.entry}));
    auto list = At("/files").FetchList(ctx_, "production");
    EXPECT_EQ(Err(list), "extension: catalog: production list: " + c.want);
    if (!list) {
      EXPECT_TRUE(errors::Is(list.error(), ErrCatalog));
    }
  }
}

TEST_F(CatalogClient, ListBodies) {
  const std::string url = server_.base() + "/files/extensions/beta.json";
  const std::string list = ListJSON({EntryJSON("hello")});
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" accepted; "*" a decoding error
    std::size_t entries = 0;
  };
  const Case cases[] = {
      {"exactly the limit", list + std::string(kMaxListBytes - list.size(), ' '), "", 1},
      {"one byte more", list + std::string(kMaxListBytes + 1 - list.size(), ' '),
       "extension: catalog: " + url + ": larger than 1048576 bytes"},
      {"null", "null", "", 0},
      {"a value after the list", list + " {}", "*"},
      {"extensions not a list", R"({"extensions":{}})", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("extensions/beta.json", c.body);
    auto got = At("/files").FetchList(ctx_, "beta");
    if (c.want == "*") {
      // Decoding messages are not fixed here; only the prefix and the ErrCatalog chain are
      // checked.
      EXPECT_TRUE(Err(got).starts_with("extension: catalog: beta list: ")) << Err(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrCatalog));
    } else {
      EXPECT_EQ(Err(got), c.want);
      if (got) EXPECT_EQ(got->extensions.size(), c.entries);
    }
  }
}

TEST_F(CatalogClient, AnswersOtherThanOK) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // after "extension: catalog: <url>"; ": ~x": a transport error holding x
  };
  const Case cases[] = {
      {"not found", "/status/404", ": HTTP 404"},
      {"no content", "/status/204", ": HTTP 204"},
      {"server error", "/status/500", ": HTTP 500"},
      {"redirects followed", "/redirect/3", ""},
      {"redirect loop", "/redirect-loop", ": ~redirects"},
      {"redirect to plain http", "/plain", ": ~\"http\" not supported"},
      {"stalled answer", "/stall", ": ~too slow"},
  };
  server_.Put("extensions/production.json", ListJSON({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat = At(c.path);
    // A one-second low-speed window makes the stalled case fail quickly instead of after the
    // 60-second default.
    cat.low_speed_time_s = 1;
    const std::string url = cat.Address("extensions/production.json");
    auto got = cat.FetchList(ctx_, "production");
    // Three outcomes are checked: success, a transport error checked by substring because curl's
    // wording varies, and an exact "HTTP n" text.
    if (c.want.empty()) {
      EXPECT_TRUE(got) << Err(got);
    } else if (c.want.starts_with(": ~")) {
      EXPECT_TRUE(Err(got).starts_with("extension: catalog: " + url + ": ")) << Err(got);
      EXPECT_NE(Err(got).find(c.want.substr(3)), std::string::npos) << Err(got);
    } else {
      EXPECT_EQ(Err(got), "extension: catalog: " + url + c.want);
    }
  }
}

TEST_F(CatalogClient, CertificateIsChecked) {
  server_.Put("extensions/production.json", ListJSON({}));
  Catalog cat = At("/files");
  cat.ca_file.clear();  // the machine's store does not hold the test CA
  auto got = cat.FetchList(ctx_, "production");
  // Without the test CA the certificate fails verification; only the prefix is checked, since the
  // transport message varies.
  EXPECT_TRUE(Err(got).starts_with("extension: catalog: " + cat.Address("extensions/production.json") + ": "))
      << Err(got);
}

TEST_F(CatalogClient, UnknownChannelFailsBeforeAnyRequest) {
  Catalog cat;
  cat.base = "https://127.0.0.1:9";  // nothing listens there: a request would fail otherwise
  auto got = cat.FetchList(ctx_, "nightly");
  // The channel parser's error text is wrapped under the catalog prefix unchanged.
  EXPECT_EQ(Err(got), "extension: catalog: channel: unknown channel \"nightly\", want \"production\" or \"beta\"");
}

TEST_F(CatalogClient, CancellationEndsARequest) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The context is cancelled before the request and the path stalls, so only cancellation can end
  // the request; the text ends with the context's error and the chain holds context::Canceled.
  cancel();
  Catalog cat = At("/stall");
  auto got = cat.FetchList(ctx, "production");
  EXPECT_EQ(Err(got), "extension: catalog: " + cat.Address("extensions/production.json") + ": context canceled");
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled));
}

TEST_F(CatalogClient, DownloadFetchesThePackageThatVerifies) {
  if (!testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign";
  testing::PackageMaker maker;
  ASSERT_TRUE(maker.ok());
  Input made = maker.Make({});
  server_.Put(made.entry.zip, made.zip);
  server_.Put(made.entry.sums, made.sums);
  server_.Put(made.entry.sig, made.sig);
  // The downloaded Input must equal the made one byte for byte and must then pass Verify with the
  // maker's trust set.
  auto in = At("/files").Download(ctx_, made.entry);
  ASSERT_TRUE(in) << Err(in);
  EXPECT_EQ(in->zip, made.zip);
  EXPECT_EQ(in->sums, made.sums);
  EXPECT_EQ(in->sig, made.sig);
  EXPECT_EQ(in->entry, made.entry);
  auto v = Verify(maker.TrustSet(), *in);
  EXPECT_TRUE(v) << v.error().Text();

  struct Case {
    const char* name;
    std::int64_t max_blob;
    std::string want;
  };
  const Case cases[] = {
      {"limit below the signature", std::int64_t(made.sig.size()) - 1,
       "extension: catalog: " + server_.base() + "/files/" + made.entry.sig + ": larger than " +
           std::to_string(made.sig.size() - 1) + " bytes"},
      {"limit of the largest file", std::int64_t(std::max({made.zip.size(), made.sums.size(), made.sig.size()})), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat = At("/files");
    cat.max_blob = c.max_blob;
    EXPECT_EQ(Err(cat.Download(ctx_, made.entry)), c.want);
  }

  Entry missing = made.entry;
  // A well-formed key with nothing behind it gives the server's 404.
  missing.zip = "x/absent.zip";
  EXPECT_EQ(Err(At("/files").Download(ctx_, missing)),
            "extension: catalog: " + server_.base() + "/files/x/absent.zip: HTTP 404");
  Entry bad = made.entry;
  // A key holding "#" fails Entry::Check before any request, so the error is the bare VerifyError
  // text, without the catalog URL prefix.
  bad.sums = "a#b";
  EXPECT_EQ(Err(At("/files").Download(ctx_, bad)),
            "entry.sha256sums: entry: extension: catalog: download key \"a#b\" is not a plain relative key");
}

TEST_F(CatalogClient, DefaultBlobLimitIsSixtyFourMebibytes) {
  Entry e;
  e.name = "big";
  e.component = "vormel.extensions.big";
  e.version = "1.0.0";
  e.stamp = "s";
  e.min_vormel = "0.4.0";
  e.sha256 = kDigest;
  e.zip = "big/big.zip";
  e.sums = "big/sums";
  e.sig = "big/sig";
  e.manifest = "big/extension.json";
  server_.Put(e.sig, "sig");
  server_.Put(e.sums, "sums");
  // With max_blob left at 0, one byte past the default limit fails, and exactly the default
  // succeeds below.
  server_.Put(e.zip, std::string(kDefaultMaxBlob + 1, 'z'));
  EXPECT_EQ(Err(At("/files").Download(ctx_, e)),
            "extension: catalog: " + server_.base() + "/files/big/big.zip: larger than 67108864 bytes");
  server_.Put(e.zip, std::string(kDefaultMaxBlob, 'z'));
  auto in = At("/files").Download(ctx_, e);
  ASSERT_TRUE(in) << Err(in);
  EXPECT_EQ(in->zip.size(), std::size_t(kDefaultMaxBlob));
}

TEST(CatalogKeys, PlainRelativeKeys) {
  struct Case {
    const char* key;
    bool want;
  };
  // A control byte inside a segment is accepted; only the listed characters, a leading slash and
  // empty, "." or ".." segments are refused.
  const Case cases[] = {
      {"a.zip", true},   {"x/y/z/a.zip", true}, {"a\x01.zip", true}, {"extension.json", true},
      {"", false},       {"/a.zip", false},     {"a?b", false},      {"a:b", false},
      {"a#b", false},    {"a\\b", false},       {"a//b", false},     {"./a", false},
      {"a/../b", false}, {"a/", false},         {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(IsSafeKey(c.key), c.want);
  }
}

TEST(CatalogEntry, RoundTripLeavesOutZeroApiAndEmptyMinimum) {
  Entry e;
  e.name = "n";
  auto text = json::Marshal(e);
  ASSERT_TRUE(text);
  // api 0 and an empty min_vormeld are omitted under OmitEmpty; every other field is written even
  // when empty, in declaration order and under its JSON member name.
  EXPECT_EQ(*text, R"({"name":"n","component":"","version":"","stamp":"","min_vormel":"","zip":"","sha256":"",)"
                   R"("sha256sums":"","minisig":"","manifest":""})");
}

}  // namespace
}  // namespace vormel::extension
