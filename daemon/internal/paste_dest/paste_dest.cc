/*
 * Shape checks for the destination names that pasted and uploaded files are written to. Small
 * character-class helpers back IsDate, IsFolderName and the name tests. Segments splits a name on
 * '/'. Valid then checks the two .tmp forms by segment count. ValidateUploadDest picks a rule set
 * by the name's leading text, and wraps every error with the caller's prefix.
 */
#include "daemon/internal/paste_dest/paste_dest.h"

#include <vector>

#include "core/gofmt/gofmt.h"

namespace vormel::paste_dest {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool NameChar(char c) { return Digit(c) || Lower(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-'; }
bool IsPasteName(std::string_view s) {
  constexpr std::string_view prefix = "paste-";
  // At least one byte must follow "paste-", so a bare "paste-" is refused.
  return s.size() > prefix.size() && s.starts_with(prefix) && AllNameChars(s.substr(prefix.size()));
}

// The leading-dot test also refuses "." and "..".
bool IsFileName(std::string_view s) { return !s.empty() && s.front() != '.' && AllNameChars(s); }

}  // namespace

bool AllNameChars(std::string_view s) {
  for (char c : s) {
    if (!NameChar(c)) return false;
  }
  return true;
}

bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!Digit(s[i])) return false;
  }
  return true;
}

// Always returns at least one part: "" gives [""], and "a//b" gives ["a", "", "b"].
std::vector<std::string_view> Segments(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, slash));
    s.remove_prefix(slash + 1);
  }
}

bool IsFolderName(std::string_view name) {
  if (name.empty() || name.size() > 32 || !Lower(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!Lower(c) && !Digit(c) && c != '-') return false;
  }
  return true;
}

errors::Status Valid(std::string_view dest) {
  // Segments never returns an empty list, so seg[0] is always present.
  auto seg = Segments(dest);
  if (seg[0] != ".tmp") return errors::Fail(gofmt::Errorf("paste destination %q must begin %s", dest, ".tmp/"));
  // The form is chosen by segment count alone: three segments mean the dated paste form, four mean
  // the named form, and any other count is refused.
  if (seg.size() == 3) {
    if (!IsDate(seg[1]))
      return errors::Fail(gofmt::Errorf("paste destination %q has a bad date segment %q", dest, seg[1]));
    if (!IsPasteName(seg[2]))
      return errors::Fail(gofmt::Errorf("paste destination %q has a bad basename %q", dest, seg[2]));
    return errors::Ok();
  }
  if (seg.size() == 4) {
    if (!IsFolderName(seg[1])) {
      return errors::Fail(gofmt::Errorf("paste destination %q has a bad folder segment %q", dest, seg[1]));
    }
    if (!IsDate(seg[2]))
      return errors::Fail(gofmt::Errorf("paste destination %q has a bad date segment %q", dest, seg[2]));
    if (!IsFileName(seg[3]))
      return errors::Fail(gofmt::Errorf("paste destination %q has a bad file segment %q", dest, seg[3]));
    return errors::Ok();
  }
  return errors::Fail(
      gofmt::Errorf("paste destination %q must be .tmp/<date>/<name> or .tmp/<folder>/<date>/<file>", dest));
}

errors::Status ValidateUploadDest(std::string_view prefix, std::string_view name) {
  constexpr std::size_t kNameMax = 255;
  if (name.empty() || name.size() > kNameMax) {
    return errors::Fail(gofmt::Errorf("%s: blob filename length must be 1..%d, got %d", prefix, kNameMax, name.size()));
  }
  // Paste destinations are checked by Valid, and its error is wrapped so it also begins with
  // prefix.
  if (name.starts_with(".tmp/")) {
    if (auto st = Valid(name); !st) return errors::Fail(errors::Wrap(prefix, st.error()));
    return errors::Ok();
  }
  if (name.starts_with("uploads/")) {
    auto seg = Segments(name);
    if (seg.size() != 3) {
      return errors::Fail(gofmt::Errorf("%s: dated upload destination %q must be uploads/<date>/<name>", prefix, name));
    }
    if (!IsDate(seg[1])) {
      return errors::Fail(
          gofmt::Errorf("%s: dated upload destination %q has a bad date segment %q", prefix, name, seg[1]));
    }
    if (!IsFileName(seg[2])) {
      return errors::Fail(
          gofmt::Errorf("%s: dated upload destination %q has a bad name segment %q", prefix, name, seg[2]));
    }
    return errors::Ok();
  }
  // Any slash in a plain name is refused, which covers "../x" as well as "dir/file".
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    return errors::Fail(gofmt::Errorf("%s: blob filename %q has a directory component", prefix, name));
  }
  if (name.front() == '.')
    return errors::Fail(gofmt::Errorf("%s: blob filename %q is a dotfile / traversal", prefix, name));
  if (!AllNameChars(name)) {
    return errors::Fail(gofmt::Errorf("%s: blob filename %q has a disallowed character", prefix, name));
  }
  return errors::Ok();
}

}  // namespace vormel::paste_dest
