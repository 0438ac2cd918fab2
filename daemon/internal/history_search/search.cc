/*
 * Searches a transcript's lines backwards, newest first, for a query and returns one page of
 * matches, each with byte spans, up to two context lines on each side and an optional time, plus a
 * cursor for the next page. RecordReader turns an index entry into its line. It keeps a chunk of
 * the big-endian offset index, which sits after an 8-byte header, and a window over the lines file
 * that ends at the record asked for, so a backwards scan reuses earlier reads. Matcher searches
 * exactly when the query holds an upper-case letter, and folds case on both sides otherwise.
 * Because lines arrive newest first, Batch fills a match's after-context from lines already
 * scanned and its before-context from the next ones, so each match stays pending until it is
 * finished. Search drives the scan, enforces a byte budget, and sets the cursor to the first line
 * not yet handled.
 */
#include "daemon/internal/history_search/search.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::history_search {

const errors::Error ErrCursorStale = errors::New("search cursor stale");
const errors::Error ErrCancelled = errors::New("search cancelled");
const Limits DefaultLimits{};

namespace {

// One index fetch covers 8192 entries of 8 bytes each, which is 64 KiB.
constexpr std::int64_t kIndexChunk = 8192;  // entries, 64 KiB

std::uint64_t BE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads up to n bytes at off; fewer only at the end of the file.
errors::Result<std::size_t> ReadAt(int fd, void* p, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(p) + got, n - got, off + std::int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("read", errno));
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  return got;
}

// Upper-case letters (general category Lu) make the search exact.
bool HasUpper(std::string_view q) {
  // Decodes rune by rune and asks ICU whether each one is upper case. "Alice" makes the search
  // exact; "alice" does not.
  while (!q.empty()) {
    auto d = unicode::DecodeRune(q);
    if (u_isupper(UChar32(d.rune))) return true;
    q.remove_prefix(std::size_t(d.size));
  }
  return false;
}

class Matcher {
 public:
  // Folds the query once, rune by rune: ASCII A–Z by adding 32, everything else by ICU's default
  // simple folding, which maps one code point to one code point.
  explicit Matcher(std::string_view query) : query_(query), exact_(HasUpper(query)) {
    for (std::string_view q = query; !q.empty();) {
      auto d = unicode::DecodeRune(q);
      folded_.push_back(d.rune < 0x80 ? AsciiFold(d.rune) : char32_t(u_foldCase(UChar32(d.rune), U_FOLD_CASE_DEFAULT)));
      q.remove_prefix(std::size_t(d.size));
    }
  }
  bool exact() const { return exact_; }

  // Non-overlapping hits scanned left to right; a hit that starts before
  // `limit` adds its span cut at the limit, one at or past it ends the scan.
  // True when the line has any hit.
  bool Spans(std::string_view line, std::size_t limit, std::vector<std::vector<json::Int>>& spans) const {
    return exact_ ? ExactSpans(line, limit, spans) : FoldedSpans(line, limit, spans);
  }

 private:
  static char32_t AsciiFold(char32_t r) { return r >= 'A' && r <= 'Z' ? r + 32 : r; }
  static char32_t Fold(char32_t r) {
    return r < 0x80 ? AsciiFold(r) : char32_t(u_foldCase(UChar32(r), U_FOLD_CASE_DEFAULT));
  }

  // Searches raw bytes. After a hit, the search resumes at the hit's end, so hits never overlap:
  // "aa" in "aaaa" hits at 0 and 2. With query "bc", line "abcabc" and limit 4, the span is [1,3],
  // and the hit at 4 ends the scan but still counts.
  bool ExactSpans(std::string_view line, std::size_t limit, std::vector<std::vector<json::Int>>& spans) const {
    bool hit = false;
    for (std::size_t at = 0;;) {
      std::size_t i = line.find(query_, at);
      if (i == std::string_view::npos) return hit;
      hit = true;
      if (i >= limit) return true;
      std::size_t end = i + query_.size();
      spans.push_back({json::Int(i), json::Int(std::min(end, limit))});
      at = end;
    }
  }

  // The end of a folded hit at i, or nothing.
  std::optional<std::size_t> FoldedAt(std::string_view line, std::size_t i) const {
    for (char32_t want : folded_) {
      if (i >= line.size()) return std::nullopt;
      unsigned char b = static_cast<unsigned char>(line[i]);
      if (b < 0x80) {
        if (AsciiFold(b) != want) return std::nullopt;
        ++i;
        continue;
      }
      auto d = unicode::DecodeRune(line.substr(i));
      if (Fold(d.rune) != want) return std::nullopt;
      i += std::size_t(d.size);
    }
    return i;
  }

  bool FoldedSpans(std::string_view line, std::size_t limit, std::vector<std::vector<json::Int>>& spans) const {
    bool hit = false;
    for (std::size_t i = 0; i < line.size();) {
      if (auto end = FoldedAt(line, i)) {
        hit = true;
        if (i >= limit) return true;
        spans.push_back({json::Int(i), json::Int(std::min(*end, limit))});
        i = *end;
        continue;
      }
      // No hit here, so the scan moves ahead one whole character: one byte for ASCII, the decoded
      // length otherwise.
      unsigned char b = static_cast<unsigned char>(line[i]);
      i += b < 0x80 ? 1 : std::size_t(unicode::DecodeRune(line.substr(i)).size);
    }
    return hit;
  }

  std::string query_;
  std::vector<char32_t> folded_;
  bool exact_ = false;
};

// Records by index entry, through a window over the lines file that ends at
// the record asked for, so that a backwards scan is served by few reads.
class RecordReader {
 public:
  RecordReader(const context::Context& ctx, const Source& src) : ctx_(ctx), src_(src) {}

  struct Record {
    std::string_view text;    // up to the first newline, at most RecordBytes
    std::int64_t length = 0;  // the full record, newline included
  };

  // A record runs from its own offset to the next entry's offset, or to LinesSize for the last
  // entry. Offsets 100 and 160 give a length of 60. Only min(length, RecordBytes) bytes are read,
  // and the text stops at the first newline.
  errors::Result<Record> Get(std::int64_t i) {
    auto start = Offset(i);
    if (!start) return errors::Fail(start.error());
    // Entries are unsigned: one at or above 2^63 is past any lines file,
    // never a negative offset.
    std::uint64_t end = std::uint64_t(std::max<std::int64_t>(src_.LinesSize, 0));
    if (i + 1 < src_.Entries) {
      auto next = Offset(i + 1);
      if (!next) return errors::Fail(next.error());
      end = std::min(*next, end);
    }
    // An offset above the next one, or above the file size for the last entry, means the index is
    // inconsistent.
    if (*start > end) {
      return errors::Fail(gofmt::Errorf("history_search: index entry %d at %d is past the next at %d", i, *start, end));
    }
    const std::int64_t from = std::int64_t(*start);
    const std::int64_t length = end - from;
    const std::int64_t n = std::min(length, src_.limits.RecordBytes);
    auto bytes = Bytes(from, n);
    if (!bytes) return errors::Fail(bytes.error());
    std::string_view text = *bytes;
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
    return Record{text, length};
  }

 private:
  // On a miss, loads a chunk that ends one entry past i, so the i+1 that Get asks for next is in
  // the same chunk, along with the earlier entries a backwards scan will want. For i = 10000 the
  // chunk starts at 1810. The file offset skips an 8-byte header. A short read becomes
  // ErrUnexpectedEOF, and a failed load clears the chunk so it is not reused.
  errors::Result<std::uint64_t> Offset(std::int64_t i) {
    if (i < chunk_first_ || i >= chunk_first_ + std::int64_t(chunk_.size())) {
      std::int64_t first = std::max<std::int64_t>(0, i - (kIndexChunk - 2));
      std::int64_t count = std::min(kIndexChunk, src_.Entries - first);
      if (raw_.empty()) raw_.resize(std::size_t(kIndexChunk) * 8);
      auto got = ReadAt(src_.IndexReader, raw_.data(), std::size_t(count) * 8, 8 + 8 * first);
      if (got && *got != std::size_t(count) * 8) got = errors::Fail(errors::ErrUnexpectedEOF);
      if (!got) {
        chunk_.clear();
        return errors::Fail(gofmt::Errorf("history_search: read transcript index at entry %d: %w", first, got.error()));
      }
      chunk_.resize(std::size_t(count));
      for (std::int64_t k = 0; k < count; ++k) chunk_[std::size_t(k)] = BE64(raw_.data() + 8 * k);
      chunk_first_ = first;
    }
    return chunk_[std::size_t(i - chunk_first_)];
  }

  // n bytes from off, or fewer at the end of the file.
  errors::Result<std::string_view> Bytes(std::int64_t off, std::int64_t n) {
    if (off >= win_first_ && off + n <= win_first_ + std::int64_t(win_len_)) {
      return std::string_view(win_.data() + (off - win_first_), std::size_t(n));
    }
    if (ctx_.Done()) return errors::Fail(ErrCancelled);
    // A record larger than a window is read whole into carry_. Get caps n at RecordBytes, and
    // carry_ has exactly that size.
    if (n > src_.limits.ChunkBytes) {
      if (carry_.empty()) carry_.resize(std::size_t(src_.limits.RecordBytes));
      auto got = ReadAt(src_.LineReader, carry_.data(), std::size_t(n), off);
      if (!got)
        return errors::Fail(gofmt::Errorf("history_search: read transcript record at %d: %w", off, got.error()));
      return std::string_view(carry_.data(), *got);
    }
    if (win_.empty()) win_.resize(std::size_t(src_.limits.ChunkBytes));
    // The window is refilled to end at off + n and reach back ChunkBytes, so earlier records can
    // be served from memory. With ChunkBytes 65536, off 200000 and n 100, the window covers 134564
    // to 200100.
    const std::int64_t end = off + n;
    const std::int64_t first = std::max<std::int64_t>(0, end - src_.limits.ChunkBytes);
    auto got = ReadAt(src_.LineReader, win_.data(), std::size_t(end - first), first);
    if (!got) {
      win_len_ = 0;
      return errors::Fail(gofmt::Errorf("history_search: read transcript lines at %d: %w", first, got.error()));
    }
    win_first_ = first;
    win_len_ = *got;
    // Near the end of the file the read can come up short. The clamp returns only the bytes
    // actually present, possibly none.
    std::int64_t have = std::clamp<std::int64_t>(win_first_ + std::int64_t(win_len_) - off, 0, n);
    return std::string_view(win_.data() + (off - win_first_), std::size_t(have));
  }

  const context::Context& ctx_;
  const Source& src_;
  std::vector<unsigned char> raw_;
  std::vector<std::uint64_t> chunk_;
  std::int64_t chunk_first_ = 0;
  std::vector<char> win_;
  std::int64_t win_first_ = 0;
  std::size_t win_len_ = 0;
  std::vector<char> carry_;
};

// The kept text: at most LineBytes, never cut inside a character.
std::string CutLine(std::string_view s, std::int64_t max) {
  // Backs up over UTF-8 continuation bytes, those of the form 10xxxxxx. For "abcdé" with max 5,
  // s[5] is the second byte of é, so the cut moves to 4 and the result is "abcd".
  if (std::int64_t(s.size()) <= max) return std::string(s);
  std::size_t cut = std::size_t(max);
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

protocol::Bytes AsBytes(const std::string& s) { return protocol::Bytes(s.begin(), s.end()); }

struct Shown {
  std::int64_t line = 0;
  std::string text;
};

class Batch {
 public:
  // lowest_shown_ is the lowest line already shown in a kept match, whether as the match or as its
  // before-context. It starts at the first line of the page, because lines at or above it belong
  // to the page after.
  Batch(const Source& src, std::int64_t limit, std::int64_t start) : src_(src), limit_(limit), lowest_shown_(start) {}

  struct Pending {
    std::int64_t line = 0;
    std::string text;
    std::vector<std::vector<json::Int>> spans;
    std::vector<std::string> before, after;
  };

  // Keeps the pending match unless a budget says stop; then `next` is where
  // the next page starts.
  errors::Result<bool> Finish(std::int64_t& next) {
    if (!pending_) return false;
    Pending p = std::move(*pending_);
    pending_.reset();
    std::int64_t cost = src_.limits.MatchOverhead + 16 * std::int64_t(p.spans.size()) +
                        transcript::WireCost(std::int64_t(p.text.size()));
    for (const auto* side : {&p.before, &p.after}) {
      for (const auto& l : *side) cost += transcript::WireCost(std::int64_t(l.size()));
    }
    if (!matches_.empty() && cost_ + cost > src_.limits.WireBytes) {
      // Over budget: the next page starts one line above this match, so that page rescans the
      // match first.
      next = p.line + 1;
      return true;
    }
    protocol::SessionSearchMatch m;
    m.line = p.line;
    // Times are filled in only when a time file descriptor is given.
    if (src_.TimeReader >= 0) {
      auto at = transcript::TimeAt(src_.TimeReader, src_.TimesSize, p.line);
      if (!at) return errors::Fail(at.error());
      m.at = *at;
    }
    m.text = AsBytes(p.text);
    m.spans = std::move(p.spans);
    for (const auto& l : p.before) m.before.push_back(AsBytes(l));
    for (const auto& l : p.after) m.after.push_back(AsBytes(l));
    matches_.push_back(std::move(m));
    cost_ += cost;
    lowest_shown_ = p.line - std::int64_t(p.before.size());
    if (std::int64_t(matches_.size()) >= limit_) {
      // The page is full: the next page starts at this match's line, so its scan begins just below
      // it.
      next = p.line;
      return true;
    }
    return false;
  }

  // A line that is not a discontinuity record, scanned at line a.
  errors::Result<bool> Take(std::int64_t a, std::string kept, bool match, std::vector<std::vector<json::Int>> spans,
                            std::int64_t& next) {
    // A plain line becomes before-context of the pending match; the second such line completes it.
    // A new match first finishes the pending one, even with less before-context.
    if (pending_ && !match) {
      pending_->before.push_back(kept);
      if (pending_->before.size() >= 2) {
        auto stop = Finish(next);
        if (!stop || *stop) return stop;
      }
    } else if (pending_ && match) {
      auto stop = Finish(next);
      if (!stop || *stop) return stop;
    }
    if (match) {
      Pending p{.line = a, .text = kept, .spans = std::move(spans)};
      std::int64_t want = a + 1;
      for (const auto& r : recent_) {
        if (r.line != want || r.line >= lowest_shown_) break;
        p.after.push_back(r.text);
        ++want;
      }
      pending_ = std::move(p);
    }
    PushNewer(a, std::move(kept));
    return false;
  }

  // Context never crosses a break in the history.
  errors::Result<bool> Break(std::int64_t& next) {
    // Dropping recent_ keeps after-context from crossing the break. The pending match keeps
    // whatever before-context it has so far.
    recent_.clear();
    return Finish(next);
  }

  std::vector<protocol::SessionSearchMatch> TakeMatches() { return std::move(matches_); }

 private:
  // Keeps only the two most recently scanned lines. Since the scan goes downward, the lowest line
  // comes first.
  void PushNewer(std::int64_t a, std::string text) {
    recent_.insert(recent_.begin(), Shown{a, std::move(text)});
    if (recent_.size() > 2) recent_.pop_back();
  }

  const Source& src_;
  std::int64_t limit_;
  std::vector<protocol::SessionSearchMatch> matches_;
  std::int64_t cost_ = 0;
  std::optional<Pending> pending_;
  std::vector<Shown> recent_;  // the two most recently scanned lines, newest scanned first
  std::int64_t lowest_shown_;
};

// An empty cursor starts one past the last line. A cursor is stale when its next line lies outside
// [FirstLine, total] or its first line lies above the current FirstLine. With FirstLine 100 and 50
// entries, total is 150, so next = 160 is stale.
errors::Result<std::int64_t> StartLine(const protocol::SessionSearchRequest& req, const Source& src) {
  const std::int64_t total = src.FirstLine + src.Entries;
  if (req.cursor.empty()) return total;
  auto c = protocol::DecodeSearchCursor(req.cursor);
  if (!c) return errors::Fail(c.error());
  if (std::int64_t(c->next) < src.FirstLine || std::int64_t(c->next) > total ||
      std::int64_t(c->first) > src.FirstLine) {
    return errors::Fail(ErrCursorStale);
  }
  return std::int64_t(c->next);
}

}  // namespace

// Removes a CSI sequence (ESC, '[', then bytes up to a final byte in 0x40–0x7e) whole. Any other
// ESC is removed with the one byte after it, and a lone trailing ESC is dropped. "a\x1b[31mb"
// becomes "ab". An unterminated CSI drops the rest of the line.
std::string stripEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    std::size_t esc = line.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    out.append(line.substr(i, esc - i));
    if (esc + 1 >= line.size()) break;
    if (line[esc + 1] != '[') {
      i = esc + 2;
      continue;
    }
    std::size_t j = esc + 2;
    while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
    i = j + 1;
  }
  return out;
}

// Two runes are equal, or have the same ICU default simple case fold.
bool foldEqual(char32_t a, char32_t b) {
  return a == b || u_foldCase(UChar32(a), U_FOLD_CASE_DEFAULT) == u_foldCase(UChar32(b), U_FOLD_CASE_DEFAULT);
}

errors::Result<protocol::SessionSearchResponse> Search(const context::Context& ctx,
                                                       const protocol::SessionSearchRequest& req, const Source& src) {
  auto start = StartLine(req, src);
  if (!start) return errors::Fail(start.error());
  const std::int64_t total = src.FirstLine + src.Entries;
  Matcher matcher(req.query);
  RecordReader reader(ctx, src);
  Batch batch(src, req.Limit(), *start);

  std::int64_t next = src.FirstLine;
  std::int64_t scanned = 0;
  bool stopped = false;
  for (std::int64_t a = *start - 1; a >= src.FirstLine && !stopped; --a) {
    // The budget counts whole record lengths and is checked before each read. next = a + 1 makes
    // line a the first unscanned line, unless Finish stops on the pending match and moves next to
    // just above that match.
    if (scanned >= src.limits.ScanBytes) {
      next = a + 1;
      auto stop = batch.Finish(next);
      if (!stop) return errors::Fail(stop.error());
      stopped = true;
      break;
    }
    auto rec = reader.Get(a - src.FirstLine);
    if (!rec) return errors::Fail(rec.error());
    scanned += rec->length;
    errors::Result<bool> stop = false;
    // A discontinuity record is never matched or shown; it only ends the context.
    if (transcript::IsDiscontinuityLine(rec->text)) {
      stop = batch.Break(next);
    } else {
      std::string stripped = stripEscapes(rec->text);
      std::string kept = CutLine(stripped, src.limits.LineBytes);
      std::vector<std::vector<json::Int>> spans;
      // Matching runs on the whole stripped line, but spans are cut at the kept length. A hit
      // beyond the kept text still counts as a match, with no span for it.
      bool match = matcher.Spans(stripped, kept.size(), spans);
      stop = batch.Take(a, std::move(kept), match, std::move(spans), next);
    }
    if (!stop) return errors::Fail(stop.error());
    stopped = *stop;
  }
  if (!stopped) {
    // The scan reached the oldest line. Only a stop by the last pending match moves next above
    // FirstLine, and that would still leave a cursor.
    next = src.FirstLine;
    auto stop = batch.Finish(next);
    if (!stop) return errors::Fail(stop.error());
  }

  protocol::SessionSearchResponse resp;
  resp.matches = batch.TakeMatches();
  // Lines from the cursor's end of the file down to next count as scanned.
  resp.scanned_lines = total - next;
  resp.total_lines = total;
  resp.case_sensitive = matcher.exact();
  // The cursor carries next and the current FirstLine, which lets StartLine detect a stale cursor
  // later. Once next reaches FirstLine, the search is done.
  if (next > src.FirstLine) {
    resp.cursor = protocol::EncodeSearchCursor(std::uint64_t(next), std::uint64_t(src.FirstLine));
  } else {
    resp.done = true;
  }
  return resp;
}

}  // namespace vormel::history_search
