// last_attach.json in a session folder: who attached last, written by the
// broker on every attach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::last_attach {

// Read's failure when the folder has no record; it also matches
// errors::ErrNotExist.
extern const errors::Error ErrNoRecord;  // "last_attach: no record: file does not exist"

struct Record {
  std::string FP;    // key fingerprint of the client
  std::string By;    // who attached, as the broker names the client
  std::string Via;   // how it came
  std::string Kind;  // client kind
  std::int64_t At = 0;

  bool operator==(const Record&) const = default;

  VORMEL_JSON(Record, "last_attach.Record", json::F(&S::FP, "fp"), json::F(&S::By, "by"), json::F(&S::Via, "via"),
              json::F(&S::Kind, "kind"), json::F(&S::At, "at"));
};

errors::Status Write(std::string_view folder, std::string_view fp, std::string_view by, std::string_view via,
                     std::string_view kind, std::int64_t at);
errors::Result<Record> Read(std::string_view folder);

}  // namespace vormel::last_attach
