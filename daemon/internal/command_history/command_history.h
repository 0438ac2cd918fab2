// The last 100 command lines a session's client reported, one a line in
// `command_history` of the session folder, rewritten whole on every change.
// The holder sends them to every client that attaches.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::command_history {

inline constexpr std::size_t MaxLineBytes = 65536;
inline constexpr std::size_t kMaxLines = 100;
// What the attach frame may carry, as a JSON array.
inline constexpr std::size_t kSnapshotBudget = 8 << 20;
// A stored line longer than this (with its newline) is corruption.
inline constexpr std::size_t kMaxStoredLine = 1 << 20;

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Stores one command: trailing newlines dropped, inner ones made spaces;
  // blank text is no change and no error.
  errors::Status Append(std::string_view line);
  // The newest stored lines whose JSON array fits the budget, oldest first.
  errors::Result<std::vector<std::string>> Snapshot();

  const std::string& path() const { return path_; }

 private:
  errors::Result<std::vector<std::string>> readLocked();

  std::mutex mu_;
  std::string path_;
};

}  // namespace vormel::command_history
