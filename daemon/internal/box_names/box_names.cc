#include "daemon/internal/box_names/box_names.h"

#include "core/gofmt/gofmt.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::box_names {

const errors::Error ErrNamesFile = errors::New("box_names: names file unreadable; refusing to overwrite it");

namespace {

struct File {
  std::map<std::string, std::string> ShortNames;
  VORMEL_JSON(File, "box_names.File", json::F(&S::ShortNames, "short_names"));
};

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  return p + std::string(name);
}

}  // namespace

errors::Result<std::map<std::string, std::string>> ReadShortNames(std::string_view config_dir) {
  const std::string path = join(config_dir, kNamesFile);
  auto data = tenant_types::ReadFile(path);
  if (!data) {
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::map<std::string, std::string>{};
    return errors::Fail(gofmt::Errorf("%w: %s: %v", ErrNamesFile, path, data.error()));
  }
  File f;
  if (auto st = json::Unmarshal(*data, f); !st) {
    return errors::Fail(gofmt::Errorf("%w: %s: %v", ErrNamesFile, path, st.error()));
  }
  std::map<std::string, std::string> out;
  for (auto& [fp, name] : f.ShortNames) {
    if (box_identity::ValidFP(fp) && box_identity::ValidName(name)) out.emplace(fp, name);
  }
  return out;
}

Names Read(std::string_view config_dir) {
  auto id = box_identity::Read(config_dir);
  if (id.BoxFP.empty()) return {};
  Names n{.FP = id.BoxFP, .BroadcastName = id.BoxName};
  if (auto table = ReadShortNames(config_dir)) {
    if (auto it = table->find(id.BoxFP); it != table->end()) n.ShortName = it->second;
  }
  n.DefaultName = n.ShortName.empty() ? n.BroadcastName : n.ShortName;
  if (!n.ShortName.empty()) n.Aliases.push_back(n.ShortName);
  if (!n.BroadcastName.empty() && n.BroadcastName != n.ShortName) n.Aliases.push_back(n.BroadcastName);
  return n;
}

}  // namespace vormel::box_names
