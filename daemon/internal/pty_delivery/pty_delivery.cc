/*
 * Keeps a session's delivery switch and attempted-message list as small JSON files, and frames
 * messages as text that can be pasted into a terminal. Reads go through ReadLimited, which takes
 * only a regular, size-capped file, then through ReadJSON, which turns any read or decode failure
 * into absence. Writes go through WriteJSON, an atomic replace at mode 0600. The attempt list is
 * re-read and rewritten whole on each change. Sanitize feeds FrameHead and Frame, and Compose
 * joins frames with blank lines under a byte limit, swapping an oversize frame for a pointer to
 * the inbox.
 */
#include "daemon/internal/pty_delivery/pty_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "core/unicode/utf8.h"
#include "daemon/internal/atomic_file/atomic_file.h"

namespace vormel::pty_delivery {

// Returned by ReadLimited once a file yields more than kMaxStateFile bytes; ReadJSON callers then
// see the file as absent.
const errors::Error ErrTooLarge = errors::New("pty_delivery: state file too large");

namespace {

struct DeliverSwitch {
  std::string deliver;
  VORMEL_JSON(DeliverSwitch, "pty_delivery.DeliverSwitch", json::F(&S::deliver, "deliver"));
};

struct Attempts {
  std::vector<std::string> ids;
  VORMEL_JSON(Attempts, "pty_delivery.Attempts", json::F(&S::ids, "ids"));
};

// Adds one slash only when dir lacks a trailing one; an empty dir yields the bare name.
std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Reads at most kMaxStateFile bytes of a regular file; a longer file is
// refused rather than cut, so a half record never decodes.
errors::Result<std::string> ReadLimited(const std::string& path, bool* missing) {
  // Non-blocking, so that a FIFO planted under the name cannot hold the
  // reader; it is then refused as no regular file.
  // Not following a link first: then "no such file" means the name itself
  // is missing (a dangling link is there). A link is read as ever.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
  // Only ENOENT from the no-follow open counts as missing. A dangling link fails that open with
  // ELOOP instead, so it is not reported missing even though the retry then fails.
  if (missing != nullptr) *missing = fd < 0 && errno == ENOENT;
  // ELOOP under O_NOFOLLOW means the name is a link, so it is opened again, this time following
  // the link.
  if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return errors::Fail(errors::New("pty_delivery: open"));
  // Closes the descriptor on every return path below, including the error ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Directories, FIFOs and devices stop here. Because the open was non-blocking, a FIFO did not
  // stall the open either.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errors::Fail(errors::New("pty_delivery: not a file"));
  std::string out;
  std::size_t left = kMaxStateFile;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::New("pty_delivery: read"));
    if (n == 0) return out;
    // The check comes before the append: a file of exactly kMaxStateFile bytes reads, since left
    // reaches 0 and the next read returns 0. One more byte makes n > left and fails.
    if (std::size_t(n) > left) return errors::Fail(ErrTooLarge);
    left -= std::size_t(n);
    out.append(buf, std::size_t(n));
  }
}

template <typename T>
std::optional<T> ReadJSON(const std::string& path, bool* missing = nullptr) {
  auto text = ReadLimited(path, missing);
  if (!text) return std::nullopt;
  T v;
  // DecodeFirst stops after the first JSON value, so trailing values are ignored. Any read or
  // decode failure becomes nullopt, and callers treat it as an absent file.
  if (auto n = json::DecodeFirst(*text, v); !n) return std::nullopt;
  return v;
}

template <typename T>
errors::Status WriteJSON(const std::string& path, const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(text.error());
  // Written with a trailing newline, through atomic_file::Write at mode 0600.
  return atomic_file::Write(path, *text + "\n", 0600);
}

errors::Status WriteAttempts(std::string_view dir, std::vector<std::string> ids) {
  return WriteJSON(Join(dir, kAttemptsFile), Attempts{std::move(ids)});
}

}  // namespace

std::pair<std::string, bool> Prompt::SubmitBytes() const {
  // Any other pairing, including empty fields, gives no bytes and false.
  if (paste == "bracketed" && submit == "enter") return {"\r", true};
  return {"", false};
}

std::string DeliverOf(std::string_view dir, bool* missing) {
  auto rec = ReadJSON<DeliverSwitch>(Join(dir, kDeliverFile), missing);
  return rec ? rec->deliver : std::string();
}

errors::Status SetDeliver(std::string_view dir, std::string_view value) {
  return WriteJSON(Join(dir, kDeliverFile), DeliverSwitch{std::string(value)});
}

std::vector<std::string> Attempted(std::string_view dir, bool* missing) {
  auto rec = ReadJSON<Attempts>(Join(dir, kAttemptsFile), missing);
  return rec ? std::move(rec->ids) : std::vector<std::string>{};
}

errors::Status AddAttempts(std::string_view dir, const std::vector<std::string>& ids) {
  // Starts from the current list, or empty if it is unreadable. Ids already listed, and repeats
  // within ids, are skipped. Example: with {a,b} on disk, adding {b,c} gives {a,b,c}. The file is
  // written even when nothing is new.
  auto have = Attempted(dir);
  std::set<std::string, std::less<>> seen(have.begin(), have.end());
  for (const auto& id : ids) {
    if (seen.insert(id).second) have.push_back(id);
  }
  return WriteAttempts(dir, std::move(have));
}

errors::Status KeepAttempts(std::string_view dir, const std::function<bool(std::string_view)>& keep) {
  auto have = Attempted(dir);
  std::vector<std::string> kept;
  for (auto& id : have) {
    if (keep(id)) kept.push_back(std::move(id));
  }
  // Equal sizes mean nothing was dropped, so the file is left untouched. An absent or corrupt file
  // also reads as empty and is therefore not rewritten.
  if (kept.size() == have.size()) return errors::Ok();
  return WriteAttempts(dir, std::move(kept));
}

errors::Status ForgetAttempts(std::string_view dir, const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> drop(ids.begin(), ids.end());
  // std::less<> lets the set be searched with a string_view without building a string.
  return KeepAttempts(dir, [&](std::string_view id) { return !drop.contains(id); });
}

std::optional<std::string> PromptPath(std::string_view prompt_dir, std::string_view harness) {
  // A bare name only: nothing outside the folder, no hidden file.
  if (harness.empty() || harness.find('/') != std::string_view::npos || harness.front() == '.') return std::nullopt;
  // A harness "x" maps to prompt_dir/x.json.
  return Join(prompt_dir, std::string(harness) + ".json");
}

std::pair<Prompt, bool> LoadPrompt(std::string_view prompt_dir, std::string_view harness) {
  auto path = PromptPath(prompt_dir, harness);
  if (!path) return {{}, false};
  auto rec = ReadJSON<Prompt>(*path);
  if (!rec) return {{}, false};
  // The decoded Prompt is returned even when ok is false, so callers can see which style was set.
  const bool ok = rec->SubmitBytes().second;
  return {*rec, ok};
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A decode size of 0 is treated as 1, so the loop always advances and a bad byte is consumed
    // and judged alone.
    auto d = unicode::DecodeRune(s);
    const std::size_t n = d.size > 0 ? std::size_t(d.size) : 1;
    std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    const char32_t r = d.rune;
    if (r == '\n' || r == '\t') {
      out.append(bytes);
      continue;
    }
    // Removes C0 controls other than LF and tab, DEL, C1 (U+0080 to U+009F) and the error rune,
    // which covers both invalid bytes and a literal U+FFFD. Example: "one\r\ntwo" becomes
    // "one\ntwo".
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == unicode::kRuneError) continue;
    out.append(bytes);
  }
  return out;
}

std::string FrameHead(const protocol::Message& m) {
  // The id, sender and ref are sanitized too, so the header cannot carry a control byte.
  std::string h = "[vormel message " + Sanitize(m.id) + " from " + Sanitize(m.from.address);
  if (!m.ref.empty()) h += " re " + Sanitize(m.ref);
  return h + "]\n";
}

std::string Frame(const protocol::Message& m) {
  std::string body = Sanitize(m.body);
  // Never a slash command of the agent.
  if (body.starts_with('/')) body.insert(body.begin(), ' ');
  return FrameHead(m) + body;
}

Batch Compose(const std::vector<protocol::Message>& messages, std::size_t limit) {
  Batch b;
  std::size_t total = 0;
  std::vector<std::string> pieces;
  for (const auto& m : messages) {
    std::string piece = Frame(m);
    bool pointer = false;
    // The frame is checked first: one over the limit becomes head plus pointer text and is marked
    // in pointer_ids.
    if (piece.size() > limit) {
      piece = FrameHead(m) + "this message is too large to paste; read it with message_inbox";
      pointer = true;
    }
    // The first piece is always taken, even past the limit. Each piece adds 2 for the "\n\n"
    // separator, also counted for the first, so with several pieces the text is total - 2 bytes.
    // Example: limit 16384 and two 10000-byte frames give 10002, then 20004, so the second is left
    // out.
    if (!pieces.empty() && total + piece.size() + 2 > limit) break;
    total += piece.size() + 2;
    b.ids.push_back(m.id);
    if (pointer) b.pointer_ids.push_back(m.id);
    pieces.push_back(std::move(piece));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) b.text += "\n\n";
    b.text += pieces[i];
  }
  return b;
}

}  // namespace vormel::pty_delivery
