/*
 * Decides whether one extension stream request may be served, then hands it to the call or stream
 * path, and lists the extensions an account may use. Serve first takes an admission slot keyed by
 * the caller's key fingerprint. Admit then checks the account, the key's standing, the installed
 * copy's opt-in, its trust and its manifest, filling an Admission as it goes. A refusal at any
 * step is recorded and written back as a negative reply through Refuse. The Host constructor fills
 * every unset hook except key_standing and trust with a default, so later code calls those hooks
 * without checking them.
 */
#include <unistd.h>

#include <algorithm>

#include "core/extension/entry.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/ext_frame.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_host/internal.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/tenant_store/keys.h"

namespace vormel::ext_host {

using internal::Refused;
using internal::RefusedFile;

namespace internal {

// Total is raised to at least 1 and share is clamped into [1, total]; for example total 0 and
// share 5 become total 1 and share 1, so a key can always get a slot once the host is idle.
AdmissionSlots::AdmissionSlots(std::size_t total, std::size_t share)
    : total_(std::max<std::size_t>(total, 1)), share_(std::clamp<std::size_t>(share, 1, total_)) {}

// The deadline is fixed once before the loop, so wakeups do not extend it. Each pass grants a slot
// only while both the global count and this key's count are below their limits, and otherwise
// sleeps.
bool AdmissionSlots::Take(const context::Context& ctx, const std::string& key, std::chrono::nanoseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = by_key_.find(key);
    const std::size_t mine = it == by_key_.end() ? 0 : it->second;
    if (used_ < total_ && mine < share_) {
      ++used_;
      ++by_key_[key];
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (ctx.Done() || now >= until) return false;
    // The context has no condition to wait on: look at it now and then.
    cv_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
  }
}

// Entries are erased when their count reaches zero, so by_key_ holds only keys that hold slots.
// All waiters are woken because a freed slot may suit a waiter of any key, and each one rechecks
// its own limits.
void AdmissionSlots::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --used_;
    if (auto it = by_key_.find(key); it != by_key_.end() && --it->second == 0) by_key_.erase(it);
  }
  cv_.notify_all();
}

// The refusal carries no file; Refuse passes the empty file on to the recorder.
Host::Refusal Refused(std::string_view reason, std::string_view detail) {
  return Host::Refusal{std::string(reason), std::string(detail), ""};
}
Host::Refusal RefusedFile(std::string_view reason, std::string_view detail, std::string_view file) {
  return Host::Refusal{std::string(reason), std::string(detail), std::string(file)};
}
Host::Refusal EvidenceRefusal(const errors::Error& err) {
  return RefusedFile(kEvidenceFailed, err.Text(), extension::VerifyFileOf(err));
}

}  // namespace internal

// Invalid UTF-8 becomes "?", and the text is then cut to MaxExtReplyText bytes. The cut moves back
// over continuation bytes (10xxxxxx), so it lands on the first byte of a character. If the limit
// falls on the second byte of a three-byte character, that whole character is dropped. Reading
// out[cut] is within bounds because the string is longer than the limit here.
std::string Clip(std::string_view text) {
  std::string out = unicode::ToValidUTF8(text, "?");
  if (out.size() <= protocol::MaxExtReplyText) return out;
  std::size_t cut = protocol::MaxExtReplyText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

// The key list is read again on every call, so a key removed from the store is refused at the next
// admission. The first fingerprint match gives its role. No match returns a default Standing, and
// a read failure is passed on as an error.
KeyStandingFn KeyStandingIn(std::string data_dir) {
  return [data_dir = std::move(data_dir)](std::string_view account, std::string_view fp) -> errors::Result<Standing> {
    auto keys = tenant_store::ListKeys(data_dir, account);
    if (!keys) return errors::Fail(keys.error());
    for (const auto& k : *keys) {
      if (k.FP == fp) return Standing{k.Role, true};
    }
    return Standing{};
  };
}

Host::Host(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.account) cfg_.account = [](std::string_view name) { return tenant::account::RequireOwnUID(name); };
  if (!cfg_.ensure) {
    cfg_.ensure = [](const context::Context& ctx, const aqua_host::Starter& s) { return s.Ensure(ctx); };
  }
  if (!cfg_.owner_of) {
    cfg_.owner_of = [](const std::string&, const struct stat* st) -> std::int64_t {
      return st == nullptr ? -1 : static_cast<std::int64_t>(st->st_uid);
    };
  }
  if (!cfg_.euid) cfg_.euid = [] { return ::geteuid(); };
  if (!cfg_.now) cfg_.now = [] { return std::chrono::system_clock::now(); };
  if (!cfg_.vormel_bin) cfg_.vormel_bin = [] { return std::optional<std::string>(); };
  if (!cfg_.peer_uid) cfg_.peer_uid = [](int fd) { return peer_cred::FromConn(fd); };
  slots_ = std::make_shared<internal::AdmissionSlots>(cfg_.admit_slots, cfg_.key_share);
}

// Only the detail is clipped; reason and file go to the recorder and the reply unchanged.
errors::Status Host::Refuse(serve::Stream& w, const Refusal& r, const Request& req) const {
  if (req.Rec != nullptr) req.Rec->ExtRefused(req.Init.ext, req.Init.op, req.Init.action, r.reason, r.file);
  return protocol::WriteExtReply(w, false, r.reason, Clip(r.detail));
}

// On refusal, out may already be partly filled, so callers use it only when nullopt comes back.
// The order matters: the account must resolve before the key store is asked, and the opt-in must
// succeed before trust can be looked up for its scope.
std::optional<Host::Refusal> Host::Admit(const context::Context&, const Request& req, Admission& out) const {
  if (cfg_.euid() == 0) return Refused(kNoService, "extensions are never served as root");
  auto user = cfg_.account(req.User);
  if (!user) return Refused(kNotInstalled, user.error().Text());
  out.user = *user;
  out.account = ext_registry::Account{user->UID, user->Username, user->Home};

  if (!cfg_.key_standing) return Refused(kUntrustedKey, "no key store is wired");
  auto standing = cfg_.key_standing(req.User, req.FP);
  if (!standing) return Refused(kUntrustedKey, "the key store cannot be read: " + standing.error().Text());
  if (!standing->found) {
    return Refused(kUntrustedKey, gofmt::Sprintf("key %s is no longer trusted for %s", req.FP, req.User));
  }
  // A key found with an empty role is treated as the owner.
  out.role = standing->role.empty() ? "owner" : standing->role;

  // The copy's placed manifest is read once, by the check below.
  auto use = cfg_.roots.OptInForCheck(out.account, req.Init.ext);
  if (!use) {
    const errors::Error& err = use.error();
    if (errors::Is(err, extension::ErrNotInstalled)) {
      return Refused(kNotInstalled, req.Init.ext + " is not installed for " + out.account.name);
    }
    if (errors::Is(err, ext_registry::ErrNotEnabled)) {
      return Refused(kNotEnabled, "installed, not enabled for " + out.account.name);
    }
    // Any other error that names a verification file is reported as an evidence failure about that
    // file; the rest fall back to "not enabled" with the error text.
    if (!extension::VerifyFileOf(err).empty()) return internal::EvidenceRefusal(err);
    return Refused(kNotEnabled,
                   gofmt::Sprintf("%s for %s: %s", "installed, not enabled", out.account.name, err.Text()));
  }
  out.use = std::move(*use);

  if (cfg_.trust) {
    auto t = cfg_.trust(out.use.scope, out.account);
    if (!t) return internal::EvidenceRefusal(t.error());
    out.trust = std::move(*t);
  } else {
    // Without a trust hook, the release trust is used.
    out.trust = extension::ReleaseTrust();
  }
  auto verified = out.use.installed.CheckTakingManifest(out.trust);
  if (!verified) return internal::EvidenceRefusal(verified.error());
  out.verified = std::move(*verified);
  return std::nullopt;
}

// The slot is keyed by the key fingerprint alone, so streams of one key share its quota across
// accounts.
errors::Status Host::Serve(const context::Context& ctx, const Request& req, serve::Stream& stream) {
  const std::string key = req.FP;
  if (!slots_->Take(ctx, key, cfg_.admit_wait)) {
    return Refuse(stream,
                  Refused(kNoService, "too many extension streams of this key are being admitted; try again shortly"),
                  req);
  }
  // The slot is held while the copy is proven again; the run or the splice
  // that follows holds none.
  std::shared_ptr<void> slot(nullptr, [slots = slots_, key](void*) { slots->Release(key); });
  Admission a;
  if (auto r = Admit(ctx, req, a)) {
    slot.reset();
    return Refuse(stream, *r, req);
  }
  if (req.Init.op == "call") {
    // The call path receives a callback that releases the slot once the copy is proven again,
    // before its run starts.
    return Call(ctx, stream, req, a, [&slot] { slot.reset(); });
  }
  slot.reset();
  return StreamService(ctx, stream, req, a);
}

// Root, or an account that cannot be resolved, gets an empty list rather than an error. Only
// manifests with a box are listed, and the result is passed through FitExtensions before it is
// returned.
std::vector<protocol::ExtensionInfo> Host::Advertise(std::string_view account) {
  if (cfg_.euid() == 0) return {};
  auto user = cfg_.account(account);
  if (!user) return {};
  auto [uses, refusals] = cfg_.roots.Enabled(ext_registry::Account{user->UID, user->Username, user->Home});
  (void)refusals;  // a copy that cannot be read is simply not listed
  std::vector<protocol::ExtensionInfo> out;
  for (const auto& u : uses) {
    const auto& m = u.installed.manifest;
    if (!m.box) continue;
    protocol::ExtensionInfo info;
    info.name = m.name;
    info.version = m.version;
    info.service = m.box->service.has_value();
    for (const auto& act : m.box->actions) info.actions.push_back(act.name);
    out.push_back(std::move(info));
  }
  return protocol::FitExtensions(out);
}

}  // namespace vormel::ext_host
