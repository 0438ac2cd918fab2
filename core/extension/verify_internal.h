// The steps of package verification that work on a zip already in memory,
// shared by Verify and its tests.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/extension/verify.h"
#include "core/extension/zip.h"

namespace vormel::extension::verify_detail {

using Sums = std::map<std::string, std::string, std::less<>>;

struct ZipItem {
  ZipHeader header;
  ZipPosition entry;  // to read it again
  std::uint64_t size = 0;
  std::string head;         // the first bytes, enough to tell a Mach-O
  std::string body;         // kept for SHA256SUMS and extension.json alone
  crypto::Digest sha256{};  // of the body, taken as it was unpacked
  errors::Error body_err;
};

// The entries in the zip's order, in stable storage (no copies as the list
// grows), and by name.
struct PackageZip {
  std::deque<ZipItem> items;
  std::unordered_map<std::string_view, ZipItem*> by_name;
};

// The zip's entries in its own order, refused at the first repeated name,
// entry that is no regular file, or unsafe name. Each body is unpacked once
// and hashed as it goes; only the two files of the package's own are kept.
// Body failures are kept for the later steps, which report them in their
// own order.
std::expected<PackageZip, VerifyError> ReadPackageZip(std::string_view zip_name, std::string_view zip);
// The same through a reader already open, from its first entry.
std::expected<PackageZip, VerifyError> ReadPackageZip(std::string_view zip_name, ZipReader& r);

// The payload's files, in its order, from a zip whose entries all matched
// the inner list: each path must be in the zip and in that list.
std::expected<std::vector<File>, VerifyError> PayloadFiles(const std::vector<std::string>& payload,
                                                           const PackageZip& pkg, const Sums& inner);

}  // namespace vormel::extension::verify_detail
