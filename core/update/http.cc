/*
 * Fetches an HTTPS resource with libcurl and follows redirects by hand. Get runs one easy handle
 * per hop. OnHeader, OnBody and OnProgress share that hop's Hop record to collect the Link header,
 * a size-capped body of a 200 answer, and the context's cancellation. Redirects are taken only to
 * https on the same host and port as written, and all hops share one deadline.
 */
#include "core/update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/update/settings.h"

namespace vormel::update::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init exactly once before the first easy handle, even with
  // concurrent callers.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string s) {
  // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    // A failed lookup and an absent part both give "".
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
    std::string s = v;
    curl_free(v);
    return s;
  }
};

struct Hop {
  const context::Context* ctx;
  CURL* curl;
  std::string body;
  std::size_t limit;
  std::string link;
  // 0 means not yet known; StatusOf asks libcurl for it on first need.
  long status = 0;
};

long StatusOf(Hop* h) {
  if (h->status == 0) curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &h->status);
  return h->status;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  const std::size_t len = size * n;
  // Only a 200's body is kept; any other is dropped unread.
  if (StatusOf(h) != 200) return 0;
  // body never grows past limit, so this cannot wrap.
  const std::size_t room = h->limit - h->body.size();
  h->body.append(data, std::min(len, room));
  // At the limit the body is cut there, as a bounded reader would.
  return len <= room ? len : 0;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h->link.clear();  // a new answer (after an interim one)
    h->status = 0;
  }
  const auto colon = line.find(':');
  // Header names match without regard to case; a repeated Link header keeps only the last one.
  if (colon != std::string_view::npos && Lower(std::string(line.substr(0, colon))) == "link") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    h->link = std::string(v);
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Hop*>(user)->ctx->Done() ? 1 : 0;
}

errors::Error Transport(const std::string& url, std::string_view cause) {
  return errors::New("Get \"" + Redacted(url) + "\": " + std::string(cause));
}

bool IsRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

std::string Redacted(std::string_view url) {
  Url u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string(url);
  }
  if (u.Get(CURLUPART_PASSWORD).empty()) return std::string(url);
  // Only the password is masked; the user name, host and path stay readable.
  curl_url_set(u.h, CURLUPART_PASSWORD, "xxxxx", 0);
  return u.Get(CURLUPART_URL);
}

errors::Result<Parts> Split(std::string_view url) {
  Url u;
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return errors::Fail(errors::New("parse \"" + std::string(url) + "\": " + curl_url_strerror(rc)));
  Parts p{Lower(u.Get(CURLUPART_SCHEME)), Lower(u.Get(CURLUPART_HOST))};
  // With the port joined to the host, a host written with an explicit port differs from the same
  // host without one in the redirect check.
  if (std::string port = u.Get(CURLUPART_PORT); !port.empty()) p.host += ":" + port;
  return p;
}

errors::Result<Response> Get(const context::Context& ctx, const std::string& first, std::string_view accept,
                             std::size_t limit) {
  GlobalInit();
  // One deadline covers every hop; each hop gets whatever time is left as its own timeout.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  const std::string accept_header = "Accept: " + std::string(accept);
  std::string url = first;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The message names the first URL, not the hop that ran out of time.
    if (left.count() <= 0) return errors::Fail(Transport(first, "timed out after 15s (redirects included)"));
    CURL* curl = curl_easy_init();
    if (!curl) return errors::Fail(Transport(url, "cannot build the request"));
    curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());
    Hop h{.ctx = &ctx, .curl = curl, .body = {}, .limit = limit};
    char why[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // NOSIGNAL keeps libcurl from using signals for its timeouts; NOPROGRESS 0 below is what lets
    // OnProgress run at all.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // libcurl does not follow redirects here, so each target can be checked below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &h);
    const CURLcode rc = curl_easy_perform(curl);
    const long status = StatusOf(&h);
    std::string target;
    // The redirect target is read before cleanup frees the handle it belongs to.
    if (char* loc = nullptr; curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) target = loc;
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return errors::Fail(Transport(url, ctx.Err().Text()));
    // A write stopped by us (a dropped body, or one at its limit) is no
    // transport failure; anything else before an answer is.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0)) {
      return errors::Fail(Transport(url, why[0] ? why : curl_easy_strerror(rc)));
    }
    if (IsRedirect(status) && !target.empty()) {
      auto from = Split(url);
      auto to = Split(target);
      // A URL that fails to parse is refused as well. A loop between same-host targets ends only
      // at the deadline.
      if (!from || !to || to->scheme != "https" || to->host != from->host) {
        return errors::Fail(Transport(target, "refusing cross-host/insecure redirect to " + Redacted(target)));
      }
      url = target;
      continue;
    }
    Response r;
    r.status = status;
    r.link = std::move(h.link);
    // A non-200 body was dropped by OnBody, e.g. a 404 returns here with its status, any Link
    // value and an empty body.
    if (status == 200) r.body = std::move(h.body);
    return r;
  }
}

}  // namespace vormel::update::http
