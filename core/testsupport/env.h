// An environment variable set (or unset) for one scope and put back after.
#pragma once

#include <optional>
#include <string>

namespace vormel::testsupport {

class ScopedEnv {
 public:
  // value nullptr unsets the variable.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vormel::testsupport
