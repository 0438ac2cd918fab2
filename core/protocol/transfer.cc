#include "core/protocol/transfer.h"

#include "core/protocol/frame.h"

namespace vormel::protocol {

const errors::Error ErrInvalidTransferFrame = errors::New("protocol: invalid transfer frame");

namespace {

template <class T>
errors::Status WriteRecord(Writer& w, std::uint8_t type, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return errors::Fail(text.error());
  return WriteTransfer(w, type, *text);
}

template <class T>
errors::Result<T> DecodeRecord(std::string_view body) {
  T record;
  if (auto st = json::Unmarshal(body, record); !st) {
    return errors::Fail(errors::WrapSuffix(ErrInvalidTransferFrame, st.error().Text()));
  }
  return record;
}

}  // namespace

errors::Status WriteTransfer(Writer& w, std::uint8_t type, std::string_view body) {
  std::string payload;
  payload.reserve(1 + body.size());
  payload.push_back(char(type));
  payload.append(body);
  return WriteFrame(w, payload);
}

errors::Result<TransferFrame> ReadTransferFrame(Reader& r) {
  auto payload = ReadFrameMax(r, MaxFrame);
  if (!payload) return errors::Fail(payload.error());
  if (payload->empty()) return errors::Fail(errors::WrapSuffix(ErrInvalidTransferFrame, "empty frame"));
  TransferFrame f;
  f.type = std::uint8_t(payload->front());
  f.body = payload->substr(1);
  return f;
}

errors::Result<UploadInit> DecodeUploadInit(std::string_view body) { return DecodeRecord<UploadInit>(body); }

errors::Result<DownloadInit> DecodeDownloadInit(std::string_view body) { return DecodeRecord<DownloadInit>(body); }

errors::Result<std::int64_t> DecodeDownloadProceed(std::string_view body) {
  if (body.size() != 8) return errors::Fail(errors::WrapSuffix(ErrInvalidTransferFrame, "bad proceed frame"));
  if (std::uint8_t(body[0]) & 0x80) return errors::Fail(errors::WrapSuffix(ErrInvalidTransferFrame, "negative offset"));
  std::uint64_t v = 0;
  for (char c : body) v = v << 8 | std::uint8_t(c);
  return std::int64_t(v);
}

errors::Status WriteUploadAck(Writer& w, bool ok, std::string_view error_text) {
  return WriteRecord(w, TransferUploadAck, UploadAck{ok, std::string(error_text)});
}

errors::Status WriteDownloadMeta(Writer& w, std::string_view kind, std::string_view name, std::int64_t size,
                                 std::int64_t mtime, json::Int entries, std::string_view error_text) {
  DownloadMeta m{std::string(kind), std::string(name), size, mtime, entries, std::string(error_text)};
  return WriteRecord(w, TransferDownloadMeta, m);
}

errors::Status WriteDownloadAck(Writer& w, bool ok, std::string_view error_text, json::Int skipped) {
  return WriteRecord(w, TransferDownloadAck, DownloadAck{ok, std::string(error_text), skipped});
}

}  // namespace vormel::protocol
