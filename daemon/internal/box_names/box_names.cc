#include "daemon/internal/box_names/box_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"

namespace vormel::box_names {

const errors::Error ErrNotAdmin = errors::New("box_names: not a box admin");
const errors::Error ErrNoBoxFP = errors::New("box_names: this box has no fp yet (not registered with a gateway)");
const errors::Error ErrNotThisBox = errors::New("box_names: fp is not this box");
const errors::Error ErrShortNameShape =
    errors::New("box_names: short name must match ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$");
const errors::Error ErrShortNameCollides = errors::New("box_names: short name collides with another box name or an fp");
const errors::Error ErrNamesFile = errors::New("box_names: names file unreadable; refusing to overwrite it");

namespace {

// Far above any real table or admin list; a bigger file is unreadable.
constexpr std::size_t kFileMax = std::size_t(1) << 20;

std::mutex& BoxNamesLock() {
  static std::mutex mu;
  return mu;
}

using Table = std::map<std::string, std::string>;

struct File {
  Table ShortNames;
  VORMEL_JSON(File, "box_names.file", json::F(&S::ShortNames, "short_names", json::EmptyNotNull));
};

std::string Join(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// A file of the configuration folder: no link, no FIFO, bounded.
errors::Result<std::string> ReadConfig(const std::string& path) {
  return safe_file::ReadFile(path, {safe_file::Owners::Any(), kFileMax});
}

Names Compose(const std::string& fp, const std::string& short_name, const std::string& broadcast) {
  Names n{fp, short_name.empty() ? broadcast : short_name, short_name, broadcast, {}};
  if (!short_name.empty()) n.Aliases.push_back(short_name);
  if (!broadcast.empty() && broadcast != short_name) n.Aliases.push_back(broadcast);
  return n;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

errors::Status CheckCollision(const Table& table, std::string_view fp, std::string_view name) {
  if (EqualFold(name, "local")) {
    return errors::Fail(gofmt::Errorf("%w: %q is reserved for this machine", ErrShortNameCollides, name));
  }
  if (std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return errors::Fail(gofmt::Errorf("%w: %q reads as an fp or fp prefix", ErrShortNameCollides, name));
  }
  for (const auto& [other, taken] : table) {
    if (other != fp && EqualFold(taken, name)) {
      return errors::Fail(gofmt::Errorf("%w: %q already names box %s", ErrShortNameCollides, name, other));
    }
  }
  return errors::Ok();
}

errors::Status WriteTable(const std::string& path, std::string_view data) {
  // The exact mode whatever the umask: readable by every account, written by root.
  return atomic_file::WriteWith(path, data, 0644, [](int fd) {
    if (::fchmod(fd, 0644) != 0) return errors::Status(errors::Fail(errors::LastErrno()));
    return errors::Ok();
  });
}

// Every change that stays in box_names has its line in box_names.log.
errors::Status ApplyAudited(std::string_view config_dir, Table table, const Actor& actor, const std::string& fp,
                            const std::string& from_fp, const std::string& from, const std::string& to) {
  const std::string log_path = Join(config_dir, "box_names.log");
  const std::string names_path = Join(config_dir, "box_names");
  auto log = safe_file::OpenAppend(log_path, {.mode = 0644, .hand_to = std::nullopt, .owners = {}});
  if (!log) return errors::Fail(gofmt::Errorf("box_names: audit %s: %w", log_path, log.error()));
  std::optional<std::string> before;
  if (auto old = ReadConfig(names_path)) before = *old;

  if (!from_fp.empty()) table.erase(from_fp);
  if (to.empty()) {
    table.erase(fp);
  } else {
    table[fp] = to;
  }
  auto text = json::Marshal(File{table});
  if (!text) return errors::Fail(gofmt::Errorf("box_names: write %s: %w", names_path, text.error()));
  if (auto st = WriteTable(names_path, *text + "\n"); !st) {
    return errors::Fail(gofmt::Errorf("box_names: write %s: %w", names_path, st.error()));
  }
  AuditEntry entry{gotime::UTCStamp(osys::Now()), actor, fp, from_fp, from, to};
  auto line = json::Marshal(entry);
  errors::Status appended =
      line ? safe_file::WriteLine(log->fd.get(), *line, log_path) : errors::Status(errors::Fail(line.error()));
  if (appended) return errors::Ok();
  errors::Error failure = gofmt::Errorf("box_names: audit %s: %w", log_path, appended.error());
  errors::Status restored = errors::Ok();
  if (!before) {
    if (::unlink(names_path.c_str()) != 0 && errno != ENOENT) restored = errors::Fail(errors::LastErrno());
  } else {
    restored = WriteTable(names_path, *before);
  }
  if (!restored) {
    failure = errors::WrapAll(
        failure.Text() + "\n" + gofmt::Sprintf("box_names: restore %s: %v", names_path, restored.error()),
        {failure, restored.error()});
  }
  return errors::Fail(failure);
}

}  // namespace

errors::Result<std::map<std::string, std::string>> ReadShortNames(std::string_view config_dir) {
  const std::string path = Join(config_dir, kNamesFile);
  auto text = ReadConfig(path);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return Table{};
    return errors::Fail(gofmt::Errorf("%w: %s: %v", ErrNamesFile, path, text.error()));
  }
  File f;
  if (auto st = json::Unmarshal(*text, f); !st) {
    return errors::Fail(gofmt::Errorf("%w: %s: %v", ErrNamesFile, path, st.error()));
  }
  Table out;
  for (auto& [fp, name] : f.ShortNames) {
    if (box_identity::ValidFP(fp) && box_identity::ValidName(name)) out[fp] = name;
  }
  return out;
}

Names Read(std::string_view config_dir) {
  auto id = box_identity::Read(config_dir);
  if (id.BoxFP.empty()) return {};
  auto table = ReadShortNames(config_dir);
  std::string short_name;
  if (table) {
    if (auto it = table->find(id.BoxFP); it != table->end()) short_name = it->second;
  }
  return Compose(id.BoxFP, short_name, id.BoxName);
}

bool IsAdmin(std::string_view config_dir, std::string_view user) {
  if (user.empty()) return false;
  auto text = ReadConfig(Join(config_dir, "box_admins"));
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t b = line.find_first_not_of(" \t\r\v\f");
    if (b == std::string_view::npos) continue;
    std::size_t e = line.find_last_not_of(" \t\r\v\f");
    if (line.substr(b, e - b + 1) == user) return true;
  }
  return false;
}

errors::Status RequireAdmin(std::string_view config_dir, std::string_view user) {
  if (IsAdmin(config_dir, user)) return errors::Ok();
  return errors::Fail(
      gofmt::Errorf("%w: account %q is not listed in %s", ErrNotAdmin, user, Join(config_dir, "box_admins")));
}

errors::Result<Names> SetShortName(std::string_view config_dir, std::string_view user, std::string_view device_fp,
                                   std::string_view fp, std::string_view short_name) {
  auto id = box_identity::Read(config_dir);
  if (id.BoxFP.empty()) return errors::Fail(ErrNoBoxFP);
  if (fp != id.BoxFP) return errors::Fail(gofmt::Errorf("%w: fp %s is not this box (%s)", ErrNotThisBox, fp, id.BoxFP));
  if (!short_name.empty() && !box_identity::ValidName(short_name)) {
    return errors::Fail(gofmt::Errorf("%w: %q", ErrShortNameShape, short_name));
  }
  std::lock_guard lock(BoxNamesLock());
  auto table = ReadShortNames(config_dir);
  if (!table) return errors::Fail(table.error());
  if (!short_name.empty()) {
    if (auto st = CheckCollision(*table, fp, short_name); !st) return errors::Fail(st.error());
  }
  std::string old;
  if (auto it = table->find(std::string(fp)); it != table->end()) old = it->second;
  if (auto st = ApplyAudited(config_dir, *table, Actor{std::string(user), std::string(device_fp)}, std::string(fp), "",
                             old, std::string(short_name));
      !st) {
    return errors::Fail(st.error());
  }
  return Compose(id.BoxFP, std::string(short_name), id.BoxName);
}

errors::Status FollowFP(std::string_view config_dir, std::string_view user, std::string_view device_fp,
                        std::string_view old_fp, std::string_view new_fp) {
  std::lock_guard lock(BoxNamesLock());
  auto table = ReadShortNames(config_dir);
  if (!table) return errors::Fail(table.error());
  auto it = table->find(std::string(old_fp));
  if (it == table->end() || old_fp == new_fp || table->contains(std::string(new_fp))) return errors::Ok();
  const std::string name = it->second;
  return ApplyAudited(config_dir, *table, Actor{std::string(user), std::string(device_fp)}, std::string(new_fp),
                      std::string(old_fp), name, name);
}

}  // namespace vormel::box_names
