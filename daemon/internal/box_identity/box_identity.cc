#include "daemon/internal/box_identity/box_identity.h"

#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::box_identity {

namespace {

bool IsHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string keepIf(bool (*rule)(std::string_view), std::string_view text) {
  return rule(text) ? std::string(text) : std::string();
}

}  // namespace

bool ValidFP(std::string_view fp) {
  if (fp.size() < 8 || fp.size() > 64) return false;
  for (char c : fp) {
    if (!IsHexLower(c)) return false;
  }
  return true;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 63 || !IsAlnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

ShapedResult Shaped(std::string_view fp, std::string_view name) {
  ShapedResult r{keepIf(ValidFP, fp), keepIf(ValidName, name), false};
  r.ok = !r.fp.empty() && !r.name.empty();
  return r;
}

Identity Read(std::string_view config_dir) {
  std::string path(config_dir);
  if (path.empty() || path.back() != '/') path += '/';
  auto data = tenant_types::ReadFile(path + "register");
  if (!data) return {};
  Identity id;
  if (!json::Unmarshal(*data, id)) return {};
  auto s = Shaped(id.BoxFP, id.BoxName);
  if (!s.ok) return {};
  return Identity{s.fp, s.name};
}

Identity Current() { return Read(paths::SystemEtc()); }

std::string Identity::NameOr(std::string_view fallback) const {
  return BoxName.empty() ? std::string(fallback) : BoxName;
}

Identity Identity::NamedBy(const Identity& other) const {
  if (!BoxFP.empty() && other.BoxFP == BoxFP && ValidName(other.BoxName)) return Identity{BoxFP, other.BoxName};
  return *this;
}

}  // namespace vormel::box_identity
