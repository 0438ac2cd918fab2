/*
 * Serves one client connection from the handshake to the end of the protocol server. Handle wraps
 * HandleInner so that any exception is logged with a backtrace, closes the stream and comes back
 * as an error status, while a trim scope counts the connection as in flight. HandleInner builds
 * the handshake config from the peer's credentials and the manager's hooks, authenticates, gets
 * the account's broker and derives the caller's identity from the account's key list. It then
 * registers the connection with the broker under its key, stamps the caller and hands the stream
 * to serve::Serve. A ConnCloser shared by the broker's close callback and a scope guard turns any
 * close that arrives after the handler has finished into a no-op.
 */
#include "daemon/internal/daemon/handle.h"

#include <execinfo.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/memory.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/transfer.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::daemon {

// Default hub: a BrokerHub over the given broker, returned through the Hub base. Each connection
// calls it once, after its broker is known.
std::function<std::unique_ptr<serve::Hub>(broker::Broker&)> NewHub = [](broker::Broker& b) {
  return std::unique_ptr<serve::Hub>(std::make_unique<serve::BrokerHub>(b));
};
std::function<void(broker::Broker&, std::string_view, std::string_view)> afterAuth =
    [](broker::Broker&, std::string_view, std::string_view) {};

namespace {

// Plain ASCII ranges rather than isalnum, so the check does not depend on the locale.
bool AlnumAscii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$
bool ValidGatewayName(std::string_view s) {
  // For example, "gw-1.lan" passes, ".gw" fails on its first character, and a 64-character name
  // fails on length alone.
  if (s.empty() || s.size() > 63 || !AlnumAscii(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!AlnumAscii(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[0-9a-f]{8,64}$
bool ValidGatewayFP(std::string_view s) {
  // Only lowercase hex is accepted: "abcdef12" (8 characters) passes, while "ABCDEF12" and "abc"
  // both fail.
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The enrolled record of the key, if any.
const tenant_store::KeyInfo* Enrolled(const std::optional<std::vector<tenant_store::KeyInfo>>& keys,
                                      std::string_view fp) {
  // An unreadable key list (no optional) is treated exactly like a key that is not enrolled.
  if (!keys) return nullptr;
  for (const auto& k : *keys) {
    // The pointer refers into the caller's vector and is valid only as long as that vector lives.
    if (k.FP == fp) return &k;
  }
  return nullptr;
}

// Collects up to 64 frames of the current thread, one symbol line per frame. backtrace_symbols
// returns a single malloc'd block, which is freed once; if it fails, the result is empty.
std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) {
    if (!out.empty()) out += "\n";
    out += names[i];
  }
  ::free(names);
  return out;
}

// The stream as the register of connections may close it: from the
// broker's sweep or another connection's device verb, possibly just as
// Handle ends. Once Handle is done closing does nothing.
struct ConnCloser {
  std::mutex mu;
  // Null after Done. Close then returns without touching a stream that may already be gone.
  serve::Stream* stream = nullptr;
  std::shared_ptr<audit::Recorder> rec;
  std::string account, fp;

  void Close(std::string_view reason) {
    std::lock_guard lock(mu);
    if (stream == nullptr) return;
    // A non-empty reason writes one audit line for a single closed connection. An empty reason
    // closes the stream silently.
    if (!reason.empty()) rec->DeviceConnsClosed("", fp, reason, 1);
    // The close runs under the lock, so Done cannot complete, and Handle cannot end, while the
    // stream is being closed.
    stream->Close();
  }
  void Done() {
    std::lock_guard lock(mu);
    stream = nullptr;
  }
};

}  // namespace

PeerCreds PeerOf(serve::Stream& stream) {
  // A handed-over stream already carries the credentials the parent learnt; its socket is not
  // queried.
  if (auto* known = dynamic_cast<PeerKnown*>(&stream)) return PeerCreds{known->PeerUID(), known->PeerPID()};
  PeerCreds out;
  if (auto* sock = dynamic_cast<serve::SocketStream*>(&stream)) {
    // A stream that is neither PeerKnown nor a socket yields no uid. HandleInner then uses the
    // trust and knock path that never marks a peer as foreign.
    if (auto uid = peer_cred::FromConn(sock->fd())) out.uid = std::uint32_t(*uid);
    // A pid is kept only when it is positive.
    if (auto pid = peer_cred::PIDFromConn(sock->fd()); pid && *pid > 0) out.pid = std::uint32_t(*pid);
  }
  return out;
}

serve::PreAuthLimit& ProcessPreAuthLimit() {
  // A function-local static: it is built on the first call and shared by every connection in the
  // process.
  static serve::PreAuthLimit limit;
  return limit;
}

std::string ShortFP(std::string_view fp) {
  // For example, "SHA256:abcdefghijklmnop" becomes "abcdefghijkl". A shorter value is returned
  // whole.
  if (fp.starts_with("SHA256:")) fp.remove_prefix(7);
  return std::string(fp.substr(0, 12));
}

// f.hello must not be null; it is dereferenced without a check.
broker::AttachIdentity BuildIdentity(const IdentityFacts& f, std::string_view account) {
  broker::AttachIdentity id;
  const protocol::AuthHello& h = *f.hello;
  const tenant_store::KeyInfo* k = Enrolled(f.keys, f.fp);
  id.Label = k ? k->Label : "";
  // The display name is the enrolled label when there is one, otherwise the short fingerprint.
  id.By = !id.Label.empty() ? id.Label : ShortFP(f.fp);
  id.Kind = h.client_kind;
  id.FP = f.fp;
  id.Version = h.client_version;
  // A device offered in the handshake takes precedence over the device stored in the key's record.
  id.Device = !f.offered_device.empty() ? f.offered_device : (k ? k->Device : "");
  // Any relayed client address fixes Via. Otherwise Via is copied from the hello only when it is
  // "ssh" or "local", and any other value leaves it empty.
  if (!f.client_ip.empty()) {
    id.Via = "quendrix";
  } else if (h.client_via == "ssh" || h.client_via == "local") {
    id.Via = h.client_via;
  }
  // Unreadable key records: read-only, the safe side.
  id.Role = !f.keys ? std::string(broker::kRoleViewer) : (k ? k->Role : "");
  id.Approved = k != nullptr && k->IsApproved();
  id.ClientIP = f.client_ip;
  // Relay and face are kept or dropped together, according to the hello's own source check.
  if (auto st = h.ValidateClientSource(); st) {
    id.RelayID = h.client_relay;
    id.RelayFace = h.client_face;
  } else {
    log::Warn("vormeld: client relay and face dropped", {{"user", account}, {"err", st.error()}});
  }
  // Each origin field is copied only when it passes its format check; otherwise it keeps its
  // default.
  if (broker::IsSid(h.origin_sid)) id.OriginSID = h.origin_sid;
  if (ValidGatewayName(h.origin_gateway)) id.OriginGateway = h.origin_gateway;
  if (ValidGatewayFP(h.origin_gateway_fp)) id.OriginGatewayFP = h.origin_gateway_fp;
  return id;
}

namespace {

// Memory that connections freed goes back to the system once the last one
// in flight ends: one serving process, one count.
osys::TrimAfterWork& ConnectionTrim() {
  static osys::TrimAfterWork t;
  return t;
}

}  // namespace

errors::Status Daemon::Handle(const context::Context& ctx, serve::Stream& stream) {
  // The scope covers the whole handler, including the exception paths below.
  osys::TrimAfterWork::Scope work(ConnectionTrim());
  try {
    // Failures returned as a status pass through unchanged.
    return HandleInner(ctx, stream);
  } catch (const std::exception& e) {
    log::Error("vormeld: recovered from handler panic; connection dropped",
               {{"panic", e.what()}, {"stack", StackText()}});
    // This closes the stream even when the throw came before HandleInner's guard existed.
    stream.Close();
    return errors::Fail(gofmt::Errorf("daemon: recovered from handler panic: %v", std::string(e.what())));
  } catch (...) {
    log::Error("vormeld: recovered from handler panic; connection dropped",
               {{"panic", "unknown exception"}, {"stack", StackText()}});
    stream.Close();
    return errors::Fail(errors::New("daemon: recovered from handler panic: unknown exception"));
  }
}

namespace {

// Stores each user's box identity in the tenant store under the data directory. Load maps the
// stored fp and name to the Identity, and Store writes the same pair back.
class TenantBoxNames final : public serve::BoxNames {
 public:
  explicit TenantBoxNames(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  box_identity::Identity Load(std::string_view user) override {
    auto n = tenant_store::ReadBoxName(data_dir_, user);
    return {n.fp, n.name};
  }
  errors::Status Store(std::string_view user, const box_identity::Identity& id) override {
    return tenant_store::WriteBoxName(data_dir_, user, id.BoxFP, id.BoxName);
  }

 private:
  std::string data_dir_;
};

// Whole seconds since the Unix epoch, used as the audit recorder's clock.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

errors::Status Daemon::HandleInner(const context::Context& ctx, serve::Stream& stream) {
  Manager& m = *m_;
  const PeerCreds peer = PeerOf(stream);
  std::string client_ip;
  // A non-empty address marks the caller as relayed, both in Via and in caller.Relayed.
  if (auto* r = dynamic_cast<Relayed*>(&stream)) client_ip = r->ClientIP();

  serve::AuthConfig cfg;
  serve::TrustSource trust;
  // With a known uid, trust and knock depend on whether the peer runs as the account's own OS
  // user. Without one, every knock becomes a pending record.
  if (peer.uid) {
    trust = m.TrustFor(peer);
    cfg.knock = m.KnockHookFor(*peer.uid);
  } else {
    trust = [&m](std::string_view account) -> errors::Result<serve::Trust> {
      auto keys = m.TrustList(account);
      if (!keys) return errors::Fail(keys.error());
      return serve::Trust{std::move(*keys), std::nullopt};
    };
    cfg.knock = [&m](std::string_view account, const ssh_key::PublicKey& key, std::string_view device) {
      return m.RecordPending(account, key, device);
    };
  }
  if (!only_account_.empty()) {
    // A per-account child serves its own account only, whatever reached it.
    trust = [trust, own = only_account_](std::string_view account) -> errors::Result<serve::Trust> {
      if (account != own) {
        return errors::Fail(gofmt::Errorf("daemon: this process serves account %q, not %q", own, account));
      }
      return trust(account);
    };
  }
  cfg.trust = trust;
  cfg.instance_id = m.InstanceID();
  cfg.server_version = m.ServerVersion();
  cfg.upload_root = m.UploadRoot();
  if (ExtHost* ext = m.ext()) cfg.advertise = [ext](std::string_view account) { return ext->Advertise(account); };
  cfg.aqua_first = m.AquaFirst();
  // box_names lives on this stack frame, and cfg keeps only its address.
  TenantBoxNames box_names(m.DataDir());
  cfg.box_names = &box_names;
  cfg.refused = serve::AuditRefusals(m.DataDir(), client_ip, peer.uid, &audit::ProcessRefusalLimit());

  // The peer's uid decides whose share of the handshake slots it uses.
  auto auth = serve::Handshake(ctx, stream, ProcessPreAuthLimit(), cfg, serve::kHandshakeTimeout, peer.uid);
  if (!auth) return errors::Fail(auth.error());  // answered and closed by the handshake
  const std::string& account = auth->user;
  const std::string fp = auth->key.Fingerprint();

  // The broker is created on first use. On failure the stream is closed here, because the
  // handshake succeeded and nothing else would close it.
  auto b = m.Broker(account);
  if (!b) {
    stream.Close();
    return errors::Fail(b.error());
  }
  broker::Broker& brk = **b;
  auto rec = std::make_shared<audit::Recorder>(m.DataDir(), account, fp, client_ip, UnixNow);

  std::optional<std::vector<tenant_store::KeyInfo>> keys;
  // A failed read leaves keys empty, which BuildIdentity turns into the viewer role.
  if (auto k = tenant_store::ListKeys(m.DataDir(), account)) keys = std::move(*k);
  broker::AttachIdentity who =
      BuildIdentity({fp, &auth->hello, serve::OfferedDevice(auth->key, auth->hello), client_ip, keys}, account);

  // Every connection is registered under its key, so that revoking the key
  // or making it a viewer reaches it; one from another local account is
  // also cut when the key stops admitting a person.
  const bool foreign = ForeignTo(peer, account);
  const std::string data_dir = m.DataDir();
  const serve::Devices* devices = &m.devices();
  // These hooks let the broker decide when a connection's key has lapsed, when the trust file has
  // changed (by its stamp) and, in the fourth hook, when the key is no longer in the account's
  // list.
  brk.SetForeignCheck(broker::ForeignCheck{
      [devices, account](std::string_view key) { return devices->KeyLapse(account, key); },
      [data_dir, account] { return TrustStamp(data_dir, account); },
      nullptr,
      [data_dir, account](std::string_view key) {
        auto list = tenant_store::ListKeys(data_dir, account);
        if (!list) return false;  // unknown: the lapse check still applies
        for (const auto& k : *list) {
          if (k.FP == key) return false;
        }
        // The list was read and the key is missing from it: the key is gone.
        return true;
      },
  });
  // Shared ownership: the broker may still hold the close callback after this handler returns, and
  // the closer must outlive it.
  auto closer = std::make_shared<ConnCloser>();
  closer->stream = &stream;
  closer->rec = rec;
  closer->account = account;
  closer->fp = fp;
  broker::CloseConn close = [closer](std::string_view reason) { closer->Close(reason); };
  const bool viewer = who.Role == broker::kRoleViewer;
  // A connection from another local account is tracked apart from the others, and the viewer flag
  // is recorded with it in both cases.
  broker::ForeignConn tracked = foreign ? brk.TrackForeignConn(fp, close, viewer) : brk.TrackConn(fp, close, viewer);
  // The guard runs on every exit from this point, including exceptions. It untracks the connection
  // first, then disarms the closer so later broker closes do nothing, and finally closes the
  // stream.
  struct Untrack {
    broker::ForeignConn& c;
    std::shared_ptr<ConnCloser> closer;
    serve::Stream& stream;
    ~Untrack() {
      c.Untrack();
      closer->Done();
      stream.Close();
    }
  } untrack{tracked, closer, stream};
  afterAuth(brk, account, fp);

  who.OriginName = brk.OriginName(ctx, who.OriginSID);
  broker::Caller caller;
  // The pid is passed along, but it counts only when it is known and the peer is not foreign.
  caller.PeerPID = peer.pid ? int(*peer.pid) : 0;
  caller.HasPeerPID = peer.pid.has_value() && !foreign;
  caller.Relayed = !client_ip.empty();
  caller.BoxFP = protocol::HostFP(m.InstanceID());
  caller.FP = who.FP;
  caller.Label = who.Label;
  caller.Kind = who.Kind;
  caller.Approved = who.Approved;
  caller.Role = who.Role;
  caller.ForeignUID = foreign;
  // The stamp classifies the caller. Only a non-empty reason is written to the audit log.
  who.Stamp = brk.StampCaller(caller);
  if (!who.Stamp.Why.empty()) rec->CallerClassed(who.Stamp.From.String(), who.Kind, who.Stamp.Why);
  // A foreign connection classed as a human is marked, so it is cut when the key stops admitting a
  // person.
  if (foreign && who.Stamp.Class == broker::kClassHuman) tracked.MarkHuman();

  std::unique_ptr<serve::Hub> hub = NewHub(brk);
  serve::ServeOptions opts;
  opts.identity = who;
  opts.recorder = rec.get();
  // recorder_owner keeps the recorder alive for as long as the raw recorder pointer may be used.
  opts.recorder_owner = rec;
  if (spawn::BlobBackend* blobs = m.backends().blob) {
    // The account is captured here, so every blob write lands under this connection's account.
    opts.blobs = [blobs, account](const context::Context& c, std::string_view name, std::string_view data) {
      return blobs->WriteBlob(c, account, name, spawn::Bytes(data.begin(), data.end()));
    };
  }
  opts.ext = m.ext();
  serve::UseTransfers(opts, m.backends().append, m.backends().download);
  opts.message_watch = serve::MessageWatchLoop;
  opts.notify_subscribe = serve::NoticeStreamLoop;
  opts.link_watch = serve::LinkWatchLoop;
  opts.harness = serve::ServeHarness;
  opts.harness_stream = serve::HarnessStreamLoop;
  opts.transcripts = spawn::As<spawn::HarnessTranscripts>(m.backends().holder);
  // Serve returns when the stream ends, and the Untrack guard runs after that.
  return serve::Serve(ctx, hub.get(), devices, account, stream, opts);
}

}  // namespace vormel::daemon
