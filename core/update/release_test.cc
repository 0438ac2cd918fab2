#include "core/update/release.h"

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/status.h"
#include "core/update/http.h"
#include "core/update/settings.h"

namespace vormel::update {
namespace {

using testsupport::ErrText;

std::string GhItem(const std::string& tag, const std::string& body = "", const std::string& when = "") {
  std::string j = "{\"tag_name\":\"" + tag + "\",\"body\":\"" + body + "\",\"draft\":false,\"assets\":[]";
  if (!when.empty()) j += ",\"published_at\":\"" + when + "\"";
  return j + "}";
}

// The three endpoints on one loopback server: manifests under /page/dl,
// the listing under /page/gh, scripts under /files/rel.
class ReleaseChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.ok()) GTEST_SKIP() << srv_.why();
    dl_.emplace(downloads_base, srv_.base() + "/page/dl");
    gh_.emplace(release_listing_base, srv_.base() + "/page/gh");
    repo_.emplace(release_repo, "o/n");
    ca_.emplace(ca_file, srv_.ca_file());
  }
  void Manifest(const std::string& rel, const std::string& body, int status = 200) {
    srv_.Put("dl/" + rel, body);
    if (status != 200) srv_.Put("dl/" + rel + ".headers", "Status: " + std::to_string(status) + "\n");
  }
  // Listing page n (1 is the first); next: the next page's number, 0 for none.
  std::string PageURL(int n) const {
    return n == 1 ? srv_.base() + "/page/gh/repos/o/n/releases" : srv_.base() + "/page/gh/p" + std::to_string(n);
  }
  std::string PageFile(int n) const { return n == 1 ? "gh/repos/o/n/releases" : "gh/p" + std::to_string(n); }
  void ListingPage(int n, const std::vector<std::string>& items, const std::string& next_link = "") {
    std::string body = "[";
    for (std::size_t i = 0; i < items.size(); i++) body += (i ? "," : "") + items[i];
    srv_.Put(PageFile(n), body + "]");
    if (!next_link.empty()) {
      srv_.Put(PageFile(n) + ".headers",
               "Link: <" + srv_.base() + "/x?page=1>; rel=\"prev\", <" + next_link + ">; rel=\"next\"\n");
    }
  }
  std::vector<std::string> Tags(const std::vector<Release>& rs) {
    std::vector<std::string> t;
    for (const auto& r : rs) t.push_back(r.Tag);
    return t;
  }
  std::string Port() const { return srv_.base().substr(srv_.base().rfind(':')); }
  // The same server under another host name.
  std::string OtherHost() const { return "https://localhost" + Port(); }

  testsupport::HttpsServer srv_;
  std::optional<osys::Override<std::string>> dl_, gh_, repo_, ca_;
  context::Context ctx_;
};

TEST_F(ReleaseChannel, ManifestGivesOneRelease) {
  Manifest(
      "vormeld/latest.json",
      R"({"component":"vormeld","path":"x","stamp":"v0.4.23.2026.12.12.0a1b2c3d","updated":"2026-12-12T08:00:00Z","version":"","extra":1})");
  auto rs = Releases(ctx_, "vormeld", "production");
  ASSERT_OK(rs);
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0].Tag, "vormeld/v0.4.23.2026.12.12.0a1b2c3d");
  EXPECT_EQ((*rs)[0].Semver, "0.4.23");
  EXPECT_EQ((*rs)[0].Channel, "production");
  ASSERT_TRUE((*rs)[0].PublishedAt.has_value());
  EXPECT_EQ((*rs)[0].PublishedAt->sec, 1797033600 + 8 * 3600);

  Manifest("vormeld/beta/latest.json", R"({"stamp":"v0.4.24.beta.2026.12.13.ab","version":"0.4.24-rc1"})");
  rs = Releases(ctx_, "vormeld", "beta");
  ASSERT_OK(rs);
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0].Semver, "0.4.24");
  EXPECT_FALSE((*rs)[0].PublishedAt.has_value());
}

TEST_F(ReleaseChannel, ManifestAnswers) {
  // A listing with a release shows whether it was asked.
  ListingPage(1, {GhItem("vormeld/v0.4.20.2026.11.01.aa")});
  const std::string big(kMaxManifestBytes + 10, ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // error text; "" succeeds
    std::vector<std::string> tags;
  };
  const std::string url = srv_.base() + "/page/dl/vormeld/latest.json";
  const Case cases[] = {
      {"404: nothing published, no listing", "gone", 404, "", {}},
      {"503: the listing instead", "busy", 503, "", {"vormeld/v0.4.20.2026.11.01.aa"}},
      {"other status", "no", 403, "channel manifest " + url + " returned 403", {}},
      {"not JSON",
       "<html>",
       200,
       "parse channel manifest " + url + ": invalid character '<' looking for beginning of value",
       {}},
      {"no stamp", R"({"version":"0.4.23"})", 200, "channel manifest " + url + " carries no stamp", {}},
      {"the other channel's stamp",
       R"({"stamp":"v0.4.23.beta.2026.12.12.ab"})",
       200,
       "channel manifest " + url + " carries a beta stamp (v0.4.23.beta.2026.12.12.ab)",
       {}},
      {"cut at 1 MiB",
       R"({"stamp":"v0.4.23.2026.12.12.ab")" + big + "}",
       200,
       "parse channel manifest " + url + ": unexpected end of JSON input",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Put("dl/vormeld/latest.json.headers", "Status: " + std::to_string(c.status) + "\n");
    Manifest("vormeld/latest.json", c.body, c.status);
    auto rs = Releases(ctx_, "vormeld", "production");
    EXPECT_EQ(ErrText(rs), c.want);
    if (rs) {
      EXPECT_EQ(Tags(*rs), c.tags);
    }
  }
}

TEST_F(ReleaseChannel, UnreachableManifestFallsBackToTheListing) {
  osys::Override down(downloads_base, "https://127.0.0.1:1/dl");
  ListingPage(1,
              {GhItem("vormeld/v0.4.20.2026.11.01.aa"), GhItem("vormeld/v0.4.21.beta.2026.11.05.bb"),
               GhItem("vormeldb/v0.4.30.2026.11.05.cc"), GhItem("vormeld/notaversion"),
               GhItem("vormeld/v0.4.19.2026.10.01.dd", "notes", "2026-10-01T00:00:00Z")},
              PageURL(2));
  ListingPage(2, {GhItem("vormeld/v0.4.22.2026.12.10.ee")});
  auto rs = Releases(ctx_, "vormeld", "production");
  ASSERT_OK(rs);
  EXPECT_EQ(Tags(*rs), (std::vector<std::string>{"vormeld/v0.4.22.2026.12.10.ee", "vormeld/v0.4.20.2026.11.01.aa",
                                                 "vormeld/v0.4.19.2026.10.01.dd"}));
  EXPECT_EQ(rs->back().Body, "notes");
  rs = Releases(ctx_, "vormeld", "beta");
  ASSERT_OK(rs);
  EXPECT_EQ(Tags(*rs), (std::vector<std::string>{"vormeld/v0.4.21.beta.2026.11.05.bb"}));
}

TEST_F(ReleaseChannel, ListingWalk) {
  osys::Override down(downloads_base, "https://127.0.0.1:1/dl");
  struct Case {
    const char* name;
    int pages;              // pages 1..pages exist, each linking to the next
    std::string last_next;  // the last page's next link ("" none)
    std::string want;
    std::size_t releases;
  };
  const Case cases[] = {
      {"first page 404: nothing published", 0, "", "", 0},
      {"404 on page 3", 2, PageURL(3), "release index page 3 returned 404 mid-walk", 0},
      {"ten pages and no eleventh", 10, PageURL(11), "", 10},
      {"last page without a next link", 3, "", "", 3},
      {"next link to another host", 1, OtherHost() + "/page/gh/p2",
       "refusing cross-host/insecure pagination to " + OtherHost() + "/page/gh/p2", 0},
      {"next link over http", 1, "http://127.0.0.1" + Port() + "/page/gh/p2",
       "refusing cross-host/insecure pagination to http://127.0.0.1" + Port() + "/page/gh/p2", 0},
      {"next link with a password", 1, "https://u:secret@localhost:1/p",
       "refusing cross-host/insecure pagination to https://u:xxxxx@localhost:1/p", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 1; n <= 12; n++) {
      ::unlink((srv_.root() + "/" + PageFile(n)).c_str());
      ::unlink((srv_.root() + "/" + PageFile(n) + ".headers").c_str());
    }
    for (int n = 1; n <= c.pages; n++) {
      ListingPage(n, {GhItem("vormeld/v0.4." + std::to_string(n) + ".2026.01.01.aa")},
                  n < c.pages ? PageURL(n + 1) : c.last_next);
    }
    auto rs = Releases(ctx_, "vormeld", "production");
    EXPECT_EQ(ErrText(rs), c.want);
    if (rs) {
      EXPECT_EQ(rs->size(), c.releases);
    }
  }
}

TEST_F(ReleaseChannel, Redirects) {
  // Same host: followed; another host or plain http: refused, naming the target.
  srv_.Put("dl/vormeld/latest.json", R"({"stamp":"v0.4.23.2026.12.12.ab"})");
  srv_.Put("gh/hop.headers", "Status: 302\nLocation: " + srv_.base() + "/page/dl/vormeld/latest.json\n");
  auto r = http::Get(ctx_, srv_.base() + "/page/gh/hop", "application/json", 100);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"stamp":"v0.4.23.2026.12.12.ab"})");

  osys::Override down(downloads_base, "https://127.0.0.1:1/dl");
  const std::string away = OtherHost() + "/page/dl/vormeld/latest.json";
  srv_.Put("gh/repos/o/n/releases.headers", "Status: 302\nLocation: " + away + "\n");
  auto rs = Releases(ctx_, "vormeld", "production");
  EXPECT_EQ(ErrText(rs), "could not reach the release index: Get \"" + away +
                             "\": refusing cross-host/insecure redirect to " + away);
  const std::string plain = "http://127.0.0.1" + Port() + "/files/x";
  srv_.Put("gh/repos/o/n/releases.headers", "Status: 301\nLocation: " + plain + "\n");
  rs = Releases(ctx_, "vormeld", "production");
  EXPECT_EQ(ErrText(rs), "could not reach the release index: Get \"" + plain +
                             "\": refusing cross-host/insecure redirect to " + plain);
}

TEST(NextLink, Header) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {R"(<https://h/r?page=2>; rel="next", <https://h/r?page=9>; rel="last")", "https://h/r?page=2"},
      {R"(<https://h/r?page=1>; rel="prev",  <https://h/r?page=3> ;  rel="next" )", "https://h/r?page=3"},
      {R"(<https://h/r?page=9>; rel="last")", ""},
      {R"(<https://h/r>; rel=next)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::NextLink(c.header), c.want) << c.header;
}

TEST_F(ReleaseChannel, DryRun) {
  const std::string prod = R"({"stamp":"v0.4.23.2026.12.12.0a1b2c3d","updated":"2026-12-12T10:00:00Z"})";
  struct Case {
    const char* name;
    std::string prod_manifest;  // "" none published
    std::string beta_manifest;
    const char* current;
    std::string want;  // the report, or the error text
  };
  const Case cases[] = {
      {"one release behind", prod, "", "v0.4.22.2026.12.10.32c5a9c6",
       "vormeld 0.4.22  ->  latest 0.4.23   (1 release behind)\n\n  vormeld/v0.4.23.2026.12.12.0a1b2c3d  "
       "(2026-12-12)\n\nupdate with: vormeld update\n"},
      {"up to date", prod, "", "v0.4.23.2026.12.12.0a1b2c3d", "vormeld 0.4.23 — already the latest."},
      {"dev build", prod, "", "dev",
       "vormeld (unknown)  ->  latest 0.4.23   (1 release behind)\n\n  vormeld/v0.4.23.2026.12.12.0a1b2c3d  "
       "(2026-12-12)\n\nupdate with: vormeld update\n"},
      {"nothing published", "", "", "v0.4.22.2026.12.10.aa", "vormeld: no published release yet — channel not active"},
      {"beta ahead of production", prod, R"({"stamp":"v0.4.24.beta.2026.12.14.bb"})", "v0.4.23.beta.2026.12.01.aa",
       "vormeld 0.4.23  ->  latest 0.4.24   (1 release behind)\n\n  vormeld/v0.4.24.beta.2026.12.14.bb  "
       "(0001-01-01)\n\nupdate with: vormeld update\n"},
      {"production reached the beta's version", prod, R"({"stamp":"v0.4.23.beta.2026.12.14.bb"})",
       "v0.4.23.beta.2026.12.01.aa",
       "vormeld 0.4.23  ->  latest 0.4.23   (1 release behind)\n\n  vormeld/v0.4.23.2026.12.12.0a1b2c3d  "
       "(2026-12-12)\n\nupdate with: vormeld update\n"},
      {"beta only", "", R"({"stamp":"v0.4.24.beta.2026.12.14.bb"})", "v0.4.24.beta.2026.12.14.bb",
       "vormeld 0.4.24 — already the latest."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((srv_.root() + "/dl/vormeld/latest.json").c_str());
    ::unlink((srv_.root() + "/dl/vormeld/latest.json.headers").c_str());
    ::unlink((srv_.root() + "/dl/vormeld/beta/latest.json").c_str());
    if (!c.prod_manifest.empty()) Manifest("vormeld/latest.json", c.prod_manifest);
    if (!c.beta_manifest.empty()) Manifest("vormeld/beta/latest.json", c.beta_manifest);
    auto rep = DryRun(ctx_, "vormeld", c.current);
    EXPECT_EQ(rep ? rep->String() : ErrText(rep), c.want);
    if (!rep) {
      EXPECT_TRUE(errors::Is(rep.error(), ErrNoPublishedRelease));
    }
  }
}

TEST(Report, Notes) {
  Report r{.Component = "vormeld", .Channel = "production", .Current = "0.4.20", .Latest = "0.4.22", .Behind = 2};
  r.Releases.push_back(Release{"vormeld/v0.4.22.2026.12.10.aa", "0.4.22", "production",
                               "  ## Changes\n\n - faster attach \n\tfix: paste\nInstall: curl ...\nhidden\n",
                               gotime::Time::Unix(1796860800, 0).In(-3600)});
  r.Releases.push_back(Release{"vormeld/v0.4.21.2026.12.01.bb", "0.4.21", "production",
                               "one\nPin this version: ...\nVerify it\n", std::nullopt});
  EXPECT_EQ(r.String(),
            "vormeld 0.4.20  ->  latest 0.4.22   (2 releases behind)\n"
            "\n  vormeld/v0.4.22.2026.12.10.aa  (2026-12-09)\n"
            "    - faster attach\n"
            "    fix: paste\n"
            "\n  vormeld/v0.4.21.2026.12.01.bb  (0001-01-01)\n"
            "    one\n"
            "\nupdate with: vormeld update\n");
}

}  // namespace
}  // namespace vormel::update
