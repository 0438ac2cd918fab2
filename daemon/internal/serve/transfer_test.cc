/*
 * Tests the transfer wiring end to end. Uploads run as the account against the real tenant
 * backend, with checks on the files that land, resumable-upload claims, folder archives and audit
 * lines. Further tests drive the stream kinds through Serve to show that viewer devices are
 * refused. Exec runs over a socket pair with a resolver that maps any name to the test's own user,
 * and each call must leave one audit line.
 */
#include "daemon/internal/serve/transfer.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/archive.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/transfer.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/serve/upload_backends.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/blob/tree_test.h"

namespace vormel::serve {
namespace {

using testsupport::ErrText;

// Every recorder here returns this time, so all audit lines land in one day's file.
constexpr std::int64_t kNow = 1765368000;  // 2025-12-10T12:00:00Z
// An identity fingerprint; Audit and the exec fixture find the audit folder through sanitizeFP of
// it.
const std::string kFP = "SHA256:" + std::string(43, 'T');

// A client stream whose whole input is known beforehand.
class ScriptStream final : public Stream {
 public:
  // Reads return the script and then its end; writes accumulate in Out() for the test to parse.
  explicit ScriptStream(std::string in) : in_(std::move(in)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  errors::Status Write(std::string_view data) override { return out_.Write(data); }
  void Close() override {}
  void SetDeadline(std::optional<context::Clock::time_point>) override {}
  const std::string& Out() const { return out_.Data(); }

 private:
  protocol::StringReader in_;
  protocol::StringWriter out_;
};

// Encodes one transfer frame. Init, Data and End build a client's upload script from it.
std::string Frame(std::uint8_t type, std::string_view body) {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteTransfer(w, type, body));
  return w.Data();
}
std::string Init(const std::string& json) { return Frame(protocol::TransferUploadInit, json); }
std::string Data(std::string_view b) { return Frame(protocol::TransferData, b); }
std::string End() { return Frame(protocol::TransferEnd, ""); }

// "offset:N" and the ack's error (or "ok"), space-separated.
std::string Replies(const std::string& out) {
  protocol::StringReader r(out);
  std::string got;
  // Stops at the first frame that fails to read, which is the end of the server's output.
  for (;;) {
    auto f = protocol::ReadTransferFrame(r);
    if (!f) return got;
    if (!got.empty()) got += " ";
    if (f->type == protocol::TransferUploadOffset) {
      std::int64_t v = 0;
      // The offset body is read big-endian: bytes 00 00 00 00 00 00 00 04 give offset:4. Any other
      // frame is read as an upload ack.
      for (char c : f->body) v = v << 8 | std::uint8_t(c);
      got += "offset:" + std::to_string(v);
    } else {
      protocol::UploadAck ack;
      EXPECT_OK(json::Unmarshal(f->body, ack));
      got += ack.ok ? "ok" : ack.error;
    }
  }
}

// Returns the replies, followed by " err:" and the text when ServeUpload itself returns an error.
std::string Upload(spawn::AppendBackend* ap, const std::string& client, audit::Recorder& rec) {
  ScriptStream s(client);
  auto st = ServeUpload(context::Background(), "vmtest-upl", s, ap, rec);
  return Replies(s.Out()) + (st ? "" : " err:" + st.error().Text());
}

// Values are inserted unescaped, so ids and dests here must not contain quotes or backslashes.
// Every init names session s1.
std::string InitJSON(const std::string& id, const std::string& dest, std::int64_t total, bool resume = false,
                     bool archive = false) {
  std::string j = "{\"upload_id\":\"" + id + "\",\"dest\":\"" + dest + "\",\"total_size\":" + std::to_string(total);
  if (resume) j += ",\"resume\":true";
  if (archive) j += ",\"archive\":true";
  return j + ",\"sid\":\"s1\"}";
}

// Names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The uploads run in a child that has become the account, as in the
// account's own child of the daemon, through the real tenant backend.
class UploadStreams : public tenant::blob::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // data_ holds the audit tree, created for the tenant with mode 0700.
    data_ = OwnedDir("data", tenant_, 0700);
  }
  // Runs fn as the account with a tenant backend and an audit recorder.
  std::string AsAccount(const std::function<std::string(tenant::Backend&, audit::Recorder&)>& fn) {
    // The backend and recorder are built inside AsTenant, so they act as the account.
    return AsTenant([&] {
      tenant::Backend b(std::nullopt);
      audit::Recorder rec(data_, tenant::blob::kTenant, kFP, "", [] { return kNow; });
      return fn(b, rec);
    });
  }
  // The audit lines written for kFP on kNow's day.
  std::vector<std::string> Audit() {
    return testing::FileLines(data_ + "/audit/" + audit::sanitizeFP(kFP) + "/2025-12-10/audit.jsonl");
  }
  std::string data_;
};

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Both notes.txt and a dest that already starts with uploads/ land in the uploads tree, and a
// zero-byte file is accepted. An upload cut off after 2 of 5 bytes answers protocol error and
// leaves neither a file nor a part. Only the three completed uploads are audited.
TEST_F(UploadStreams, PlainUploadsLandAndAreAudited) {
  std::string got = AsAccount([](tenant::Backend& b, audit::Recorder& rec) {
    std::string out = Upload(&b, Init(InitJSON("x", "notes.txt", 5)) + Data("hel") + Data("lo") + End(), rec);
    out += " | " + Upload(&b, Init(InitJSON("x", "uploads/2026-12-15/a.txt", 1)) + Data("a") + End(), rec);
    out += " | " + Upload(&b, Init(InitJSON("x", "empty", 0)) + End(), rec);
    out += " | " + Upload(&b, Init(InitJSON("x", "broken", 5)) + Data("ab"), rec);
    return out;
  });
  EXPECT_EQ(got, "offset:0 ok | offset:0 ok | offset:0 ok | offset:0 protocol error");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/notes.txt"), "hello");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/2026-12-15/a.txt"), "a");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/empty"), "");
  EXPECT_FALSE(Exists(root_ + "/uploads/broken"));
  EXPECT_EQ(Names(root_ + "/.parts"), std::vector<std::string>{});  // a broken plain upload keeps nothing
  auto lines = Audit();
  ASSERT_EQ(lines.size(), 3u);
  SCOPED_TRACE(lines[0]);
  EXPECT_NE(lines[0].find(R"("ev":"upload")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("dest":"notes.txt","size":5)"), std::string::npos) << lines[0];
}

// The first stream sends 4 of 10 bytes and breaks, which keeps the part. While NewResumeBackend
// holds the id, a second stream is told upload busy. Once the claim is given back, the third
// stream resumes at offset 4 and finishes.
TEST_F(UploadStreams, ResumableUploadContinuesAndIsClaimedByOneStream) {
  const std::string init = Init(InitJSON(kID, "f.bin", 10, true));
  std::string got = AsAccount([&](tenant::Backend& b, audit::Recorder& rec) {
    std::string out = Upload(&b, init + Data("0123"), rec);
    protocol::UploadInit held;
    held.upload_id = kID;
    held.dest = "f.bin";
    held.total_size = 10;
    held.resume = true;
    auto claim = NewResumeBackend(context::Background(), &b, &b, tenant::blob::kTenant, held);
    if (!claim) return "claim: " + claim.error().Text();
    out += " | " + Upload(&b, init, rec);
    (void)dynamic_cast<upload_serve::ResumableBackend*>(claim->get())->Keep();  // gives the claim back
    out += " | " + Upload(&b, init + Data("456789") + End(), rec);
    return out;
  });
  EXPECT_EQ(got, "offset:0 protocol error | upload busy | offset:4 ok");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/f.bin"), "0123456789");
  EXPECT_EQ(Names(root_ + "/.parts"), std::vector<std::string>{});
}

// Reusing an id with a new total restarts at offset 0 instead of resuming. An upload whose End
// comes after 3 of 5 bytes fails with size mismatch, and its part is discarded.
TEST_F(UploadStreams, ResumableUploadStartsOverOrIsDiscarded) {
  const std::string id2 = "11111111111111111111111111111111";
  const std::string id3 = "22222222222222222222222222222222";
  std::string got = AsAccount([&](tenant::Backend& b, audit::Recorder& rec) {
    std::string out = Upload(&b, Init(InitJSON(id2, "g.bin", 5, true)) + Data("ab"), rec);
    // Another total size: the stored bytes are not this upload's.
    out += " | " + Upload(&b, Init(InitJSON(id2, "g.bin", 6, true)) + Data("abcdef") + End(), rec);
    out += " | " + Upload(&b, Init(InitJSON(id3, "h.bin", 5, true)) + Data("abc") + End(), rec);
    return out;
  });
  EXPECT_EQ(got, "offset:0 protocol error | offset:0 ok | offset:0 size mismatch");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/g.bin"), "abcdef");
  EXPECT_FALSE(Exists(root_ + "/uploads/h.bin"));
  EXPECT_EQ(Names(root_ + "/.parts"), std::vector<std::string>{});
}

// Archives are sent in 512-byte frames. gnu.tgz, whose entries sit under proj, lands as
// uploads/gnu/sub/b.txt. Refused are a second upload onto an existing folder, an archive whose
// only entry is a top-level file, data that is not gzip, and an upload above folderCeilingBytes.
TEST_F(UploadStreams, FolderUploads) {
  std::string got = AsAccount([&](tenant::Backend& b, audit::Recorder& rec) {
    // The sources sit beside root_, outside the uploads tree.
    const std::string src = root_.substr(0, root_.rfind('/')) + "/src";
    const std::string proj = src + "/proj";
    for (const std::string& d : {src, proj, proj + "/sub"}) ::mkdir(d.c_str(), 0700);
    testsupport::WriteText(proj + "/a.txt", "alpha");
    testsupport::WriteText(proj + "/sub/b.txt", "0123456789");
    testsupport::WriteText(src + "/top.txt", "top");
    protocol::StringWriter packed;
    if (auto st = archive::Pack(packed, proj); !st) return "pack: " + st.error().Text();
    const std::string tgz = packed.Data();
    const std::string cmd = "tar -C " + src + " -czf " + src + "/top.tgz top.txt";
    if (std::system(cmd.c_str()) != 0) return std::string("tar failed");
    const std::string top = testsupport::ReadText(src + "/top.tgz");
    // GNU tar pads the archive to whole records after its end marker.
    const std::string gnu_cmd = "tar -C " + src + " -czf " + src + "/gnu.tgz proj";
    if (std::system(gnu_cmd.c_str()) != 0) return std::string("tar failed");
    const std::string gnu = testsupport::ReadText(src + "/gnu.tgz");
    auto folder = [&](const std::string& dest, const std::string& body) {
      // Small frames, as a client on a slow link sends them.
      std::string frames = Init(InitJSON("x", dest, static_cast<std::int64_t>(body.size()), false, true));
      for (std::size_t at = 0; at < body.size(); at += 512) frames += Data(body.substr(at, 512));
      return Upload(&b, frames + End(), rec);
    };
    std::string out = folder("uploads/proj/", tgz);
    out += " | " + folder("uploads/proj/", tgz);  // the final folder exists
    out += " | " + folder("uploads/2026-12-15/proj/", tgz);
    out += " | " + folder("uploads/gnu/", gnu);
    out += " | " + folder("uploads/top/", top);
    out += " | " + folder("uploads/junk/", "not a gzip stream");
    // 12 bytes is below both the archive's size and its 15 bytes of file content, so the next
    // upload must be refused.
    osys::Override<std::int64_t> ceiling(folderCeilingBytes, 12);
    out += " | " + folder("uploads/big/", tgz);
    return out;
  });
  EXPECT_EQ(got,
            "offset:0 ok | offset:0 write failed | offset:0 ok | offset:0 ok | offset:0 write failed | offset:0 write "
            "failed | offset:0 write failed");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/gnu/sub/b.txt"), "0123456789");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/proj/a.txt"), "alpha");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/proj/sub/b.txt"), "0123456789");
  EXPECT_EQ(testsupport::ReadText(root_ + "/uploads/2026-12-15/proj/a.txt"), "alpha");
  // Every refused folder upload took its staging folder with it.
  EXPECT_EQ(Names(root_ + "/uploads"), (std::vector<std::string>{"2026-12-15", "gnu", "proj"}));
  EXPECT_EQ(Names(root_ + "/uploads/2026-12-15"), std::vector<std::string>{"proj"});
}

// After Abort, both backend kinds refuse WriteChunk and Finalize with an already-terminal error.
TEST_F(UploadStreams, BackendsRefuseWritesAfterTheEnd) {
  std::string got = AsAccount([&](tenant::Backend& b, audit::Recorder&) {
    protocol::UploadInit init;
    init.upload_id = "x";
    init.dest = "uploads/d/";
    auto plain = NewPlainUploadBackend(context::Background(), &b, tenant::blob::kTenant, init);
    auto folder = NewArchiveBackend(context::Background(), &b, tenant::blob::kTenant, init);
    if (!plain || !folder) return std::string("new failed");
    (void)(*plain)->Abort();   // nothing stored: nothing to remove
    (void)(*folder)->Abort();  // nothing started: nothing to remove
    std::string out = ErrText((*plain)->WriteChunk("x"));
    out += " | " + ErrText((*plain)->Finalize());
    out += " | " + ErrText((*folder)->WriteChunk("x"));
    out += " | " + ErrText((*folder)->Finalize());
    return out;
  });
  EXPECT_EQ(got,
            "serve: upload already terminal | serve: upload already terminal | serve: archive upload already "
            "terminal | serve: archive upload already terminal");
}

// Storage without the folder operations.
class PlainStorage final : public spawn::AppendBackend {
 public:
  errors::Result<std::unique_ptr<spawn::WriteCloser>> Append(const spawn::RequestContext&, std::string_view,
                                                             std::string_view, std::string_view,
                                                             std::int64_t) override {
    // Never reached here: ServeUpload finds no backend for either upload in the test below, so
    // nothing is appended.
    return errors::Fail(errors::New("unused"));
  }
  errors::Status Finalize(const spawn::RequestContext&, std::string_view, std::string_view, std::string_view) override {
    return errors::Ok();
  }
  errors::Status RemovePart(const spawn::RequestContext&, std::string_view, std::string_view) override {
    return errors::Ok();
  }
};

TEST(UploadStreamsWithoutStorage, AreUnavailable) {
  testsupport::TempDir tmp;
  audit::Recorder rec(tmp.path(), "alice", kFP, "", [] { return kNow; });
  PlainStorage plain;
  // PlainStorage is no ArchiveBackend, so a folder upload finds no backend and gets the same
  // answer as having no storage at all.
  EXPECT_EQ(Upload(&plain, Init(InitJSON("x", "uploads/d/", 1, false, true)), rec), "uploads unavailable");
  EXPECT_EQ(Upload(nullptr, Init(InitJSON("x", "f", 1)), rec), "uploads unavailable");
}

// ---- the role check of both stream kinds ----

// One file, "secret", that any download of it reads; counts the calls.
class OneFile final : public spawn::DownloadBackend {
 public:
  errors::Result<std::unique_ptr<spawn::ReadCloser>> ReadBlob(const spawn::RequestContext&, std::string_view,
                                                              const tenant_types::ReadRequest&) override {
    // Both ReadBlob and Stat count, so calls shows whether storage was touched. An owner's
    // download makes 2 calls.
    ++calls;
    class Reader final : public spawn::ReadCloser {
     public:
      errors::Result<std::size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
      errors::Status Close() override { return errors::Ok(); }

     private:
      protocol::StringReader in_{"secret"};
    };
    return std::unique_ptr<spawn::ReadCloser>(new Reader);
  }
  spawn::StatAnswer Stat(const spawn::RequestContext&, std::string_view, std::string_view) override {
    ++calls;
    return {tenant_types::StatResult{.Kind = "file", .Size = 6, .Mtime = kNow}, errors::Error()};
  }
  int calls = 0;
};

// The transfer frames a client got back: "type:body" each, space-separated.
std::string FramesOf(const std::string& out) {
  protocol::StringReader r(out);
  std::string got;
  // Reads until a frame fails. A meta frame's body is shown only as "meta".
  for (auto f = protocol::ReadTransferFrame(r); f; f = protocol::ReadTransferFrame(r)) {
    if (!got.empty()) got += " ";
    got += std::to_string(f->type) + ":" + (f->type == protocol::TransferDownloadMeta ? "meta" : f->body);
  }
  return got;
}

TEST(TransferRoles, AViewerDeviceNeitherUploadsNorDownloads) {
  testsupport::TempDir tmp;
  audit::Recorder rec(tmp.path(), "alice", kFP, "", [] { return kNow; });
  // Sent after the download init so an owner's download goes on; its body is eight zero bytes.
  const std::string proceed = Frame(protocol::TransferDownloadProceed, std::string(8, '\0'));
  // Asks for a file in the account's .ssh folder, which a viewer must not be able to read.
  const std::string download = Frame(protocol::TransferDownloadInit, R"({"path":"/home/alice/.ssh/id_ed25519"})");
  struct Case {
    std::string name;
    std::string role;
    std::string kind;
    std::string client;  // after the init line
    std::string want;
    int reads;
  };
  // Only the owner's download reaches storage, with 2 calls. An owner's upload is answered by the
  // upload service itself, which has no storage here. Both viewer cases get the read-only ack,
  // even one that sends no init.
  const Case cases[] = {
      {"an owner's download", "", "download", download + proceed, "17:meta 3:secret 4: 20:{\"ok\":true}", 2},
      {"a viewer's download", "viewer", "download", download + proceed,
       "20:{\"ok\":false,\"error\":\"read-only device\"}", 0},
      {"an owner's upload reaches the service", "", "upload", Init(InitJSON("x", "f", 1)) + Data("x") + End(),
       "5:{\"ok\":false,\"error\":\"uploads unavailable\"}", 0},
      {"a viewer's upload", "viewer", "upload", Init(InitJSON("x", "f", 1)) + Data("x") + End(),
       "5:{\"ok\":false,\"error\":\"read-only device\"}", 0},
      {"a viewer that sends no init", "viewer", "upload", "", "5:{\"ok\":false,\"error\":\"read-only device\"}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneFile files;
    ServeOptions opts;
    opts.identity.FP = kFP;
    opts.identity.Role = c.role;
    opts.recorder = &rec;
    // No upload storage, so an upload that passes the role check is told uploads unavailable.
    UseTransfers(opts, nullptr, &files);
    // The input starts with the stream's kind frame, followed by the transfer frames.
    ScriptStream s(testing::FrameOf(R"({"kind":")" + c.kind + R"("})") + c.client);
    (void)Serve(context::Background(), nullptr, nullptr, "alice", s, opts);  // the replies tell
    EXPECT_EQ(FramesOf(s.Out()), c.want);
    EXPECT_EQ(files.calls, c.reads);
  }
}

// ---- exec over a control stream ----

class ExecStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audit file for kFP on kNow's day. By is the device name that exec audit lines carry as
    // "by".
    audit_file_ = tmp_.Join("audit/" + audit::sanitizeFP(kFP) + "/2025-12-10/audit.jsonl");
    who_.FP = kFP;
    who_.By = "laptop";
  }
  void TearDown() override {
    // Joins a server thread that a failed assertion left running.
    if (thread_.Joinable()) thread_.Join();
  }
  // Runs Serve in a thread on one end of a socketpair and opens a control stream from the other
  // end. Each call replaces the streams and thread_, so any earlier thread must already be joined.
  void Start() {
    auto pair = fdpass::SocketpairCloexec();
    ASSERT_TRUE(pair);
    server_ = std::make_unique<SocketStream>(fdpass::File(pair->first, "server"));
    client_ = std::make_unique<SocketStream>(fdpass::File(pair->second, "client"));
    opts_.identity = who_;
    opts_.recorder = &rec_;
    // No transfer storage, so only exec is exercised.
    UseTransfers(opts_, nullptr, nullptr);
    auto t = context::Thread::Start(context::Background(), [this](const context::Context& ctx) {
      result_ = Serve(ctx, nullptr, nullptr, "alice", *server_, opts_);
      // Closing the server end makes the client's next read end with EOF.
      server_->Close();
    });
    ASSERT_TRUE(t);
    thread_ = std::move(*t);
    protocol::StringWriter init;
    ASSERT_OK(protocol::WriteFrame(init, R"({"kind":"control"})"));
    ASSERT_OK(client_->Write(init.Data()));
  }
  // Sends exec and reads its frames to the end frame (or the stream's end).
  std::vector<exec_serve::Frame> Exec(const std::string& payload) {
    // Every request uses id 7, and each reply is checked to echo both the verb and the id.
    EXPECT_OK(protocol::WriteControlEncoded(*client_, "exec", 7, json::Raw{payload}));
    std::vector<exec_serve::Frame> got;
    for (;;) {
      auto f = protocol::ReadControl(*client_);
      if (!f) return got;
      EXPECT_EQ(f->verb, "exec");
      EXPECT_EQ(f->id, 7u);
      exec_serve::Frame fr;
      EXPECT_OK(json::Unmarshal(f->payload.text, fr));
      got.push_back(fr);
      if (fr.kind == exec_serve::kEnd) return got;
    }
  }
  std::vector<std::string> Audit() { return testing::FileLines(audit_file_); }

  testsupport::TempDir tmp_;
  audit::Recorder rec_{tmp_.path(), "alice", kFP, "", [] { return kNow; }};
  std::string audit_file_;
  broker::AttachIdentity who_;
  ServeOptions opts_;
  std::unique_ptr<SocketStream> server_, client_;
  context::Thread thread_;
  errors::Status result_;
  // Replaces execUserResolver while the fixture lives. Any name resolves to the test process's own
  // uid and gid, with the temp folder as home and /bin/sh as shell, so exec needs no real account.
  osys::Override<exec_serve::UserResolver> resolver_{
      execUserResolver, [this](std::string_view name) -> errors::Result<tenant::account::ResolvedUser> {
        tenant::account::ResolvedUser u;
        u.Username = std::string(name);
        u.UID = ::geteuid();
        u.GID = ::getegid();
        u.Home = tmp_.path();
        u.Shell = "/bin/sh";
        return u;
      }};
};

// Whether the process still runs (a zombie nobody reaped runs nothing).
bool Running(pid_t pid) {
  // The state is the field after ") ". rfind skips any ")" inside the command name, and an empty
  // read gives false.
  const std::string stat = testsupport::ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Output frames render as kind:data, an end frame with an exit code as end:N, and any other end
// frame as end:code:error.
std::string Text(const exec_serve::Frame& f) {
  if (f.kind != exec_serve::kEnd) return f.kind + ":" + std::string(f.data.begin(), f.data.end());
  if (f.exit_code) return "end:" + std::to_string(*f.exit_code);
  return "end:" + f.code + ":" + f.error;
}
std::vector<std::string> Texts(const std::vector<exec_serve::Frame>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(Text(f));
  return out;
}

// Shutting the client's write side ends Serve. The single audit line names the device, argv[0] and
// the exit code, and has no reason.
TEST_F(ExecStreams, EchoStreamsThenEndsWithOneAuditEvent) {
  Start();
  EXPECT_EQ(Texts(Exec(R"({"user":"alice","argv":["echo","hi"]})")),
            (std::vector<std::string>{"stdout:hi\n", "end:0"}));
  ::shutdown(client_->fd(), SHUT_WR);
  thread_.Join();
  EXPECT_OK(result_);
  auto lines = Audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("ev":"exec")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("by":"laptop")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("path":"echo")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("exit_code":0)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("reason"), std::string::npos) << lines[0];
}

// Each case removes the audit file and starts a fresh server. The viewer with a bad payload shows
// that decoding is checked before the role. A refusal is the only frame, after which the client
// reads EOF.
TEST_F(ExecStreams, Refusals) {
  struct Case {
    std::string name;
    std::string role;
    std::string payload;
    std::string want_end;
    std::string want_reason;
  };
  std::vector<Case> cases = {
      {"viewer", "viewer", R"({"user":"alice","argv":["echo","hi"]})", "end:read_only_device:read-only device",
       R"("reason":"read_only_device")"},
      {"not an object", "", "[1]", "end:bad_request:bad exec payload: ", R"("reason":"bad_request")"},
      {"viewer with a bad payload", "viewer", "7", "end:bad_request:bad exec payload: ", R"("reason":"bad_request")"},
      {"another account", "", R"({"user":"bob","argv":["echo"]})",
       "end:user_not_served:exec: user \"bob\" is not served on this connection", R"("reason":"user_not_served")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(audit_file_);
    who_.Role = c.role;
    Start();
    auto frames = Exec(c.payload);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(Text(frames[0]).starts_with(c.want_end)) << Text(frames[0]);
    EXPECT_TRUE(errors::Is(protocol::ReadControl(*client_).error(), errors::ErrEOF));
    thread_.Join();
    auto lines = Audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.want_reason), std::string::npos) << lines[0];
  }
}

// The shell prints its pid and then execs sleep, so the pid is the sleeping program's. Hanging up
// must kill it and audit client_closed without an exit code.
TEST_F(ExecStreams, HangUpStopsTheProgramAndIsAuditedAsClientClosed) {
  Start();
  ASSERT_OK(protocol::WriteControlEncoded(
      *client_, "exec", 7, json::Raw{R"({"user":"alice","argv":["sh","-c","echo $$; exec sleep 60"]})"}));
  auto first = protocol::ReadControl(*client_);
  ASSERT_TRUE(first) << ErrText(first);
  exec_serve::Frame fr;
  ASSERT_OK(json::Unmarshal(first->payload.text, fr));
  // The first frame's data is that pid as text.
  const pid_t pid = std::stoi(std::string(fr.data.begin(), fr.data.end()));
  ::shutdown(client_->fd(), SHUT_WR);
  thread_.Join();
  // A killed process dies once the kernel schedules it; one never killed
  // keeps the test until its time-out.
  while (Running(pid)) ::usleep(1000);
  auto lines = Audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("reason":"client_closed")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("exit_code"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vormel::serve
