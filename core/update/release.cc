/*
 * Finds a component's releases on a channel and reports how far a build is behind them. Releases
 * first reads the downloads manifest; a 404 there means no release. Only a manifest failure marked
 * ErrManifestUnreachable falls back to the paged release listing, whose pages are decoded,
 * filtered and then sorted newest first. ResolveOn asks production first and, for another channel,
 * that channel too, then picks the higher version. DryRunOn turns the picked list into a Report,
 * and RunOn checks the component name before handing over to install_runner.
 */
#include "core/update/release.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/json/time.h"
#include "core/update/http.h"
#include "core/update/semver.h"
#include "core/update/settings.h"

namespace vormel::update {

const errors::Error ErrManifestUnreachable = errors::New("channel manifest unreachable");
const errors::Error ErrNoPublishedRelease = errors::New("no published release yet — channel not active");

// This is a replaceable hook, so tests can stand in for the real installer.
std::function<errors::Status(std::string_view, const Channel&, int)> install_runner = DefaultInstall;

namespace {

struct ManifestLatest {
  std::string component;
  std::string path;
  std::string stamp;
  std::string updated;
  std::string version;
  VORMEL_JSON(ManifestLatest, "update.manifestLatest", json::F(&S::component, "component"), json::F(&S::path, "path"),
              json::F(&S::stamp, "stamp"), json::F(&S::updated, "updated"), json::F(&S::version, "version"));
};

struct GhRelease {
  std::string tag_name;
  std::string body;
  std::optional<gotime::Time> published_at;
  VORMEL_JSON(GhRelease, "update.ghRelease", json::F(&S::tag_name, "tag_name"), json::F(&S::body, "body"),
              json::F(&S::published_at, "published_at"));
};

// The sentinel and the cause are both kept, so errors::Is(err, ErrManifestUnreachable) holds and
// Releases falls back to the listing.
errors::Error Unreachable(const std::string& url, const errors::Error& cause) {
  return errors::WrapAll(ErrManifestUnreachable.Text() + ": " + url + ": " + cause.Text(),
                         {ErrManifestUnreachable, cause});
}

std::string Trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Base(const std::string& b) {
  std::string_view v = b;
  while (v.ends_with('/')) v.remove_suffix(1);
  return std::string(v);
}

// The manifest's one release; nullopt when none is published (404).
errors::Result<std::optional<Release>> FetchManifest(const context::Context& ctx, std::string_view component,
                                                     const Channel& channel) {
  // Example: component "vormeld" on beta gives "<base>/vormeld/beta/latest.json"; any other
  // channel gives "<base>/vormeld/latest.json".
  const std::string url =
      Base(downloads_base) + "/" + std::string(component) + (channel == kBeta ? "/beta/latest.json" : "/latest.json");
  auto resp = http::Get(ctx, url, "application/json", kMaxManifestBytes);
  if (!resp) return errors::Fail(Unreachable(url, resp.error()));
  if (resp->status == 404) return std::optional<Release>();
  // A status of 500 or more counts as unreachable and so triggers the fallback; any other status
  // that is not 200 (for example 403) is a hard error.
  if (resp->status >= 500) return errors::Fail(Unreachable(url, errors::New("HTTP " + std::to_string(resp->status))));
  if (resp->status != 200) {
    return errors::Fail(errors::New("channel manifest " + url + " returned " + std::to_string(resp->status)));
  }
  ManifestLatest m;
  if (auto st = json::Unmarshal(resp->body, m); !st) {
    return errors::Fail(errors::Wrap("parse channel manifest " + url, st.error()));
  }
  if (m.stamp.empty()) return errors::Fail(errors::New("channel manifest " + url + " carries no stamp"));
  // A manifest whose stamp belongs to another channel, such as a beta stamp in the production
  // manifest, is refused.
  if (const Channel got = ChannelOf(m.stamp); got != channel) {
    return errors::Fail(errors::New("channel manifest " + url + " carries a " + got + " stamp (" + m.stamp + ")"));
  }
  Release r;
  r.Tag = std::string(component) + "/" + m.stamp;
  // The version field is preferred, and the stamp is parsed when the version is empty.
  r.Semver = ParseSemver(m.version.empty() ? m.stamp : m.version);
  r.Channel = channel;
  // An unparsable or empty date leaves PublishedAt unset, which Day prints as "0001-01-01".
  if (auto t = gotime::ParseRFC3339(m.updated)) r.PublishedAt = *t;
  return std::optional<Release>(std::move(r));
}

struct Page {
  long status = 0;
  std::string body;
  std::string next;
};

errors::Result<Page> FetchReleasePage(const context::Context& ctx, const std::string& url) {
  auto resp = http::Get(ctx, url, "application/vnd.github+json", kMaxListingPageBytes);
  if (!resp) return errors::Fail(errors::Wrap("could not reach the release index", resp.error()));
  Page p;
  p.status = resp->status;
  // Any status that is not 200 comes back with an empty body, and the caller decides what it
  // means.
  if (p.status != 200) return p;
  p.body = std::move(resp->body);
  p.next = internal::NextLink(resp->link);
  return p;
}

errors::Status ValidateNextURL(const std::string& link) {
  auto to = http::Split(link);
  if (!to) return errors::Fail(errors::Wrap("release index Link header", to.error()));
  auto base = http::Split(release_listing_base);
  // The next page must have the same scheme and host as release_listing_base; a base that does not
  // parse refuses every link. The error redacts any password in the link.
  if (!base || to->scheme != base->scheme || to->host != base->host) {
    return errors::Fail(errors::New("refusing cross-host/insecure pagination to " + http::Redacted(link)));
  }
  return errors::Ok();
}

errors::Result<std::vector<Release>> GithubReleases(const context::Context& ctx, std::string_view component,
                                                    const Channel& channel) {
  std::vector<Release> out;
  std::string url = Base(release_listing_base) + "/repos/" + release_repo + "/releases?per_page=100";
  // At most kMaxListingPages pages are read: 10 pages at 100 entries each, if the server honours
  // per_page.
  for (int page = 1; page <= kMaxListingPages; page++) {
    auto p = FetchReleasePage(ctx, url);
    if (!p) return errors::Fail(p.error());
    if (p->status == 404) {
      // A 404 on the first page means no releases at all; a 404 on a later page is an error.
      if (page == 1) return out;
      return errors::Fail(gofmt::Errorf("release index page %d returned 404 mid-walk", page));
    }
    if (p->status != 200) return errors::Fail(gofmt::Errorf("release index returned %d", p->status));
    if (auto st = internal::DecodeReleasePage(p->body, component, channel, out); !st) return errors::Fail(st.error());
    if (p->next.empty()) break;
    // On the last allowed page a next link is left unfollowed, so entries beyond it are not read.
    if (page == kMaxListingPages) break;
    if (auto st = ValidateNextURL(p->next); !st) return errors::Fail(st.error());
    url = p->next;
  }
  // Sorted newest first by stamp; the stable sort keeps listing order among equal stamps.
  std::stable_sort(out.begin(), out.end(),
                   [](const Release& a, const Release& b) { return CmpStamp(a.Tag, b.Tag) > 0; });
  return out;
}

errors::Result<std::vector<Release>> ResolveOn(const context::Context& ctx, std::string_view component,
                                               const Channel& channel) {
  auto none = [&] {
    return errors::WrapAll(std::string(component) + ": " + ErrNoPublishedRelease.Text(), {ErrNoPublishedRelease});
  };
  // Production is always asked, even for the beta channel, because its release may be the newer
  // one.
  auto prod = Releases(ctx, component, Channel(kProduction));
  if (!prod) return errors::Fail(prod.error());
  if (channel == kProduction) {
    if (prod->empty()) return errors::Fail(none());
    return prod;
  }
  auto beta = Releases(ctx, component, channel);
  if (!beta) return errors::Fail(beta.error());
  if (prod->empty() && beta->empty()) return errors::Fail(none());
  if (beta->empty()) return prod;
  if (prod->empty()) return beta;
  // Beta wins only with a strictly higher version. Example: beta 1.3.0 against production 1.3.0
  // gives production.
  return CmpSemver(beta->front().Semver, prod->front().Semver) > 0 ? beta : prod;
}

bool UpdateAvailable(std::string_view current, const Release& r) {
  // On the build's own channel, build tags are compared. Across channels an equal version counts,
  // so a beta 1.3.0 build is offered production 1.3.0.
  if (r.Channel == ChannelOf(current)) return NewerBuildAvailable(current, r.Tag);
  return CmpSemver(r.Semver, ParseSemver(current)) >= 0;
}

// A missing time prints as "0001-01-01".
std::string Day(const std::optional<gotime::Time>& t) {
  if (!t) return "0001-01-01";
  const gotime::Civil c = gotime::ToCivil(*t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace

namespace internal {

std::string NextLink(std::string_view header) {
  while (true) {
    const std::size_t comma = header.find(',');
    std::string_view piece = header.substr(0, comma);
    std::string_view first;
    bool head = true, next = false;
    while (true) {
      const std::size_t semi = piece.find(';');
      std::string_view part = piece.substr(0, semi);
      if (head) {
        first = part;
        head = false;
      } else if (Trimmed(part) == "rel=\"next\"") {
        next = true;
      }
      if (semi == std::string_view::npos) break;
      piece.remove_prefix(semi + 1);
    }
    if (next) {
      std::string f = Trimmed(first);
      std::string_view v = f;
      if (v.starts_with('<')) v.remove_prefix(1);
      if (v.ends_with('>')) v.remove_suffix(1);
      return std::string(v);
    }
    if (comma == std::string_view::npos) return "";
    header.remove_prefix(comma + 1);
  }
}

errors::Status DecodeReleasePage(std::string_view body, std::string_view component, const Channel& channel,
                                 std::vector<Release>& out) {
  std::vector<GhRelease> page;
  if (auto st = json::Unmarshal(body, page); !st) return errors::Fail(errors::Wrap("parse release index", st.error()));
  for (auto& g : page) {
    std::string semver = TagSemver(g.tag_name, component);
    // Tags that TagSemver gives no version for, such as another component's, or whose channel
    // differs are skipped. out is appended to and never cleared, so pages accumulate.
    if (semver.empty() || ChannelOf(g.tag_name) != channel) continue;
    out.push_back(Release{std::move(g.tag_name), std::move(semver), channel, std::move(g.body), g.published_at});
  }
  return errors::Ok();
}

}  // namespace internal

errors::Result<std::vector<Release>> Releases(const context::Context& ctx, std::string_view component,
                                              const Channel& channel) {
  auto m = FetchManifest(ctx, component, channel);
  if (m) {
    std::vector<Release> out;
    if (*m) out.push_back(std::move(**m));
    return out;
  }
  // Only unreachability falls back. A bad manifest, a wrong stamp or a 403 is returned as it is,
  // and the listing is not asked.
  if (errors::Is(m.error(), ErrManifestUnreachable)) return GithubReleases(ctx, component, channel);
  return errors::Fail(m.error());
}

errors::Result<Report> DryRunOn(const context::Context& ctx, std::string_view component, const Channel& channel,
                                std::string_view current) {
  Report rep;
  rep.Current = ParseSemver(current);
  auto list = ResolveOn(ctx, component, channel);
  if (!list) return errors::Fail(list.error());
  // ResolveOn fails instead of returning an empty list, so front() always has an element.
  const Release& latest = list->front();
  rep.Component = std::string(component);
  rep.Channel = latest.Channel;
  rep.Latest = latest.Semver;
  // A dev build (Current "") lists every release; otherwise only releases that UpdateAvailable
  // accepts are listed and counted in Behind.
  if (rep.Current.empty() || UpdateAvailable(current, latest)) {
    for (auto& r : *list) {
      if (rep.Current.empty() || UpdateAvailable(current, r)) rep.Releases.push_back(std::move(r));
    }
    rep.Behind = int(rep.Releases.size());
  } else {
    rep.UpToDate = true;
  }
  return rep;
}

errors::Result<Report> DryRun(const context::Context& ctx, std::string_view component, std::string_view current) {
  // The channel is the one the running build's stamp belongs to.
  return DryRunOn(ctx, component, ChannelOf(current), current);
}

std::string Report::String() const {
  if (UpToDate) return Component + " " + Current + " — already the latest.";
  std::string out =
      fmt::format("{} {}  ->  latest {}   ({} {} behind)\n", Component, Current.empty() ? "(unknown)" : Current, Latest,
                  Behind, Behind == 1 ? "release" : "releases");
  for (const auto& r : Releases) {
    out += fmt::format("\n  {}  ({})\n", r.Tag, Day(r.PublishedAt));
    std::string_view body = r.Body;
    std::string trimmed = Trimmed(body);
    std::string_view rest = trimmed;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string line = Trimmed(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Note lines are trimmed; blank lines and "## Changes" headings are skipped, and the notes
      // stop at the first Install, pin or Verify line.
      if (line.empty() || line.starts_with("## Changes")) continue;
      if (line.starts_with("Install:") || line.starts_with("Pin this") || line.starts_with("Verify")) break;
      out += "    " + line + "\n";
    }
  }
  out += "\nupdate with: " + Component + " update\n";
  return out;
}

errors::Status RunOn(std::string_view component, const Channel& channel, int out_fd) {
  // Allowing only [a-z0-9-] keeps "/", ".." and spaces out of the URLs the installer builds. An
  // empty name fails too.
  const bool ok = !component.empty() && std::all_of(component.begin(), component.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!ok) return errors::Fail(errors::New("update: invalid component name " + gofmt::Quote(component)));
  return install_runner(component, channel, out_fd);
}

}  // namespace vormel::update
