/*
 * Serves one download over a transfer stream. A Session reads the client's init frame, stats the
 * path through the backend and answers with a meta frame. It then waits for proceed or cancel, and
 * on proceed copies the backend's reader out as data frames, then an end frame and an {ok:true}
 * ack. Each exit returns the session's Result: a refusal goes out as an {ok:false} ack and leaves
 * err empty, while a failed stream read or write sets err and sends nothing more.
 */
#include "daemon/internal/download_serve/download_serve.h"

#include <memory>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/protocol/transfer.h"

namespace vormel::download_serve {

namespace {

class Session {
 public:
  Session(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out, std::string_view account)
      : ctx_(ctx), in_(in), out_(out), account_(account) {}

  Result Run(spawn::DownloadBackend* backend) {
    auto first = protocol::ReadTransferFrame(in_);
    if (!first) return Broken(first.error());
    // A wrong first frame is refused, not treated as broken, because the stream itself still
    // works.
    if (first->type != protocol::TransferDownloadInit) return Ack(false, "expected init");
    auto init = protocol::DecodeDownloadInit(first->body);
    if (!init) return Ack(false, "bad init");
    res_.sid = init->sid;
    res_.name = BaseName(init->path);
    // sid and name are already filled, so even this refusal reports which request it was.
    if (backend == nullptr) return Ack(false, "downloads unavailable");

    spawn::StatAnswer st = backend->Stat(ctx_, account_, init->path);
    // A stat failure travels inside the meta frame, with empty kind and name and zero numbers, and
    // the session ends without reading an answer or sending an ack.
    if (st.err || !st.result.Err.empty()) {
      const std::string text = !st.result.Err.empty() ? st.result.Err : st.err.Text();
      if (auto w = protocol::WriteDownloadMeta(out_, "", "", 0, 0, 0, text); !w) return Broken(w.error());
      return res_;
    }
    const tenant_types::StatResult& stat = st.result;
    if (stat.Truncated) {
      log::Warn("download: directory entry count is a floor, not a total: the walk hit its bound",
                {{"user", account_}, {"sid", res_.sid}, {"entries", stat.Entries}});
    }
    if (auto w = protocol::WriteDownloadMeta(out_, stat.Kind, res_.name, stat.Size, stat.Mtime, stat.Entries, ""); !w) {
      return Broken(w.error());
    }

    auto answer = protocol::ReadTransferFrame(in_);
    if (!answer) return Broken(answer.error());
    // Cancel ends the session with no ack, and completed stays false.
    if (answer->type == protocol::TransferDownloadCancel) return res_;
    if (answer->type != protocol::TransferDownloadProceed) return Ack(false, "expected proceed");
    auto offset = protocol::DecodeDownloadProceed(answer->body);
    if (!offset) return Ack(false, "bad proceed");
    // A folder may only start at 0. A file may start anywhere up to its size: for 10 bytes, offset
    // 10 sends no data frame, and 11 is refused.
    if (*offset > stat.Size || (stat.Kind == "dir" && *offset != 0)) return Ack(false, "bad offset");
    return Stream(*backend, init->path, stat, *offset);
  }

 private:
  Result Stream(spawn::DownloadBackend& backend, const std::string& path, const tenant_types::StatResult& stat,
                std::int64_t offset) {
    tenant_types::ReadRequest req;
    req.Path = path;
    req.Mode = stat.Kind;
    req.Offset = offset;
    auto opened = backend.ReadBlob(ctx_, account_, req);
    if (!opened) return Ack(false, opened.error().Text());
    std::unique_ptr<spawn::ReadCloser> reader = std::move(*opened);
    // One buffer for the whole download: never more than 1 MiB of the file
    // is held here.
    std::vector<char> buf(protocol::MaxDownloadChunk);
    for (;;) {
      auto n = reader->Read(buf);
      if (!n) {
        if (!errors::Is(n.error(), errors::ErrEOF)) {
          (void)reader->Close();  // the read error is the answer
          return Ack(false, n.error().Text());
        }
        break;
      }
      if (auto w = protocol::WriteTransfer(out_, protocol::TransferData, std::string_view(buf.data(), *n)); !w) {
        (void)reader->Close();  // the stream is gone; its error is the result
        return Broken(w.error());
      }
      res_.bytes += static_cast<std::int64_t>(*n);
    }
    if (auto c = reader->Close(); !c) return Ack(false, c.error().Text());
    // Only files are checked for length. With size 10 and offset 2, fewer than 8 bytes means the
    // file shrank after the stat, and the session refuses instead of sending end.
    const std::int64_t want = stat.Size - offset;
    if (stat.Kind == "file" && res_.bytes < want) {
      return Ack(false, gofmt::Sprintf("short read: %d of %d byte(s) from offset %d", res_.bytes, want, offset));
    }
    if (auto w = protocol::WriteTransfer(out_, protocol::TransferEnd, ""); !w) return Broken(w.error());
    Result r = Ack(true, "");
    // A success whose ack could not be written still counts as not completed.
    r.completed = !r.err;
    return r;
  }

  Result Ack(bool ok, std::string_view text) {
    // A failed ack write is the only way a refusal sets err.
    if (auto w = protocol::WriteDownloadAck(out_, ok, text, 0); !w) res_.err = w.error();
    return res_;
  }

  Result Broken(errors::Error e) {
    res_.err = std::move(e);
    return res_;
  }

  const context::Context& ctx_;
  protocol::Reader& in_;
  protocol::Writer& out_;
  std::string account_;
  Result res_;
};

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result Serve(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out, std::string_view account,
             spawn::DownloadBackend* backend) {
  return Session(ctx, in, out, account).Run(backend);
}

}  // namespace vormel::download_serve
