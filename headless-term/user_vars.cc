/*
 * Stores variables set by the program in a name-keyed map and a second map ordered by set
 * sequence, evicting the oldest entries until count and byte limits hold; bytes_ sums name and
 * value sizes.
 */
#include "headless-term/user_vars.h"

namespace vormel::headlessterm {

void UserVars::erase(std::map<std::string, Entry, std::less<>>::iterator it) {
  bytes_ -= it->first.size() + it->second.value.size();
  order_.erase(it->second.seq);
  vars_.erase(it);
}

void UserVars::Set(std::string_view name, std::string_view value) {
  // Setting an existing name removes it first, so it gets a fresh sequence and counts as newest;
  // an oversized value still deletes the old entry.
  if (auto it = vars_.find(name); it != vars_.end()) erase(it);
  std::size_t size = name.size() + value.size();
  if (size > kMaxBytes) return;
  while (!order_.empty() && (vars_.size() >= kMaxVars || bytes_ + size > kMaxBytes))
    erase(vars_.find(order_.begin()->second));
  std::uint64_t seq = nextSeq_++;
  vars_.emplace(std::string(name), Entry{std::string(value), seq});
  order_.emplace(seq, std::string(name));
  bytes_ += size;
}

std::string UserVars::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second.value;
}

std::map<std::string, std::string> UserVars::All() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, e] : vars_) out.emplace(name, e.value);
  return out;
}

void UserVars::Clear() {
  vars_.clear();
  order_.clear();
  bytes_ = 0;
}

}  // namespace vormel::headlessterm
