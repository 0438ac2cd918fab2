// Harness start and end through the project's host: a start request is
// checked before anything is locked or dialled, admitted under the account's
// start lock and sent to the host of its domain; an end goes to the host
// sockets that may hold the harness.
#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/pty/acp.h"
#include "daemon/internal/tenant/pty/login.h"

namespace vormel::tenant::harness {

// Start returns this both when a live local record already has the name and when the host answers
// with harness_host::ErrHarnessExists. The ref is appended to it, so the text reads "harness
// exists: <ref>".
const errors::Error ErrHarnessExists = errors::New("harness exists");
// The host's reply passed its status check but carried no harness, so there is no record to
// return.
const errors::Error ErrNoStartRecord = errors::New("tenant/harness: the host answered start with no record");

namespace {

// Both errors are wrapped with %w, so errors::Is matches ErrInvalidHarnessRequest as well as the
// cause, and the text starts "protocol: invalid harness request: ".
errors::Error Invalid(const errors::Error& err) {
  return gofmt::Errorf("%w: %w", protocol::ErrInvalidHarnessRequest, err);
}

// Everything before the last slash is kept, and "." is returned when there is none. For example
// "/h/p/abc" gives "/h/p", and "/x" gives "" because the slash is at index 0. End uses this to go
// from a record folder up to its project folder.
std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// ---- The request ----

errors::Result<std::string> resolveCwd(std::string_view dir) {
  // An empty dir passes through unresolved, so the request carries an empty cwd instead of a
  // resolved path.
  if (dir.empty()) return std::string();
  return pty::ResolveSpawnCwd(dir);
}

// Every refusal that needs no lock and no socket is made here, in order: the ref, then the cwd,
// then the program. Start can therefore fail before admission. An acp start never reads Argv, and
// a pty start never reads the agent fields.
errors::Result<std::pair<std::string, harness_host::Request>> startRequest(const spawn::HarnessStart& start) {
  auto ref = protocol::ParseHarnessRef(start.Ref);
  if (!ref) return errors::Fail(Invalid(ref.error()));
  auto cwd = resolveCwd(start.Cwd);
  if (!cwd) return errors::Fail(Invalid(cwd.error()));
  harness_host::Request req{.op = "start", .name = ref->name, .cwd = *cwd, .started_by = start.StartedBy};
  // Only the agent fields are copied for acp, so the request has no argv, size or terminal
  // settings.
  if (start.Transport == "acp") {
    // The host refuses an agent it would have to look up on a PATH; so
    // does this, before the start lock is taken.
    if (start.AgentArgv.empty() || !start.AgentArgv[0].starts_with("/")) {
      return errors::Fail(Invalid(pty::ErrACPNeedsAbsolutePath));
    }
    req.transport = start.Transport;
    req.agent = start.Agent;
    req.agent_argv = start.AgentArgv;
    req.mcp_command = start.MCPCommand;
    req.context_tokens = start.ContextTokens;
  } else if (!start.Argv.empty() && !start.Argv[0].empty()) {
    req.argv = start.Argv;
    req.cols = start.Size.Cols;
    req.rows = start.Size.Rows;
    req.term = start.Env.Term;
    req.color_term = start.Env.ColorTerm;
    req.lang = start.Env.Lang;
  } else {
    return errors::Fail(gofmt::Errorf("%w: harness.start needs a program to run", protocol::ErrInvalidHarnessRequest));
  }
  return std::pair{std::move(ref->project), std::move(req)};
}

// ended_by goes out only for acp records. A pty end carries just the op and the name.
harness_host::Request endRequest(const pty::HarnessRecord& rec, const std::optional<protocol::EndpointRef>& ended_by) {
  harness_host::Request req{.op = "end", .name = rec.name};
  if (rec.transport == "acp") req.ended_by = ended_by;
  return req;
}

// ---- Start ----

errors::Result<spawn::HarnessRecord> Hosts::Start(const spawn::HarnessStart& start) const {
  // The order matters. The request is built first, so bad input never takes the lock. Admission
  // then takes the start lock, and the lock is still held while the name is checked and the host
  // is asked. Two racing starts for the last slot therefore see each other, and only one reaches
  // the host.
  auto built = startRequest(start);
  if (!built) return errors::Fail(built.error());
  const auto& [project, req] = *built;
  if (start.Aqua && !startAqua_) return errors::Fail(spawn::ErrAquaUnsupported);
  auto lock = CheckHarnessStart();
  if (!lock) return errors::Fail(lock.error());
  // The name is checked after admission, from local records. A second start of a running name is
  // refused before any start request goes out.
  if (hasLiveNamed(project, req.name)) return errors::Fail(gofmt::Errorf("%w: %s", ErrHarnessExists, start.Ref));
  auto rec = startOnHost(project, Domain{start.Aqua}, req);
  if (!rec) {
    // The host's own exists error is mapped to this package's error, so callers match one error
    // whichever side noticed the duplicate.
    if (errors::Is(rec.error(), harness_host::ErrHarnessExists)) {
      return errors::Fail(gofmt::Errorf("%w: %s", ErrHarnessExists, start.Ref));
    }
    return errors::Fail(rec.error());
  }
  // The lock is released only once the host has answered with a record. The harness it started is
  // then visible to the next admission's count.
  lock->Release();  // the host has answered
  auto dir = pty::harnessProjectDir(user_.Username, home_, project);
  if (!dir) return errors::Fail(dir.error());
  // The record folder is the project folder plus the first 16 characters of the host's id, the
  // same naming the record walk reads.
  std::string record_dir = *dir + "/" + rec->id.substr(0, 16);
  return recordOf(Found{std::move(record_dir), std::move(*rec)});
}

// A project folder that cannot be resolved counts as having no live harness. reconcileIfHostGone
// runs before the walk, so records left by a host that no longer answers are settled before isLive
// judges them.
bool Hosts::hasLiveNamed(std::string_view project, std::string_view name) const {
  auto dir = pty::harnessProjectDir(user_.Username, home_, project);
  if (!dir) return false;
  reconcileIfHostGone(*dir, project);
  for (const auto& f : readRecords(*dir, project)) {
    if (f.rec.name == name && isLive(f.rec)) return true;
  }
  return false;
}

errors::Result<pty::HarnessRecord> Hosts::startOnHost(std::string_view project, Domain d,
                                                      const harness_host::Request& req) const {
  std::string sock;
  auto rec = startOnce(project, d, req, &sock);
  // Only ErrHostClosing earns a retry, and only one. Success and every other error return
  // unchanged.
  if (rec || !errors::Is(rec.error(), harness_host::ErrHostClosing)) return rec;
  // A host that is shutting down takes nothing new; once it is gone the
  // next attempt starts a fresh one.
  awaitGone(sock, kClosingWait);
  return startOnce(project, d, req, &sock);
}

errors::Result<pty::HarnessRecord> Hosts::startOnce(std::string_view project, Domain d,
                                                    const harness_host::Request& req, std::string* sock) const {
  auto host = EnsureIn(project, d);
  if (!host) return errors::Fail(host.error());
  *sock = *host;
  auto reply = callHost(*host, kStartCall, req);
  if (!reply) return errors::Fail(reply.error());
  // A reply can arrive and still carry an error status, such as the closing code that startOnHost
  // retries on.
  if (auto st = reply->Err(); !st) return errors::Fail(st.error());
  if (!reply->harness) return errors::Fail(ErrNoStartRecord);
  return std::move(*reply->harness);
}

// ---- End ----

errors::Result<bool> endOn(const std::string& sock, const harness_host::Request& req) {
  // true means this host ended the harness, false means it was not here, and an error means the
  // end failed. A socket that probes as gone is never dialled.
  if (probeHost(sock).gone) return false;
  auto reply = callHost(sock, kEndCall, req);
  // A failed exchange and an error reply are turned into one Status, so both go through the same
  // checks below.
  errors::Status st = reply ? reply->Err() : errors::Status(errors::Fail(reply.error()));
  if (st) return true;
  if (errors::Is(st.error(), harness_host::ErrNotRunning)) return false;  // another socket may hold it
  return errors::Fail(st.error());
}

// End acts on the newest record with the name and refuses one that is not live, naming its state.
// It then tries each socket of the record's domain in order until one host ends the harness. Each
// socket gets one wait and retry if its host is closing.
errors::Status Hosts::End(std::string_view ref, const std::optional<protocol::EndpointRef>& ended_by) const {
  auto f = newestNamed(ref);
  if (!f) return errors::Fail(f.error());
  if (!isLive(f->rec)) {
    return errors::Fail(gofmt::Errorf("%w: %s is %s", spawn::ErrHarnessNotLive, ref, f->rec.state));
  }
  const auto req = endRequest(f->rec, ended_by);
  // The sockets live in the project folder, one level above the record folder.
  const std::string project_dir = Parent(f->dir);
  for (const auto& sock : sockets(project_dir, Domain{f->rec.aqua})) {
    auto ended = endOn(sock, req);
    if (!ended && errors::Is(ended.error(), harness_host::ErrHostClosing)) {
      awaitGone(sock, kClosingWait);
      ended = endOn(sock, req);
    }
    if (!ended) return errors::Fail(ended.error());
    // The first host that ends the harness stops the walk, and later sockets are not dialled.
    if (*ended) return errors::Ok();
  }
  // No host held the harness, so records of a vanished host are settled first. A stale "running"
  // record then reads as interrupted.
  reconcileIfHostGone(project_dir, f->rec.project);
  return errors::Fail(gofmt::Errorf("%w: %s", spawn::ErrHarnessNotLive, ref));
}

// The project is validated before any path is built. A project folder that does not exist means
// nothing was started, so that counts as success. Every socket of every domain gets the end-all
// request, and the walk continues past hosts that answer not running. Any error stops it.
errors::Status Hosts::EndProject(std::string_view project) const {
  if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(Invalid(st.error()));
  auto dir = pty::harnessProjectDir(user_.Username, home_, project);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return errors::Ok();  // nothing was ever started
    return errors::Fail(dir.error());
  }
  // The request has no name, so it serialises as {"op":"end","all":true}.
  const harness_host::Request req{.op = "end", .all = true};
  for (Domain d : kDomains) {
    for (const auto& sock : sockets(*dir, d)) {
      auto ended = endOn(sock, req);
      if (!ended) return errors::Fail(ended.error());
    }
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::harness
