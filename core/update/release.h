// The release channel client: the newest published release of a component
// on a channel, how far a build is behind it, the report `vormeld update`
// prints, and the run of the channel's install script once its signature
// proves it the maker's. Calls run on the caller's thread and keep nothing
// between them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/update/stamp.h"

namespace vormel::update {

// "channel manifest unreachable": the downloads endpoint could not be asked
// (transport failure, a status of 500 or more, a failed read); the release
// listing is asked instead.
extern const errors::Error ErrManifestUnreachable;
// "no published release yet — channel not active".
extern const errors::Error ErrNoPublishedRelease;

inline constexpr std::size_t kMaxManifestBytes = 1048576;
inline constexpr std::size_t kMaxListingPageBytes = 4194304;
inline constexpr int kMaxListingPages = 10;
inline constexpr std::size_t kMaxScriptBytes = 1048576;

struct Release {
  std::string Tag;     // "<component>/<stamp>"
  std::string Semver;  // major.minor.patch as ParseSemver gives it
  update::Channel Channel;
  std::string Body;                         // release notes
  std::optional<gotime::Time> PublishedAt;  // none: not known
};

struct Report {
  std::string Component;
  update::Channel Channel;
  std::string Current;  // major.minor.patch of the running build, "" for a dev build
  std::string Latest;
  int Behind = 0;
  bool UpToDate = false;
  std::vector<Release> Releases;

  std::string String() const;
};

// The channel's releases, newest first: the manifest's one release, none
// when the manifest is absent (404), or the release listing when the
// downloads endpoint cannot be reached.
errors::Result<std::vector<Release>> Releases(const context::Context& ctx, std::string_view component,
                                              const Channel& channel);

// How far `current` (a build stamp) is behind its channel. A beta build is
// offered the production release once production has reached its version.
errors::Result<Report> DryRunOn(const context::Context& ctx, std::string_view component, const Channel& channel,
                                std::string_view current);
errors::Result<Report> DryRun(const context::Context& ctx, std::string_view component, std::string_view current);

// Runs the channel's installer for the component with the process's
// environment (callers set VORMEL_UPDATE_MODE first); its output goes to
// out_fd. The component must be lower-case letters, digits and "-".
errors::Status RunOn(std::string_view component, const Channel& channel, int out_fd);

// The installer RunOn hands over to; by default DefaultInstall.
extern std::function<errors::Status(std::string_view component, const Channel& channel, int out_fd)> install_runner;

// The default installer: "install.sh" (beta: "install.beta.sh") and its
// ".minisig" from the release endpoint, fetched by curl into memory; the
// script goes to sh only when its signature checks against the build's
// release key with the trusted comment "vormel <component> <script>".
errors::Status DefaultInstall(std::string_view component, const Channel& channel, int out_fd);

// The trusted comment a channel's script must be signed with.
std::string ScriptComment(std::string_view component, std::string_view script);
// "install.sh", or "install.beta.sh" for the beta channel.
std::string ScriptName(const Channel& channel);

// The programs the installer runs: the first curl of these paths that
// exists, and sh by its path.
extern std::vector<std::string> curl_candidates;
extern std::string sh_program;

namespace internal {
// Reads a listing page's Link header: the target of rel="next", or "".
std::string NextLink(std::string_view header);
// Decodes one listing page (a JSON array of releases) and appends the
// component's releases of the channel to out.
errors::Status DecodeReleasePage(std::string_view body, std::string_view component, const Channel& channel,
                                 std::vector<Release>& out);
}  // namespace internal

}  // namespace vormel::update
