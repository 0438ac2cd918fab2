// Install preparation: everything an install decides before it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

// A replaceable function object rather than a plain function; CheckMachO calls it for the parent
// of its scratch folder. Outside root, TMPDIR is used when it is set and not empty, so an unset or
// empty TMPDIR both give "/tmp".
std::function<std::string()> temp_dir = [] {
  // Root does not take the folder from its environment: below a folder an
  // account owns, the account could swap the file codesign is asked about.
  if (::geteuid() == 0) return std::string("/tmp");
  const char* t = std::getenv("TMPDIR");
  return std::string(t != nullptr && *t != '\0' ? t : "/tmp");
};

namespace {

// The refusal's message is the caller's whole text, and the sentinel is attached as its kind; the
// callers below splice the sentinel's own wording into the text where the message should carry it.
errors::Error Refusal(std::string text, const errors::Error& sentinel) {
  return errors::WrapAll(std::move(text), {sentinel});
}

// Joins with single spaces and no trailing space: {"net","up"} gives "net up", and an empty list
// gives "". The result is also the key matched against the --override and --keep lists.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (x == s) return true;
  }
  return false;
}

// Writes body as a new file (never through an existing name or link).
errors::Status WriteNew(const std::string& path, const std::string& body, mode_t mode) {
  // O_EXCL fails on any existing name and O_NOFOLLOW on a final symlink, so the body always lands
  // in a file this call created. The mode given here is still cut by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::size_t off = 0;
  // Loops over short writes and retries a write interrupted by a signal, so the whole body is
  // written or an error is returned.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("write", path, e));
    }
    off += static_cast<std::size_t>(n);
  }
  // The umask must not take the owner's execute bit that codesign needs.
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("chmod", path, e));
  }
  // A failing close is reported too, since a write error can surface only there.
  if (::close(fd) != 0) return errors::Fail(errors::PathError("close", path, errno));
  return errors::Ok();
}

}  // namespace

// ---- Package rules ----

errors::Status CheckBoxOnly(const extension::Manifest& m) {
  // Anything beyond a box is refused: a missing box, top-level files or commands, or an install
  // root. The message points to the client's own install.
  if (!m.box || !m.files.empty() || !m.commands.empty() || m.install_root.IsSet()) {
    return errors::Fail(Refusal(
        m.name + " " + ErrClientPart.Text() + ": install it with vormel extension install " + m.name, ErrClientPart));
  }
  return errors::Ok();
}

errors::Status CheckPlatform(std::string_view os, const extension::Verified& v) {
  // On darwin every package passes. Elsewhere, launch agents or a service are refused, and so is
  // the first Mach-O file in the verified list.
  if (os == "darwin") return errors::Ok();
  const auto& m = v.manifest;
  if (m.box && (!m.box->launch_agents.empty() || m.box->service)) {
    return errors::Fail(Refusal(m.name + ": LaunchAgents " + ErrNeedsMacOS.Text(), ErrNeedsMacOS));
  }
  for (const auto& f : v.files) {
    if (f.macho) {
      return errors::Fail(
          Refusal(m.name + ": " + f.path + " is a Mach-O, which " + ErrNeedsMacOS.Text(), ErrNeedsMacOS));
    }
  }
  return errors::Ok();
}

// The shared minimum-version check, with the extension's name put in front of its error.
errors::Status CheckMin(std::string_view daemon, std::string_view version, const extension::Manifest& m) {
  if (auto s = extension::CheckMin(daemon, version, m.min_vormeld); !s) {
    return errors::Fail(errors::Wrap(m.name, s.error()));
  }
  return errors::Ok();
}

errors::Status CheckOptionNames(const extension::Manifest& m) {
  for (const auto& o : m.options) {
    // An option named like one of kVerbFlags is refused, since its flag would collide with one the
    // daemon takes itself.
    if (Contains(kVerbFlags, o.name)) {
      return errors::Fail(
          errors::WrapSuffix(ErrOptionRefused, m.name + " declares --" + o.name + ", which is vormeld's own"));
    }
  }
  return errors::Ok();
}

errors::Status CheckReservedVerbs(const std::vector<std::string>& reserved, const extension::Manifest& m) {
  // Without a box there are no commands to test against the reserved words.
  if (!m.box) return errors::Ok();
  return extension::CheckReserved(reserved, extension::Declared(m.name, gotime::Time{}, m.box->commands));
}

errors::Status CheckMachine(const extension::Manifest& m) {
  // In machine scope any one of the three hooks refuses the package.
  if (m.hooks.install || m.hooks.update || m.hooks.remove) {
    return errors::Fail(Refusal(
        m.name + " declares hooks, and " + ErrMachineHooks.Text() + ": install it for this account with --user-only",
        ErrMachineHooks));
  }
  return errors::Ok();
}

// The checks run in a fixed order and the first failure is returned. For example, a package with
// hooks and a Mach-O, checked for the machine on a platform other than darwin, reports the Mach-O.
errors::Status CheckPackage(std::string_view scope, std::string_view os, std::string_view daemon,
                            std::string_view version, const std::vector<std::string>& reserved,
                            const extension::Verified& v) {
  const auto& m = v.manifest;
  if (auto s = CheckBoxOnly(m); !s) return s;
  if (auto s = CheckPlatform(os, v); !s) return s;
  if (auto s = CheckMin(daemon, version, m); !s) return s;
  if (auto s = CheckOptionNames(m); !s) return s;
  if (auto s = CheckReservedVerbs(reserved, m); !s) return s;
  if (scope == extension::kScopeMachine) return CheckMachine(m);
  return errors::Ok();
}

errors::Result<std::map<std::string, json::Value>> ParseOptions(const std::vector<std::string>& words,
                                                                const extension::Manifest& m) {
  // Each declared type other than "bool" becomes a string flag; a declared "int", for example,
  // takes any text.
  cli_help::FlagSet fs(m.name);
  for (const auto& o : m.options) {
    // A parsed manifest lists each name once; a record built otherwise is
    // refused rather than stopping the program.
    if (fs.Lookup(o.name) != nullptr) {
      return errors::Fail(errors::WrapSuffix(ErrOptionRefused, o.name + " is declared twice"));
    }
    if (o.type == "bool") {
      fs.Bool(o.name, false, o.help);
    } else {
      fs.String(o.name, "", o.help);
    }
  }
  // Both flag parse errors and leftover positional words become option refusals. For
  // {"--region=eu","x"} the text ends "unexpected x".
  if (auto s = fs.Parse(words); !s) return errors::Fail(errors::WrapSuffix(ErrOptionRefused, s.error().Text()));
  if (!fs.Args().empty())
    return errors::Fail(errors::WrapSuffix(ErrOptionRefused, "unexpected " + JoinWords(fs.Args())));
  std::map<std::string, json::Value> out;
  // Only flags given in the words enter the map, so an option left out is absent rather than false
  // or "".
  for (const auto& f : fs.Flags()) {
    if (!f.set) continue;
    if (f.kind == cli_help::FlagSet::Kind::Bool) {
      out[f.name] = json::Value::Bool(std::get<bool>(f.value));
    } else {
      out[f.name] = json::Value::Str(std::get<std::string>(f.value));
    }
  }
  return out;
}

// ---- Preparation ----

errors::Result<extension::Input> Installer::Fetch(const context::Context& ctx, std::string_view name) const {
  // Without a catalog nothing can be fetched.
  if (catalog == nullptr) return errors::Fail(errors::New("ext_install: no catalog"));
  auto list = catalog->FetchList(ctx, channel);
  if (!list) return errors::Fail(list.error());
  // The first catalog entry whose name matches exactly is downloaded. When no entry matches, the
  // error is marked ErrNotInstalled and names the channel.
  for (const auto& e : list->extensions) {
    if (e.name == name) return catalog->Download(ctx, e);
  }
  return errors::Fail(
      errors::WrapSuffix(extension::ErrNotInstalled, "no " + std::string(name) + " in the " + channel + " catalog"));
}

errors::Result<Prepared> Installer::Prepare(const context::Context& ctx, const InstallRequest& q) const {
  auto in = Fetch(ctx, q.name);
  if (!in) return errors::Fail(in.error());
  return PrepareInput(ctx, q, std::move(*in));
}

errors::Result<Prepared> Installer::PrepareInput(const context::Context& ctx, const InstallRequest& q,
                                                 const extension::Input& in) const {
  // The const-reference overload copies the input once and passes the copy on to the overload that
  // takes ownership.
  return PrepareInput(ctx, q, extension::Input(in));
}

errors::Result<Prepared> Installer::PrepareInput(const context::Context& ctx, const InstallRequest& q,
                                                 extension::Input&& in) const {
  // PrepareInput keeps the input in the result. PrepareConsuming, below, passes false and lets
  // Verify take the bytes.
  return PrepareFrom(ctx, q, std::move(in), true);
}

errors::Result<Prepared> Installer::PrepareConsuming(const context::Context& ctx, const InstallRequest& q,
                                                     extension::Input&& in) const {
  return PrepareFrom(ctx, q, std::move(in), false);
}

errors::Result<Prepared> Installer::PrepareFrom(const context::Context& ctx, const InstallRequest& q,
                                                extension::Input&& in, bool keep_input) const {
  // The trust used for verifying depends on both the scope and the account.
  auto trust = TrustFor(q.scope, q.account);
  if (!trust) return errors::Fail(trust.error());
  // Kept, the input holds the bytes once more; consumed, they move into the
  // evidence.
  auto v = keep_input ? extension::Verify(*trust, in) : extension::Verify(*trust, std::move(in));
  if (!v) return errors::Fail(v.error().ToError());
  // A package that verifies but carries another extension's manifest is refused, so a catalog
  // entry cannot install a different name.
  if (v->manifest.name != q.name) {
    return errors::Fail(errors::New("the catalog entry for " + q.name + " holds " + v->manifest.name));
  }
  // Order after verifying: the package rules, then the Mach-O signatures (which write temporary
  // copies), then the options, then the conflict answers.
  if (auto s = CheckPackage(q.scope, platform, roots.names.Daemon, version, reserved, *v); !s) {
    return errors::Fail(s.error());
  }
  if (auto s = CheckMachO(ctx, *v); !s) return errors::Fail(s.error());
  auto opts = ParseOptions(q.options, v->manifest);
  if (!opts) return errors::Fail(opts.error());
  auto answers = Answers(q, v->manifest);
  if (!answers) return errors::Fail(answers.error());
  Prepared p;
  // `in` is read again only when it was kept; in the consuming case Verify already took it.
  if (keep_input) p.input = std::move(in);
  p.verified = std::move(*v);
  p.options = std::move(*opts);
  p.answers = std::move(*answers);
  return p;
}

// Each Mach-O file is written to one private folder made on the first Mach-O, checked with
// code_sign against the team, then unlinked. With no Mach-O files, no folder is made and the
// result is Ok.
errors::Status Installer::CheckMachO(const context::Context& ctx, const extension::Verified& v) const {
  std::string dir;
  // Holds a pointer to dir, so it sees the name set after mkdtemp. The folder is removed on every
  // return; an empty dir means none was made.
  struct Cleanup {
    std::string* dir;
    ~Cleanup() {
      if (dir->empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
  } cleanup{&dir};
  for (const auto& f : v.files) {
    if (!f.macho) continue;
    if (dir.empty()) {
      std::string tmpl = temp_dir() + "/vormeld-macho-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(errors::PathError("mkdtemp", tmpl, errno));
      dir = tmpl;
    }
    // Flattening puts every copy straight in the folder: "bin/tool" becomes "bin_tool".
    std::string flat = f.path;
    for (char& c : flat) {
      if (c == '/') c = '_';
    }
    const std::string path = dir + "/" + flat;
    auto body = v.Body(f);
    if (!body) return errors::Fail(body.error());
    if (auto s = WriteNew(path, *body, 0700); !s) return s;
    // The missing check is found only inside the loop, so a package without Mach-O files passes
    // with no code_sign set.
    if (!code_sign) {
      return errors::Fail(errors::New(f.path + " is a Mach-O and no signature check is wired"));
    }
    auto s = code_sign(ctx, path, team);
    // Files whose names meet after flattening are tested one after the
    // other under the same name.
    ::unlink(path.c_str());
    if (!s) return errors::Fail(errors::Wrap(f.path, s.error()));
  }
  return errors::Ok();
}

errors::Result<std::string> Installer::Winner(const InstallRequest& q, const std::vector<std::string>& path,
                                              const std::string& owner, const std::string& candidate) const {
  // An override entry wins over a keep entry for the same path, and the ask callback is consulted
  // only when neither lists it. An empty result means unanswered, and errors can come only from
  // ask.
  const std::string key = JoinWords(path);
  if (Contains(q.override_paths, key)) return candidate;
  if (Contains(q.keep_paths, key)) return owner;
  if (ask) return ask(path, owner, candidate);
  return std::string();
}

errors::Result<std::vector<Answer>> Installer::Answers(const InstallRequest& q, const extension::Manifest& m) const {
  // Only the registry the package goes into is consulted.
  const extension::Registry reg = roots.RegistryFor(q.scope, q.account);
  auto list = reg.List();
  if (!list) return errors::Fail(list.error());
  auto overrides = reg.Overrides();
  if (!overrides) return errors::Fail(overrides.error());
  std::vector<ext_registry::Use> uses;
  for (auto& c : *list) {
    // The package's own installed copy is left out, so updating hello never conflicts with the
    // hello already there.
    if (c.name == q.name) continue;
    uses.push_back({q.scope, reg, std::move(c)});
  }
  auto [table, reserved_err] = ext_registry::BoxTable(reserved, uses, *overrides);
  (void)reserved_err;  // installed copies' faults are not this package's
  // The incoming declaration has a zero time, and a package without a box declares no commands, so
  // it meets no conflicts.
  const extension::Declared incoming(m.name, gotime::Time{},
                                     m.box ? m.box->commands : std::vector<extension::Command>{});
  std::vector<Answer> answers;
  std::string unanswered;
  // Every unanswered path is gathered before failing, so one error lists them all, for example
  // "net up, net down".
  for (const auto& c : table.Conflicts(incoming)) {
    auto w = Winner(q, c.path, c.owner, c.candidate);
    if (!w) return errors::Fail(w.error());
    if (w->empty()) {
      unanswered += (unanswered.empty() ? "" : ", ") + JoinWords(c.path);
    } else {
      answers.push_back({c, *w});
    }
  }
  if (!unanswered.empty()) {
    return errors::Fail(errors::WrapSuffix(
        ErrConflict, unanswered + " (provided by another extension); answer with --override <path> or --keep <path>"));
  }
  return answers;
}

}  // namespace vormel::ext_install
