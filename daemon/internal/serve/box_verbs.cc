// The box-name verbs and the activity report.
#include "core/osys/osys.h"
#include "daemon/internal/box_names/box_names.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/serve/verb_replies.h"

namespace vormel::serve::verbs {

namespace {
// The box-name files are root's: a process running as the account (a
// per-account child, a serve run by an account) never opens them for
// writing on an account's behalf; the operator changes them.
constexpr std::string_view kNeedsOperator =
    "box_names: this daemon process runs as the account and cannot change the box's names; ask the operator";
}  // namespace

errors::Status BoxNames(const VerbCall& c) { return Reply(c, box_names::Read(paths::SystemEtc())); }

errors::Status BoxNameSet(const VerbCall& c) {
  box_names::SetRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  const std::string etc = paths::SystemEtc();
  if (auto st = box_names::RequireAdmin(etc, c.account); !st) return Fail(c, st.error());
  if (osys::Geteuid() != 0) return ReplyError(c.stream, c.frame, kNeedsOperator);
  auto dir = paths::SystemEtcForWriting();
  if (!dir) return Fail(c, dir.error());
  auto names = box_names::SetShortName(*dir, c.account, c.who.FP, req.FP, req.ShortName);
  if (!names) return Fail(c, names.error());
  return Reply(c, *names);
}

errors::Status ActivityReport(const VerbCall& c) {
  protocol::ActivityReportRequest req;
  if (errors::Status done; !Decode(c, req, done)) return done;
  broker::Broker* b = c.hub ? c.hub->Sessions() : nullptr;
  if (b == nullptr) return NoHub(c);
  if (auto st = b->ActivityReport(c.ctx, c.who, req); !st) return Fail(c, st.error());
  return Reply(c, protocol::ActivityReportResponse{true});
}

}  // namespace vormel::serve::verbs
