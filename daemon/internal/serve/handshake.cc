/*
 * Authenticates a client stream on the server side. Exchange reads and checks the hello, then
 * resolves the account's trust list. It runs tenant_auth's possession proof through
 * StreamSignOracle, which turns the single signing request into one auth.sign-request/response
 * round on the same stream. Every path ends in Succeed (one ok auth.result) or in Refuse (an error
 * result unless the answer is empty, then the refused hook). Handshake wraps this in a
 * PreAuthLimit slot and a stream deadline; PreAuthLimit keeps shared and reserved counts under one
 * mutex and wakes its waiters when a Slot is destroyed.
 */
#include "daemon/internal/serve/handshake.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/device_records.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"
#include "daemon/internal/tenant_store/username.h"

namespace vormel::serve {

// AnswerKnock matches it with errors::Is, so a knock hook that returns it turns the handshake into
// a success rather than a refusal.
const errors::Error ErrKnockEnrolled = errors::New("serve: knock enrolled the proven key");
const errors::Error ErrPeerNotAccount = errors::New("serve: the peer is not the account it names");
const errors::Error ErrTooManyUnauthenticated = errors::New("serve: too many connections authenticating");

namespace {

// Returned by StreamSignOracle::Sign when it is asked a second time within one Exchange.
const errors::Error ErrSecondSignature = errors::New("serve: one signature round per handshake");

// One offered entry as one authorized_keys line: options and a comment may
// come with the key, but a second line may not ride along.
errors::Result<ssh_key::AuthorizedKey> ParseOffered(std::string_view line) {
  // A newline anywhere in the entry, even a trailing one, fails it before parsing, so
  // ParseAuthorizedKey only ever sees a single line.
  if (line.find('\n') != std::string_view::npos) {
    return errors::Fail(errors::WrapSuffix(ssh_key::ErrNoKey, "offered entry spans lines"));
  }
  return ssh_key::ParseAuthorizedKey(line);
}

// Skips leading spaces and tabs and stops at the next one, so "  laptop main" gives "laptop"; an
// empty or all-blank string gives "". When no blank follows the word, npos as the count takes the
// rest of s.
std::string FirstWord(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_first_of(" \t", b);
  return std::string(s.substr(b, e == std::string_view::npos ? e : e - b));
}

// A missing comment, or a first word that protocol::ValidateDevice rejects, yields an empty device
// and never part of a word.
std::string DeviceOf(const ssh_key::AuthorizedKey& k) {
  std::string word = FirstWord(k.comment);
  if (!protocol::ValidateDevice(word)) return "";
  return word;
}

// The client's side of the proof, spoken over the stream: one
// auth.sign-request, one auth.sign-response.
class StreamSignOracle final : public tenant_auth::SignOracle {
 public:
  // Holds references only. In Exchange, hello refers to the Exchange's own hello_, which ReadHello
  // fills after this constructor runs, so the offered keys are read only when PublicKeys is
  // called.
  StreamSignOracle(Stream& stream, const protocol::AuthHello& hello) : stream_(stream), hello_(hello) {}

  // Parses the offered lines in order; the first bad line fails the whole call and leaves parsed_
  // unset, so a later call parses again. Once every line parses, the list is cached and returned
  // by every later call.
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
    // Sign accepts only keys from the cached offered list, so PublicKeys must have succeeded
    // first; otherwise the answer is ErrNoSuchKey.
    if (!parsed_) return errors::Fail(tenant_auth::ErrNoSuchKey);
    auto it = std::find(parsed_->begin(), parsed_->end(), key);
    if (!key.valid() || it == parsed_->end()) return errors::Fail(tenant_auth::ErrNoSuchKey);
    // The flow asks once; a second round would hand a client a second
    // challenge to answer within one handshake.
    if (signed_) return errors::Fail(ErrSecondSignature);
    // The round is spent and the fingerprint recorded before any I/O, so a failed write or read
    // still counts as the one round, and Refuse can still report which key was challenged.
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
    // Nothing here checks the signature against key; the bytes are returned as the client sent
    // them.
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
  // hello_ is declared before oracle_, so the reference the oracle takes is to an object that has
  // already been constructed.
  Exchange(const context::Context& ctx, Stream& stream, const AuthConfig& cfg)
      : ctx_(ctx), stream_(stream), cfg_(cfg), oracle_(stream, hello_) {}

  // AuthenticateStream uses this; Handshake calls ReadHello and Rest separately so that it can
  // take a slot between them.
  errors::Result<Authenticated> Run() {
    if (auto st = ReadHello(); !st) return errors::Fail(st.error());
    return Rest();
  }

  // The hello, read and judged; refused when it is no good.
  errors::Status ReadHello() {
    // A failed read, or a message that is not a hello, is answered kBadHello.
    if (auto st = protocol::ReadAuthExpect(stream_, protocol::KindHello, &hello_); !st) {
      return Refuse(kBadHello, gofmt::Errorf("serve: read auth hello: %w", st.error()));
    }
    if (hello_.pubkeys.size() > protocol::MaxHelloKeys) {
      return Refuse(kTooManyKeys, gofmt::Errorf("serve: hello offered %d keys, max %d", hello_.pubkeys.size(),
                                                protocol::MaxHelloKeys));
    }
    // refusal_.user is set only after all three checks pass, so a refused hello with a bad name is
    // audited with an empty user.
    if (auto st = tenant_store::ValidateUsername(hello_.user); !st) {
      return Refuse(kAuthFailed, gofmt::Errorf("serve: validate hello user: %w", st.error()));
    }
    refusal_.user = hello_.user;
    return errors::Ok();
  }

  const std::string& User() const { return hello_.user; }

  // The rest of the exchange, once the hello passed.
  errors::Result<Authenticated> Rest() {
    // For example, v 0 stays 0, v 1 stays 1 and v 5 becomes 1; a negative v passes through
    // unchanged.
    const std::int64_t version = hello_.v <= 1 ? hello_.v : 1;
    const std::string& user = hello_.user;

    auto trust = ResolveTrust();
    if (!trust) return errors::Fail(trust.error());

    auto key = tenant_auth::Authenticate(ctx_, user, cfg_.instance_id, *trust, oracle_);
    // The knock path opens only when the key is untrusted and a knock hook is configured. If the
    // proof succeeds, AnswerKnock decides the outcome; if it fails, the proof error goes to
    // refusal_.proof_err and the refusal keeps the trust-list error.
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

    // The box's names are read again on each success, from ConfigDir.
    const box_names::Names names = box_names::Read(ConfigDir());
    return Succeed(*key, version, TakeBoxName(names.Identity()), names);
  }

 private:
  errors::Result<tenant_auth::TrustList> ResolveTrust() {
    // With no trust source the account's list is empty.
    auto got = cfg_.trust ? cfg_.trust(hello_.user) : errors::Result<Trust>(Trust{});
    if (!got) {
      return Refuse(kAuthFailed, gofmt::Errorf("serve: resolve trust for %q: %w", hello_.user, got.error()));
    }
    // A foreign peer is checked against the account's enrolled keys. Offered lines that do not
    // parse are skipped, and the first parsed key found in that list lets the peer through.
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
    // Set here so that the refusal records the knocked key and not only the challenged one.
    refusal_.key_fp = fp;
    std::string device;
    // Rest has already checked that exactly one line was offered, so front() exists.
    if (auto k = ParseOffered(hello_.pubkeys.front()); k) device = DeviceOf(*k);
    auto st = cfg_.knock(hello_.user, key, device);
    // A freshly enrolled key takes the box's default identity; TakeBoxName is not consulted.
    if (!st && errors::Is(st.error(), ErrKnockEnrolled)) {
      // Enrolled this very moment: no per-account name for the box yet.
      const box_names::Names names = box_names::Read(ConfigDir());
      return Succeed(key, version, names.Identity(), names);
    }
    if (!st) {
      return Refuse(kAuthFailed,
                    gofmt::Errorf("serve: knock by %s for %q not recorded: %w", fp, hello_.user, st.error()));
    }
    // Even a knock that was recorded ends in a refusal, but its answer tells the client which
    // fingerprint awaits approval.
    return Refuse("key " + fp + " pending approval",
                  gofmt::Errorf("serve: untrusted key %s recorded pending for %q", fp, hello_.user));
  }

  // The name the client knows this box by, per account, when it tells us
  // (only for this box's own fingerprint); else the stored one or the
  // box's default name.
  box_identity::Identity TakeBoxName(const box_identity::Identity& own) {
    // The client's claimed name is stored only when its box_fp equals this box's non-empty
    // fingerprint and the name is valid, and only if it differs from what is stored. If the store
    // fails, the failure is logged and the stored name is used instead.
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
    // The result always carries v 1, whatever v the hello sent.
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
    // The hello is copied into the result, so it outlives this Exchange.
    return Authenticated{user, version, key, hello_};
  }

  // Answers (unless answer is empty), tells the audit hook, fails with err.
  std::unexpected<errors::Error> Refuse(std::string_view answer, errors::Error err) {
    // An empty answer sends nothing at all. The audit hook is still called, and the error still
    // goes back to the caller.
    if (!answer.empty()) {
      protocol::AuthResult res;
      res.error = std::string(answer);
      (void)protocol::WriteAuth(stream_, protocol::KindResult, res);  // the caller closes the stream anyway
    }
    if (cfg_.refused) {
      refusal_.answer = std::string(answer);
      refusal_.err = err;
      // When no knock set key_fp, the fingerprint of the challenged key is used; it stays empty if
      // no challenge was made.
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

// Sets no deadline, takes no slot and does not close the stream on failure.
errors::Result<Authenticated> AuthenticateStream(const context::Context& ctx, Stream& stream, const AuthConfig& cfg) {
  Exchange ex(ctx, stream, cfg);
  return ex.Run();
}

// An invalid key gives "". Otherwise the device comes from the first offered line that parses and
// carries this exact key.
std::string OfferedDevice(const ssh_key::PublicKey& key, const protocol::AuthHello& hello) {
  if (!key.valid()) return "";
  for (const auto& line : hello.pubkeys) {
    auto k = ParseOffered(line);
    if (k && k->key == key) return DeviceOf(*k);
  }
  return "";
}

std::function<void(const Refusal&)> AuditRefusals(std::string data_dir, std::string client_ip,
                                                  std::optional<std::uint32_t> peer_uid, audit::RefusalLimit* limit) {
  // limit is used through a raw pointer, so it must outlive the returned hook. Skipped counts are
  // written even when this refusal itself is not admitted. The reason is the error text, or the
  // answer when there is no error.
  return [data_dir = std::move(data_dir), client_ip = std::move(client_ip), peer_uid, limit](const Refusal& r) {
    audit::RefusalLimit::Verdict v{.write = true, .skipped = {}};
    if (limit != nullptr) v = limit->Admit(peer_uid, client_ip);
    for (const auto& s : v.skipped) audit::Recorder(data_dir, "", "", s.client_ip).AuthRefusalsSkipped(s.uid, s.count);
    if (!v.write) return;
    std::string reason = r.err ? r.err.Text() : std::string(r.answer);
    if (r.proof_err) reason += "; possession proof: " + r.proof_err.Text();
    audit::Recorder(data_dir, r.user, "", client_ip).AuthRefused(r.key_fp, reason, peer_uid);
  };
}

// The "uid " and "account " prefixes keep the two kinds of source apart in by_source_.
PreAuthSource PreAuthSource::ForUID(std::uint32_t uid, bool owner) { return {"uid " + std::to_string(uid), owner}; }

// An account source is never the owner, so it cannot use the reserved slots.
PreAuthSource PreAuthSource::ForAccount(std::string_view account) { return {"account " + std::string(account), false}; }

// A moved-from Slot has a null limit_, so each slot is released exactly once.
PreAuthLimit::Slot::~Slot() {
  if (limit_ != nullptr) limit_->Release(key_, reserved_);
}

// Counts change under the lock and waiters are notified after it is released. A source's entry is
// erased when its count reaches zero, which keeps by_source_ from growing.
void PreAuthLimit::Release(const std::string& key, bool reserved) {
  {
    std::lock_guard lock(mu_);
    if (reserved) {
      --reserved_used_;
    } else {
      --shared_used_;
      auto it = by_source_.find(key);
      if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
    }
  }
  cv_.notify_all();
}

std::optional<PreAuthLimit::Slot> PreAuthLimit::TryTakeLocked(const PreAuthSource& from) {
  // reserved is capped at max, so max - reserved never underflows. For example, max 64 and
  // reserved 16 leave 48 shared slots; reserved 80 with max 64 leaves none. An owner falls back to
  // the shared slots once the reserved ones are taken.
  const std::size_t reserved = std::min(opts_.reserved, opts_.max);
  if (from.owner && reserved_used_ < reserved) {
    ++reserved_used_;
    return Slot(this, "", true);
  }
  if (shared_used_ >= opts_.max - reserved) return std::nullopt;
  // operator[] inserts a zero entry for a new source; TryTake and Take erase it again when no slot
  // is granted.
  std::size_t& held = by_source_[from.key];
  if (held >= opts_.per_source) return std::nullopt;
  ++held;
  ++shared_used_;
  return Slot(this, from.key, false);
}

std::optional<PreAuthLimit::Slot> PreAuthLimit::TryTake(const PreAuthSource& from) {
  std::lock_guard lock(mu_);
  auto slot = TryTakeLocked(from);
  if (!slot && by_source_.contains(from.key) && by_source_[from.key] == 0) by_source_.erase(from.key);
  return slot;
}

std::optional<PreAuthLimit::Slot> PreAuthLimit::Take(const context::Context& ctx, const PreAuthSource& from,
                                                     context::Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (auto slot = TryTakeLocked(from)) return slot;
  auto drop_empty = [&] {
    if (auto it = by_source_.find(from.key); it != by_source_.end() && it->second == 0) by_source_.erase(it);
  };
  // operator[] inserts a zero entry here as well; both early-return and exit paths erase it when
  // it is zero.
  std::size_t& mine = waiting_by_source_[from.key];
  // Beyond either waiting cap the caller fails at once and does not wait.
  if (waiting_ >= opts_.max_waiting || mine >= opts_.max_waiting_per_source) {
    if (mine == 0) waiting_by_source_.erase(from.key);
    drop_empty();
    return std::nullopt;
  }
  ++waiting_;
  ++mine;
  // The wait never exceeds opts_.wait. For example, with a 30 s until and a 10 s wait, it gives up
  // after 10 s.
  until = std::min(until, context::Clock::now() + opts_.wait);
  std::optional<Slot> slot;
  for (;;) {
    if (auto got = TryTakeLocked(from)) {
      slot.emplace(std::move(*got));
      break;
    }
    if (ctx.Done() || context::Clock::now() >= until) break;
    // Short naps, so that an ended context is seen without a wake of its own.
    cv_.wait_until(lock, std::min(until, context::Clock::now() + std::chrono::milliseconds(100)));
  }
  --waiting_;
  if (--waiting_by_source_[from.key] == 0) waiting_by_source_.erase(from.key);
  if (!slot) drop_empty();
  return slot;
}

std::size_t PreAuthLimit::InUse() const {
  std::lock_guard lock(mu_);
  return shared_used_ + reserved_used_;
}

std::size_t PreAuthLimit::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t PreAuthLimit::InUseBy(const PreAuthSource& from) const {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(from.key);
  return it == by_source_.end() ? 0 : it->second;
}

namespace {

// The answer of a stream that found no slot: readable, so the client can
// retry, and the same for every source (nothing about the account is known
// or told).
std::unexpected<errors::Error> Busy(Stream& stream, const PreAuthSource& from) {
  // The answer is written before the close, so the client can read kBusy and retry.
  protocol::AuthResult res;
  res.error = std::string(kBusy);
  (void)protocol::WriteAuth(stream, protocol::KindResult, res);  // closed just below either way
  stream.Close();
  // Rate-limited per source: a flood makes a few lines and a count.
  log::Repeated().Warn("serve: handshake refused, no free slot " + from.key, "serve: handshake refused, no free slot",
                       {{"source", from.key}});
  return errors::Fail(ErrTooManyUnauthenticated);
}

}  // namespace

errors::Result<Authenticated> Handshake(const context::Context& ctx, Stream& stream, PreAuthLimit& limit,
                                        const AuthConfig& cfg, std::chrono::nanoseconds timeout,
                                        std::optional<std::uint32_t> peer_uid) {
  // The earlier of now + timeout and the context's own deadline; the slot wait below is bounded by
  // the same deadline.
  auto deadline = context::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::optional<PreAuthLimit::Slot> slot;
  if (peer_uid) {
    // The owner is a peer whose uid equals the process's effective uid; only it may take the
    // reserved slots.
    const auto from = PreAuthSource::ForUID(*peer_uid, *peer_uid == osys::Geteuid());
    auto got = limit.Take(ctx, from, deadline);
    if (!got) return Busy(stream, from);
    slot.emplace(std::move(*got));
  }
  // The deadline is set only after a slot is held, so the time spent waiting counts against it.
  stream.SetDeadline(deadline);
  Exchange ex(ctx, stream, cfg);
  // Refuse has already answered; the stream is closed here.
  if (auto st = ex.ReadHello(); !st) {
    stream.Close();
    return errors::Fail(st.error());
  }
  // With no peer uid, the source is the account the validated hello names, so the slot can only be
  // taken after ReadHello.
  if (!slot) {
    const auto from = PreAuthSource::ForAccount(ex.User());
    auto got = limit.Take(ctx, from, deadline);
    if (!got) return Busy(stream, from);
    slot.emplace(std::move(*got));
  }
  // slot stays alive until this function returns, so Rest runs within the slot it took.
  auto got = ex.Rest();
  if (!got) {
    stream.Close();
    return got;
  }
  // The deadline covers only the handshake; a successful stream carries on without one.
  stream.SetDeadline(std::nullopt);
  return got;
}

}  // namespace vormel::serve
