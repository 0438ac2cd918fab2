// A session's holder.json is read several times in every notify tick (the
// state notice, the derived attention, the harness and naming passes).
// What was read is kept with the file's device, inode, size and times and
// reused while a status of the name shows the same. The holder replaces
// the file by a rename, so a new state shows as another inode or other
// times; a file changed within the last second is not kept, as a coarse
// clock could give a quick rewrite (onto a reused inode) the same times.
// A name that is no longer a regular file (a link or a FIFO planted there)
// is read the careful way, which refuses it.
#include <sys/stat.h>

#include <cerrno>

#include "daemon/internal/broker/agent_files.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/holder_tick.h"

namespace vormel::broker {

std::chrono::nanoseconds HolderMemoSettle = std::chrono::seconds(1);

namespace {

// Sessions come and go: past this many names the memo starts afresh.
constexpr std::size_t kMaxHolderMemo = 4096;

std::int64_t Ns(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<FileKey> KeyOf(const std::string& path) { return RegularFileKey(path); }

thread_local HolderTickScope* tick_scope = nullptr;

}  // namespace

std::optional<FileKey> RegularFileKey(const std::string& path, bool* missing) {
  struct stat st{};
  const int rc = ::lstat(path.c_str(), &st);
  if (missing != nullptr) *missing = rc != 0 && errno == ENOENT;
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileKey{std::int64_t(st.st_dev), std::int64_t(st.st_ino), std::int64_t(st.st_size), Ns(st.st_mtim),
                 Ns(st.st_ctim)};
}

bool KeySettled(const FileKey& key) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max(key[3], key[4]) <= now - HolderMemoSettle.count();
}

HolderTickScope::HolderTickScope() {
  if (tick_scope != nullptr) return;
  tick_scope = this;
  outer_ = true;
}

HolderTickScope::~HolderTickScope() {
  if (outer_) tick_scope = nullptr;
}

HolderTickScope* HolderTickScope::Current() { return tick_scope; }

const errors::Result<holder_state::State>* HolderTickScope::Find(const std::string& path) const {
  auto it = reads_.find(path);
  return it == reads_.end() ? nullptr : &it->second;
}

void HolderTickScope::Keep(const std::string& path, const errors::Result<holder_state::State>& read) {
  reads_.emplace(path, read);
}

std::optional<HolderTickScope::FolderKey> HolderTickScope::Folder(const std::string& dir) {
  if (auto it = folders_.find(dir); it != folders_.end()) return it->second;
  struct stat st{};
  std::optional<FolderKey> key;
  // Followed, as a lookup of a name inside it follows it.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    key = FolderKey{std::int64_t(st.st_dev), std::int64_t(st.st_ino), std::int64_t(st.st_size), Ns(st.st_mtim),
                    Ns(st.st_ctim)};
  }
  folders_.emplace(dir, key);
  return key;
}

errors::Result<holder_state::State> Broker::LoadHolder(std::string_view dir) {
  const std::string path = InDir(dir, "holder.json");
  auto* tick = HolderTickScope::Current();
  if (tick != nullptr) {
    if (const auto* read = tick->Find(path)) return *read;
  }
  auto& memo = holder_memo_;
  const auto before = KeyOf(path);
  if (before) {
    std::lock_guard lock(memo.mu);
    if (auto it = memo.entries.find(path); it != memo.entries.end() && it->second.first == *before) {
      if (tick != nullptr) tick->Keep(path, it->second.second);
      return it->second.second;
    }
  }
  auto st = holder_state::Load(path);
  if (tick != nullptr) tick->Keep(path, st);
  if (!st || !before) return st;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Kept only when the file did not change around the read (what was read
  // is what the key names) and has settled.
  if (KeyOf(path) != before || std::max((*before)[3], (*before)[4]) > now - HolderMemoSettle.count()) return st;
  std::lock_guard lock(memo.mu);
  if (memo.entries.size() >= kMaxHolderMemo) memo.entries.clear();
  memo.entries[path] = {*before, *st};
  return st;
}

}  // namespace vormel::broker
