/*
 * Keeps the knock queue as JSON beside the key file, one entry per fingerprint with first and last
 * sighting, device and count. Load drops entries whose last knock lies outside the window on every
 * read, so expiry needs no sweeper. Save writes back only the list it is given, so any write also
 * purges expired entries. RecordPending and TakePending hold the per-account in-process mutex and
 * then the tenant lock on disk around their read-modify-write. FindPending holds only the mutex
 * and ListPending holds neither. A missing folder or file reads as an empty queue.
 */
#include "daemon/internal/tenant_store/pending.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"
#include "core/ssh_key/ssh_key.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant_store/folders.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/tenant_store/store_files.h"
#include "daemon/internal/tenant_store/tenant_store.h"

namespace vormel::tenant_store {

const errors::Error ErrPendingFull = errors::New("tenant_store: pending knock queue full");

namespace {

constexpr std::string_view kPendingFile = "pending.json";

// Shifts only whole seconds; any sub-second part stays as it was.
gotime::Time Add(gotime::Time t, std::int64_t seconds) {
  t.sec += seconds;
  return t;
}

// The folder that holds pending.json, taken as the parent of the path TenantPath gives for that
// file.
struct Place {
  std::string dir;
};

errors::Result<Place> PendingPlace(std::string_view data_dir, std::string_view name) {
  auto path = TenantPath(data_dir, name, {kPendingFile});
  if (!path) return errors::Fail(path.error());
  return Place{paths::Dir(*path)};
}

// The live entries of the file in the open folder (missing: none).
errors::Result<std::vector<Pending>> Load(int dir, const Place& place, std::string_view name, gotime::Time now) {
  // Reads relative to the open folder descriptor, not by path from the data directory.
  auto text = internal::ReadTenantFile(dir, place.dir, kPendingFile, name);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::vector<Pending>{};
    return errors::Fail(gofmt::Errorf("tenant_store: read pending.json: %w", text.error()));
  }
  pendingFile file;
  if (auto st = json::Unmarshal(*text, file); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: parse pending.json: %w", st.error()));
  }
  std::vector<Pending> live;
  // cutoff = now − 86400 s, and an entry is kept while LastSeen ≥ cutoff. For example, an entry
  // last seen at 10:00:00 survives at 10:00:00 a day later and is gone at 10:00:01.
  const gotime::Time cutoff = Add(now, -kPendingWindowSeconds);
  for (auto& e : file.Entries) {
    if (!(e.LastSeen < cutoff)) live.push_back(std::move(e));
  }
  return live;
}

errors::Status Save(int dir, const Place& place, std::string_view name, std::vector<Pending> entries) {
  // An empty list is marshalled as "entries": null, as the tests expect.
  auto text = json::MarshalIndent(pendingFile{std::move(entries)});
  if (!text) return errors::Fail(gofmt::Errorf("tenant_store: marshal pending.json: %w", text.error()));
  if (auto st = internal::WriteTenantFile(dir, place.dir, kPendingFile, *text, name); !st) {
    return errors::Fail(gofmt::Errorf("tenant_store: write pending.json: %w", st.error()));
  }
  return errors::Ok();
}

errors::Result<std::vector<Pending>> LoadUnlocked(const Place& place, std::string_view name, gotime::Time now) {
  // Opens the folder without creating it, so a read never makes one; a missing folder is an empty
  // queue.
  auto dir = openTenantDir(place.dir, name);
  if (!dir) {
    if (errors::Is(dir.error(), errors::ErrNotExist)) return std::vector<Pending>{};
    return errors::Fail(gofmt::Errorf("tenant_store: read pending.json: %w", dir.error()));
  }
  return Load(dir->get(), place, name, now);
}

}  // namespace

errors::Status RecordPending(std::string_view data_dir, std::string_view name, std::string_view key_text,
                             std::string_view device, gotime::Time now) {
  auto place = PendingPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  // The key is parsed and checked against the policy before any lock or folder, so a refused key
  // creates nothing on disk.
  auto parsed = ssh_key::ParseAuthorizedKey(key_text);
  if (!parsed) return errors::Fail(gofmt::Errorf("tenant_store: parse public key: %w", parsed.error()));
  if (auto st = checkKeyPolicy(parsed->key); !st) return st;
  const std::string fp = parsed->key.Fingerprint();
  // The mutex serializes threads of this process, and the lock taken after the folder exists
  // serializes other processes. Both must be held before Load, or two knocks could overwrite each
  // other's entry.
  std::lock_guard mu(internal::AccountMutex(internal::Table::kPending, name));
  auto dir = ensureTenantDirFd(place->dir, name);
  if (!dir) return errors::Fail(dir.error());
  auto lock = lockTenantAt(dir->get(), place->dir, name);
  if (!lock) return errors::Fail(lock.error());
  auto entries = Load(dir->get(), *place, name, now);
  if (!entries) return errors::Fail(entries.error());
  auto it = std::find_if(entries->begin(), entries->end(), [&](const Pending& e) { return e.FP == fp; });
  if (it != entries->end()) {
    it->Count++;
    // The device is overwritten on each knock, even by an empty one.
    it->Device = std::string(device);
    // An entry lives at most a day past its first knock, however often
    // the key knocks.
    const gotime::Time limit = Add(it->FirstSeen, kPendingWindowSeconds);
    // For example, with the first knock at 10:00, a knock at 16:00 the next day records LastSeen
    // as 10:00 that day, so the entry expires 48 hours after its first knock at the latest.
    it->LastSeen = now < limit ? now : limit;
  } else {
    // The limit applies only to new fingerprints, so a queued key is refreshed even when the queue
    // is full. Expired entries were already dropped by Load, so they free their slots.
    if (entries->size() >= kPendingLimit) return errors::Fail(ErrPendingFull);
    entries->push_back(Pending{fp, parsed->key.AuthorizedForm(), std::string(device), now, now, 1});
  }
  return Save(dir->get(), *place, name, std::move(*entries));
}

errors::Result<std::vector<Pending>> ListPending(std::string_view data_dir, std::string_view name, gotime::Time now) {
  auto place = PendingPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  auto entries = LoadUnlocked(*place, name, now);
  if (!entries) return entries;
  // Newest LastSeen first, and a stable sort keeps file order between equal times.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const Pending& a, const Pending& b) { return b.LastSeen < a.LastSeen; });
  return entries;
}

errors::Result<Pending> FindPending(std::string_view data_dir, std::string_view name, std::string_view fp,
                                    gotime::Time now) {
  auto place = PendingPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  // LoadUnlocked never creates the folder, so a lookup on an unknown account leaves nothing
  // behind.
  std::lock_guard mu(internal::AccountMutex(internal::Table::kPending, name));
  auto entries = LoadUnlocked(*place, name, now);
  if (!entries) return errors::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.FP == fp) return e;
  }
  // An expired entry is reported the same way as an absent one.
  return errors::Fail(ErrKeyNotFound);
}

errors::Result<Pending> TakePending(std::string_view data_dir, std::string_view name, std::string_view fp,
                                    gotime::Time now) {
  auto place = PendingPlace(data_dir, name);
  if (!place) return errors::Fail(place.error());
  std::lock_guard mu(internal::AccountMutex(internal::Table::kPending, name));
  // Probes first so that a missing folder returns ErrKeyNotFound before ensureTenantDirFd would
  // create one.
  if (auto probe = openTenantDir(place->dir, name); !probe && errors::Is(probe.error(), errors::ErrNotExist)) {
    return errors::Fail(ErrKeyNotFound);
  }
  auto dir = ensureTenantDirFd(place->dir, name);
  if (!dir) return errors::Fail(dir.error());
  auto lock = lockTenantAt(dir->get(), place->dir, name);
  if (!lock) return errors::Fail(lock.error());
  auto entries = Load(dir->get(), *place, name, now);
  if (!entries) return errors::Fail(entries.error());
  std::vector<Pending> rest;
  std::optional<Pending> taken;
  for (auto& e : *entries) {
    if (e.FP == fp) {
      taken = std::move(e);
    } else {
      rest.push_back(std::move(e));
    }
  }
  // Nothing is saved when the key is absent, so the file stays byte for byte, expired entries
  // included.
  if (!taken) return errors::Fail(ErrKeyNotFound);
  if (auto st = Save(dir->get(), *place, name, std::move(rest)); !st) return errors::Fail(st.error());
  return *taken;
}

errors::Status RemovePending(std::string_view data_dir, std::string_view name, std::string_view fp, gotime::Time now) {
  // Discards the taken entry and keeps only the outcome.
  auto got = TakePending(data_dir, name, fp, now);
  if (!got) return errors::Fail(got.error());
  return errors::Ok();
}

}  // namespace vormel::tenant_store
