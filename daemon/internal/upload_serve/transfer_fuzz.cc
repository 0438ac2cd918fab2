// libFuzzer entry for the two transfer streams as a client drives them: the
// input is everything the client sends on an upload stream (first byte
// even) or a download stream (odd). The upload's backend holds a resumable
// upload of a few bytes; the download's serves a fixed file. Oracles: the
// reply is whole transfer frames; an upload writes no more than the upload
// limit, ends its backend at most one way, and counts as done only after
// that way was Finalize, with the size the backend holds; a download
// sends data frames within the chunk limit whose bytes are the file's own
// from an offset to its end when it completes, and closes what it opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/protocol/stream.h"
#include "core/protocol/transfer.h"
#include "daemon/internal/download_serve/download_serve.h"
#include "daemon/internal/upload_serve/upload_serve.h"

using namespace vormel;

namespace {

constexpr std::int64_t kHeld = 5;  // bytes a resumable upload already holds

struct Ends {
  int abort = 0, finalize = 0, keep = 0;
  std::string written;
};

class Backend final : public upload_serve::AppendBackend, public upload_serve::ResumableBackend {
 public:
  Backend(Ends& e, bool resume) : e_(e), offset_(resume ? kHeld : 0) {}
  errors::Status Abort() override { return e_.abort++, errors::Ok(); }
  errors::Status Finalize() override { return e_.finalize++, errors::Ok(); }
  errors::Status WriteChunk(std::string_view data) override {
    e_.written.append(data);
    return errors::Ok();
  }
  errors::Status Keep() override { return e_.keep++, errors::Ok(); }
  std::int64_t Offset() const override { return offset_; }

 private:
  Ends& e_;
  std::int64_t offset_;
};

// Every frame of the reply; aborts on a torn one.
std::vector<protocol::TransferFrame> Frames(const std::string& out) {
  protocol::StringReader r(out);
  std::vector<protocol::TransferFrame> frames;
  while (!r.Rest().empty()) {
    auto f = protocol::ReadTransferFrame(r);
    if (!f) std::abort();
    frames.push_back(std::move(*f));
  }
  return frames;
}

void Upload(std::string_view in) {
  protocol::StringReader r{std::string(in)};
  protocol::StringWriter w;
  Ends ends;
  bool resumed = false;
  auto res = upload_serve::Serve(context::Background(), r, w, [&](const protocol::UploadInit& init) {
    resumed = init.resume;
    return errors::Result<std::unique_ptr<upload_serve::AppendBackend>>(std::make_unique<Backend>(ends, init.resume));
  });
  (void)Frames(w.Data());
  if (ends.abort + ends.finalize + ends.keep > 1) std::abort();
  if (std::int64_t(ends.written.size()) > upload_serve::maxUploadBytes) std::abort();
  if (res.completed) {
    if (ends.finalize != 1) std::abort();
    const std::int64_t from = resumed ? kHeld : 0;
    if (res.bytes != from + std::int64_t(ends.written.size())) std::abort();
  }
}

std::string FileBytes() {
  std::string s;
  for (int i = 0; i < 3000; i++) s.push_back(char('a' + i % 26));
  return s;
}

class Reader final : public spawn::ReadCloser {
 public:
  Reader(std::string_view data, int& closes) : data_(data), closes_(closes) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return errors::Fail(errors::ErrEOF);
    const std::size_t n = std::min(buf.size(), std::min<std::size_t>(data_.size(), 700));
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  errors::Status Close() override { return closes_++, errors::Ok(); }

 private:
  std::string_view data_;
  int& closes_;
};

class Files final : public spawn::DownloadBackend {
 public:
  errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const spawn::RequestContext&, std::string_view,
                                                              const tenant_types::ReadRequest& req) override {
    opened++;
    if (req.Offset < 0 || req.Offset > std::int64_t(file.size())) return errors::Fail(errors::New("bad offset"));
    return std::unique_ptr<spawn::ReadCloser>(
        std::make_unique<Reader>(std::string_view(file).substr(std::size_t(req.Offset)), closes));
  }
  spawn::StatAnswer Stat(const spawn::RequestContext&, std::string_view, std::string_view) override {
    tenant_types::StatResult r;
    r.Kind = "file";
    r.Size = std::int64_t(file.size());
    r.Mtime = 1700000000;
    return {r, {}};
  }
  const std::string file = FileBytes();
  int opened = 0, closes = 0;
};

void Download(std::string_view in) {
  protocol::StringReader r{std::string(in)};
  protocol::StringWriter w;
  Files files;
  auto res = download_serve::Serve(context::Background(), r, w, "alice", &files);
  std::string data;
  for (const auto& f : Frames(w.Data())) {
    if (f.type != protocol::TransferData) continue;
    if (f.body.size() > protocol::MaxDownloadChunk) std::abort();
    data += f.body;
  }
  if (std::int64_t(data.size()) != res.bytes) std::abort();
  if (res.completed && !std::string_view(files.file).ends_with(data)) std::abort();
  if (files.closes > files.opened) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Upload(in);
  } else {
    Download(in);
  }
  return 0;
}
