// A tenant backend whose sessions are real holder engines over real PTYs
// running /bin/sh, in this process: each session is a folder with
// meta.json, the output ring, the transcript and a session socket. A
// holder "crash" stops the engine and closes its listener, leaving the
// socket file behind, as a killed holder process would.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/internal/spawn/spawn.h"

namespace vormel::testsupport::real_holders {

class Backend final : public spawn::HolderBackend, public spawn::SessionDirResolver {
 public:
  explicit Backend(std::string root, std::int64_t ring_bytes = 1 << 20);
  ~Backend() override;

  // Stops a session's engine as a crash would.
  void Crash(std::string_view sid);
  // How many sessions were re-established.
  int reestablished() const;
  std::string SessionDirOf(std::string_view sid) const { return root_ + "/" + std::string(sid); }

  errors::Result<spawn::Conn> ConnectHolder(const spawn::RequestContext& ctx, std::string_view,
                                            std::string_view sid) override;
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext&,
                                                                          std::string_view) override;
  errors::Status MarkInterrupted(const spawn::RequestContext&, std::string_view, std::string_view sid) override;
  errors::Result<int> PersistSpawn(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                   tenant_types::WinSize size, const tenant_types::TermEnv&,
                                   const tenant_types::TermColors&, bool, std::string_view,
                                   std::string_view opened_kind) override;
  errors::Result<int> Reestablish(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                  tenant_types::WinSize, const tenant_types::TermEnv&, bool) override;
  errors::Result<std::string> SessionDir(std::string_view, std::string_view sid) override { return SessionDirOf(sid); }
  errors::Result<tenant_types::HistoryPage> ReadHistory(const spawn::RequestContext&, std::string_view,
                                                        std::string_view sid, std::int64_t first,
                                                        std::optional<std::int64_t> max) override;
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext&, std::string_view,
                                                        std::string_view sid) override;
  errors::Result<tenant_types::OutputSnapshot> SnapshotOutput(const spawn::RequestContext&, std::string_view,
                                                              std::string_view sid, std::int64_t since) override;

  // Not on the paths tried with it.
  errors::Status EndShell(const spawn::RequestContext&, std::string_view, std::string_view, std::uint8_t) override;
  errors::Status PurgeSession(const spawn::RequestContext&, std::string_view, std::string_view) override;
  errors::Result<spawn::Bytes> ReadScrollback(const spawn::RequestContext&, std::string_view,
                                              std::string_view) override;
  errors::Status RenameSession(const spawn::RequestContext&, std::string_view, std::string_view,
                               std::string_view) override;

 private:
  struct Live;
  errors::Result<int> Start(std::string_view sid);
  static void Stop(Live& h);

  std::string root_;
  std::int64_t ring_bytes_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Live>> live_;
  int starts_ = 0;
};

}  // namespace vormel::testsupport::real_holders
