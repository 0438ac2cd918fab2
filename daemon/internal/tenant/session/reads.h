// Reading a session without its holder: the recent output from the ring
// file, an output snapshot with the terminal size, the short record answer,
// pages of the transcript by line number, a transcript search, and which live
// session a process leads. The holder writes these files meanwhile and may
// trim the transcript by publishing new files, so every read takes its
// facts once and retries once when the transcript was replaced under it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/session_records.h"
#include "daemon/internal/history_search/search.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::session {

// "tenant/session: history max_lines must not be negative"
extern const errors::Error ErrHistoryMaxNegative;
// "tenant/session: transcript index is readable but its records are not"
extern const errors::Error ErrTranscriptRecordsUnreadable;
// "tenant/session: the transcript was republished while it was being read"
extern const errors::Error ErrTranscriptRepublished;

inline constexpr std::int64_t kTailBytes = 8 << 20;
inline constexpr std::int64_t kPageLineCap = 100000;
inline constexpr std::int64_t kLineBudget = 8 << 20;
inline constexpr std::int64_t kBreakBudget = 1 << 20;
inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;

using Bytes = std::vector<std::uint8_t>;

// The store's copy of the search limits, taken once at start.
extern history_search::Limits searchLimits;
// Called between a read's open of the transcript index and of its lines
// file (nothing by default): where a trim can slip in.
extern std::function<void(std::string_view folder)> transcriptIndexOpened;
// Called once a read has both files open and checked, before it reads
// records (nothing by default): where a trim in place can slip in.
extern std::function<void(std::string_view folder)> transcriptReading;

errors::Result<Bytes> ReadScrollback(std::string_view account, std::string_view sid);
errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(std::string_view account, std::string_view sid,
                                                            std::int64_t since);
errors::Result<tenant_types::SessionMeta> SessionMeta(std::string_view account, std::string_view sid);
// Without a maximum, Raw is the ring's tail; with one, a page of lines.
errors::Result<tenant_types::HistoryPage> ReadHistory(std::string_view account, std::string_view sid,
                                                      std::int64_t first, std::optional<std::int64_t> max);
// The folder comes from sid, not from the request.
errors::Result<protocol::SessionSearchResponse> SearchHistory(const context::Context& ctx, std::string_view account,
                                                              std::string_view sid,
                                                              const protocol::SessionSearchRequest& req);

struct Leader {
  std::string sid;
  std::string opened_kind;
};
// The live session whose shell (or, without a recorded leader, a child of
// whose holder) pid is; every failure is "not found".
std::optional<Leader> LeaderOf(std::string_view account, int pid);
std::optional<Leader> leaderOf(const account::ResolvedUser& user, int pid);

// Folder forms, for callers that resolved the folder themselves.
struct TranscriptPage {
  std::vector<Bytes> lines;
  std::int64_t total = 0;
  std::int64_t first = 0;
};
errors::Result<TranscriptPage> ReadTranscriptPage(std::string_view folder, std::int64_t first, std::int64_t max);
errors::Result<Bytes> ReadRingTail(std::string_view folder);
errors::Result<tenant_types::OutputSnapshot> ReadRingSince(std::string_view folder, std::int64_t since);
errors::Result<protocol::SessionSearchResponse> searchTranscript(const context::Context& ctx, std::string_view folder,
                                                                 const protocol::SessionSearchRequest& req);

}  // namespace vormel::tenant::session
