// Prompt marks: OSC 133 decoding, recording by absolute row, navigation and
// the output of the last finished command.
#include "headless-term/prompt_marks.h"

#include <charconv>
#include <mutex>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {

namespace {

using ReadLock = std::shared_lock<OpLock>;
using WriteLock = std::unique_lock<OpLock>;

// A kind of -1 matches every mark type; any other value must equal the mark's Type exactly.
// NextPromptRow and PrevPromptRow use it to filter.
bool kindMatches(const PromptMark& m, int kind) { return kind == -1 || m.Type == kind; }

}  // namespace

// OSC 133 ; A|B|C|D [; options]. A D mark may carry the exit status as its
// first option.
void Terminal::dispatchPromptMark(std::string_view rest) {
  // rest is the text after "133;". Only a lone letter or a letter followed by ';' is accepted. So
  // "A;aid=12" records an A and ignores its options, while "AB" and an empty body record nothing.
  if (rest.empty() || (rest.size() > 1 && rest[1] != ';')) return;
  int kind;
  switch (rest[0]) {
    case 'A': kind = MarkPromptStart; break;
    case 'B': kind = MarkCommandStart; break;
    case 'C': kind = MarkCommandExecuted; break;
    case 'D': kind = MarkCommandFinished; break;
    default: return;
  }
  // -1 is kept for every kind but D, and for a D whose first option is not wholly a number. Only
  // the text up to the next ';' is parsed: "D;2;x" gives 2, while "D;x" and "D;2x" fail the
  // from_chars or end check and give -1.
  int exitCode = -1;
  if (kind == MarkCommandFinished && rest.size() > 2) {
    std::string_view arg = rest.substr(2);
    arg = arg.substr(0, arg.find(';'));
    int v = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    if (ec == std::errc() && end == arg.data() + arg.size()) exitCode = v;
  }
  ShellIntegrationMark(kind, exitCode);
}

// When a middleware hook is set, it receives the mark and a continuation. The mark is recorded
// only if the hook calls that continuation, with whatever kind and code it passes. A hook can
// therefore swallow or rewrite marks. Without a hook, the mark is recorded directly.
void Terminal::ShellIntegrationMark(int kind, int exitCode) {
  if (Middleware* m = middleware_.get(); m && m->SemanticPromptMark) {
    m->SemanticPromptMark(kind, exitCode, [this](int k, int e) { shellIntegrationMarkInternal(k, e); });
    return;
  }
  shellIntegrationMarkInternal(kind, exitCode);
}

void Terminal::shellIntegrationMarkInternal(int kind, int exitCode) {
  WriteLock l(mu_);
  // Row is absolute: the primary scrollback length plus the cursor row of whichever screen is
  // active. With 100 scrollback rows and the cursor on row 2 of the alternate screen, it is 102.
  const int row = primaryBuffer_->ScrollbackLen() + cursor_.Row;
  // At the cap, the oldest tenth (1000 of 10000) is erased in one step. The vector then shifts
  // once per 1000 pushes rather than on every push, and the count stays between 9001 and 10000.
  if (promptMarks_.size() >= kMaxPromptMarks)
    promptMarks_.erase(promptMarks_.begin(), promptMarks_.begin() + std::ptrdiff_t(kMaxPromptMarks / 10));
  promptMarks_.push_back(PromptMark{kind, row, exitCode});
  // The handler runs while the write lock is held, so it must not call back into the terminal.
  if (semanticPromptHandler_) semanticPromptHandler_->OnMark(kind, exitCode);
}

// Returns a copy taken under the read lock, so the caller can walk it without holding the lock.
std::vector<PromptMark> Terminal::PromptMarks() const {
  ReadLock l(mu_);
  return promptMarks_;
}

int Terminal::PromptMarkCount() const {
  ReadLock l(mu_);
  return int(promptMarks_.size());
}

void Terminal::ClearPromptMarks() {
  WriteLock l(mu_);
  promptMarks_.clear();
}

// Marks are kept in arrival order, not sorted by row. This returns the first recorded mark below
// row that matches kind, or -1 when there is none. The comparison is strict, so a mark on row
// itself is never returned.
int Terminal::NextPromptRow(int row, int kind) const {
  ReadLock l(mu_);
  for (const PromptMark& m : promptMarks_)
    if (m.Row > row && kindMatches(m, kind)) return m.Row;
  return -1;
}

// Walks newest first and returns the most recently recorded matching mark strictly above row, or
// -1.
int Terminal::PrevPromptRow(int row, int kind) const {
  ReadLock l(mu_);
  for (auto it = promptMarks_.rbegin(); it != promptMarks_.rend(); ++it)
    if (it->Row < row && kindMatches(*it, kind)) return it->Row;
  return -1;
}

// With several marks on one row, the earliest recorded wins; an A and a B both at row 2 give the
// A.
std::optional<PromptMark> Terminal::GetPromptMarkAt(int row) const {
  ReadLock l(mu_);
  for (const PromptMark& m : promptMarks_)
    if (m.Row == row) return m;
  return std::nullopt;
}

void Terminal::SetSemanticPromptHandler(std::shared_ptr<SemanticPromptHandler> handler) {
  WriteLock l(mu_);
  semanticPromptHandler_ = std::move(handler);
}

std::shared_ptr<SemanticPromptHandler> Terminal::SemanticPromptHandlerValue() const {
  ReadLock l(mu_);
  return semanticPromptHandler_;
}

namespace {

// A row's text: trailing blanks and spacer cells dropped, spacers skipped
// inside, a zero character read as a space.
std::string rowText(std::span<const Cell> cells) {
  // Trims from the right over spacers, spaces and zero characters, so a row with no text yields an
  // empty string.
  std::size_t end = cells.size();
  while (end > 0) {
    const Cell& c = cells[end - 1];
    if (!c.IsWideSpacer() && c.Char != ' ' && c.Char != 0) break;
    end--;
  }
  std::string out;
  for (std::size_t i = 0; i < end; i++) {
    if (cells[i].IsWideSpacer()) continue;
    // Unwritten cells inside the text read as spaces, so later text keeps its column.
    AppendUTF8(out, cells[i].Char == 0 ? ' ' : cells[i].Char);
  }
  return out;
}

}  // namespace

// Scans newest first for the newest C and the newest D. If that C is not above that D, both are
// dropped and the scan continues over older marks. For C10 D14 C16, the scan pairs C16 with D14,
// rejects it, and then finds C10 with no older D, so the result is empty. For C3 D5 C10 D12, the
// first pair is C10 and D12.
std::string Terminal::GetLastCommandOutput() const {
  ReadLock l(mu_);
  const PromptMark* exec = nullptr;
  const PromptMark* done = nullptr;
  for (auto it = promptMarks_.rbegin(); it != promptMarks_.rend(); ++it) {
    if (it->Type == MarkCommandExecuted && exec == nullptr) exec = &*it;
    if (it->Type == MarkCommandFinished && done == nullptr) done = &*it;
    if (exec != nullptr && done != nullptr) {
      if (exec->Row < done->Row) break;
      exec = done = nullptr;
    }
  }
  if (exec == nullptr || done == nullptr) return {};
  const int sb = primaryBuffer_->ScrollbackLen();
  std::vector<std::string> lines;
  // Rows past the screen are empty; the walk stops there rather than
  // counting through a far-off mark row.
  const int end = int(std::min<long long>(done->Row, (long long)sb + activeBuffer_->Rows()));
  // Rows from the C row up to but not including the D row are read. Rows below sb come from the
  // primary scrollback and the rest from the active screen at r - sb. For C at 10 and D at 14,
  // rows 10 to 13 are read, and the two empty ones are dropped afterwards.
  for (int r = std::max(exec->Row, 0); r < end; r++) {
    if (r < sb)
      lines.push_back(rowText(primaryBuffer_->ScrollbackLine(r)));
    else
      lines.push_back(activeBuffer_->LineContent(r - sb));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Lines are joined with '\n' and no trailing newline. Empty lines between text lines are kept.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace vormel::headlessterm
