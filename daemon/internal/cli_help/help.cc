/*
 * Builds the command line's help text and usage errors and maps errors to exit statuses. A Tree of
 * Nodes describes the verbs. Once WirePaths has given every node its full path, VerbHelp renders a
 * usage line plus either the child commands or the node's argument and flag rows, and RenderRows
 * and AlignedRow lay those rows out in aligned columns. ParseVerbFlags ties FlagSet to this output
 * by printing help on request or turning a parse fault into a usage error carrying the help text.
 * Exit statuses travel inside errors as wrapped marks that ExitStatusFor looks up later. All
 * output goes through the replaceable WriteStdout, which records the first write failure.
 */
#include "daemon/internal/cli_help/help.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vormel::cli_help {

const errors::Error ErrUsage = errors::New("usage error");

namespace {
// Keeps the first write failure's errno; later failures do not overwrite it, and it is never
// reset.
std::atomic<int> stdout_errno{0};
}  // namespace

std::function<void(std::string_view)> WriteStdout = [](std::string_view s) {
  // errno is cleared first so a value left over from earlier calls is not mistaken for this
  // write's cause. EIO stands in when the failing call set none.
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0) {
    int expected = 0;
    stdout_errno.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
};

int StdoutWriteErrno() { return stdout_errno.load(); }

namespace {

// One sentinel per exit status, made once; an error carries its status by
// wrapping one.
const std::array<errors::Error, 256>& StatusMarks() {
  // The marks are built once on first use; each index i carries the text "exit status i".
  static const std::array<errors::Error, 256> marks = [] {
    std::array<errors::Error, 256> m;
    for (int i = 0; i < 256; i++) m[std::size_t(i)] = errors::New("exit status " + std::to_string(i));
    return m;
  }();
  return marks;
}

int StatusOf(const errors::Error& e) {
  // ErrUsage counts as status 64 without needing a mark of its own.
  if (e.SameAs(ErrUsage)) return 64;
  const auto& marks = StatusMarks();
  for (int i = 0; i < 256; i++) {
    if (e.SameAs(marks[std::size_t(i)])) return i;
  }
  return -1;
}

// The error carrying a mark among its own causes chooses; otherwise the
// first cause that has one inside, in order.
int FirstStatus(const errors::Error& e) {
  if (int s = StatusOf(e); s >= 0) return s;
  for (const auto& c : e.Causes()) {
    if (int s = StatusOf(c); s >= 0) return s;
  }
  for (const auto& c : e.Causes()) {
    if (int s = FirstStatus(c); s >= 0) return s;
  }
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on ASCII whitespace only; runs of spaces give no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void Pad(std::string& out, std::size_t n) { out.append(n, ' '); }

void AlignedRow(std::string& out, std::string_view prefix, std::string_view summary, std::size_t d) {
  out += prefix;
  if (summary.empty()) {
    out += '\n';
    return;
  }
  // The summary gets 97 - d columns while the prefix column is narrower than 67, and a fixed 30
  // beyond that. With d = 20 the wrap limit is 77. A single word longer than the limit still stays
  // whole on its own line.
  const std::size_t limit = d < 67 ? 97 - d : 30;
  std::vector<std::string> lines;
  auto words = Fields(summary);
  if (words.empty()) {
    // A summary of only whitespace has no words and is written out as it stands.
    lines.emplace_back(summary);
  } else {
    std::string line(words[0]);
    std::size_t width = TextWidth(line);
    for (std::size_t i = 1; i < words.size(); i++) {
      std::size_t w = TextWidth(words[i]);
      if (width + 1 + w > limit) {
        lines.push_back(std::move(line));
        line.assign(words[i]);
        width = w;
      } else {
        line += ' ';
        line += words[i];
        width += 1 + w;
      }
    }
    lines.push_back(std::move(line));
  }
  // The first summary line starts 3 columns past the widest prefix. For a prefix "  send" of width
  // 6 with d = 20, that means 17 spaces. Continuation lines are indented to the same column.
  Pad(out, d - std::min(d, TextWidth(prefix)) + 3);
  out += lines[0];
  out += '\n';
  for (std::size_t i = 1; i < lines.size(); i++) {
    Pad(out, d + 3);
    out += lines[i];
    out += '\n';
  }
}

// Go's flag.UnquoteUsage: the back-quoted word names the value.
std::pair<std::string, std::string> UnquoteUsage(const FlagSet::Flag& f) {
  std::string usage = f.usage;
  // Only a complete backquoted pair counts: "the `dir` to use" gives the value name "dir" and the
  // usage "the dir to use". A lone backquote leaves the usage as it is and falls to the kind's
  // default name.
  if (auto a = usage.find('`'); a != std::string::npos) {
    if (auto b = usage.find('`', a + 1); b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, usage};
    }
  }
  switch (f.kind) {
    // An empty name keeps booleans' rows free of a "<...>" part, since they take no separate
    // value.
    case FlagSet::Kind::Bool: return {"", usage};
    case FlagSet::Kind::String: return {"string", usage};
    case FlagSet::Kind::Int64: return {"int", usage};
  }
  return {"value", usage};
}

std::vector<Row> ArgRows(const Node& n) {
  std::vector<Row> rows;
  for (const auto& a : n.arg_rows) rows.push_back(Row{a.arg, a.summary, true});
  // Without explicit arg rows, the plain args string becomes one row with no summary.
  if (n.arg_rows.empty() && !n.args.empty()) rows.push_back(Row{n.args, "", true});
  return rows;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

errors::Error UsageError(const errors::Error& err, std::string_view help) {
  std::string text = err.Text();
  if (!help.empty()) {
    text += "\n\n";
    text += help;
  }
  // Wrapping both err and ErrUsage keeps err matchable with errors::Is and lets ExitStatusFor find
  // ErrUsage among the direct causes. The text is the message, a blank line, then the help.
  return errors::WrapAll(std::move(text), {err, ErrUsage});
}

errors::Error WithExitStatus(const errors::Error& err, int status) {
  // A status outside 0..255 has no mark and becomes 1. The text stays that of err.
  if (status < 0 || status > 255) status = 1;
  return errors::WrapAll(err.Text(), {err, StatusMarks()[std::size_t(status)]});
}

int ExitStatusFor(const errors::Error& err) {
  if (!err) return 0;
  int s = FirstStatus(err);
  // An error with no mark anywhere in its causes exits with 1; a null error exits with 0.
  return s < 0 ? 1 : s;
}

bool IsHelpWord(std::string_view w) { return w == "-h" || w == "--h" || w == "-help" || w == "--help"; }

// Only the first word is checked, so a help word later in the list is left to FlagSet::Parse.
bool Requested(const std::vector<std::string>& args) { return !args.empty() && IsHelpWord(args[0]); }

std::size_t TextWidth(std::string_view s) {
  std::size_t n = 0;
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, code points. The
  // three-byte "—" has width 1, and double-width characters still count as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const Node* Node::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

void WirePaths(Node& node, std::string_view parent) {
  // Paths are the names joined by single spaces from the root down; VerbHelp and VerbName read
  // path, so this must run on the whole tree first.
  node.path = parent.empty() ? node.name : std::string(parent) + " " + node.name;
  for (auto& c : node.children) WirePaths(c, node.path);
}

std::vector<Row> FlagRows(const FlagSet* fs) {
  std::vector<Row> rows;
  if (fs == nullptr) return rows;
  for (const FlagSet::Flag* f : fs->Sorted()) {
    auto [name, usage] = UnquoteUsage(*f);
    // Rows come in name order and read like "[--n <int>]", or "[--v]" for a boolean.
    std::string prefix = "[--" + f->name;
    if (!name.empty()) prefix += " <" + name + ">";
    prefix += "]";
    rows.push_back(Row{std::move(prefix), std::move(usage), true});
  }
  return rows;
}

std::string RenderRows(const std::vector<Row>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) {
    // Only command rows set w; arg and flag rows are then indented by w + 3 so they start where
    // command summaries begin.
    if (!r.arg_row) w = std::max(w, TextWidth(r.prefix));
  }
  std::vector<std::string> shown;
  shown.reserve(rows.size());
  // d is the widest shown prefix including that indent. For a command "  send" (w = 6) and a flag
  // "[--n <int>]", the flag shows with 9 spaces for a width of 20, so d = 20.
  std::size_t d = 0;
  for (const auto& r : rows) {
    std::string p = r.arg_row ? std::string(w + 3, ' ') + r.prefix : r.prefix;
    d = std::max(d, TextWidth(p));
    shown.push_back(std::move(p));
  }
  std::string out;
  for (std::size_t i = 0; i < rows.size(); i++) AlignedRow(out, shown[i], rows[i].summary, d);
  return out;
}

const Node& Tree::At(const std::vector<std::string_view>& path) const {
  // An empty path returns the root; an unknown word is a fault of the tree's definition, so it
  // aborts with the path shown.
  const Node* n = root_;
  for (auto word : path) {
    n = n->Child(word);
    if (n == nullptr) {
      std::string shown;
      for (auto w : path) {
        if (!shown.empty()) shown += ' ';
        shown += w;
      }
      std::fprintf(stderr, "help tree has no node [%s]\n", shown.c_str());
      std::abort();
    }
  }
  return *n;
}

std::optional<FlagSet> Tree::NewFlagSet(const Node& node) const {
  // Without a factory there are no flag rows anywhere.
  if (!factory_) return std::nullopt;
  return factory_(node);
}

void Tree::AddRows(const Node& node, int depth, std::vector<Row>& out) const {
  for (const auto& c : node.children) {
    // Each level indents two spaces more. A group's children are listed instead of its own args
    // and flags, which appear only for leaves.
    out.push_back(Row{std::string(std::size_t(depth) * 2, ' ') + c.name, c.summary, false});
    if (!c.children.empty()) {
      AddRows(c, depth + 1, out);
      continue;
    }
    for (auto& r : ArgRows(c)) out.push_back(std::move(r));
    auto fs = NewFlagSet(c);
    for (auto& r : FlagRows(fs ? &*fs : nullptr)) out.push_back(std::move(r));
  }
}

std::vector<Row> Tree::Rows(const Node& node) const {
  std::vector<Row> out;
  // Depth 1 gives direct children a two-space indent.
  AddRows(node, 1, out);
  return out;
}

std::string Tree::VerbHelp(const Node& node, const FlagSet* fs) const {
  std::string out = node.path;
  if (!node.summary.empty()) out += " — " + node.summary;
  out += "\n\nUsage:\n  " + node.path;
  // A group shows " <command>" and never its args string.
  if (!node.children.empty()) {
    out += " <command>";
  } else if (!node.args.empty()) {
    out += " " + node.args;
  }
  auto flag_rows = FlagRows(fs);
  if (!flag_rows.empty()) out += " [flags]";
  out += '\n';
  if (!node.children.empty()) {
    out += "\nCommands:\n" + RenderRows(Rows(node));
    return out;
  }
  auto rows = ArgRows(node);
  for (auto& r : flag_rows) rows.push_back(std::move(r));
  if (rows.empty()) return out;
  // The leaf's own name heads the listing as a command row, so its args and flags line up under
  // its summary column.
  rows.insert(rows.begin(), Row{"  " + node.name, "", false});
  std::string listing = RenderRows(rows);
  while (!listing.empty() && listing.back() == '\n') listing.pop_back();
  out += '\n';
  out += listing;
  out += '\n';
  return out;
}

void Tree::PrintVerbHelp(const Node& node, const FlagSet* fs) const { WriteStdout(VerbHelp(node, fs)); }

std::string Tree::VerbName(const Node& node) const {
  std::string_view p = node.path;
  const std::string& root = root_->name;
  // The root name is stripped only as a whole word: "vormeldx y" is left unchanged, and a path
  // equal to the root name becomes empty.
  if (p.starts_with(root) && (p.size() == root.size() || p[root.size()] == ' ')) {
    p.remove_prefix(std::min(p.size(), root.size() + 1));
  }
  return std::string(p);
}

errors::Status Tree::RejectResiduals(const Node& node, const FlagSet& fs) const {
  if (fs.Args().empty()) return errors::Ok();
  // Leftover words become a usage error such as "send: unexpected argument(s): a b".
  return errors::Fail(UsageErrorf(node, "%s: unexpected argument(s): %s", VerbName(node), JoinWords(fs.Args())));
}

errors::Result<bool> Tree::ParseVerbFlags(const Node& node, FlagSet& fs, const std::vector<std::string>& args) const {
  // A help word in first place prints help before any parsing, even if the verb defines a help
  // flag. Later help words reach Parse and print help only when no such flag exists.
  if (Requested(args)) {
    PrintVerbHelp(node, &fs);
    return true;
  }
  auto st = fs.Parse(args);
  // false means parsing went through and the verb should run; true means help was printed and the
  // caller should stop.
  if (st) return false;
  if (errors::Is(st.error(), ErrHelp)) {
    PrintVerbHelp(node, &fs);
    return true;
  }
  // The fault is prefixed with the verb name and followed by the verb's help, so "send: flag
  // provided but not defined: -x" comes first. Because it is a UsageError, the exit status is 64.
  return errors::Fail(UsageError(gofmt::Errorf("%s: %w", VerbName(node), st.error()), VerbHelp(node, &fs)));
}

}  // namespace vormel::cli_help

namespace vormel::cli_help {

namespace {
bool WordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
}  // namespace

std::string ReplaceProgramName(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + from.size();
    // A match must start a word unless from itself begins with a non-word character, so
    // "myvormeld" is left alone.
    bool starts = at == 0 || !WordChar(text[at - 1]) || !WordChar(from.front());
    // A following '-' also blocks the replacement, so a hyphenated name such as "vormeld-ctl"
    // keeps its prefix.
    bool ends = end == text.size() || (!WordChar(text[end]) && text[end] != '-');
    out.append(text.substr(i, at - i));
    out.append(starts && ends ? to : from);
    // Unreplaced matches are copied and the search resumes after them, so matches never overlap.
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace vormel::cli_help
