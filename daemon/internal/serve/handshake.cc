#include "daemon/internal/serve/handshake.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"
#include "daemon/internal/tenant_store/username.h"

namespace vormel::serve {

const errors::Error ErrKnockEnrolled = errors::New("serve: knock enrolled the proven key");
const errors::Error ErrPeerNotAccount = errors::New("serve: the peer is not the account it names");
const errors::Error ErrTooManyUnauthenticated = errors::New("serve: too many connections authenticating");

namespace {

const errors::Error ErrSecondSignature = errors::New("serve: one signature round per handshake");

// One offered entry as one authorized_keys line: options and a comment may
// come with the key, but a second line may not ride along.
errors::Result<ssh_key::AuthorizedKey> ParseOffered(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    return errors::Fail(errors::WrapSuffix(ssh_key::ErrNoKey, "offered entry spans lines"));
  }
  return ssh_key::ParseAuthorizedKey(line);
}

std::string FirstWord(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_first_of(" \t", b);
  return std::string(s.substr(b, e == std::string_view::npos ? e : e - b));
}

std::string DeviceOf(const ssh_key::AuthorizedKey& k) {
  std::string word = FirstWord(k.comment);
  if (!protocol::ValidateDevice(word)) return "";
  return word;
}

// The client's side of the proof, spoken over the stream: one
// auth.sign-request, one auth.sign-response.
class StreamSignOracle final : public tenant_auth::SignOracle {
 public:
  StreamSignOracle(Stream& stream, const protocol::AuthHello& hello) : stream_(stream), hello_(hello) {}

  errors::Result<std::vector<ssh_key::PublicKey>> PublicKeys(const context::Context&) override {
    if (parsed_) return *parsed_;
    std::vector<ssh_key::PublicKey> keys;
    for (const auto& line : hello_.pubkeys) {
      auto k = ParseOffered(line);
      if (!k) return errors::Fail(gofmt::Errorf("serve: parse offered pubkey: %w", k.error()));
      keys.push_back(k->key);
    }
    parsed_ = keys;
    return keys;
  }

  errors::Result<std::string> Sign(const context::Context& ctx, const ssh_key::PublicKey& key,
                                   std::string_view data) override {
    if (!parsed_) return errors::Fail(tenant_auth::ErrNoSuchKey);
    auto it = std::find(parsed_->begin(), parsed_->end(), key);
    if (!key.valid() || it == parsed_->end()) return errors::Fail(tenant_auth::ErrNoSuchKey);
    // The flow asks once; a second round would hand a client a second
    // challenge to answer within one handshake.
    if (signed_) return errors::Fail(ErrSecondSignature);
    signed_ = true;
    challenged_fp_ = key.Fingerprint();
    if (ctx.Done()) return errors::Fail(ctx.Err());
    protocol::AuthSignRequest req{key.AuthorizedForm(), std::vector<std::uint8_t>(data.begin(), data.end())};
    if (auto st = protocol::WriteAuth(stream_, protocol::KindSignRequest, req); !st) {
      return errors::Fail(gofmt::Errorf("serve: write sign request: %w", st.error()));
    }
    protocol::AuthSignResponse resp;
    if (auto st = protocol::ReadAuthExpect(stream_, protocol::KindSignResponse, &resp); !st) {
      return errors::Fail(gofmt::Errorf("serve: read sign response: %w", st.error()));
    }
    if (!resp.err.empty()) return errors::Fail(gofmt::Errorf("serve: client sign error: %s", resp.err));
    if (resp.sig.empty()) return errors::Fail(errors::New("serve: client returned an empty signature"));
    return std::string(resp.sig.begin(), resp.sig.end());
  }

  const std::string& challenged_fp() const { return challenged_fp_; }

 private:
  Stream& stream_;
  const protocol::AuthHello& hello_;
  std::optional<std::vector<ssh_key::PublicKey>> parsed_;
  bool signed_ = false;
  std::string challenged_fp_;
};

// One pass of the handshake over one stream.
class Exchange {
 public:
  Exchange(const context::Context& ctx, Stream& stream, const AuthConfig& cfg)
      : ctx_(ctx), stream_(stream), cfg_(cfg), oracle_(stream, hello_) {}

  errors::Result<Authenticated> Run() {
    if (auto st = protocol::ReadAuthExpect(stream_, protocol::KindHello, &hello_); !st) {
      return Refuse(kBadHello, gofmt::Errorf("serve: read auth hello: %w", st.error()));
    }
    const std::int64_t version = hello_.v <= 1 ? hello_.v : 1;
    if (hello_.pubkeys.size() > protocol::MaxHelloKeys) {
      return Refuse(kTooManyKeys, gofmt::Errorf("serve: hello offered %d keys, max %d", hello_.pubkeys.size(),
                                                protocol::MaxHelloKeys));
    }
    if (auto st = tenant_store::ValidateUsername(hello_.user); !st) {
      return Refuse(kAuthFailed, gofmt::Errorf("serve: validate hello user: %w", st.error()));
    }
    const std::string& user = hello_.user;
    refusal_.user = user;

    auto trust = ResolveTrust();
    if (!trust) return errors::Fail(trust.error());

    auto key = tenant_auth::Authenticate(ctx_, user, cfg_.instance_id, *trust, oracle_);
    if (!key && errors::Is(key.error(), tenant_auth::ErrKeyNotTrusted) && cfg_.knock) {
      if (hello_.pubkeys.size() != 1) {
        return Refuse(kAuthFailed,
                      gofmt::Errorf("serve: knock refused: hello offered %d keys, knock requires exactly 1",
                                    hello_.pubkeys.size()));
      }
      auto proven = tenant_auth::ProvePossession(ctx_, user, cfg_.instance_id, oracle_);
      if (proven) return AnswerKnock(*proven, version);
      refusal_.proof_err = proven.error();
    }
    if (!key) return Refuse(kAuthFailed, gofmt::Errorf("serve: authenticate %q: %w", user, key.error()));

    const box_names::Names names = box_names::Read(ConfigDir());
    return Succeed(*key, version, TakeBoxName(names.Identity()), names);
  }

 private:
  errors::Result<tenant_auth::TrustList> ResolveTrust() {
    auto got = cfg_.trust ? cfg_.trust(hello_.user) : errors::Result<Trust>(Trust{});
    if (!got) {
      return Refuse(kAuthFailed, gofmt::Errorf("serve: resolve trust for %q: %w", hello_.user, got.error()));
    }
    if (!got->foreign) return tenant_auth::NewTrustList(got->keys);
    const ForeignPeer& peer = *got->foreign;
    tenant_auth::TrustList list = tenant_auth::NewTrustList(peer.Keys);
    for (const auto& line : hello_.pubkeys) {
      auto k = ParseOffered(line);
      if (k && list.Contains(k->key)) return list;
    }
    // Nothing is said to a peer of another uid that holds no key of the
    // account: not even that the account exists.
    return Refuse("", gofmt::Errorf("serve: refuse %q with no reply, no trusted key offered: %w: %w", hello_.user,
                                    ErrPeerNotAccount, errors::New(peer.Text())));
  }

  errors::Result<Authenticated> AnswerKnock(const ssh_key::PublicKey& key, std::int64_t version) {
    const std::string fp = key.Fingerprint();
    refusal_.key_fp = fp;
    std::string device;
    if (auto k = ParseOffered(hello_.pubkeys.front()); k) device = DeviceOf(*k);
    auto st = cfg_.knock(hello_.user, key, device);
    if (!st && errors::Is(st.error(), ErrKnockEnrolled)) {
      // Enrolled this very moment: no per-account name for the box yet.
      const box_names::Names names = box_names::Read(ConfigDir());
      return Succeed(key, version, names.Identity(), names);
    }
    if (!st) {
      return Refuse(kAuthFailed,
                    gofmt::Errorf("serve: knock by %s for %q not recorded: %w", fp, hello_.user, st.error()));
    }
    return Refuse("key " + fp + " pending approval",
                  gofmt::Errorf("serve: untrusted key %s recorded pending for %q", fp, hello_.user));
  }

  // The name the client knows this box by, per account, when it tells us
  // (only for this box's own fingerprint); else the stored one or the
  // box's default name.
  box_identity::Identity TakeBoxName(const box_identity::Identity& own) {
    if (cfg_.box_names == nullptr) return own;
    const box_identity::Identity stored = cfg_.box_names->Load(hello_.user);
    const std::string claimed = box_identity::ValidName(hello_.box_name) ? hello_.box_name : "";
    if (!own.BoxFP.empty() && hello_.box_fp == own.BoxFP && !claimed.empty()) {
      const box_identity::Identity want{own.BoxFP, claimed};
      if (stored != want) {
        auto st = cfg_.box_names->Store(hello_.user, want);
        if (st) return want;
        log::Warn("vormeld: could not store the client's name for this box",
                  {{"user", hello_.user}, {"err", st.error()}});
      }
    }
    return own.NamedBy(stored);
  }

  errors::Result<Authenticated> Succeed(const ssh_key::PublicKey& key, std::int64_t version,
                                        const box_identity::Identity& box, const box_names::Names& names) {
    const std::string& user = hello_.user;
    protocol::AuthResult res;
    res.ok = true;
    res.v = 1;
    res.server_version = cfg_.server_version;
    if (cfg_.upload_root) res.upload_root = cfg_.upload_root(user);
    if (cfg_.aqua_first) res.aqua_first = cfg_.aqua_first(user);
    res.box_fp = box.BoxFP;
    res.box_name = box.BoxName;
    res.host_fp = protocol::HostFP(cfg_.instance_id);
    if (cfg_.advertise) res.extensions = protocol::FitExtensions(cfg_.advertise(user));
    res.box_default_name = names.DefaultName;
    res.box_aliases = names.Aliases;
    if (auto st = protocol::WriteAuth(stream_, protocol::KindResult, res); !st) {
      return errors::Fail(gofmt::Errorf("serve: write auth result: %w", st.error()));
    }
    return Authenticated{user, version, key, hello_};
  }

  // Answers (unless answer is empty), tells the audit hook, fails with err.
  std::unexpected<errors::Error> Refuse(std::string_view answer, errors::Error err) {
    if (!answer.empty()) {
      protocol::AuthResult res;
      res.error = std::string(answer);
      (void)protocol::WriteAuth(stream_, protocol::KindResult, res);  // the caller closes the stream anyway
    }
    if (cfg_.refused) {
      refusal_.answer = std::string(answer);
      refusal_.err = err;
      if (refusal_.key_fp.empty()) refusal_.key_fp = oracle_.challenged_fp();
      cfg_.refused(refusal_);
    }
    return errors::Fail(std::move(err));
  }

  std::string ConfigDir() const { return cfg_.config_dir.empty() ? paths::SystemEtc() : cfg_.config_dir; }

  const context::Context& ctx_;
  Stream& stream_;
  const AuthConfig& cfg_;
  protocol::AuthHello hello_;
  StreamSignOracle oracle_;
  Refusal refusal_;
};

}  // namespace

std::string ForeignPeer::Text() const { return gofmt::Sprintf("serve: peer uid %d is not account %q", UID, Account); }

errors::Result<Authenticated> AuthenticateStream(const context::Context& ctx, Stream& stream, const AuthConfig& cfg) {
  Exchange ex(ctx, stream, cfg);
  return ex.Run();
}

std::string OfferedDevice(const ssh_key::PublicKey& key, const protocol::AuthHello& hello) {
  if (!key.valid()) return "";
  for (const auto& line : hello.pubkeys) {
    auto k = ParseOffered(line);
    if (k && k->key == key) return DeviceOf(*k);
  }
  return "";
}

std::function<void(const Refusal&)> AuditRefusals(std::string data_dir, std::string client_ip) {
  return [data_dir = std::move(data_dir), client_ip = std::move(client_ip)](const Refusal& r) {
    std::string reason = r.err ? r.err.Text() : std::string(r.answer);
    if (r.proof_err) reason += "; possession proof: " + r.proof_err.Text();
    audit::Recorder(data_dir, r.user, "", client_ip).AuthRefused(r.key_fp, reason);
  };
}

PreAuthLimit::Slot::~Slot() {
  if (limit_ == nullptr) return;
  std::lock_guard lock(limit_->mu_);
  --limit_->used_;
}

std::optional<PreAuthLimit::Slot> PreAuthLimit::TryTake() {
  std::lock_guard lock(mu_);
  if (used_ >= max_) return std::nullopt;
  ++used_;
  return Slot(this);
}

std::size_t PreAuthLimit::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

errors::Result<Authenticated> Handshake(const context::Context& ctx, Stream& stream, PreAuthLimit& limit,
                                        const AuthConfig& cfg, std::chrono::nanoseconds timeout) {
  auto slot = limit.TryTake();
  if (!slot) {
    stream.Close();
    return errors::Fail(ErrTooManyUnauthenticated);
  }
  auto deadline = context::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  stream.SetDeadline(deadline);
  auto got = AuthenticateStream(ctx, stream, cfg);
  if (!got) {
    stream.Close();
    return got;
  }
  stream.SetDeadline(std::nullopt);
  return got;
}

}  // namespace vormel::serve
