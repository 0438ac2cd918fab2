#include "daemon/internal/testsupport/accounts.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace vormel::testsupport {

namespace {

errors::Result<TestAccount> Lookup(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* out = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return errors::Fail(errors::FromErrno(rc));
  if (out == nullptr) return errors::Fail(errors::ErrNotExist);
  return TestAccount{name, pw.pw_uid, pw.pw_gid, pw.pw_dir};
}

int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An exclusive lock on <name>.lock in a folder of root's own, where no
// account can plant a link in place of the file; held until the descriptor
// is closed.
errors::Result<safe_file::Fd> LockInPrivateFolder(const std::string& name) {
  const std::string dir = "/run/vormel-test-accounts";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(errors::LastErrno());
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return errors::Fail(errors::LastErrno());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return errors::Fail(errors::New(fmt::format("testsupport: {} is not a private folder", dir)));
  }
  const std::string path = dir + "/" + name + ".lock";
  safe_file::Fd fd(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return errors::Fail(errors::LastErrno());
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errors::Fail(errors::LastErrno());
  }
  return fd;
}

}  // namespace

bool CanCreateAccounts() { return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0; }

errors::Result<TestAccount> EnsureTestAccount(const std::string& name) {
  if (auto acct = Lookup(name)) return acct;
  if (!CanCreateAccounts()) return errors::Fail(errors::New("testsupport: cannot create accounts (not root)"));
  // useradd takes its own lock on /etc/passwd, but two test binaries asking
  // for the same name at once would race on "already exists": serialise.
  auto lock = LockInPrivateFolder("-useradd");  // no account name starts with "-"
  if (!lock) return errors::Fail(lock.error());
  auto acct = Lookup(name);
  if (!acct) {
    int rc = Run({"/usr/sbin/useradd", "--create-home", "--shell", "/bin/bash", "--user-group", name});
    acct = Lookup(name);
    if (!acct) return errors::Fail(errors::New(fmt::format("testsupport: useradd {} failed (status {})", name, rc)));
  }
  return acct;
}

errors::Result<AccountLease> HoldTestAccount(const TestAccount& account) {
  auto lock = LockInPrivateFolder(account.name);
  if (!lock) return errors::Fail(lock.error());
  return AccountLease(std::move(*lock));
}

namespace {

// Ends a forked test child straight away. Under ThreadSanitizer _exit runs
// its end-of-process checks, which in a child forked beside other test
// threads report those threads (absent here) as leaked and turn the exit
// code into 66; the child only has its code to give back.
[[noreturn]] void EndChild(int code) {
  ::syscall(SYS_exit_group, code);
  _exit(code);  // not reached
}

}  // namespace

int RunAsAccount(const TestAccount& account, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) EndChild(126);
    EndChild(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeAccountFolder(const std::string& parent, const TestAccount& account, const std::string& name) {
  std::string path = parent + "/" + name;
  if (chmod(parent.c_str(), 0711) != 0 || mkdir(path.c_str(), 0700) != 0 ||
      chown(path.c_str(), account.uid, account.gid) != 0) {
    return "";
  }
  return path;
}

bool RunChildren(int n, const std::function<int(int)>& fn) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) EndChild(fn(i));
    if (pid > 0) kids.push_back(pid);
  }
  bool ok = int(kids.size()) == n;
  for (pid_t pid : kids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

std::string RunAs(const TestAccount& acct, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<child: no pipe>";
  int status = RunAsAccount(acct, [&] {
    close(fds[0]);
    std::string out = fn();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      p += n;
      left -= size_t(n);
    }
    return 0;
  });
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  if (status != 0) return fmt::format("<child exited with status {}>", status);
  return out;
}

std::string RunAsOnThread(const TestAccount& acct, const std::function<std::string()>& fn) {
  std::string out;
  std::thread t([&] {
    // The bare system calls change the calling thread only; the C library's
    // wrappers would change every thread of the process.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, acct.gid, acct.gid, acct.gid) != 0 ||
        ::syscall(SYS_setresuid, acct.uid, acct.uid, acct.uid) != 0) {
      out = fmt::format("<thread could not switch to {}: {}>", acct.name, std::strerror(errno));
      return;
    }
    out = fn();
  });
  t.join();
  return out;
}

namespace {

std::mutex copies_mu;
std::map<std::string, std::string> copies;  // program -> its copy
std::string copies_dir;
pid_t copies_owner = 0;

void RemoveCopies() {
  // Forked test children exit too; only the process that made the folder
  // removes it.
  if (copies_dir.empty() || ::getpid() != copies_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(copies_dir, ec);
}

}  // namespace

std::string ProgramForAccounts(const std::string& program) {
  std::lock_guard lock(copies_mu);
  if (auto it = copies.find(program); it != copies.end()) return it->second;
  if (copies_dir.empty()) {
    std::string dir = "/run/vormel-test-XXXXXX";
    if (::geteuid() != 0 || ::mkdtemp(dir.data()) == nullptr || ::chmod(dir.c_str(), 0755) != 0) return program;
    copies_dir = dir;
    copies_owner = ::getpid();
    std::atexit(RemoveCopies);
  }
  std::string copy = copies_dir + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0755) != 0) return program;
  copies[program] = copy;
  return copy;
}

}  // namespace vormel::testsupport
