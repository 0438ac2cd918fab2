// File helpers of the agent-state records in a session folder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vormel::broker {

// dir + "/" + name.
std::string InDir(std::string_view dir, std::string_view name);
// A small record file; nothing when it is missing, no regular file (a FIFO
// planted there cannot hold the reader) or larger than 64 KiB.
std::optional<std::string> ReadSmallFile(const std::string& path);

// Device, inode, size, modification and change time (ns) of a file.
using FileKey = std::array<std::int64_t, 5>;

// Most of a session's records are absent most of the time, and a name
// appears in a folder only by changing the folder's times. Within a tick
// scope (HolderTickScope), a name found missing while its folder had the
// status it has now, settled, is missing still: Known answers so without a
// look. Made before the look, so the folder's status precedes it; Missing
// tells that the look found no such name. Outside a scope it knows nothing.
// The path must outlive it.
class AbsentLook {
 public:
  explicit AbsentLook(std::string_view path);
  bool Known() const;
  void Missing() const;

 private:
  std::string_view path_;
  std::optional<FileKey> folder_;
};
// The key of the regular file the name leads to now; none for a missing
// name, a link, a FIFO or anything else that is no regular file.
// *missing, when given, tells whether no name was there at all.
std::optional<FileKey> RegularFileKey(const std::string& path, bool* missing = nullptr);
// Whether the file was last changed long enough ago that a rewrite would
// show in its times (a coarse clock could give a quick rewrite onto a
// reused inode the same ones; see HolderMemoSettle).
bool KeySettled(const FileKey& key);

// What a careful read of a record file gave, kept with the file's key and
// reused while a status of the name shows the same file unchanged, as
// holder.json is (holder_memo.cc). A hit leads to the very file that was
// read, so a name moved elsewhere or replaced is read again; what is read
// while the file changes, or before it settled, is not kept.
template <class T>
class FileMemo {
 public:
  // load() reads the file; keep(value) says whether the value may be kept
  // (a read error is not).
  // *missing, when given, tells whether the status found no such name.
  template <class Load, class Keep>
  T Get(const std::string& path, Load&& load, Keep&& keep, bool* missing = nullptr) {
    const auto before = RegularFileKey(path, missing);
    if (before) {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.first == *before) return it->second.second;
    }
    T value = load();
    if (!before || !keep(value) || !KeySettled(*before) || RegularFileKey(path) != before) return value;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxNames) entries_.clear();  // sessions come and go
    entries_.insert_or_assign(path, std::pair{*before, value});
    return value;
  }

 private:
  static constexpr std::size_t kMaxNames = 4096;
  std::mutex mu_;
  std::map<std::string, std::pair<FileKey, T>, std::less<>> entries_;
};

}  // namespace vormel::broker
