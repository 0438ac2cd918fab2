/*
 * Tests the extension host end to end. A fixture starts the serving program as a test account,
 * logs in over its Unix socket with keys held in an SSH agent, sends ext init frames, and reads
 * back the reply and any call frames. The audit files written under the data folder are checked
 * against what was served. Each test first places packages and, for services, a rendered launch
 * agent, then starts the server with flags such as --launchd or --codesign, then opens streams.
 * The last tests drive Host, Clip, ServiceSocket and AdmissionSlots directly in this process.
 */
#include "daemon/internal/ext_host/ext_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/extension/templates.h"
#include "core/osys/osys.h"
#include "core/protocol/ext_frame.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/status.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/ext_host/internal.h"
#include "daemon/internal/ext_registry/roots_testing.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::ext_host {
namespace {

using namespace std::chrono_literals;
using ext_registry::testing::BoxManifest;
using extension::testing::PackageFile;
using extension::testing::PackageOptions;
using testsupport::ErrText;

// The launchd label is used in three places: the agent template, the box manifest's service, and
// the placed plist's file name. All three must agree for the host to match them.
constexpr std::string_view kLabel = "dev.vormeltest.hello";
// Passed to RenderAgent when an agent is placed, and expected back as VORMELD_BIN in an action's
// environment.
constexpr std::string_view kVormeld = "/usr/local/vormel/bin/vormeld";

// The action: a mode word, then what that mode takes.
const std::string kRun =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "env) tr '\\000' '\\n' < /proc/$$/environ; exit 0;;\n"
    "big) head -c 100000 /dev/zero | tr '\\000' x; exit 3;;\n"
    "args) shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; exit 0;;\n"
    "hang) sleep 1000 & echo $! > \"$VORMEL_EXT_STATE/child\"; echo started; wait; exit 0;;\n"
    "esac\n"
    "exit 3\n";

// The service's agent: it makes its folder, then answers each connection
// by echoing one line and closing.
std::string AgentTemplate(std::string_view socket_rel) {
  // The {{home}} placeholders are filled in by extension::RenderAgent. The short sleep means the
  // socket does not exist yet right after a start. With fork, socat serves every connection with
  // its own head -n 1.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict><key>Label</key><string>" +
         std::string(kLabel) +
         "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
         "<string>mkdir -p \"$(dirname {{home}}/" +
         std::string(socket_rel) + ")\"; sleep 0.3; exec socat UNIX-LISTEN:{{home}}/" + std::string(socket_rel) +
         ",fork,unlink-early EXEC:'head -n 1'</string></array>"
         "<key>LimitLoadToSessionType</key><string>Aqua</string></dict></plist>\n";
}

// A JSON fragment for BoxManifest: two files, one launch agent, a service whose socket lies under
// the home, and a single exec action named run limited to the owner role. socket_rel lets a test
// vary the socket path's length.
std::string HelloBox(std::string_view socket_rel = "svc/s.sock") {
  return R"("files":["bin/run","agents/svc.plist"],"launch_agents":["agents/svc.plist"],)"
         R"("service":{"socket":"~/)" +
         std::string(socket_rel) + R"(","label":")" + std::string(kLabel) +
         R"(","team":"ABCDE12345"},"actions":[{"name":"run","file":"bin/run","run":"exec","role":"owner"}])";
}

// The package file paths must match the manifest's "files" list. The script is executable (0755)
// and the agent template is plain (0644).
PackageOptions Hello(std::string_view socket_rel = "svc/s.sock") {
  PackageOptions o;
  o.name = "hello";
  o.manifest = BoxManifest("hello", HelloBox(socket_rel));
  o.files = {{"bin/run", kRun, 0755}, {"agents/svc.plist", AgentTemplate(socket_rel), 0644}};
  return o;
}

// Everything one call stream produced: the reply to the init frame, then every later frame in
// order. The stdout and stderr data are concatenated, and exit holds the code of the last exit
// frame, staying empty when no exit frame arrived.
struct Call {
  protocol::ExtReply reply;
  std::vector<protocol::ExtCallFrame> frames;
  std::string stdout_text, stderr_text;
  std::optional<std::int64_t> exit;
};

// Fixture built on RootsTest, which supplies the account, its home, the registry roots and the
// Place/Package helpers. SetUp enrols three keys for the account. TearDown stops the server and
// kills whatever the server recorded as started.
class ExtHostTest : public ext_registry::testing::RootsTest {
 protected:
  void SetUp() override {
    RootsTest::SetUp();
    // Returns without enrolling any key when the base fixture skipped or failed, or when the
    // account is uid 0.
    if (IsSkipped() || HasFatalFailure() || acct_.uid == 0) return;
    ASSERT_TRUE(keys_dir_.path().size() > 0);
    ASSERT_EQ(agent_.start_error(), "");
    // Each key is made on disk and loaded into the agent so Login can sign with it. Its public
    // line is kept for the hello, and its fingerprint is kept for role changes and for matching
    // audit events.
    for (const char* name : {"owner", "viewer", "admin"}) {
      auto made = testsupport::MakeSshKey(keys_dir_.path(), name, "ed25519");
      ASSERT_TRUE(made) << ErrText(made);
      ASSERT_OK(agent_.Add(made->private_path));
      lines_[name] = made->public_line;
      auto parsed = ssh_key::ParseAuthorizedKey(made->public_line);
      ASSERT_TRUE(parsed);
      fps_[name] = parsed->key.Fingerprint();
    }
    data_ = home_ + "/data";
    sock_ = home_ + "/srv.sock";
    starts_ = home_ + "/starts";
    // The store is written while running as the account, so its files belong to that uid. The
    // lambda returns the first failure's text, or "ok".
    const std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      if (::mkdir(data_.c_str(), 0700) != 0) return "mkdir data";
      const auto now = gotime::Time::FromSystem(std::chrono::system_clock::now());
      for (const char* name : {"owner", "viewer", "admin"}) {
        // Every key is added first. Only viewer and admin then get a role set, so owner keeps the
        // role AddKey gives, which the tests use as the owner role.
        auto st = tenant_store::AddKey(data_, acct_.name, lines_[name], tenant_store::FormatComment(name, name, now));
        if (!st) return st.error().Text();
      }
      if (auto st = tenant_store::SetKeyRole(data_, acct_.name, fps_["viewer"], "viewer", now); !st) {
        return st.error().Text();
      }
      if (auto st = tenant_store::SetKeyRole(data_, acct_.name, fps_["admin"], "admin", now); !st) {
        return st.error().Text();
      }
      return "ok";
    });
    ASSERT_EQ(got, "ok");
  }
  // The server goes first. Each pid in the starts file is then killed as a process group (negative
  // pid), so started services die with their children. A pid of 0 or 1 is skipped because kill(0)
  // would signal the test's own group and kill(-1) every process it may signal.
  void TearDown() override {
    StopServer();
    std::ifstream starts(starts_);
    for (pid_t pid; starts >> pid;) {
      if (pid > 1) ::kill(-pid, SIGKILL);
    }
    RootsTest::TearDown();
  }

  // Runs the serving program as the account with a minimal environment. Its stdin is /dev/null,
  // its stdout is a pipe and its stderr is a log file. The method waits for the server to write
  // "ready\n" on the pipe, and extra flags are appended after the fixed ones.
  void StartServer(std::vector<std::string> extra = {}) {
    const std::string prog = testsupport::ProgramForAccounts(EXT_HOST_SERVER);
    int out[2];
    // Close-on-exec keeps these descriptors out of other children. The child gets only the three
    // listed in attr.files, used here as its stdin, stdout and stderr in that order.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    err_path_ = tmp_.Join("server.err");
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    osys::ProcAttr attr;
    attr.path = prog;
    attr.argv = {prog,
                 "--listen=" + sock_,
                 "--data=" + data_,
                 "--home=" + home_,
                 "--account=" + acct_.name,
                 "--machine=" + roots_.machine_root,
                 "--allow=" + roots_.allow_path,
                 "--key=" + maker_.KeyText(),
                 "--starts=" + starts_};
    attr.argv.insert(attr.argv.end(), extra.begin(), extra.end());
    // Leak reports are turned off for the child. TSAN_OPTIONS is passed on only when the test
    // itself has it set.
    attr.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* t = std::getenv("TSAN_OPTIONS")) attr.env->push_back(std::string("TSAN_OPTIONS=") + t);
    attr.dir = home_;
    attr.files = {null, out[1], err};
    attr.cred = osys::Credential{acct_.uid, acct_.gid, {}, true};
    // The parent closes its copies of the child's ends right after the start. If the server exits
    // before writing, the read below then sees end of file instead of blocking.
    auto pid = osys::StartProcess(attr);
    ::close(out[1]);
    ::close(err);
    ::close(null);
    ASSERT_TRUE(pid) << ErrText(pid);
    server_ = *pid;
    // Six bytes is the length of "ready\n". The loop stops early on end of file or error, so a
    // server that dies shows a shorter string and its log.
    char buf[6] = {};
    std::size_t got = 0;
    while (got < sizeof(buf)) {
      ssize_t n = ::read(out[0], buf + got, sizeof(buf) - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    ASSERT_EQ(std::string(buf, got), "ready\n") << ServerLog();
  }
  // server_ is reset to -1, so calling this again (TearDown always does) does nothing. The log is
  // then searched for sanitizer reports.
  void StopServer() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    int status = 0;
    ::waitpid(server_, &status, 0);
    server_ = -1;
    // The serving process runs under the test's sanitizer too.
    EXPECT_EQ(ServerLog().find("Sanitizer"), std::string::npos) << ServerLog();
  }
  std::string ServerLog() const { return testsupport::ReadText(err_path_); }

  // The address is zeroed and strncpy copies at most one byte less than sun_path, so the path
  // stays NUL-terminated. A failed connect is only an expectation, and a stream is returned
  // anyway.
  std::unique_ptr<serve::SocketStream> Dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    return std::make_unique<serve::SocketStream>(fdpass::File(fd, "client"));
  }

  // The client's side of the handshake with one key.
  std::optional<protocol::AuthResult> Login(serve::SocketStream& c, const std::string& key) {
    // Offers a single public key. Any frame other than the result is treated as a sign request:
    // the requested key is parsed, the agent signs the given data, and the signature goes back.
    // Returns nullopt when a read fails or the requested key does not parse.
    protocol::AuthHello h;
    h.user = acct_.name;
    h.v = 1;
    h.client_kind = "tui";
    h.client_version = "1.2.3";
    h.pubkeys = {lines_[key]};
    EXPECT_OK(protocol::WriteAuth(c, protocol::KindHello, h));
    for (;;) {
      auto f = protocol::ReadAuth(c);
      if (!f) return std::nullopt;
      if (f->kind == protocol::KindResult) {
        protocol::AuthResult res;
        EXPECT_OK(f->Decode(res));
        return res;
      }
      protocol::AuthSignRequest req;
      EXPECT_OK(f->Decode(req));
      auto k = ssh_key::ParseAuthorizedKey(req.pubkey);
      EXPECT_TRUE(k);
      if (!k) return std::nullopt;
      protocol::AuthSignResponse resp;
      auto sig = agent_.Sign(k->key.Wire(), std::string(req.data.begin(), req.data.end()));
      EXPECT_TRUE(sig) << ErrText(sig);
      if (sig) resp.sig.assign(sig->begin(), sig->end());
      EXPECT_OK(protocol::WriteAuth(c, protocol::KindSignResponse, resp));
    }
  }

  // A logged-in stream whose init line is `init`, and the host's reply.
  std::unique_ptr<serve::SocketStream> Open(const std::string& init, protocol::ExtReply* reply,
                                            const std::string& key = "owner") {
    // Dial, log in with the named key, send the init line as one frame, then decode the first
    // frame back into *reply. Failures are only expectations, so the stream is always returned and
    // *reply may be left as it was.
    auto c = Dial();
    auto res = Login(*c, key);
    EXPECT_TRUE(res && res->ok) << (res ? res->error : "no result");
    EXPECT_OK(protocol::WriteFrame(*c, init));
    auto f = protocol::ReadFrameMax(*c, protocol::MaxFrame);
    EXPECT_TRUE(f) << ErrText(f) << ServerLog();
    if (f) EXPECT_OK(json::Unmarshal(*f, *reply));
    return c;
  }

  // Arguments are pasted between quotes as they are. A backslash sequence in one is therefore read
  // by the host as a JSON escape. For example, {"args","a b"} gives "args":["args","a b"].
  static std::string CallInit(const std::string& ext, const std::string& action,
                              const std::vector<std::string>& args = {}) {
    std::string a;
    for (const auto& s : args) a += (a.empty() ? "\"" : ",\"") + s + "\"";
    return R"({"kind":"ext","ext":")" + ext + R"(","op":"call","action":")" + action + R"(","args":[)" + a + "]}";
  }
  // A stream init names only the extension; it has no action and no arguments.
  static std::string StreamInit(const std::string& ext) {
    return R"({"kind":"ext","ext":")" + ext + R"(","op":"stream"})";
  }

  // A refused reply returns with no frames read. Otherwise frames are read until a read fails,
  // which is how the end of the stream shows. Each frame is decoded as an ExtCallFrame and sorted
  // into stdout, stderr or exit.
  Call RunCall(const std::string& init, const std::string& key = "owner") {
    Call out;
    auto c = Open(init, &out.reply, key);
    if (!out.reply.ok) return out;
    for (;;) {
      auto f = protocol::ReadFrameMax(*c, protocol::MaxFrame);
      if (!f) break;
      protocol::ExtCallFrame fr;
      EXPECT_OK(json::Unmarshal(*f, fr));
      out.frames.push_back(fr);
      const std::string data(fr.data.begin(), fr.data.end());
      if (fr.kind == "stdout") out.stdout_text += data;
      if (fr.kind == "stderr") out.stderr_text += data;
      if (fr.kind == "exit") out.exit = fr.code;
    }
    return out;
  }

  // Walks every regular file under data_/audit and reads it line by line as JSON events, skipping
  // lines that do not decode. A missing audit folder sets ec and gives an empty list. The stable
  // sort by ts keeps file order among events with equal times.
  std::vector<audit::Event> Audit() {
    std::vector<audit::Event> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data_ + "/audit", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::istringstream lines(testsupport::ReadText(it->path().string()));
      for (std::string line; std::getline(lines, line);) {
        audit::Event e;
        if (json::Unmarshal(line, e)) out.push_back(e);
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const audit::Event& a, const audit::Event& b) { return a.ts < b.ts; });
    return out;
  }
  // Counts events matching all three fields; each comparison result adds 0 or 1.
  int CountOf(const std::string& ev, const std::string& reason, const std::string& fp) {
    int n = 0;
    for (auto& e : Audit()) n += e.ev == ev && e.reason == reason && e.fp == fp;
    return n;
  }
  // The last event of that kind; events of one key are in one file, in
  // order.
  std::optional<audit::Event> LastOf(const std::string& ev, const std::string& key = "owner") {
    // Keeps overwriting, so the result is the latest matching event in ts order. A key name not in
    // fps_ looks up an empty fingerprint.
    std::optional<audit::Event> last;
    for (auto& e : Audit()) {
      if (e.ev == ev && e.fp == fps_[key]) last = e;
    }
    return last;
  }

  // The agent rendered for the account, placed where the host looks.
  void PlaceAgent(std::string_view socket_rel = "svc/s.sock", const std::string& tail = "") {
    // The agent is rendered as the host would, with the account's home, its uid as text and
    // kVormeld. The tail is added after rendering so a test can make the placed file differ. mkdir
    // results are ignored because the folders may already exist.
    auto text = extension::RenderAgent(AgentTemplate(socket_rel), home_, std::to_string(acct_.uid), "", kVormeld);
    ASSERT_TRUE(text) << ErrText(text);
    const std::string dir = home_ + "/Library/LaunchAgents";
    const std::string body = *text + tail;
    const std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      ::mkdir((home_ + "/Library").c_str(), 0700);
      ::mkdir(dir.c_str(), 0700);
      testsupport::WriteText(dir + "/" + std::string(kLabel) + ".plist", body);
      return "ok";
    });
    ASSERT_EQ(got, "ok");
  }
  // One line per recorded service start, each a pid, as TearDown reads it. A missing file counts
  // as zero.
  int Starts() {
    std::ifstream f(starts_);
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }

  // keys_dir_ must be declared before agent_, because members initialize in declaration order and
  // agent_ is built from keys_dir_.path().
  testsupport::TempDir keys_dir_;
  testsupport::SshAgent agent_{keys_dir_.path()};
  // Both maps are keyed by "owner", "viewer" and "admin": lines_ holds the public key line, fps_
  // the fingerprint.
  std::map<std::string, std::string> lines_, fps_;
  std::string data_, sock_, starts_, err_path_;
  // The pid of the running server, or -1 when none is running.
  pid_t server_ = -1;
};

// True when kill(pid, 0) fails, or when the process is a zombie. In /proc/<pid>/stat the state
// follows the command name's closing parenthesis and one space, as in "123 (sleep) Z". rfind is
// used because the name itself may contain ')'. An unreadable stat file gives false.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ExtHostTest, AnOwnerKeyRunsAnActionAndItsOutputArrivesAsCallFrames) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The handshake lists the copy.
  auto c = Dial();
  // The handshake result lists the one placed copy with its version, a flag that is true here, and
  // its action names.
  auto res = Login(*c, "owner");
  ASSERT_TRUE(res && res->ok);
  ASSERT_EQ(res->extensions.size(), 1u);
  EXPECT_EQ(res->extensions[0], (protocol::ExtensionInfo{"hello", "1.0.0", true, {"run"}}));
  c->Close();

  // "big" writes 100000 bytes and exits 3. At least three frames means the output spanned at least
  // two stdout frames before the final exit frame. Each stdout frame must stay within
  // MaxExtCallData.
  Call call = RunCall(CallInit("hello", "run", {"big"}));
  ASSERT_TRUE(call.reply.ok) << call.reply.error;
  EXPECT_EQ(call.reply.reason, "");
  ASSERT_GE(call.frames.size(), 3u);
  for (std::size_t i = 0; i + 1 < call.frames.size(); ++i) {
    EXPECT_EQ(call.frames[i].kind, "stdout");
    EXPECT_LE(call.frames[i].data.size(), protocol::MaxExtCallData);
  }
  EXPECT_EQ(call.stdout_text, std::string(100000, 'x'));
  EXPECT_EQ(call.frames.back().kind, "exit");
  EXPECT_EQ(call.exit, 3);

  // The begin event records who ran what: the account, the extension, the op, the action, the
  // version, the account scope and the owner key's fingerprint.
  auto begin = LastOf("ext_begin");
  ASSERT_TRUE(begin) << ServerLog();
  EXPECT_EQ(begin->user, acct_.name);
  EXPECT_EQ(begin->ext, "hello");
  EXPECT_EQ(begin->op, "call");
  EXPECT_EQ(begin->action, "run");
  EXPECT_EQ(begin->version, "1.0.0");
  EXPECT_EQ(begin->scope, "account");
  EXPECT_EQ(begin->fp, fps_["owner"]);
  auto end = LastOf("ext_end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "exit");
  // bytes_in is 0 because the call sends nothing after its init frame. bytes_out counts the 100000
  // stdout bytes.
  EXPECT_EQ(end->bytes_in, 0);
  EXPECT_EQ(end->bytes_out, 100000);
  EXPECT_EQ(end->exit_code, 3);

  // Status 0 ends with an exit frame without a code; arguments arrive as
  // given after the program path.
  Call args = RunCall(CallInit("hello", "run", {"args", "a b", "", "--x=1", "\\u00e9"}));
  ASSERT_TRUE(args.reply.ok) << args.reply.error;
  EXPECT_EQ(args.stdout_text, "[a b]\n[]\n[--x=1]\n[\xc3\xa9]\n");
  EXPECT_EQ(args.exit, 0);
  // A zero status gives an exit frame whose code field is 0, and Call::exit still records 0.
  EXPECT_EQ(args.frames.back().code, 0);
}

TEST_F(ExtHostTest, AnActionGetsExactlyTheLoginAndExtensionEnvironment) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // "env" prints the program's own environment, one entry per line, in the order it was given.
  Call call = RunCall(CallInit("hello", "run", {"env"}));
  ASSERT_TRUE(call.reply.ok) << call.reply.error;
  auto in = roots_.AccountRegistry(home_, acct_.uid).Get("hello");
  ASSERT_TRUE(in) << ErrText(in);
  const std::string state = home_ + "/.vormel/state/hello";
  // The comparison is exact and in order, so any extra, missing or reordered variable fails. SHELL
  // is the account's login shell as the account lookup reports it, and VORMEL_EXT_DIR is the
  // copy's files folder.
  EXPECT_EQ(
      call.stdout_text, "HOME=" + home_ + "\nUSER=" + acct_.name + "\nLOGNAME=" + acct_.name + "\nSHELL=" +
                            [&] {
                              auto u = tenant::account::ResolveUser(acct_.name);
                              return u ? u->Shell : std::string();
                            }() +
                            "\nPATH=/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"
                            "\nLANG=C.UTF-8\nTMPDIR=/tmp\nVORMEL_EXT_NAME=hello\nVORMEL_EXT_DIR=" +
                            in->FilesDir() + "\nVORMEL_EXT_STATE=" + state +
                            "\nVORMEL_EXT_OPTIONS={}\nVORMEL_API_VERSION=1\nVORMELD_BIN=" + std::string(kVormeld) +
                            "\n");
  // Running the action created the state folder with mode 0700, owned by the account.
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, acct_.uid);

  // A state path that is a link is refused before anything runs.
  const std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    // The state folder is replaced, as the account, with a symlink to the home.
    std::filesystem::remove_all(state);
    return ::symlink(home_.c_str(), state.c_str()) == 0 ? "ok" : "symlink";
  });
  ASSERT_EQ(got, "ok");
  // The link is refused with reason "no service", and the error names the state path.
  Call linked = RunCall(CallInit("hello", "run", {"env"}));
  EXPECT_FALSE(linked.reply.ok);
  EXPECT_EQ(linked.reply.reason, "no service");
  EXPECT_EQ(linked.reply.error, state + " is not a real directory");
}

TEST_F(ExtHostTest, AClientThatGoesAwayEndsTheProgramsGroupWithoutAnExitFrame) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  protocol::ExtReply reply;
  auto c = Open(CallInit("hello", "run", {"hang"}), &reply);
  ASSERT_TRUE(reply.ok) << reply.error;
  // The first frame carries "started\n", which the script writes only after it has recorded the
  // background sleep's pid.
  auto f = protocol::ReadFrameMax(*c, protocol::MaxFrame);
  ASSERT_TRUE(f) << ErrText(f);
  protocol::ExtCallFrame fr;
  ASSERT_OK(json::Unmarshal(*f, fr));
  EXPECT_EQ(std::string(fr.data.begin(), fr.data.end()), "started\n");
  // The hang script wrote the pid of its backgrounded sleep into the state folder. That process
  // must end when the host ends the program's group.
  const std::string child_file = home_ + "/.vormel/state/hello/child";
  pid_t child = std::stoi(testsupport::ReadText(child_file));
  ASSERT_GT(child, 1);
  // Ending the sending side is going away.
  ::shutdown(c->fd(), SHUT_WR);
  // After the half-close no frame arrives, so the read fails instead of returning an exit frame.
  auto rest = protocol::ReadFrameMax(*c, protocol::MaxFrame);
  EXPECT_FALSE(rest) << "no exit frame after the client went away: " << *rest;
  while (!Gone(child)) std::this_thread::sleep_for(10ms);
  // The end event is polled for because it is written after the program's group is gone.
  std::optional<audit::Event> end;
  while (!(end = LastOf("ext_end"))) std::this_thread::sleep_for(10ms);
  // A client that left ends the call with reason client_gone and no exit code.
  EXPECT_EQ(end->reason, "client_gone");
  EXPECT_FALSE(end->exit_code.has_value());
}

TEST_F(ExtHostTest, RefusalsCarryTheirReasonAndAreAudited) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  // A machine copy nobody enabled.
  PackageOptions m = Hello();
  // A second copy named mach, placed under the machine root but not listed in the allow file, so
  // the account has not enabled it.
  m.name = "mach";
  m.manifest = BoxManifest("mach", HelloBox());
  ASSERT_NO_FATAL_FAILURE(PlaceMachine(Package(m)));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // One refusal: the init line, which key sends it, and the expected reply reason and error text.
  struct Case {
    std::string name;
    std::string init;
    std::string key;
    std::string reason;
    std::string error;
  };
  // The viewer case's error repeats the action name, giving "run run". The last case has no
  // --launchd flag and nothing listening on the socket.
  const std::vector<Case> cases = {
      {"unknown action", CallInit("hello", "nope"), "owner", "no such action", "hello declares no action \"nope\""},
      {"installed nowhere", CallInit("zzz", "run"), "owner", "not installed", "zzz is not installed for " + acct_.name},
      {"viewer key", CallInit("hello", "run"), "viewer", "viewer key", "a viewer key cannot run run"},
      {"viewer key stream", StreamInit("hello"), "viewer", "viewer key", "a viewer key cannot open a stream"},
      {"another role", CallInit("hello", "run"), "admin", "role too low", "run needs the owner role"},
      {"machine copy not enabled", CallInit("mach", "run"), "owner", "installed, not enabled",
       "installed, not enabled for " + acct_.name},
      {"nothing listening and no launchd", StreamInit("hello"), "owner", "no service", "no launchd on this host"},
  };
  // Each refusal must add exactly one ext_refused event with its reason and key fingerprint, and
  // must send no frame after the reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = CountOf("ext_refused", c.reason, fps_[c.key]);
    Call call = RunCall(c.init, c.key);
    EXPECT_FALSE(call.reply.ok);
    EXPECT_EQ(call.reply.reason, c.reason);
    EXPECT_EQ(call.reply.error, c.error);
    EXPECT_TRUE(call.frames.empty());
    EXPECT_EQ(CountOf("ext_refused", c.reason, fps_[c.key]), before + 1) << ServerLog();
  }
  // Every refusal event names the account, and no refused call left a begin event behind.
  for (const auto& e : Audit()) {
    if (e.ev == "ext_refused") EXPECT_EQ(e.user, acct_.name);
  }
  EXPECT_FALSE(LastOf("ext_begin").has_value());

  // An enabled machine copy is served.
  WriteAllow("mach " + std::to_string(acct_.uid) + "\n");
  // Adding "mach <uid>" to the allow file enables the machine copy. The running server serves it
  // without a restart.
  Call enabled = RunCall(CallInit("mach", "run", {"args", "m"}));
  EXPECT_TRUE(enabled.reply.ok) << enabled.reply.error;
  EXPECT_EQ(enabled.stdout_text, "[m]\n");

  // An edited action file: refused before anything runs, the file named.
  auto in = roots_.AccountRegistry(home_, acct_.uid).Get("hello");
  ASSERT_TRUE(in);
  // The action script inside the placed copy's files folder.
  const std::string run = in->FilesDir() + "/bin/run";
  // As the account, the folder and file are given owner write access, and the script is rewritten
  // with one extra line so it no longer matches the package.
  ASSERT_EQ(testsupport::RunAs(acct_,
                               [&]() -> std::string {
                                 ::chmod(paths::Dir(run).c_str(), 0700);
                                 ::chmod(run.c_str(), 0755);
                                 testsupport::WriteText(run, kRun + "echo edited\n");
                                 return "ok";
                               }),
            "ok");
  // The edited script is refused as an evidence failure. The audit event carries a path, and the
  // error names bin/run.
  Call edited = RunCall(CallInit("hello", "run", {"args"}));
  EXPECT_FALSE(edited.reply.ok);
  EXPECT_EQ(edited.reply.reason, "evidence check failed");
  auto refused = LastOf("ext_refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "evidence check failed");
  EXPECT_NE(refused->path, "");
  EXPECT_NE(edited.reply.error.find("bin/run"), std::string::npos) << edited.reply.error;
}

// The host acts on the signed manifest alone: a placed one edited to open
// the action to viewer keys is refused, naming it, and nothing runs.
TEST_F(ExtHostTest, AnEditedPlacedManifestIsRefusedAndNotActedOn) {
  // The manifest is edited to let viewer keys run the action. The viewer call is refused as an
  // evidence failure, not as a viewer key, so the placed manifest is compared before roles are
  // judged.
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto in = roots_.AccountRegistry(home_, acct_.uid).Get("hello");
  ASSERT_TRUE(in);
  const std::string mp = in->dir + "/extension.json";
  ASSERT_EQ(testsupport::RunAs(acct_,
                               [&]() -> std::string {
                                 std::string text = testsupport::ReadText(mp);
                                 // 14 is the length of "role":"owner" with its quotes, so exactly
                                 // that text is replaced.
                                 const auto at = text.find("\"role\":\"owner\"");
                                 if (at == std::string::npos) return "no owner role in " + text;
                                 testsupport::WriteText(mp, text.replace(at, 14, "\"role\":\"viewer\""));
                                 return "ok";
                               }),
            "ok");
  Call call = RunCall(CallInit("hello", "run", {"args", "x"}), "viewer");
  EXPECT_FALSE(call.reply.ok);
  EXPECT_EQ(call.reply.reason, "evidence check failed");
  EXPECT_NE(call.reply.error.find("differs from the signed extension.json"), std::string::npos) << call.reply.error;
  EXPECT_TRUE(call.frames.empty());
  auto refused = LastOf("ext_refused", "viewer");
  ASSERT_TRUE(refused);
  // The refusal event names the placed manifest.
  EXPECT_EQ(refused->path, mp);
  EXPECT_FALSE(LastOf("ext_begin", "viewer").has_value());
}

TEST_F(ExtHostTest, AMachOActionIsSignatureCheckedOnEveryCall) {
  PackageOptions o;
  o.name = "native";
  o.manifest = BoxManifest(
      "native", R"("files":["bin/tool"],"actions":[{"name":"tool","file":"bin/tool","run":"exec","role":"owner"}])");
  // A 64-byte file whose leading bytes make the host take it as a Mach-O, as the expected errors
  // show.
  o.files = {{"bin/tool", std::string("\xcf\xfa\xed\xfe") + std::string(60, '\0'), 0755}};
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(o)));
  auto in = roots_.AccountRegistry(home_, acct_.uid).Get("native");
  ASSERT_TRUE(in) << ErrText(in);
  const std::string tool = in->FilesDir() + "/bin/tool";

  ASSERT_NO_FATAL_FAILURE(StartServer());
  // With no --codesign flag the server has no signature check, and a Mach-O action is refused.
  Call unwired = RunCall(CallInit("native", "tool"));
  EXPECT_EQ(unwired.reply.reason, "evidence check failed");
  EXPECT_EQ(unwired.reply.error, tool + " is a Mach-O and no signature check is wired");
  StopServer();

  // --codesign with any text other than "ok" makes the check fail with that text. The error adds
  // the box's team in parentheses.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--codesign=not signed by the team"}));
  Call rejected = RunCall(CallInit("native", "tool"));
  EXPECT_EQ(rejected.reply.reason, "evidence check failed");
  EXPECT_EQ(rejected.reply.error, tool + " (ABCDE12345): not signed by the team");
  StopServer();

  // Signed, it passes; this host cannot start a Mach-O: a stderr frame with
  // the start error, then exit 127.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--codesign=ok"}));
  // With a passing check the call starts. Starting fails on this host, so there are exactly two
  // frames: stderr ending "exec format error", then exit 127.
  Call ran = RunCall(CallInit("native", "tool"));
  ASSERT_TRUE(ran.reply.ok) << ran.reply.error;
  ASSERT_EQ(ran.frames.size(), 2u);
  EXPECT_EQ(ran.frames[0].kind, "stderr");
  EXPECT_TRUE(ran.stderr_text.ends_with("exec format error\n")) << ran.stderr_text;
  EXPECT_EQ(ran.exit, 127);
}

TEST_F(ExtHostTest, AKeyRevokedAfterTheHandshakeIsRefusedAtItsNextStream) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto c = Dial();
  auto res = Login(*c, "owner");
  ASSERT_TRUE(res && res->ok);
  // The owner key is removed from the store after the handshake, on the same connection.
  ASSERT_EQ(testsupport::RunAs(acct_,
                               [&]() -> std::string {
                                 auto st = tenant_store::RemoveKey(data_, acct_.name, fps_["owner"]);
                                 return st ? "ok" : st.error().Text();
                               }),
            "ok");
  // The connection manager's revocation sweep may cut the connection
  // before the stream arrives; either way nothing runs. When the stream
  // gets there first, the host refuses it.
  auto sent = protocol::WriteFrame(*c, CallInit("hello", "run"));
  // If the write already failed, f carries that failure, and the branch below treats it like a cut
  // connection.
  auto f =
      sent ? protocol::ReadFrameMax(*c, protocol::MaxFrame) : errors::Result<std::string>(errors::Fail(sent.error()));
  // Either outcome passes. Only a reply that arrives must be the untrusted-key refusal, naming the
  // fingerprint and the account.
  if (!f) {
    GTEST_LOG_(INFO) << "cut by the revocation sweep first: " << ErrText(f);
  } else {
    protocol::ExtReply reply;
    ASSERT_OK(json::Unmarshal(*f, reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.reason, "untrusted key");
    EXPECT_EQ(reply.error, "key " + fps_["owner"] + " is no longer trusted for " + acct_.name);
  }
}

TEST_F(ExtHostTest, AServiceRunAsTheAccountIsSplicedAndStartedOnceForTwoStreams) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(PlaceAgent());
  // --launchd lets the host start services, and --codesign=ok passes the agent program's signature
  // check.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--launchd", "--codesign=ok"}));

  // Two streams at once, the service down: one start.
  auto open = [&](protocol::ExtReply* r) { return Open(StreamInit("hello"), r); };
  // The second stream opens on another thread while the first opens here, so both arrive while the
  // service is down. The starts file must then hold a single start.
  protocol::ExtReply r1, r2;
  std::unique_ptr<serve::SocketStream> s1, s2;
  std::thread t([&] { s2 = open(&r2); });
  s1 = open(&r1);
  t.join();
  ASSERT_TRUE(r1.ok) << r1.reason << ": " << r1.error << ServerLog();
  ASSERT_TRUE(r2.ok) << r2.reason << ": " << r2.error;
  EXPECT_EQ(Starts(), 1);

  // The service closes after one line: service_gone.
  ASSERT_OK(s1->Write("ping\n"));
  // Reads until end of file. The service echoes one line and closes, so the host ends this stream
  // as service_gone.
  std::string got;
  char buf[64];
  for (;;) {
    auto n = s1->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "ping\n");
  std::optional<audit::Event> end;
  while (!(end = LastOf("ext_end"))) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(end->op, "stream");
  EXPECT_EQ(end->reason, "service_gone");
  // "ping\n" is 5 bytes each way.
  EXPECT_EQ(end->bytes_in, 5);
  EXPECT_EQ(end->bytes_out, 5);

  // A client that stops sending still gets the rest: client_gone.
  ASSERT_OK(s2->Write("abc"));
  ::shutdown(s2->fd(), SHUT_WR);
  // After the half-close, head still returns the partial line "abc". The host relays it, then ends
  // the stream as client_gone.
  got.clear();
  for (;;) {
    auto n = s2->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
  // Waits until both streams have written their end events before reading the last one.
  for (;;) {
    int ends = 0;
    for (auto& e : Audit()) ends += e.ev == "ext_end";
    if (ends == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LastOf("ext_end")->reason, "client_gone");

  // A running service is used as it is.
  protocol::ExtReply r3;
  // The listener keeps running (socat forks per connection), so a third stream is served with no
  // new start.
  auto s3 = open(&r3);
  EXPECT_TRUE(r3.ok) << r3.error;
  EXPECT_EQ(Starts(), 1);
}

TEST_F(ExtHostTest, AServiceChecksItsAgentAndSocketBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  // The trailing "<!-- -->" makes the placed agent differ from what the signed package renders.
  ASSERT_NO_FATAL_FAILURE(PlaceAgent("svc/s.sock", "<!-- -->"));
  ASSERT_NO_FATAL_FAILURE(StartServer({"--launchd", "--codesign=ok"}));

  // An agent one comment longer than the signed one.
  protocol::ExtReply r;
  // The mismatch is refused as an evidence failure naming the placed plist, and nothing starts.
  auto s = Open(StreamInit("hello"), &r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "evidence check failed");
  EXPECT_EQ(r.error, home_ + "/Library/LaunchAgents/" + std::string(kLabel) +
                         ".plist differs from the agent the signed package renders");
  EXPECT_EQ(Starts(), 0);

  // A listener of another uid (root here) on a socket the account owns.
  const std::string dir = home_ + "/svc";
  // The socket path is the one declared in HelloBox, under the account's home.
  const std::string path = dir + "/s.sock";
  // The folder is made as the account so that its owner is right.
  ASSERT_EQ(
      testsupport::RunAs(acct_, [&]() -> std::string { return ::mkdir(dir.c_str(), 0700) == 0 ? "ok" : "mkdir"; }),
      "ok");
  // The listener is bound by the test process, uid 0 here, and the socket file is then given to
  // the account. The file's owner passes, but the peer the host connects to is uid 0.
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(ln, 4), 0);
  ASSERT_EQ(::chown(path.c_str(), acct_.uid, acct_.gid), 0);
  auto s2 = Open(StreamInit("hello"), &r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "another account's socket");
  // The error gives the peer's uid and whether it was reported, as well as the uid expected.
  EXPECT_EQ(r.error, path + " is served by uid 0 (reported=true), not " + std::to_string(acct_.uid));
  // Nothing reached the listener.
  int conn = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The accept does not block. If the host did connect, the peer must have closed without sending
  // anything, so recv returns 0. With no pending connection nothing is checked.
  if (conn >= 0) {
    char b;
    EXPECT_EQ(::recv(conn, &b, 1, MSG_DONTWAIT), 0) << "bytes were sent to another uid's listener";
    ::close(conn);
  }
  ::close(ln);
  // This refusal is also written to the server's log as a security line.
  EXPECT_NE(
      ServerLog().find("SECURITY: vormeld: an extension service socket is served by another uid; nothing was sent"),
      std::string::npos)
      << ServerLog();

  // The socket file itself belongs to another uid: refused without a dial.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // With the socket file itself owned by uid 0, the ownership check refuses before any connection
  // is made.
  auto s3 = Open(StreamInit("hello"), &r);
  EXPECT_EQ(r.reason, "another account's socket");
  EXPECT_EQ(r.error, path + " is owned by uid 0, not " + std::to_string(acct_.uid));
  ::unlink(path.c_str());

  // A folder on the way that links to the account's own folder.
  ASSERT_EQ(testsupport::RunAs(acct_,
                               [&]() -> std::string {
                                 ::rmdir(dir.c_str());
                                 // The now empty socket folder is replaced by a symlink to the
                                 // home. A symlinked folder on the path is refused as "no
                                 // service".
                                 return ::symlink(home_.c_str(), dir.c_str()) == 0 ? "ok" : "symlink";
                               }),
            "ok");
  auto s4 = Open(StreamInit("hello"), &r);
  EXPECT_EQ(r.reason, "no service");
  EXPECT_EQ(r.error, dir + " is a symlink");
}

TEST_F(ExtHostTest, AServiceThatDoesNotStartIsRefusedAndLogged) {
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello())));
  ASSERT_NO_FATAL_FAILURE(PlaceAgent());
  // --kickstart-fails makes the service start fail. The error begins with the label and carries
  // the start command's text.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--launchd", "--codesign=ok", "--kickstart-fails"}));
  protocol::ExtReply r;
  auto s = Open(StreamInit("hello"), &r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "no service");
  EXPECT_TRUE(r.error.starts_with(std::string(kLabel) + " did not start: ")) << r.error;
  EXPECT_NE(r.error.find("Could not find service"), std::string::npos) << r.error;
  // The failed start is logged, and the refusal event names the service socket.
  EXPECT_NE(ServerLog().find("vormeld: an extension service did not start"), std::string::npos) << ServerLog();
  auto refused = LastOf("ext_refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->path, home_ + "/svc/s.sock");

  // Without a signature check nothing starts.
  StopServer();
  // With --launchd but no --codesign, the agent's program (/bin/sh) cannot be checked, so it is
  // refused and nothing starts.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--launchd"}));
  auto s2 = Open(StreamInit("hello"), &r);
  EXPECT_EQ(r.reason, "evidence check failed");
  EXPECT_EQ(r.error, "no signature check is wired for /bin/sh");
  EXPECT_EQ(Starts(), 0);
}

TEST_F(ExtHostTest, AMachineServiceNeedsRootSecureAgentFiles) {
  // A machine agent knows no home: its program finds it in its environment.
  const std::string label = "dev.vormeltest.mach";
  // The machine template has no {{home}}. Its program uses $HOME, which the host sets for the
  // account it starts it for.
  const std::string tmpl =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>" +
      label +
      "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
      "<string>mkdir -p \"$HOME/msvc\"; exec socat UNIX-LISTEN:$HOME/msvc/m.sock,fork,unlink-early "
      "EXEC:'head -n 1'</string></array><key>LimitLoadToSessionType</key><string>Aqua</string></dict></plist>\n";
  // A machine copy with only a service and no actions.
  PackageOptions m;
  m.name = "mach";
  m.manifest = BoxManifest("mach", R"("files":["agents/m.plist"],"launch_agents":["agents/m.plist"],)"
                                   R"("service":{"socket":"~/msvc/m.sock","label":")" +
                                       label + R"(","team":"ABCDE12345"})");
  m.files = {{"agents/m.plist", tmpl, 0644}};
  ASSERT_NO_FATAL_FAILURE(PlaceMachine(Package(m)));
  // The allow line enables the machine copy for the account.
  WriteAllow("mach " + std::to_string(acct_.uid) + "\n");
  // Machine agents are read from a folder passed with --machine-agents. It is created here by the
  // test's uid, with mode 0755.
  const std::string agents = base_ + "/LaunchAgents";
  ASSERT_EQ(::mkdir(agents.c_str(), 0755), 0);
  const std::string plist = agents + "/" + label + ".plist";
  // The template is written unrendered, since the machine agent has no placeholders. Mode 0644
  // leaves it writable only by its owner.
  testsupport::WriteText(plist, tmpl);  // nothing to render for the machine
  ASSERT_EQ(::chmod(plist.c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer({"--launchd", "--codesign=ok", "--machine-agents=" + agents}));

  protocol::ExtReply r;
  auto s = Open(StreamInit("mach"), &r);
  ASSERT_TRUE(r.ok) << r.reason << ": " << r.error << ServerLog();
  ASSERT_OK(s->Write("hi\n"));
  std::string got;
  char buf[16];
  for (;;) {
    auto n = s->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hi\n");
  auto begin = LastOf("ext_begin");
  ASSERT_TRUE(begin);
  // A machine copy's stream is audited with scope "machine".
  EXPECT_EQ(begin->scope, "machine");

  // A machine agent others can write is not trusted; nothing more starts.
  ::unlink((home_ + "/msvc/m.sock").c_str());
  // The socket is removed first, so the host must start the service again. With the agent file
  // made world-writable it refuses instead, and the start count is unchanged.
  ASSERT_EQ(::chmod(plist.c_str(), 0666), 0);
  const int starts = Starts();
  auto s2 = Open(StreamInit("mach"), &r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "evidence check failed");
  EXPECT_NE(r.error.find("refusing to trust"), std::string::npos) << r.error;
  EXPECT_EQ(Starts(), starts);
}

TEST_F(ExtHostTest, ASocketPathOverTheLimitIsRefused) {
  // home + "/" + rel is 104 bytes.
  const std::size_t room = 104 - home_.size() - 1;
  ASSERT_GT(room, 8u);
  const std::string rel = "s/" + std::string(room - 7, 'a') + ".sock";
  ASSERT_EQ(home_.size() + 1 + rel.size(), 104u);
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(Hello(rel))));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  protocol::ExtReply r;
  auto s = Open(StreamInit("hello"), &r);
  EXPECT_EQ(r.reason, "no service");
  // A socket path may hold at most 103 bytes, so 104 is refused before any dial.
  EXPECT_EQ(r.error, "the service socket " + home_ + "/" + rel + " is 104 bytes, over the 103 a socket path may hold");
}

TEST_F(ExtHostTest, AdvertiseListsCopiesWithABoxWithinItsBounds) {
  // The Config uses the fixture's roots. It replaces the effective uid and the account lookup, so
  // Advertise runs in this process without a server.
  Config cfg;
  cfg.roots = roots_;
  cfg.euid = [this] { return acct_.uid; };
  cfg.account = [this](std::string_view) -> errors::Result<tenant::account::ResolvedUser> {
    tenant::account::ResolvedUser u;
    u.Username = acct_.name;
    u.UID = acct_.uid;
    u.Home = home_;
    u.Shell = "/bin/sh";
    return u;
  };
  Host host(cfg);
  // No copy is placed yet, so nothing is listed.
  EXPECT_TRUE(host.Advertise(acct_.name).empty());
  // A copy without a box is not listed.
  PackageOptions plain;
  // A package with no box manifest is placed, and must not be listed.
  plain.name = "aaa";
  ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(plain)));
  // 18 boxed copies, exta to extr. Only 16 are listed, in name order: exta first and extp ('a' +
  // 15) last, with "aaa" left out.
  for (int i = 0; i < 18; ++i) {
    PackageOptions o;
    o.name = "ext" + std::string(1, static_cast<char>('a' + i));
    o.files = {{"bin/s", "#!/bin/sh\n", 0755}};
    o.manifest = BoxManifest(
        o.name, R"("files":["bin/s"],"actions":[{"name":"go","file":"bin/s","run":"exec","role":"owner"}])");
    ASSERT_NO_FATAL_FAILURE(PlaceAccount(Package(o)));
  }
  auto got = host.Advertise(acct_.name);
  ASSERT_EQ(got.size(), 16u);
  // An action-only copy has the flag false, unlike hello with its service.
  EXPECT_EQ(got[0], (protocol::ExtensionInfo{"exta", "1.0.0", false, {"go"}}));
  EXPECT_EQ(got[15].name, "extp");

  // Under euid 0, or when the account cannot be resolved, Advertise lists nothing.
  Config root = cfg;
  root.euid = [] { return uid_t{0}; };
  EXPECT_TRUE(Host(root).Advertise(acct_.name).empty());
  Config nobody = cfg;
  nobody.account = [](std::string_view) -> errors::Result<tenant::account::ResolvedUser> {
    return errors::Fail(errors::New("no such account"));
  };
  EXPECT_TRUE(Host(nobody).Advertise(acct_.name).empty());
}

// Without the connection manager's sweep in the way: the key's standing is
// read at each stream, and a key the store no longer lists is refused
// before the copy is looked at.
TEST(HostAdmission, AKeyTheStoreNoLongerListsIsRefused) {
  // No roots are set and the key standing comes from the callback, so Serve can be driven with a
  // hand-made request and no handshake.
  Config cfg;
  cfg.euid = [] { return uid_t{4242}; };
  cfg.account = [](std::string_view name) -> errors::Result<tenant::account::ResolvedUser> {
    tenant::account::ResolvedUser u;
    u.Username = std::string(name);
    u.UID = 4242;
    u.Home = "/nonexistent";
    u.Shell = "/bin/sh";
    return u;
  };
  bool enrolled = true;
  cfg.key_standing = [&enrolled](std::string_view, std::string_view) -> errors::Result<Standing> {
    // A default Standing means the store no longer lists the key. Standing{"owner", true} is what
    // an enrolled owner key reports.
    if (!enrolled) return Standing{};
    return Standing{"owner", true};
  };
  Host host(cfg);
  int sv[2];
  // Serve writes its reply on one end of a socket pair, and the test reads it from the other.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  serve::SocketStream server(fdpass::File(sv[0], "server")), client(fdpass::File(sv[1], "client"));
  // User, fingerprint and init are filled in directly, as the connection manager would hand them
  // over after its handshake.
  serve::ExtServer::Request req;
  req.User = "alice";
  req.FP = "SHA256:abc";
  req.Init.ext = "hello";
  req.Init.op = "call";
  req.Init.action = "run";

  const struct {
    bool enrolled;
    std::string reason, error;
  } cases[] = {
      // Enrolled, the copy is looked for next (and is not there).
      {true, "not installed", "hello is not installed for alice"},
      {false, "untrusted key", "key SHA256:abc is no longer trusted for alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    enrolled = c.enrolled;
    (void)host.Serve(context::Background(), req, server);
    auto f = protocol::ReadFrameMax(client, protocol::MaxFrame);
    ASSERT_TRUE(f) << ErrText(f);
    protocol::ExtReply reply;
    ASSERT_OK(json::Unmarshal(*f, reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.error, c.error);
  }
}

TEST(Clip, KeepsAtMost1024BytesOfUTF8) {
  EXPECT_EQ(Clip("plain"), "plain");
  // The literal is split so that the b is not read as part of the \xfe escape. A run of bad bytes
  // becomes one '?', and a lead byte cut off at the end becomes one too.
  EXPECT_EQ(Clip("a\xff\xfe"
                 "b\xc3"),
            "a?b?");
  // 1023 + 2 is 1025 bytes. The two-byte character would cross 1024, so it is dropped whole, never
  // split.
  const std::string two = std::string(1023, 'a') + "\xc3\xa9";  // 1025 bytes, the last character cut
  EXPECT_EQ(Clip(two), std::string(1023, 'a'));
  std::string euros;
  // Each euro sign is three bytes. 341 whole ones fit in 1024 (1023 bytes), so the result is
  // exactly the first 1023 bytes.
  for (int i = 0; i < 700; ++i) euros += "\xe2\x82\xac";  // 2100 bytes
  const std::string c = Clip(euros);
  EXPECT_EQ(c.size(), 1023u);
  EXPECT_EQ(c, euros.substr(0, 1023));
}

TEST(ServiceSocket, UnderTheHomeAndWithinTheLimit) {
  struct Case {
    const char* declared;
    std::string want;  // the path, or the refusal's detail
  };
  // Each declared path either resolves to a path under the home or is refused with a detail. ".."
  // inside the home is resolved, but one that climbs out is refused. An absolute path, or the home
  // itself, is not under the home.
  const Case cases[] = {
      {"~/Library/x/x.sock", "/Users/a/Library/x/x.sock"},
      {"~/a/../b.sock", "/Users/a/b.sock"},
      {"~/../b.sock", "the service socket \"~/../b.sock\" leaves the home"},
      {"/tmp/x.sock", "the service socket \"/tmp/x.sock\" is not under the home"},
      {"~/", "the service socket \"~/\" is not under the home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    auto got = internal::ServiceSocket("/Users/a", c.declared);
    // A string result is the resolved path. A Refusal always has reason "no service", and its
    // detail is checked against want.
    if (auto* p = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*p, c.want);
    } else {
      EXPECT_EQ(std::get<Host::Refusal>(got).reason, "no service");
      EXPECT_EQ(std::get<Host::Refusal>(got).detail, c.want);
    }
  }
  const std::string home = "/h";
  // "/h/" is 3 bytes, and 100 x's make 103, the most allowed. One more letter gives 104 and is
  // refused.
  const std::string ok = "~/" + std::string(103 - 3, 'x');  // "/h/" + 100 = 103
  EXPECT_TRUE(std::holds_alternative<std::string>(internal::ServiceSocket(home, ok)));
  auto over = internal::ServiceSocket(home, ok + "y");
  ASSERT_TRUE(std::holds_alternative<Host::Refusal>(over));
  EXPECT_EQ(std::get<Host::Refusal>(over).detail,
            "the service socket /h/" + std::string(100, 'x') + "y is 104 bytes, over the 103 a socket path may hold");
}

}  // namespace
}  // namespace vormel::ext_host

namespace vormel::ext_host {
namespace {

TEST(AdmissionSlots, OneKeyHoldsOnlyItsShare) {
  using namespace std::chrono_literals;
  // A value of 3 and 2 behaves as 3 slots in all with at most 2 per key, as the calls below show.
  // A zero wait means Take gives up at once when no slot is free.
  internal::AdmissionSlots s(3, 2);
  const context::Context bg = context::Background();
  EXPECT_TRUE(s.Take(bg, "a", 0s));
  EXPECT_TRUE(s.Take(bg, "a", 0s));
  EXPECT_FALSE(s.Take(bg, "a", 0s));  // over its share
  EXPECT_TRUE(s.Take(bg, "b", 0s));   // another key still gets in
  EXPECT_FALSE(s.Take(bg, "c", 0s));  // every slot is held
  // A waiter gets the slot a release frees.
  std::thread waiter([&] { EXPECT_TRUE(s.Take(bg, "c", 1h)); });
  // Releasing one of a's slots frees a place, and the waiting c takes it.
  s.Release("a");
  waiter.join();
  // a holds one slot, b one and c one, so all three are taken again and a gets no second.
  EXPECT_FALSE(s.Take(bg, "a", 0s));
  s.Release("b");
  EXPECT_TRUE(s.Take(bg, "a", 0s));
  // A waiter whose context ends gives up.
  auto [ctx, cancel] = context::WithCancel(bg);
  // The waiter's Take returns false once its context is cancelled, whether the cancel lands before
  // or during its wait.
  std::thread gone([&, c = ctx] { EXPECT_FALSE(s.Take(c, "d", 1h)); });
  cancel();
  gone.join();
}

}  // namespace
}  // namespace vormel::ext_host
