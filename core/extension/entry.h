// Catalog records: a published package version (Entry) and a channel's
// list of them, with the checks every entry must pass before anything it
// names is fetched or trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::extension {

extern const errors::Error ErrCatalog;  // "extension: catalog"

inline constexpr std::string_view kComponentPrefix = "vormel.extensions.";

// The one error of a refused package, entry or kept copy: what it is laid
// to (a file, a zip entry, or "entry."/"receipt." and a field key), the
// step, and the cause. Text: "file: step: cause".
struct VerifyError {
  std::string file;
  std::string step;
  errors::Error err;

  std::string Text() const;
  // An error with the same text that wraps err, for chains that carry
  // plain errors; VerifyFileOf finds the file again.
  errors::Error ToError() const;
};

// The file of the outermost VerifyError carried in the chain (made by
// ToError); empty when there is none.
std::string VerifyFileOf(const errors::Error& err);

struct Entry {
  std::string name;
  std::string component;
  std::string version;
  std::string stamp;
  json::Int api = 0;
  std::string min_vormel;
  std::string min_vormeld;
  std::string zip;
  std::string sha256;
  std::string sums;
  std::string sig;
  std::string manifest;

  // The field checks, then the download keys, then the component.
  [[nodiscard]] std::optional<VerifyError> Check() const;
  [[nodiscard]] std::optional<VerifyError> CheckFields() const;
  [[nodiscard]] std::optional<VerifyError> CheckKeys() const;
  [[nodiscard]] std::optional<VerifyError> CheckComponent() const;

  friend bool operator==(const Entry&, const Entry&) = default;
  VORMEL_JSON(Entry, "extension.Entry", json::F(&S::name, "name"), json::F(&S::component, "component"),
              json::F(&S::version, "version"), json::F(&S::stamp, "stamp"), json::F(&S::api, "api", json::OmitEmpty),
              json::F(&S::min_vormel, "min_vormel"), json::F(&S::min_vormeld, "min_vormeld", json::OmitEmpty),
              json::F(&S::zip, "zip"), json::F(&S::sha256, "sha256"), json::F(&S::sums, "sha256sums"),
              json::F(&S::sig, "minisig"), json::F(&S::manifest, "manifest"));
};

struct List {
  std::string channel;
  std::string updated;
  std::vector<Entry> extensions;

  // The first entry of that name.
  std::optional<Entry> Find(std::string_view name) const;
  // The entries' names in list order, repeats kept.
  std::vector<std::string> Names() const;

  friend bool operator==(const List&, const List&) = default;
  VORMEL_JSON(List, "extension.List", json::F(&S::channel, "channel"), json::F(&S::updated, "updated"),
              json::F(&S::extensions, "extensions"));
};

// A plain relative download key: no backslash, ":", "?" or "#", no leading
// "/", no empty, "." or ".." segment.
bool IsSafeKey(std::string_view key);

// 64 lower-case hexadecimal digits.
bool IsDigestText(std::string_view s);

}  // namespace vormel::extension
