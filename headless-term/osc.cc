// Operating system commands beyond the title: colours and colour queries,
// hyperlinks, the working directory, user variables and notifications, and
// the clipboard operations, with the accessors that read what they keep.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base64/base64.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {

using ReadLock = std::shared_lock<OpLock>;
using WriteLock = std::unique_lock<OpLock>;

namespace {

// Always returns at least one piece. An empty input gives one empty piece and a trailing separator
// gives a trailing empty piece: "a;;b;" splits into a, empty, b, empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A decimal number of at most 5 digits, or -1.
int number(std::string_view s) {
  // The five-digit cap keeps v at or below 99999, so the int cannot overflow. Empty input and
  // signed input are rejected.
  if (s.empty() || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 4 hexadecimal digits scaled to a byte, as in X colour names.
std::optional<std::uint8_t> hexComponent(std::string_view s, bool scale) {
  // Four digits at most keep v at or below 65535, so v*255 fits in an unsigned.
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + unsigned(d);
  }
  // The largest value for this digit count: 15, 255, 4095 or 65535.
  unsigned max = (1u << (4 * s.size())) - 1;
  // Scaling maps 0..max onto 0..255 with rounding: "80" gives (128*255+127)/255 = 128, and "f"
  // gives 255.
  if (scale) return std::uint8_t((v * 255 + max / 2) / max);
  // "#" forms keep the high bits: #fff is f0f0f0.
  return std::uint8_t(s.size() >= 2 ? v >> (4 * (s.size() - 2)) : v << 4);
}

// "rgb:r/g/b" (1-4 digits each) or "#rgb", "#rrggbb", "#rrrgggbbb",
// "#rrrrggggbbbb".
std::optional<Color> parseColor(std::string_view spec) {
  // All three stay empty for any other prefix, so unknown forms fail at the check below.
  std::optional<std::uint8_t> r, g, b;
  if (spec.starts_with("rgb:")) {
    auto parts = split(spec.substr(4), '/');
    if (parts.size() != 3) return std::nullopt;
    r = hexComponent(parts[0], true);
    g = hexComponent(parts[1], true);
    b = hexComponent(parts[2], true);
  } else if (spec.starts_with("#")) {
    std::string_view h = spec.substr(1);
    // Three equal parts of 1 to 4 digits each, which means 3, 6, 9 or 12 characters.
    if (h.empty() || h.size() % 3 != 0 || h.size() > 12) return std::nullopt;
    std::size_t n = h.size() / 3;
    r = hexComponent(h.substr(0, n), false);
    g = hexComponent(h.substr(n, n), false);
    b = hexComponent(h.substr(2 * n, n), false);
  }
  if (!r || !g || !b) return std::nullopt;
  return Color::RGB(*r, *g, *b);
}

}  // namespace

// terminator is copied into query replies so that they end with it.
void Terminal::dispatchOSC(int code, std::string_view rest, std::string_view terminator) {
  switch (code) {
    case 4: {
      auto parts = split(rest, ';');
      // rest holds index;spec pairs. An odd trailing piece is ignored, and a bad index skips only
      // its own pair: "1;#f00;300;#fff;2;?" sets 1, skips 300 and queries 2.
      for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        int n = number(parts[i]);
        if (n < 0 || n > 255) continue;
        if (parts[i + 1] == "?")
          SetDynamicColor(fmt::format("4;{}", n), n, terminator);
        else if (auto c = parseColor(parts[i + 1]))
          SetColor(n, *c);
      }
      break;
    }
    case 10:
    case 11:
    case 12: {
      // Only the first field counts; anything after a further semicolon is ignored.
      std::string_view spec = rest.substr(0, rest.find(';'));
      // 10, 11 and 12 map to three consecutive slots starting at kNamedForeground.
      int n = kNamedForeground + (code - 10);
      if (spec == "?")
        SetDynamicColor(fmt::format("{}", code), n, terminator);
      else if (auto c = parseColor(spec))
        SetColor(n, *c);
      break;
    }
    case 104:
      // An empty list resets palette entries 0 to 255 but not the named slots. Otherwise each
      // valid index is reset and invalid ones are skipped.
      if (rest.empty()) {
        for (int n = 0; n < 256; n++) ResetColor(n);
      } else {
        for (std::string_view p : split(rest, ';'))
          if (int n = number(p); n >= 0 && n <= 255) ResetColor(n);
      }
      break;
    case 110:
    case 111:
    case 112: ResetColor(kNamedForeground + (code - 110)); break;
    case 8: {
      // rest holds params;URI. Without a semicolon the sequence is ignored and the current link
      // stays.
      std::size_t semi = rest.find(';');
      if (semi == std::string_view::npos) break;
      std::string_view uri = rest.substr(semi + 1);
      if (uri.empty()) {
        SetHyperlink(nullptr);
        break;
      }
      Hyperlink link;
      // Params are separated by colons. Only id= is read, and if it repeats the last one wins.
      for (std::string_view kv : split(rest.substr(0, semi), ':'))
        if (kv.starts_with("id=")) link.ID = std::string(kv.substr(3));
      link.URI = std::string(uri);
      SetHyperlink(&link);
      break;
    }
    case 7: SetWorkingDirectory(rest); break;
    case 1337: {
      constexpr std::string_view kPrefix = "SetUserVar=";
      if (!rest.starts_with(kPrefix)) break;
      std::string_view nv = rest.substr(kPrefix.size());
      std::size_t eq = nv.find('=');
      if (eq == std::string_view::npos) break;
      // The value is accepted padded or unpadded, and the name is stored as given.
      auto value = base64::StdEncoding.DecodeToString(nv.substr(eq + 1));
      if (!value) value = base64::RawStdEncoding.DecodeToString(nv.substr(eq + 1));
      if (!value) break;  // an undecodable value is dropped
      SetUserVar(nv.substr(0, eq), *value);
      break;
    }
    case 99: {
      std::size_t semi = rest.find(';');
      Notification n;
      // Without a semicolon the whole of rest is metadata and the payload stays empty.
      std::string_view meta = rest.substr(0, semi);
      if (semi != std::string_view::npos) n.Payload = std::string(rest.substr(semi + 1));
      if (!meta.empty())
        for (std::string_view kv : split(meta, ':')) {
          std::size_t eq = kv.find('=');
          std::string key(kv.substr(0, eq));
          std::string val(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1));
          if (key == "i") n.ID = val;
          n.Params.emplace_back(std::move(key), std::move(val));
        }
      // The notification is passed on even when it has no fields and no payload.
      DesktopNotification(n);
      break;
    }
    default:
      // OSC 52 (clipboard) is deliberately not read from program output:
      // a program could read or replace what the user copied.
      break;
  }
}

// ---- operations (hook first, else the internal operation) ----

void Terminal::SetColor(int number, Color value) {
  // Every operation below has this shape. A set hook receives the arguments plus a next that calls
  // the internal operation with whatever the hook passes; the direct call runs only when no hook
  // is set.
  if (Middleware* m = middleware_.get(); m && m->SetColor) {
    m->SetColor(number, value, [this](int n, Color c) { setColorInternal(n, c); });
    return;
  }
  setColorInternal(number, value);
}
void Terminal::ResetColor(int number) {
  if (Middleware* m = middleware_.get(); m && m->ResetColor) {
    m->ResetColor(number, [this](int n) { resetColorInternal(n); });
    return;
  }
  resetColorInternal(number);
}
// The query reply is written by the internal operation, so a hook that skips next also suppresses
// the answer.
void Terminal::SetDynamicColor(std::string_view prefix, int number, std::string_view terminator) {
  if (Middleware* m = middleware_.get(); m && m->SetDynamicColor) {
    m->SetDynamicColor(prefix, number, terminator,
                       [this](std::string_view p, int n, std::string_view t) { setDynamicColorInternal(p, n, t); });
    return;
  }
  setDynamicColorInternal(prefix, number, terminator);
}
void Terminal::SetHyperlink(const Hyperlink* link) {
  if (Middleware* m = middleware_.get(); m && m->SetHyperlink) {
    m->SetHyperlink(link, [this](const Hyperlink* l) { setHyperlinkInternal(l); });
    return;
  }
  setHyperlinkInternal(link);
}
void Terminal::ClipboardStore(std::uint8_t selector, std::string_view data) {
  if (Middleware* m = middleware_.get(); m && m->ClipboardStore) {
    m->ClipboardStore(selector, data, [this](std::uint8_t s, std::string_view d) { clipboardStoreInternal(s, d); });
    return;
  }
  clipboardStoreInternal(selector, data);
}
void Terminal::ClipboardLoad(std::uint8_t selector, std::string_view terminator) {
  if (Middleware* m = middleware_.get(); m && m->ClipboardLoad) {
    m->ClipboardLoad(selector, terminator, [this](std::uint8_t s, std::string_view t) { clipboardLoadInternal(s, t); });
    return;
  }
  clipboardLoadInternal(selector, terminator);
}
void Terminal::DesktopNotification(const Notification& n) {
  if (Middleware* m = middleware_.get(); m && m->DesktopNotification) {
    m->DesktopNotification(n, [this](const Notification& x) { desktopNotificationInternal(x); });
    return;
  }
  desktopNotificationInternal(n);
}
void Terminal::SetWorkingDirectory(std::string_view dir) {
  if (Middleware* m = middleware_.get(); m && m->SetWorkingDirectory) {
    m->SetWorkingDirectory(dir, [this](std::string_view d) { setWorkingDirectoryInternal(d); });
    return;
  }
  setWorkingDirectoryInternal(dir);
}
void Terminal::SetUserVar(std::string_view name, std::string_view value) {
  if (Middleware* m = middleware_.get(); m && m->SetUserVar) {
    m->SetUserVar(name, value, [this](std::string_view n, std::string_view v) { setUserVarInternal(n, v); });
    return;
  }
  setUserVarInternal(name, value);
}

// ---- internal operations ----

void Terminal::setColorInternal(int number, Color value) {
  WriteLock l(mu_);
  // Overrides live in colors_ keyed by number until a reset erases them.
  colors_[number] = value;
}
void Terminal::resetColorInternal(int number) {
  WriteLock l(mu_);
  // Erasing the entry makes queries for 0 to 255 fall back to the built-in palette entry.
  colors_.erase(number);
}

void Terminal::setDynamicColorInternal(std::string_view prefix, int number, std::string_view terminator) {
  RGBA rgb;
  {
    // The lock covers only the lookup and is released before writeResponse runs.
    ReadLock l(mu_);
    // A set colour wins over the palette entry.
    if (auto it = colors_.find(number); it != colors_.end())
      rgb = resolveDefaultColor(it->second, true);
    else if (number >= 0 && number <= 255)
      rgb = PaletteEntry(number);
    else
      return;  // unset default colours are not reported
  }
  // For example, prefix "4;1", colour 255,0,0 and terminator ESC backslash give ESC
  // ]4;1;rgb:ff/00/00 ESC backslash.
  writeResponse(fmt::format("\x1b]{};rgb:{:02x}/{:02x}/{:02x}{}", prefix, rgb.R, rgb.G, rgb.B, terminator));
}

void Terminal::setHyperlinkInternal(const Hyperlink* link) {
  WriteLock l(mu_);
  // Clearing drops the shared link and sets the ID back to 0, as when no link was set.
  if (link == nullptr) {
    currentHyperlink_.reset();
    currentLinkID_ = 0;
    return;
  }
  // Shared by value, so a program that opens the same link again and again
  // does not grow the table.
  sweepAttachmentsIfDueLocked();
  // The table hands back an ID for this id and URI pair. The current link comes from the table
  // entry when that entry is found and is a fresh copy otherwise.
  currentLinkID_ = attachments_.Link(link->ID, link->URI);
  const Attachment* a = attachments::Lookup(currentLinkID_);
  currentHyperlink_ = a != nullptr ? a->link : std::make_shared<const Hyperlink>(*link);
}

void Terminal::clipboardStoreInternal(std::uint8_t selector, std::string_view data) {
  GetClipboardProvider()->Write(selector, data);
}

void Terminal::clipboardLoadInternal(std::uint8_t selector, std::string_view terminator) {
  std::string text = GetClipboardProvider()->Read(selector);
  // No reply at all when the provider returns nothing, as with the no-op clipboard.
  if (text.empty()) return;
  // The reply echoes the selector byte and carries the text in base64: selector c gives ESC ]52;c;
  // then the base64 text and the terminator.
  std::string reply = "\x1b]52;";
  reply.push_back(char(selector));
  reply.push_back(';');
  reply += base64::StdEncoding.Encode(text);
  reply += terminator;
  writeResponse(reply);
}

void Terminal::desktopNotificationInternal(const Notification& n) {
  // The provider's answer, if any, is sent as it is, with no framing added.
  std::string answer = GetNotificationProvider()->Notify(n);
  if (!answer.empty()) writeResponse(answer);
}

void Terminal::setWorkingDirectoryInternal(std::string_view dir) {
  WriteLock l(mu_);
  workingDir_ = std::string(dir);
}

void Terminal::setUserVarInternal(std::string_view name, std::string_view value) {
  WriteLock l(mu_);
  userVars_.Set(name, value);
}

// ---- accessors ----

std::string Terminal::WorkingDirectory() const {
  ReadLock l(mu_);
  // Returns a copy made under the read lock.
  return workingDir_;
}

std::string Terminal::WorkingDirectoryPath() const {
  ReadLock l(mu_);
  constexpr std::string_view kScheme = "file://";
  std::string_view d = workingDir_;
  if (d.size() <= kScheme.size() || !d.starts_with(kScheme)) return {};
  std::size_t slash = d.find('/', kScheme.size());
  if (slash == std::string_view::npos) return {};
  return std::string(d.substr(slash));
}

std::string Terminal::GetUserVar(std::string_view name) const {
  ReadLock l(mu_);
  return userVars_.Get(name);
}

std::map<std::string, std::string> Terminal::GetUserVars() const {
  ReadLock l(mu_);
  // Returns the map by value, so later changes to the variables do not affect it.
  return userVars_.All();
}

void Terminal::ClearUserVars() {
  WriteLock l(mu_);
  userVars_.Clear();
}

}  // namespace vormel::headlessterm
