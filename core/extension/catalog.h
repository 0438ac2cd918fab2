// The extension catalog client: a channel's list of published packages and
// the three files of one package, fetched over HTTPS. Nothing fetched here
// is trusted; Verify decides about the downloaded Input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/entry.h"
#include "core/extension/verify.h"

namespace vormel::extension {

inline constexpr std::int64_t kMaxListBytes = 1048576;
inline constexpr std::int64_t kDefaultMaxBlob = 67108864;

// The two operations the installer needs; tests and the stage of a
// machine-wide install supply their own.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  virtual errors::Result<List> FetchList(const context::Context& ctx, std::string_view channel) const = 0;
  // A refused entry is its VerifyError as an error (the same text).
  virtual errors::Result<Input> Download(const context::Context& ctx, const Entry& entry) const = 0;
};

// The address of the downloads endpoint: the setting an empty base means.
extern std::string catalog_base;

class Catalog : public CatalogSource {
 public:
  std::string base;           // empty: catalog_base
  std::int64_t max_blob = 0;  // each package file; 0 or less: 64 MiB
  // Extra trust for the endpoint's certificate (a PEM file), used by
  // tests; empty: the system's trust store alone.
  std::string ca_file;
  // A stalled endpoint fails instead of hanging: no connection within
  // connect_timeout_s, or fewer than low_speed_bytes a second for
  // low_speed_time_s.
  long connect_timeout_s = 30;
  long low_speed_time_s = 60;
  long low_speed_bytes = 1;

  errors::Result<List> FetchList(const context::Context& ctx, std::string_view channel) const override;
  errors::Result<Input> Download(const context::Context& ctx, const Entry& entry) const override;
  // One GET of base/key; a body of more than limit bytes fails after limit
  // + 1 of them arrived.
  errors::Result<std::string> Get(const context::Context& ctx, std::string_view key, std::int64_t limit) const;
  // base (or the default) without trailing "/", then "/", then the key.
  std::string Address(std::string_view key) const;
};

}  // namespace vormel::extension
