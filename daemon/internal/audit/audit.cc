#include "daemon/internal/audit/audit.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::audit {

namespace {

constexpr std::string_view kGrantsDroppedReason =
    "an ended grant could not be recorded, so the issued grants file was dropped: these grants still apply until "
    "vormeld restarts, then end";

bool IsSessionID(std::string_view sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

void Fill(Event& e, const Decision& d) {
  e.rule = d.rule;
  e.grant_id = d.grant;
  e.allowed = d.allowed;
  e.reason = d.reason;
}

}  // namespace

std::string sanitizeFP(std::string_view fp) {
  if (fp.starts_with("SHA256:")) fp.remove_prefix(7);
  std::string out(fp);
  for (char& c : out) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

namespace {

// The day files last written, kept open between events (of any recorder
// of the process): an event then costs a check of the name and one write
// instead of a walk that opens four folders and the file. A file whose
// name leads elsewhere now (moved, removed, replaced, linked twice) is
// opened again by the safe walk.
class OpenDays {
 public:
  // The open file for path, or -1 (none, or its name no longer leads to it
  // alone: then it is closed).
  int Find(const std::string& path) {
    for (auto it = days_.begin(); it != days_.end(); ++it) {
      if (it->path != path) continue;
      struct stat now{};
      if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_nlink != 1 || now.st_dev != it->dev ||
          now.st_ino != it->ino) {
        days_.erase(it);
        return -1;
      }
      return it->fd.get();
    }
    return -1;
  }
  void Keep(std::string path, safe_file::Fd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return;
    if (days_.size() >= kKept) days_.erase(days_.begin());  // the oldest kept
    days_.push_back({std::move(path), std::move(fd), st.st_dev, st.st_ino});
  }
  void Drop(const std::string& path) {
    std::erase_if(days_, [&](const Day& d) { return d.path == path; });
  }
  std::mutex mu;

 private:
  static constexpr std::size_t kKept = 16;
  struct Day {
    std::string path;
    safe_file::Fd fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Day> days_;
};

OpenDays& Days() {
  static OpenDays* days = new OpenDays;  // used by recorders until the process ends
  return *days;
}

}  // namespace

Recorder::Recorder(std::string data_dir, std::string user, std::string fp, std::string client_ip,
                   std::function<std::int64_t()> now)
    : data_dir_(std::move(data_dir)),
      user_(std::move(user)),
      fp_(std::move(fp)),
      client_ip_(std::move(client_ip)),
      now_(now ? std::move(now) : WallSeconds) {}

Event Recorder::Base(std::string_view ev, bool with_user) const {
  Event e;
  e.ev = std::string(ev);
  if (with_user) e.user = user_;
  return e;
}

void Recorder::Write(Event e) const {
  e.ts = now_();
  e.fp = fp_;
  e.client_ip = client_ip_;
  const gotime::Civil day = gotime::ToCivil(gotime::Time::Unix(e.ts));
  const std::string date = fmt::format("{:04}-{:02}-{:02}", day.year, day.month, day.day);
  const std::string key = sanitizeFP(fp_);
  const std::string dir = data_dir_ + "/audit/" + key + "/" + date;
  const std::string file_path = dir + "/audit.jsonl";
  auto text = json::Marshal(e);
  if (!text) return log::Warn("audit: marshal", {{"err", text.error()}});
  OpenDays& days = Days();
  std::lock_guard lock(days.mu);
  if (const int fd = days.Find(file_path); fd >= 0) {
    if (auto st = safe_file::WriteLine(fd, *text, file_path); !st) {
      days.Drop(file_path);  // the next event opens the file afresh
      log::Warn("audit: write", {{"err", st.error()}});
    }
    return;
  }
  // The data directory is the serving account's own; everything below it
  // is walked without following a link, and a FIFO or a planted link at
  // the file's name cannot stall or redirect the append.
  const safe_file::Owners owners = safe_file::Owners::Of({osys::Geteuid(), 0});
  const safe_file::CreateOptions dir_opts{.mode = 0700, .hand_to = std::nullopt, .owners = owners};
  auto cur = safe_file::OpenTrustedDir(data_dir_);
  for (const std::string& elem : {std::string("audit"), key, date}) {
    if (!cur) break;
    auto next = safe_file::EnsureDirAt(cur->get(), elem, dir_opts);
    if (!next) {
      cur = errors::Fail(next.error());
      break;
    }
    cur = std::move(next->fd);
  }
  if (!cur) return log::Warn("audit: mkdir", {{"dir", dir}, {"err", cur.error()}});
  auto file =
      safe_file::OpenAppendAt(cur->get(), "audit.jsonl", {.mode = 0600, .hand_to = std::nullopt, .owners = owners});
  if (!file) return log::Warn("audit: open", {{"err", file.error()}});
  if (auto st = safe_file::WriteLine(file->fd.get(), *text, file_path); !st) {
    return log::Warn("audit: write", {{"err", st.error()}});
  }
  days.Keep(file_path, std::move(file->fd));
}

std::string Recorder::XferPath(std::string_view sid) const {
  auto path = tenant_store::TenantPath(data_dir_, user_, {"xfer", std::string(sid) + ".json"});
  return path ? *path : std::string();
}

void Recorder::BumpXfer(std::string_view sid, const std::function<void(session_transfer::Xfer&)>& change) const {
  if (!IsSessionID(sid)) return;
  const std::string path = XferPath(sid);
  if (path.empty()) return log::Warn("audit: xfer update", {{"sid", sid}, {"err", "bad account name"}});
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_()));
  if (auto st = session_transfer::Update(path, sid, now, change); !st) {
    log::Warn("audit: xfer update", {{"sid", sid}, {"err", st.error()}});
  }
}

std::optional<session_transfer::Xfer> Recorder::LoadXfer(std::string_view sid) const {
  if (!IsSessionID(sid)) return std::nullopt;
  const std::string path = XferPath(sid);
  if (path.empty()) return std::nullopt;
  auto got = session_transfer::Load(path);
  if (!got) {
    if (!errors::Is(got.error(), errors::ErrNotExist)) {
      log::Warn("audit: xfer sidecar unreadable", {{"sid", sid}, {"err", got.error()}});
    }
    return std::nullopt;
  }
  return *got;
}

void Recorder::Attach(std::string_view sid, std::string_view by, std::string_view kind, std::string_view version) {
  Event e = Base("attach", true);
  e.sid = sid;
  e.by = by;
  e.kind = kind;
  e.version = version;
  Write(std::move(e));
}

void Recorder::SessionRefused(std::string_view sid, std::string_view op) {
  Event e = Base("session_refused", true);
  e.sid = sid;
  e.op = op;
  e.reason = "stopped";
  Write(std::move(e));
}

void Recorder::Detach(std::string_view sid, std::string_view reason, std::string_view closed_reason,
                      std::int64_t duration_s, std::int64_t bytes_in, std::int64_t bytes_out) {
  Event e = Base("detach", false);
  e.sid = sid;
  e.reason = reason;
  e.closed_reason = closed_reason;
  e.duration_s = duration_s;
  e.bytes_in = bytes_in;
  e.bytes_out = bytes_out;
  Write(std::move(e));
  BumpXfer(sid, [&](session_transfer::Xfer& x) {
    x.BytesIn += bytes_in;
    x.BytesOut += bytes_out;
  });
}

void Recorder::Upload(std::string_view sid, std::string_view dest, std::int64_t size) {
  Event e = Base("upload", false);
  e.sid = sid;
  e.dest = dest;
  e.size = size;
  Write(std::move(e));
  BumpXfer(sid, [&](session_transfer::Xfer& x) {
    x.UploadCount++;
    x.UploadBytes += size;
  });
}

void Recorder::Download(std::string_view sid, std::string_view path, std::int64_t size) {
  Event e = Base("download", false);
  e.sid = sid;
  e.path = path;
  e.size = size;
  Write(std::move(e));
  BumpXfer(sid, [&](session_transfer::Xfer& x) {
    x.DownloadCount++;
    x.DownloadBytes += size;
  });
}

void Recorder::Exec(std::string_view by, std::string_view path, std::optional<int> exit_code, std::string_view reason) {
  Event e = Base("exec", true);
  e.by = by;
  e.path = path;
  if (exit_code) e.exit_code = *exit_code;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::CallerClassed(std::string_view from, std::string_view kind, std::string_view reason) {
  Event e = Base("caller.classed", true);
  e.from = from;
  e.kind = kind;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::DeviceApproved(std::string_view by, std::string_view key) {
  Event e = Base("device.approved", true);
  e.by = by;
  e.key = key;
  Write(std::move(e));
}

void Recorder::AuthRefused(std::string_view key, std::string_view reason, std::optional<std::uint32_t> peer_uid) {
  Event e = Base("auth.refused", true);
  e.key = key;
  e.reason = reason;
  if (peer_uid) e.peer_uid = json::Int(*peer_uid);
  Write(std::move(e));
}

void Recorder::AuthRefusalsSkipped(std::optional<std::uint32_t> peer_uid, std::int64_t count) {
  Event e = Base("auth.refused.skipped", false);
  e.reason = "more refusals of this peer than the audit log takes in a minute; these were not recorded";
  e.count = count;
  if (peer_uid) e.peer_uid = json::Int(*peer_uid);
  Write(std::move(e));
}

RefusalLimit::RefusalLimit(Options o, std::function<std::int64_t()> now) : o_(o), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  peers_.reserve(o_.peers);
}

RefusalLimit::Peer& RefusalLimit::Find(std::optional<std::uint32_t> uid, std::string_view client_ip, std::int64_t now) {
  for (Peer& p : peers_) {
    if (p.uid == uid && p.client_ip == client_ip) return p;
  }
  Peer fresh{uid, std::string(client_ip), now, 0, 0};
  if (peers_.size() < o_.peers) return peers_.emplace_back(std::move(fresh));
  // A peer with nothing in the current window holds nothing.
  for (Peer& p : peers_) {
    if (p.written == 0 && p.skipped == 0) return p = std::move(fresh);
  }
  return others_;
}

RefusalLimit::Verdict RefusalLimit::Admit(std::optional<std::uint32_t> uid, std::string_view client_ip) {
  const std::int64_t now = now_();
  std::lock_guard lock(mu_);
  Verdict v;
  auto roll = [&](Peer& p) {
    if (now - p.since < o_.window_s) return;
    if (p.skipped > 0) v.skipped.push_back(Skipped{p.uid, p.client_ip, p.skipped});
    p.since = now;
    p.written = 0;
    p.skipped = 0;
  };
  for (Peer& p : peers_) roll(p);
  roll(others_);
  Peer& p = Find(uid, client_ip, now);
  if (p.written < o_.per_peer) {
    ++p.written;
    v.write = true;
  } else {
    ++p.skipped;
  }
  return v;
}

RefusalLimit& ProcessRefusalLimit() {
  static RefusalLimit limit;
  return limit;
}

void Recorder::DeviceApproveRefused(std::string_view by, std::string_view key, std::string_view reason) {
  Event e = Base("device.approve_refused", true);
  e.by = by;
  e.key = key;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::DeviceConnsClosed(std::string_view by, std::string_view key, std::string_view reason, int count) {
  Event e = Base("device.conns_closed", true);
  e.by = by;
  e.key = key;
  e.reason = reason;
  e.count = count;
  Write(std::move(e));
}

void Recorder::ExtBegin(std::string_view ext, std::string_view op, std::string_view action, std::string_view version,
                        std::string_view scope) {
  Event e = Base("ext_begin", true);
  e.ext = ext;
  e.op = op;
  e.action = action;
  e.version = version;
  e.scope = scope;
  Write(std::move(e));
}

void Recorder::ExtEnd(std::string_view ext, std::string_view op, std::string_view action, std::string_view reason,
                      std::int64_t duration_s, std::int64_t bytes_in, std::int64_t bytes_out,
                      std::optional<int> exit_code) {
  Event e = Base("ext_end", true);
  e.ext = ext;
  e.op = op;
  e.action = action;
  e.reason = reason;
  e.duration_s = duration_s;
  e.bytes_in = bytes_in;
  e.bytes_out = bytes_out;
  if (exit_code) e.exit_code = *exit_code;
  Write(std::move(e));
}

void Recorder::ExtRefused(std::string_view ext, std::string_view op, std::string_view action, std::string_view reason,
                          std::string_view path) {
  Event e = Base("ext_refused", true);
  e.ext = ext;
  e.op = op;
  e.action = action;
  e.reason = reason;
  e.path = path;
  Write(std::move(e));
}

void Recorder::PolicyCheck(std::string_view from, std::string_view to, std::string_view op, const Decision& d) {
  Event e = Base("policy.check", true);
  e.from = from;
  e.to = to;
  e.op = op;
  Fill(e, d);
  Write(std::move(e));
}

void Recorder::PolicyDecision(std::string_view from, std::string_view to, std::string_view op, const Decision& d) {
  Event e = Base("policy.decide", true);
  e.from = from;
  e.to = to;
  e.op = op;
  Fill(e, d);
  Write(std::move(e));
}

void Recorder::GrantsDropped(std::string_view from, const std::vector<protocol::Grant>& grants) {
  Event e = Base("grant.dropped", true);
  e.from = from;
  for (const auto& g : grants) e.grant_ids.push_back(g.id);
  e.reason = kGrantsDroppedReason;
  Write(std::move(e));
}

void Recorder::GrantRefused(std::string_view from, std::string_view op, std::string_view grant_id,
                            std::string_view reason) {
  Event e = Base("grant.refused", true);
  e.from = from;
  e.op = op;
  e.grant_id = grant_id;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::Harness(std::string_view ev, std::string_view harness, std::string_view by) {
  Event e = Base(ev, true);
  e.by = by;
  e.harness = harness;
  Write(std::move(e));
}

void Recorder::HarnessOutcome(std::string_view ev, std::string_view harness, std::string_view by,
                              std::string_view reason) {
  Event e = Base(ev, true);
  e.by = by;
  e.harness = harness;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::Grant(std::string_view ev, std::string_view from, const protocol::Grant& grant) {
  Event e = Base(ev, true);
  e.from = from;
  e.grant_id = grant.id;
  e.grant = grant;
  Write(std::move(e));
}

void Recorder::GrantEnded(std::string_view ev, std::string_view from, std::string_view reason,
                          const protocol::Grant& grant) {
  Event e = Base(ev, true);
  e.from = from;
  e.grant_id = grant.id;
  e.grant = grant;
  e.reason = reason;
  Write(std::move(e));
}

void Recorder::SessionDecision(std::string_view ev, std::string_view sid, std::string_view from, std::string_view to,
                               const Decision& d) {
  Event e = Base(ev, true);
  e.sid = sid;
  e.from = from;
  e.to = to;
  e.op = "text";
  Fill(e, d);
  Write(std::move(e));
}

void Recorder::HarnessDecision(std::string_view ev, std::string_view harness, std::string_view from,
                               std::string_view to, std::string_view op, const Decision& d) {
  Event e = Base(ev, true);
  e.harness = harness;
  e.from = from;
  e.to = to;
  e.op = op;
  Fill(e, d);
  Write(std::move(e));
}

void Recorder::HarnessPermission(std::string_view ev, std::string_view harness, std::string_view permission,
                                 std::string_view to, std::string_view reason) {
  Event e = Base(ev, true);
  e.harness = harness;
  e.permission = permission;
  e.to = to;
  e.reason = reason;
  Write(std::move(e));
}

}  // namespace vormel::audit
