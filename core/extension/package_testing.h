// Test support: signed extension packages made with Debian's tools (zip,
// sha256sum, minisign) in a scratch folder, with a throwaway key made at
// test time. Options bend one thing at a time so that a test can show one
// refusal.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/extension/trust.h"
#include "core/extension/verify.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::extension::testing {

inline bool Shell(const std::string& cmd) {
  int rc = std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Single-quoted for sh.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline bool HaveTools() { return Shell("command -v zip && command -v sha256sum && command -v minisign"); }

struct PackageFile {
  std::string path;
  std::string body;
  mode_t mode = 0644;
};

struct PackageOptions {
  std::string name = "hello";
  std::string version = "1.0.0";
  std::string stamp = "20260101-1";
  std::string comment;   // the trusted comment; empty: the right one
  std::string manifest;  // empty: a level-0 manifest listing the files
  std::vector<PackageFile> files = {{"bin/hello", "#!/bin/sh\necho hello\n", 0755},
                                    {"share/readme.txt", "hello\n", 0644}};
  std::vector<std::string> zip_flags;                        // e.g. "-0", "-fz", "-y"
  std::vector<std::string> zip_names;                        // entry order; empty: SHA256SUMS, extension.json, files
  std::function<void(const std::string& root)> before_sums;  // edit the tree before SHA256SUMS
  std::function<void(const std::string& root)> before_zip;   // edit the tree after it
  // Same-length byte replacements in the finished zip (names in both
  // headers), made before the outer checksum list.
  std::vector<std::pair<std::string, std::string>> patch;
  std::string zip_key;  // empty: name-version.zip
};

class PackageMaker {
 public:
  PackageMaker() { ok_ = Shell("minisign -G -W -p " + Q(dir_.Join("key.pub")) + " -s " + Q(dir_.Join("key.sec"))); }
  bool ok() const { return ok_; }
  const testsupport::TempDir& dir() const { return dir_; }

  std::string KeyText() const {
    std::string t = testsupport::ReadText(dir_.Join("key.pub"));
    return t.substr(t.find('\n') + 1, 56);
  }
  Trust TrustSet() const { return Trust({*minisign::ParsePublicKey(KeyText())}); }

  static std::string Manifest(const PackageOptions& o) {
    std::string files;
    for (const auto& f : o.files) files += (files.empty() ? "\"" : ",\"") + f.path + "\"";
    return R"({"name":")" + o.name + R"(","version":")" + o.version +
           R"(","min_vormel":"0.4.0","target":"darwin-arm64","install_root":"~/.hello","files":[)" + files + "]}";
  }

  // Writes a checksum list for in.zip and signs it again, after a test
  // changed the zip.
  bool Resign(Input& in, const std::string& comment = "") {
    const std::string work = dir_.Join("resign" + std::to_string(count_++));
    const std::string zip_name = std::string(in.entry.zip.substr(in.entry.zip.rfind('/') + 1));
    if (!Shell("mkdir -p " + Q(work))) return false;
    testsupport::WriteText(work + "/" + zip_name, in.zip);
    const std::string c = comment.empty() ? "vormel " + in.entry.component + " " + in.entry.stamp : comment;
    if (!Shell("cd " + Q(work) + " && sha256sum " + Q(zip_name) + " > SHA256SUMS.txt && minisign -S -s " +
               Q(dir_.Join("key.sec")) + " -m SHA256SUMS.txt -t " + Q(c))) {
      return false;
    }
    in.sums = testsupport::ReadText(work + "/SHA256SUMS.txt");
    in.sig = testsupport::ReadText(work + "/SHA256SUMS.txt.minisig");
    in.entry.sha256 = in.sums.substr(0, 64);
    return true;
  }

  // The package's Input, signed; empty zip on a tool failure.
  Input Make(const PackageOptions& o) {
    const std::string work = dir_.Join("pkg" + std::to_string(count_++));
    const std::string root = work + "/root";
    Input in;
    if (!Shell("mkdir -p " + Q(root))) return in;
    testsupport::WriteText(root + "/extension.json", o.manifest.empty() ? Manifest(o) : o.manifest);
    std::vector<std::string> names = {"extension.json"};
    for (const auto& f : o.files) {
      const std::string p = root + "/" + f.path;
      if (!Shell("mkdir -p \"$(dirname " + Q(p) + ")\"")) return in;
      testsupport::WriteText(p, f.body);
      ::chmod(p.c_str(), f.mode);
      names.push_back(f.path);
    }
    if (o.before_sums) o.before_sums(root);
    std::string list;
    for (const auto& n : names) list += " " + Q(n);
    if (!Shell("cd " + Q(root) + " && sha256sum" + list + " > SHA256SUMS")) return in;
    if (o.before_zip) o.before_zip(root);
    std::vector<std::string> order = o.zip_names;
    if (order.empty()) {
      order = {"SHA256SUMS"};
      order.insert(order.end(), names.begin(), names.end());
    }
    const std::string zip_name = o.name + "-" + o.version + ".zip";
    std::string cmd = "cd " + Q(root) + " && zip -q -X";
    for (const auto& f : o.zip_flags) cmd += " " + f;
    cmd += " " + Q(work + "/" + zip_name);
    for (const auto& n : order) cmd += " " + Q(n);
    if (!Shell(cmd)) return in;
    std::string zip = testsupport::ReadText(work + "/" + zip_name);
    for (const auto& [from, to] : o.patch) {
      for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + to.size())) {
        zip.replace(at, from.size(), to);
      }
    }
    testsupport::WriteText(work + "/" + zip_name, zip);
    const std::string comment = o.comment.empty() ? "vormel vormel.extensions." + o.name + " " + o.stamp : o.comment;
    if (!Shell("cd " + Q(work) + " && sha256sum " + Q(zip_name) + " > SHA256SUMS.txt && minisign -S -s " +
               Q(dir_.Join("key.sec")) + " -m SHA256SUMS.txt -t " + Q(comment))) {
      return in;
    }
    in.zip = std::move(zip);
    in.sums = testsupport::ReadText(work + "/SHA256SUMS.txt");
    in.sig = testsupport::ReadText(work + "/SHA256SUMS.txt.minisig");
    in.entry.name = o.name;
    in.entry.component = "vormel.extensions." + o.name;
    in.entry.version = o.version;
    in.entry.stamp = o.stamp;
    in.entry.min_vormel = "0.4.0";
    in.entry.zip = o.zip_key.empty() ? "extensions/" + o.name + "/" + zip_name : o.zip_key;
    in.entry.sha256 = in.sums.substr(0, 64);
    in.entry.sums = "extensions/" + o.name + "/SHA256SUMS.txt";
    in.entry.sig = "extensions/" + o.name + "/SHA256SUMS.txt.minisig";
    in.entry.manifest = "extensions/" + o.name + "/extension.json";
    return in;
  }

 private:
  testsupport::TempDir dir_;
  bool ok_ = false;
  int count_ = 0;
};

}  // namespace vormel::extension::testing
