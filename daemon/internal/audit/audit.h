// The account's audit log: one JSON line per security-relevant event, filed
// per caller key and UTC day under the data directory
// (audit/<key>/<yyyy-mm-dd>/audit.jsonl), and the per-session transfer
// counters the session list shows. Writing never fails the caller: a
// problem is one WARN line and the event is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/grant.h"
#include "daemon/internal/session_transfer/session_transfer.h"

namespace vormel::audit {

// One audit line; every key but ts, ev and fp is left out when empty.
struct Event {
  std::int64_t ts = 0;
  std::string ev;
  std::string fp;
  std::string client_ip;
  std::string sid;
  std::string user;
  std::string by;
  std::string kind;
  std::string version;
  std::string reason;
  std::string closed_reason;
  std::int64_t duration_s = 0;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string dest;
  std::string path;
  std::int64_t size = 0;
  std::optional<json::Int> exit_code;
  std::string ext;
  std::string op;
  std::string action;
  std::string scope;
  std::string from;
  std::string to;
  std::string rule;
  std::string grant_id;
  std::vector<std::string> grant_ids;
  std::optional<bool> allowed;
  std::optional<protocol::Grant> grant;
  std::string harness;
  std::string permission;
  std::string key;
  json::Int count = 0;
  std::optional<json::Int> peer_uid;

  VORMEL_JSON(Event, "audit.event", json::F(&S::ts, "ts"), json::F(&S::ev, "ev"), json::F(&S::fp, "fp"),
              json::F(&S::client_ip, "client_ip", json::OmitEmpty), json::F(&S::sid, "sid", json::OmitEmpty),
              json::F(&S::user, "user", json::OmitEmpty), json::F(&S::by, "by", json::OmitEmpty),
              json::F(&S::kind, "kind", json::OmitEmpty), json::F(&S::version, "version", json::OmitEmpty),
              json::F(&S::reason, "reason", json::OmitEmpty),
              json::F(&S::closed_reason, "closed_reason", json::OmitEmpty),
              json::F(&S::duration_s, "duration_s", json::OmitEmpty),
              json::F(&S::bytes_in, "bytes_in", json::OmitEmpty), json::F(&S::bytes_out, "bytes_out", json::OmitEmpty),
              json::F(&S::dest, "dest", json::OmitEmpty), json::F(&S::path, "path", json::OmitEmpty),
              json::F(&S::size, "size", json::OmitEmpty), json::F(&S::exit_code, "exit_code", json::OmitEmpty),
              json::F(&S::ext, "ext", json::OmitEmpty), json::F(&S::op, "op", json::OmitEmpty),
              json::F(&S::action, "action", json::OmitEmpty), json::F(&S::scope, "scope", json::OmitEmpty),
              json::F(&S::from, "from", json::OmitEmpty), json::F(&S::to, "to", json::OmitEmpty),
              json::F(&S::rule, "rule", json::OmitEmpty), json::F(&S::grant_id, "grant_id", json::OmitEmpty),
              json::F(&S::grant_ids, "grant_ids", json::OmitEmpty), json::F(&S::allowed, "allowed", json::OmitEmpty),
              json::F(&S::grant, "grant", json::OmitEmpty), json::F(&S::harness, "harness", json::OmitEmpty),
              json::F(&S::permission, "permission", json::OmitEmpty), json::F(&S::key, "key", json::OmitEmpty),
              json::F(&S::count, "count", json::OmitEmpty), json::F(&S::peer_uid, "peer_uid", json::OmitEmpty));
};

// The key folder's name: "SHA256:" dropped, bytes other than letters,
// digits, '.', '_' and '-' made '_', and "unknown" for "", "." and "..".
std::string sanitizeFP(std::string_view fp);

using Decision = protocol::PolicyCheckResponse;

class Recorder {
 public:
  Recorder(std::string data_dir, std::string user, std::string fp, std::string client_ip,
           std::function<std::int64_t()> now = {});

  std::int64_t Now() const { return now_(); }

  void Attach(std::string_view sid, std::string_view by, std::string_view kind, std::string_view version);
  void SessionRefused(std::string_view sid, std::string_view op);
  void Detach(std::string_view sid, std::string_view reason, std::string_view closed_reason, std::int64_t duration_s,
              std::int64_t bytes_in, std::int64_t bytes_out);
  void Upload(std::string_view sid, std::string_view dest, std::int64_t size);
  void Download(std::string_view sid, std::string_view path, std::int64_t size);
  void Exec(std::string_view by, std::string_view path, std::optional<int> exit_code, std::string_view reason);
  void CallerClassed(std::string_view from, std::string_view kind, std::string_view reason);
  // A stream whose handshake did not log it in: key is the fingerprint of
  // the key it offered for proof, if any (a recorder for refusals has no
  // proven key of its own), peer_uid the local peer's uid when known.
  void AuthRefused(std::string_view key, std::string_view reason, std::optional<std::uint32_t> peer_uid = std::nullopt);
  // The count of refusals of one peer that a RefusalLimit kept out of the
  // log.
  void AuthRefusalsSkipped(std::optional<std::uint32_t> peer_uid, std::int64_t count);
  void DeviceApproved(std::string_view by, std::string_view key);
  void DeviceApproveRefused(std::string_view by, std::string_view key, std::string_view reason);
  void DeviceConnsClosed(std::string_view by, std::string_view key, std::string_view reason, int count);
  void ExtBegin(std::string_view ext, std::string_view op, std::string_view action, std::string_view version,
                std::string_view scope);
  void ExtEnd(std::string_view ext, std::string_view op, std::string_view action, std::string_view reason,
              std::int64_t duration_s, std::int64_t bytes_in, std::int64_t bytes_out, std::optional<int> exit_code);
  void ExtRefused(std::string_view ext, std::string_view op, std::string_view action, std::string_view reason,
                  std::string_view path);
  void PolicyCheck(std::string_view from, std::string_view to, std::string_view op, const Decision& d);
  void PolicyDecision(std::string_view from, std::string_view to, std::string_view op, const Decision& d);
  void GrantsDropped(std::string_view from, const std::vector<protocol::Grant>& grants);
  void GrantRefused(std::string_view from, std::string_view op, std::string_view grant_id, std::string_view reason);

  void Harness(std::string_view ev, std::string_view harness, std::string_view by);
  void HarnessOutcome(std::string_view ev, std::string_view harness, std::string_view by, std::string_view reason);
  void Grant(std::string_view ev, std::string_view from, const protocol::Grant& grant);
  void GrantEnded(std::string_view ev, std::string_view from, std::string_view reason, const protocol::Grant& grant);
  void SessionDecision(std::string_view ev, std::string_view sid, std::string_view from, std::string_view to,
                       const Decision& d);
  void HarnessDecision(std::string_view ev, std::string_view harness, std::string_view from, std::string_view to,
                       std::string_view op, const Decision& d);
  void HarnessPermission(std::string_view ev, std::string_view harness, std::string_view permission,
                         std::string_view to, std::string_view reason);

  // The session's transfer counters, or nothing (not a session id, no file,
  // or an unreadable one, which is logged).
  std::optional<session_transfer::Xfer> LoadXfer(std::string_view sid) const;

 private:
  Event Base(std::string_view ev, bool with_user) const;
  void Write(Event e) const;
  void BumpXfer(std::string_view sid, const std::function<void(session_transfer::Xfer&)>& change) const;
  std::string XferPath(std::string_view sid) const;

  std::string data_dir_, user_, fp_, client_ip_;
  std::function<std::int64_t()> now_;
};

// Bounds the auth.refused lines that peers can make an account's audit log
// take, since any local account and any gateway client can be refused. Per
// peer (its uid, else the client address of a relayed stream) the first
// per_peer refusals of each window are written; the rest are counted, and
// the count is told in one skipped line once the peer's window is over (at
// the next refusal of any peer). Peers that find the table full share one
// entry, so at most (peers + 1) * (per_peer + 1) lines go in per window.
class RefusalLimit {
 public:
  struct Options {
    int per_peer = 5;
    std::int64_t window_s = 60;
    std::size_t peers = 64;
  };
  // now: seconds on any steady scale (default: the monotonic clock).
  explicit RefusalLimit(Options o, std::function<std::int64_t()> now = {});
  RefusalLimit() : RefusalLimit(Options{}) {}
  RefusalLimit(const RefusalLimit&) = delete;
  RefusalLimit& operator=(const RefusalLimit&) = delete;

  struct Skipped {
    std::optional<std::uint32_t> uid;
    std::string client_ip;
    std::int64_t count = 0;
  };
  struct Verdict {
    bool write = false;            // this refusal's own line goes in
    std::vector<Skipped> skipped;  // counts of ended windows, to write first
  };
  Verdict Admit(std::optional<std::uint32_t> uid, std::string_view client_ip);

 private:
  struct Peer {
    std::optional<std::uint32_t> uid;
    std::string client_ip;
    std::int64_t since = 0;
    int written = 0;
    std::int64_t skipped = 0;
  };
  Peer& Find(std::optional<std::uint32_t> uid, std::string_view client_ip, std::int64_t now);

  Options o_;
  std::function<std::int64_t()> now_;
  std::mutex mu_;
  std::vector<Peer> peers_;
  Peer others_;  // every peer that found the table full
};

// The child's one RefusalLimit, shared by every stream it serves.
RefusalLimit& ProcessRefusalLimit();

}  // namespace vormel::audit
