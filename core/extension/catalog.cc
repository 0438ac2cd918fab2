/*
 * Fetches catalog data over HTTPS with libcurl. Address joins the base and a key, and Get performs
 * one bounded GET. FetchList downloads a channel's list, decodes it and checks every entry, and
 * Download fetches a package's three files. Get passes the body through OnBody into a Transfer
 * that caps its size and records a non-200 status, while OnProgress aborts once the context is
 * done. Failures carry the URL in their text and wrap ErrCatalog, except a refused entry in
 * Download, which is its VerifyError.
 */
#include "core/extension/catalog.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/channel/channel.h"
#include "core/json/json.h"

namespace vormel::extension {

// Read on every Address call while a Catalog's base is empty, so changing it affects the later
// requests of every such Catalog.
std::string catalog_base = "https://downloads.vormel.example.invalid";

namespace {

// Text is "extension: catalog: what", plus ": cause" when cause is set; ErrCatalog and cause are
// both wrapped, so Is finds either.
errors::Error CatalogError(std::string_view what, const errors::Error& cause = {}) {
  std::string text = ErrCatalog.Text() + ": " + std::string(what);
  if (cause) text += ": " + cause.Text();
  return errors::WrapAll(std::move(text), {ErrCatalog, cause});
}

// Per-request state shared by the two callbacks through curl's user pointers; it lives on Get's
// stack for the whole of curl_easy_perform.
struct Transfer {
  const context::Context* ctx;
  CURL* curl;
  std::string body;
  std::size_t limit;
  bool too_large = false;
  long status = 0;  // set when an answer other than 200 stopped the body
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // A failed answer's body is never read.
  if (code != 200) {
    t->status = code;
    // Taking fewer bytes than offered makes curl stop with a write error; Get tells this case
    // apart by status.
    return 0;
  }
  const std::size_t len = size * n;
  // room keeps at most one byte past the limit: with limit 10, 8 bytes held and a 5-byte chunk, 3
  // are appended, reaching 11 and setting too_large. body never exceeds limit + 1, so the
  // subtraction cannot wrap.
  const std::size_t room = t->limit + 1 - t->body.size();
  t->body.append(data, std::min(len, room));
  if (t->body.size() > t->limit) {
    t->too_large = true;
    return 0;
  }
  return len;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which Get maps to the
// context's error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string Catalog::Address(std::string_view key) const {
  // For example, base "/files//" with key "k/x.json" gives "/files/k/x.json".
  std::string_view b = base.empty() ? std::string_view(catalog_base) : std::string_view(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/" + std::string(key);
}

errors::Result<std::string> Catalog::Get(const context::Context& ctx, std::string_view key, std::int64_t limit) const {
  const std::string url = Address(key);
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return errors::Fail(CatalogError(url, errors::New("cannot build the request")));
  // A negative limit is clamped to 0, so any nonempty body then fails as too large.
  Transfer t{.ctx = &ctx, .curl = curl, .body = {}, .limit = std::size_t(std::max<std::int64_t>(limit, 0))};
  char why[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
  // The list is not signed: a plain-http hop would let anyone on the path
  // withhold or roll back packages, so every address must be https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed for at most 10 hops, each restricted to https by the line above; a loop
  // ends in a transport error.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed_time_s);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off unless enabled; enabling them lets OnProgress end even a stalled
  // transfer on cancellation.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  // The status recorded by OnBody is that of the answer that was refused; otherwise the last
  // response code is read, which must happen before the handle is freed.
  long code = t.status;
  if (code == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);

  // Order matters: oversize is checked first because its abort also leaves rc not OK; then
  // cancellation; transport errors are skipped when status is set, since that abort was a non-200
  // answer, reported by the last check as "HTTP n".
  if (t.too_large) return errors::Fail(CatalogError(url + ": larger than " + std::to_string(limit) + " bytes"));
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return errors::Fail(CatalogError(url, ctx.Err()));
  if (rc != CURLE_OK && t.status == 0) {
    // curl's detailed message in the error buffer is preferred over the generic text for rc.
    std::string cause = why[0] ? why : curl_easy_strerror(rc);
    return errors::Fail(CatalogError(url, errors::New(cause)));
  }
  if (code != 200) return errors::Fail(CatalogError(url + ": HTTP " + std::to_string(code)));
  return std::move(t.body);
}

errors::Result<List> Catalog::FetchList(const context::Context& ctx, std::string_view channel) const {
  auto ch = channel::Parse(channel);
  // An unknown channel fails here, before any request is made.
  if (!ch) return errors::Fail(errors::WrapAll(ErrCatalog.Text() + ": " + ch.error().Text(), {ErrCatalog, ch.error()}));
  // Channel "beta" fetches base + "/extensions/beta.json", capped at kMaxListBytes.
  auto body = Get(ctx, "extensions/" + *ch + ".json", kMaxListBytes);
  if (!body) return errors::Fail(body.error());
  List list;
  if (auto st = json::Unmarshal(*body, list); !st) return errors::Fail(CatalogError(*ch + " list", st.error()));
  // One invalid entry refuses the whole list; the entry's name is added to the text.
  for (const auto& e : list.extensions) {
    if (auto bad = e.Check()) return errors::Fail(CatalogError(*ch + " list: " + e.name, bad->ToError()));
  }
  return list;
}

errors::Result<Input> Catalog::Download(const context::Context& ctx, const Entry& entry) const {
  if (auto bad = entry.Check()) return errors::Fail(bad->ToError());
  // max_blob of 0 or less falls back to the default.
  const std::int64_t limit = max_blob > 0 ? max_blob : kDefaultMaxBlob;
  Input in;
  in.entry = entry;
  // The signature, sums and zip are fetched in that order, each under the same limit; the first
  // failure ends the download and nothing is returned.
  for (auto [key, out] : {std::pair{&entry.sig, &in.sig}, {&entry.sums, &in.sums}, {&entry.zip, &in.zip}}) {
    auto body = Get(ctx, *key, limit);
    if (!body) return errors::Fail(body.error());
    *out = std::move(*body);
  }
  return in;
}

}  // namespace vormel::extension
