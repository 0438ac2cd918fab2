// User variables set by the program (OSC 1337 SetUserVar). Program output
// decides how many arrive, so the store is bounded in count and in bytes;
// past either bound the least recently set variables are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vormel::headlessterm {

class UserVars {
 public:
  static constexpr std::size_t kMaxVars = 4096;
  static constexpr std::size_t kMaxBytes = 1 << 20;  // names and values together

  // A variable larger than kMaxBytes on its own is not kept.
  void Set(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;
  std::map<std::string, std::string> All() const;
  void Clear();
  std::size_t Size() const { return vars_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string value;
    std::uint64_t seq = 0;
  };
  void erase(std::map<std::string, Entry, std::less<>>::iterator it);

  std::map<std::string, Entry, std::less<>> vars_;
  std::map<std::uint64_t, std::string> order_;  // seq -> name, oldest first
  std::uint64_t nextSeq_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vormel::headlessterm
