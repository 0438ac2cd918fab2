// Newest-first text search over a session's transcript files, in pages with
// two lines of context on each side, the byte spans of the hits and the
// time each matched line was written. A call reads through a bounded window
// and stops at a scan budget, a reply-size budget or the match limit,
// handing back a cursor from which the next page continues; it never loads
// the whole transcript.
#pragma once

#include <cstdint>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/session_records.h"

namespace vormel::history_search {

extern const errors::Error ErrCursorStale;  // "search cursor stale"
extern const errors::Error ErrCancelled;    // "search cancelled"

struct Limits {
  std::int64_t ChunkBytes = 1 << 20;   // read window over the lines file
  std::int64_t RecordBytes = 2 << 20;  // most bytes read of one record
  std::int64_t ScanBytes = 8 << 20;    // record bytes one call scans
  std::int64_t WireBytes = 2 << 20;    // reply budget of the matches
  std::int64_t LineBytes = 4096;       // bytes kept of a shown line
  std::int64_t MatchOverhead = 96;     // fixed cost counted per match
};

extern const Limits DefaultLimits;

// What one search reads. The descriptors are read with positioned reads
// only and stay the caller's.
struct Source {
  int LineReader = -1;
  int IndexReader = -1;
  std::int64_t FirstLine = 0;  // line number of index entry 0
  std::int64_t Entries = 0;    // live index entries
  std::int64_t LinesSize = 0;  // the lines file's size when Entries was counted
  int TimeReader = -1;         // -1: no time file
  std::int64_t TimesSize = 0;
  Limits limits = DefaultLimits;
};

// The request has been validated (a non-empty query); max_matches 0 means
// 50. Any error gives no reply.
errors::Result<protocol::SessionSearchResponse> Search(const context::Context& ctx,
                                                       const protocol::SessionSearchRequest& req, const Source& src);

// Exposed for tests: the line with terminal escapes dropped, and the
// case-insensitive equality of two characters.
std::string stripEscapes(std::string_view line);
bool foldEqual(char32_t a, char32_t b);

}  // namespace vormel::history_search
