// The account's sessions as the backend sees them: the listing with its
// index file, the gone-holder rule that turns "live" into "interrupted" only
// on proof, and the count of sessions that hold a live slot.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::session {

// How long a count waits for its probes; a session whose check has not
// answered by then counts as live.
inline constexpr std::chrono::milliseconds kCountBudget{1000};

// The operations the gone-holder rule uses.
struct staleCheck {
  std::function<Probe(std::string_view socket_path)> probe;
  // A count found proof that the holder is gone, before the rule runs.
  std::function<void(std::string_view folder)> beforeRecheck;
  // Just before the rule writes "interrupted".
  std::function<void(std::string_view folder)> beforeSave;
};

// The holder probe the store uses; replaceable for tests.
extern std::function<Probe(std::string_view socket_path)> holderProbe;
// The probe and two points that do nothing.
staleCheck currentStaleCheck();

// Every session folder with a valid id and a loadable meta.json, in name
// order; rewrites index.json beside them when its text changed (a failed
// write is ignored). Of a session not recorded live, what an earlier
// listing read is taken again while meta.json, the ring and the statistics
// file are the same files, and its socket is not dialled again while it is
// the same file (or still missing) that listing proved gone.
errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(std::string_view account);
errors::Result<std::vector<session_metadata::SessionInfo>> listSessions(const account::ResolvedUser& user);
// True when a listing of this process found the folder's record not live
// and meta.json is still that file: a reader after live sessions skips it.
bool knownEnded(std::string_view folder);
// Sessions recorded live whose holder is not provably gone, leaving out
// `exclude` (may be empty).
errors::Result<int> CountLive(std::string_view account, std::string_view exclude);
errors::Result<int> countLive(const account::ResolvedUser& user, std::string_view exclude);
// The session folder of an account of this process; it need not exist.
errors::Result<std::string> OwnSessionDir(std::string_view account, std::string_view sid);
errors::Result<std::string> SessionsRoot(const account::ResolvedUser& user);

// A predicate over the record the rule loads.
using RecordFilter = std::function<bool(const session_metadata::Meta&)>;
// Accepts a record with the same holder_pid and last_attached_at as first.
RecordFilter sameHolderAs(const session_metadata::Meta& first);
RecordFilter anyHolder();

// The gone-holder rule; the caller holds the folder's record lock. Marked
// is true when the rule wrote "interrupted" (even if the save failed).
struct Marked {
  bool marked = false;
  errors::Error err;
};
Marked interruptGoneHolder(std::string_view folder, const staleCheck& check, const RecordFilter& filter);

// The count over folders: one task per folder, a budget after which every
// unanswered folder counts.
int countRunning(const std::vector<std::string>& folders, const staleCheck& check, std::chrono::nanoseconds budget);
// Waits for the tasks of earlier counts that outlived their budget (each
// ends within one probe and one record write).
void WaitLingeringCounts();
bool holdsLiveSlot(std::string_view folder, const staleCheck& check);

// Writes index.json (pretty JSON, mode 0600) through a temporary file
// renamed over it; not flushed to disk.
errors::Status writeSessionIndex(std::string_view index_path, const std::vector<session_metadata::SessionInfo>& rows);
errors::Result<std::string> encodeSessionIndex(const std::vector<session_metadata::SessionInfo>& rows);
errors::Status writeIndexText(std::string_view index_path, std::string_view text);

}  // namespace vormel::tenant::session
