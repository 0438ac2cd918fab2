// Release channels: every program is built for exactly one, and every
// installed name (programs, service labels, units, directories) follows from
// it through one Names record.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::channel {

using Channel = std::string;

inline constexpr std::string_view kProduction = "production";
inline constexpr std::string_view kBeta = "beta";

// Accepts "production" and "beta" exactly.
errors::Result<Channel> Parse(std::string_view word);

// The installed names of one channel. The all-empty record stands for no
// channel; every derived name is then empty or relative.
struct Names {
  std::string Client;
  std::string Daemon;
  std::string ClientUpdater;
  std::string DaemonUpdater;
  std::string Service;
  std::string ClientConfigFile;
  std::string UserDir;
  std::string UserDataDir;
  std::string UserExtensions;
  std::string UserState;
  std::string SystemRoot;
  std::string LaunchdLabel;
  std::string SystemdUnit;
  std::string AquaDaemon;
  std::string AquaLaunchdLabel;

  // SystemRoot/etc, SystemRoot/bin, SystemRoot/extensions.
  std::string SystemEtc() const;
  std::string SystemBin() const;
  std::string SystemExtensions() const;
  // Daemon + "-guard"; empty when Daemon is empty.
  std::string DaemonGuard() const;
  // The run directory for an operating-system word ("darwin", "linux", ...).
  // The daemon word in it is fixed for both channels.
  std::string RunDir(std::string_view os) const;

  // The channel word the record belongs to ("" for the empty record).
  const std::string& ChannelWord() const { return channel_; }

  bool operator==(const Names&) const = default;

 private:
  std::string channel_;
  friend Names For(const Channel& ch);
};

// Production's or beta's record; any other word gives the all-empty record.
Names For(const Channel& ch);

}  // namespace vormel::channel
