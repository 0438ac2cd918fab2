/*
 * Implements the entry checks and the VerifyError helpers. ToError turns a VerifyError into a
 * plain error with the same text. Its causes are the original cause and a second error that holds
 * the file and wraps a private marker, and VerifyFileOf searches a chain for that marker to
 * recover the file. Entry::Check runs field checks, then download-key checks, then the component
 * match. It returns the first failure as a VerifyError laid to "entry.<key>" with step "entry" and
 * a cause wrapping ErrCatalog.
 */
#include "core/extension/entry.h"

#include "core/extension/manifest.h"
#include "core/extension/name.h"
#include "core/gofmt/gofmt.h"

namespace vormel::extension {

const errors::Error ErrCatalog = errors::New("extension: catalog");

// A VerifyError with no cause still formats, ending in "<nil>".
std::string VerifyError::Text() const { return file + ": " + step + ": " + (err ? err.Text() : "<nil>"); }

namespace {
// Marks the error of a VerifyError: a cause whose text is the file.
const errors::Error ErrVerifyFileMark = errors::New("extension: verify error file");
}  // namespace

errors::Error VerifyError::ToError() const {
  // The file travels as the text of the second cause, which wraps the marker, so VerifyFileOf can
  // tell it apart from ordinary causes.
  return errors::WrapAll(Text(), {err, errors::WrapAll(file, {ErrVerifyFileMark})});
}

// At each level the direct causes are scanned for the marker before recursing, so the outermost
// VerifyError's file wins when several are nested.
std::string VerifyFileOf(const errors::Error& err) {
  if (!err) return "";
  for (const auto& c : err.Causes()) {
    for (const auto& m : c.Causes()) {
      if (m.SameAs(ErrVerifyFileMark)) return c.Text();
    }
  }
  for (const auto& c : err.Causes()) {
    if (std::string f = VerifyFileOf(c); !f.empty()) return f;
  }
  return "";
}

namespace {

VerifyError EntryError(std::string_view key, errors::Error err) {
  return VerifyError{"entry." + std::string(key), "entry", std::move(err)};
}

VerifyError Invalid(std::string_view key) {
  // Invalid("api") gives file "entry.api", step "entry" and cause "extension: catalog: the entry's
  // api is not valid".
  return EntryError(
      key, errors::WrapAll(ErrCatalog.Text() + ": the entry's " + std::string(key) + " is not valid", {ErrCatalog}));
}

bool IsComponentForm(std::string_view c) {
  // Only the form is checked here: the suffix must be a valid name, and whether it matches this
  // entry's name is left to CheckComponent.
  return c.starts_with(kComponentPrefix) && IsName(c.substr(kComponentPrefix.size()));
}

bool IsStamp(std::string_view s) { return !s.empty() && s.find_first_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

bool IsDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsSafeKey(std::string_view key) {
  // Backslash, colon, "?" and "#" are refused anywhere, and so is a leading slash, before the
  // segments are examined.
  if (key.empty() || key.find_first_of("\\:?#") != std::string_view::npos || key.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    // "a/../b" splits into "a", ".." and "b" and fails on the second; "a/" ends in an empty
    // segment, and "a//b" has an empty one in the middle.
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<VerifyError> Entry::CheckFields() const {
  if (!IsName(name)) return Invalid("name");
  if (!IsComponentForm(component)) return Invalid("component");
  if (!IsSemver(version)) return Invalid("version");
  if (!IsStamp(stamp)) return Invalid("stamp");
  // api may be absent (0) or 1; any other value is refused.
  if (api != 0 && api != 1) return Invalid("api");
  if (!IsSemver(min_vormel)) return Invalid("min_vormel");
  // min_vormeld is optional and only a non-empty one must be semver, while min_vormel is required.
  if (!min_vormeld.empty() && !IsSemver(min_vormeld)) return Invalid("min_vormeld");
  if (!IsDigestText(sha256)) return Invalid("sha256");
  return std::nullopt;
}

std::optional<VerifyError> Entry::CheckKeys() const {
  // Keys are checked in this order, so a bad zip key is reported first; the labels are the JSON
  // member names, such as "sha256sums" for sums.
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"zip", &zip}, {"sha256sums", &sums}, {"minisig", &sig}, {"manifest", &manifest}};
  for (const auto& [key, value] : keys) {
    if (!IsSafeKey(*value)) {
      return EntryError(key, errors::WrapAll(ErrCatalog.Text() + ": download key " + gofmt::Quote(*value) +
                                                 " is not a plain relative key",
                                             {ErrCatalog}));
    }
  }
  return std::nullopt;
}

std::optional<VerifyError> Entry::CheckComponent() const {
  // Name "bad" requires component "vormel.extensions.bad".
  if (component == std::string(kComponentPrefix) + name) return std::nullopt;
  return EntryError("component", errors::WrapAll(ErrCatalog.Text() + ": component " + gofmt::Quote(component) +
                                                     " is not " + std::string(kComponentPrefix) + name,
                                                 {ErrCatalog}));
}

std::optional<VerifyError> Entry::Check() const {
  // CheckFields runs first, so a component of the wrong form reports as invalid before the
  // name-mismatch check.
  if (auto e = CheckFields()) return e;
  if (auto e = CheckKeys()) return e;
  return CheckComponent();
}

std::optional<Entry> List::Find(std::string_view n) const {
  for (const auto& e : extensions) {
    // The first entry with that name is returned; later duplicates are never reached.
    if (e.name == n) return e;
  }
  return std::nullopt;
}

std::vector<std::string> List::Names() const {
  std::vector<std::string> out;
  out.reserve(extensions.size());
  for (const auto& e : extensions) out.push_back(e.name);
  return out;
}

}  // namespace vormel::extension
