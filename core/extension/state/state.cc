#include "core/extension/state/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/extension/name.h"
#include "core/gofmt/gofmt.h"
#include "core/json/json.h"

namespace vormel::extension::state {

const errors::Error ErrNotFound = errors::New("state: not found");
const errors::Error ErrRefused = errors::New("state: refused");
const errors::Error ErrBadParameters = errors::New("state: bad parameters");

namespace {

errors::Error Wrapped(const errors::Error& sentinel, const std::string& text) {
  return errors::WrapAll(sentinel.Text() + ": " + text, {sentinel});
}
errors::Error Sys(const errors::Error& cause) { return errors::Wrap("state", cause); }
errors::Error SysPath(std::string_view op, const std::string& path) { return Sys(errors::PathError(op, path, errno)); }

bool IsKey(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Go's path.Clean for absolute paths.
std::string Clean(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& seg : Split(p)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool IsCleanAbsolute(std::string_view p) { return !p.empty() && p[0] == '/' && Clean(p) == p; }

std::string Join(const std::string& a, std::string_view b) {
  return a == "/" ? "/" + std::string(b) : a + "/" + std::string(b);
}

// True when p is the home or outside it.
bool OutsideHomeOf(const std::string& p, const std::string& h) {
  if (p == h) return true;
  std::string prefix = h == "/" ? "/" : h + "/";
  return !p.starts_with(prefix);
}

bool Within(const std::string& p, const std::string& h) { return p == h || p.starts_with(h == "/" ? "/" : h + "/"); }

errors::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return errors::Fail(errors::PathError("realpath", p, errno));
  return std::string(buf);
}

// The link inside the home that leads out of it, with its stored target,
// found by walking the parent folder element by element; none when the walk
// finds none (or fails, or meets 256 links).
std::pair<std::string, std::string> LinkOutside(const std::string& path, const std::string& home,
                                                const std::string& resolved_home) {
  auto slash = path.rfind('/');
  std::vector<std::string> elems = Split(Clean(path.substr(0, slash == 0 ? 1 : slash)));
  std::string cur = "/";
  int links = 0;
  for (size_t i = 0; i < elems.size(); i++) {
    std::string next = Join(cur, elems[i]);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links >= 256) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return {};
    std::string target(buf, static_cast<size_t>(n));
    std::string abs = target.starts_with("/") ? target : Join(cur, target);
    std::string clean_abs = Clean(abs);
    bool link_inside = Within(next, home) || Within(next, resolved_home);
    if (link_inside && !Within(clean_abs, home) && !Within(clean_abs, resolved_home)) return {next, target};
    std::vector<std::string> rest = Split(clean_abs);
    rest.insert(rest.end(), elems.begin() + static_cast<std::ptrdiff_t>(i) + 1, elems.end());
    elems = std::move(rest);
    i = static_cast<size_t>(-1);
    cur = "/";
  }
  return {};
}

// A lock held on the keys' lock file until it goes.
class Lock {
 public:
  ~Lock() {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  static errors::Result<std::unique_ptr<Lock>> Take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errors::Fail(SysPath("open", path));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      auto e = Sys(errors::PathError("flock", path, errno));
      ::close(fd);
      return errors::Fail(e);
    }
    auto l = std::make_unique<Lock>();
    l->fd_ = fd;
    return l;
  }

 private:
  int fd_ = -1;
};

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::LastErrno());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

}  // namespace

errors::Error OutsideHome::ToError() const {
  std::string text = ErrRefused.Text() + ": " + resolved + " is outside HOME";
  if (!link.empty()) text += "; " + link + " links to " + target;
  return errors::WrapAll(std::move(text), {ErrRefused});
}

errors::Result<Store> Store::Open(std::string_view home, std::string_view extension, const channel::Names& names) {
  if (!IsName(extension) || !IsCleanAbsolute(home)) {
    return errors::Fail(
        Wrapped(ErrBadParameters, "home " + gofmt::Quote(home) + ", extension " + gofmt::Quote(extension)));
  }
  Store s;
  s.home_ = std::string(home);
  s.user_root_ = Join(s.home_, names.UserDir);
  s.dir_ = s.user_root_ + "/" + names.UserState + "/" + std::string(extension);
  std::string cur;
  for (const auto& seg : Split(s.dir_)) {
    cur += "/" + seg;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(SysPath("mkdir", cur));
  }
  if (::chmod(s.dir_.c_str(), 0700) != 0) return errors::Fail(SysPath("chmod", s.dir_));
  return s;
}

namespace {

// One member of the keys file: its name's and value's bytes (the name's give
// its place in the order), and both as the writer writes them, quoted.
struct Member {
  std::string_view key, value, enc_key, enc_value;
};

// The keys file read back, in the writer's order without repeats. The views
// point into text, or into spare for strings that had to be decoded and
// written again.
struct Keys {
  std::string text;
  std::deque<std::string> spare;
  std::vector<Member> members;
  bool present = false;    // the file exists (an empty one is not valid)
  bool own_shape = false;  // text is what the writer makes of members
};

std::string_view Keep(Keys& k, std::string s) { return k.spare.emplace_back(std::move(s)); }

std::string_view Encoded(Keys& k, std::string_view s) {
  json::detail::Encoder e;
  e.out.reserve(s.size() + 2);
  e.Str(s);
  return Keep(k, std::move(e.out));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves i from a string's opening quote to past its closing one; plain
// stays true only if the writer would write its bytes as they stand
// (printable ASCII, nothing it escapes). False for a control byte or no end.
bool ScanString(std::string_view t, size_t& i, bool& plain) {
  size_t j = i + 1;
  for (; j < t.size(); j++) {
    auto c = static_cast<unsigned char>(t[j]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      plain = false;
      j++;
    } else if (c >= 0x7f || c == '<' || c == '>' || c == '&') {
      plain = false;
    }
  }
  if (j >= t.size()) return false;
  i = j + 1;
  return true;
}

// The quoted string at text[i] (a '"'): its end past the closing quote, its
// bytes and its written form. A string the writer would write as it stands
// (printable ASCII, nothing it escapes) is taken as a view; any other is
// decoded and written again. False when the reader must judge the text.
bool TakeString(Keys& k, size_t& i, std::string_view& bytes, std::string_view& enc) {
  const std::string_view t = k.text;
  const size_t start = i;
  bool plain = true;
  if (!ScanString(t, i, plain)) return false;
  enc = t.substr(start, i - start);
  if (plain) {
    bytes = enc.substr(1, enc.size() - 2);
    return true;
  }
  std::string decoded;
  if (!json::Unmarshal(enc, decoded)) return false;
  bytes = Keep(k, std::move(decoded));
  enc = Encoded(k, bytes);
  return true;
}

// The members of a file in the writer's own shape or close to it: one object
// of strings with JSON white space anywhere. False for anything else, which
// the general reader then decodes (or refuses with its own message).
bool ParseSimple(Keys& k) {
  const std::string_view t = k.text;
  size_t i = 0;
  // Every member has a colon of its own outside its strings.
  k.members.reserve(static_cast<size_t>(std::count(t.begin(), t.end(), ':')));
  auto skip = [&] {
    while (i < t.size() && IsSpace(t[i])) i++;
  };
  auto at = [&](char c) { return i < t.size() && t[i] == c; };
  skip();
  if (!at('{')) return false;
  i++;
  skip();
  if (at('}')) {
    i++;
  } else {
    for (;;) {
      Member& m = k.members.emplace_back();
      if (!at('"') || !TakeString(k, i, m.key, m.enc_key)) return false;
      skip();
      if (!at(':')) return false;
      i++;
      skip();
      if (!at('"') || !TakeString(k, i, m.value, m.enc_value)) return false;
      skip();
      if (at('}')) {
        i++;
        break;
      }
      if (!at(',')) return false;
      i++;
      skip();
    }
  }
  skip();
  return i == t.size();
}

// Sorted by name; of repeated names the last one read counts, as when
// decoding into a map. True when they were in order already.
bool Order(std::vector<Member>& ms) {
  auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  bool sorted = true;
  for (size_t i = 1; i < ms.size() && sorted; i++) sorted = ms[i - 1].key < ms[i].key;
  if (sorted) return true;
  std::stable_sort(ms.begin(), ms.end(), less);
  size_t out = 0;
  for (size_t i = 0; i < ms.size(); i++) {
    if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;
    ms[out++] = ms[i];
  }
  ms.resize(out);
  return false;
}

// True when the text is byte for byte what the writer makes of the members
// (in order, each name and value where the layout puts it), so that a new
// value can be spliced into it.
bool OwnShape(const Keys& k) {
  const std::string_view t = k.text;
  if (k.members.empty()) return t == "{}\n";
  if (!t.starts_with("{\n")) return false;
  size_t off = 2;
  for (size_t i = 0; i < k.members.size(); i++) {
    const Member& m = k.members[i];
    if (t.compare(off, 2, "  ") != 0 || m.enc_key.data() != t.data() + off + 2) return false;
    off += 2 + m.enc_key.size();
    if (t.compare(off, 2, ": ") != 0 || m.enc_value.data() != t.data() + off + 2) return false;
    off += 2 + m.enc_value.size();
    std::string_view sep = i + 1 < k.members.size() ? ",\n" : "\n}\n";
    if (t.compare(off, sep.size(), sep) != 0) return false;
    off += sep.size();
  }
  return off == t.size();
}

const Member* Find(const std::vector<Member>& ms, std::string_view key) {
  auto it = std::lower_bound(ms.begin(), ms.end(), key, [](const Member& m, std::string_view k) { return m.key < k; });
  return it != ms.end() && it->key == key ? &*it : nullptr;
}

// Reads the keys file's text; a missing one holds no keys.
errors::Status ReadKeysText(const std::string& path, Keys& k) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(SysPath("lstat", path));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return errors::Fail(Wrapped(ErrRefused, path + " is not a regular file only the account reads"));
  }
  k.present = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(SysPath("open", path));
  // Read straight into the text, sized from the lstat and one byte over so
  // that the end shows at once; grown should the file have grown since.
  const size_t size = static_cast<size_t>(st.st_size);
  size_t cap = size + 1;
  bool failed = false;
  while (true) {
    const size_t had = k.text.size();
    k.text.resize_and_overwrite(std::max(cap, had + 1), [&](char* p, size_t n) {
      size_t len = had;
      while (len < n) {
        const size_t asked = n - len;
        ssize_t got = ::read(fd, p + len, asked);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          failed = got < 0;
          break;
        }
        len += static_cast<size_t>(got);
        // A short read that ends at the size lstat gave is the end of a
        // regular file; no further read is needed to find it.
        if (static_cast<size_t>(got) < asked && len == size) break;
      }
      return len;
    });
    if (failed || k.text.size() < std::max(cap, had + 1)) break;
    cap = k.text.size() * 2;
  }
  if (failed) {
    auto e = SysPath("read", path);
    ::close(fd);
    return errors::Fail(e);
  }
  ::close(fd);
  return errors::Ok();
}

// The members of text already read.
errors::Status ParseKeys(const std::string& path, Keys& k) {
  if (!k.present) return errors::Ok();
  if (!ParseSimple(k)) {
    k.members.clear();
    k.spare.clear();
    std::map<std::string, std::string> keys;
    if (auto st2 = json::Unmarshal(k.text, keys); !st2) {
      return errors::Fail(errors::WrapAll("state: " + path + ": " + st2.error().Text(), {st2.error()}));
    }
    k.members.reserve(keys.size());
    for (auto& [name, value] : keys) {
      std::string_view kname = Keep(k, name), kvalue = Keep(k, std::move(value));
      k.members.push_back(Member{kname, kvalue, Encoded(k, kname), Encoded(k, kvalue)});
    }
    return errors::Ok();
  }
  k.own_shape = Order(k.members) && OwnShape(k);
  return errors::Ok();
}

errors::Status ReadKeys(const std::string& path, Keys& k) {
  if (auto st = ReadKeysText(path, k); !st) return st;
  return ParseKeys(path, k);
}

// One string of the writer's own file at t[i] (a '"'): past its closing
// quote, with its bytes as written. False unless it is exactly how the
// writer encodes its value, so that nothing in the file needs rewriting.
bool OwnString(std::string_view t, size_t& i, std::string_view& enc) {
  const size_t start = i;
  bool plain = true;
  if (!ScanString(t, i, plain)) return false;
  enc = t.substr(start, i - start);
  if (plain) return true;
  std::string decoded;
  if (!json::Unmarshal(enc, decoded)) return false;
  json::detail::Encoder e;
  e.Str(decoded);
  return e.out == enc;
}

// Where key goes in a file that is byte for byte the writer's own, found in
// one pass without building the member list: the bytes to keep before and
// after the new member and what joins them. False for any other text, which
// the general path reads.
struct Splice {
  size_t head = 0, tail = 0;  // t[0, head) + middle + t[tail, end)
  std::string middle;
};
bool SpliceOwnShape(std::string_view t, std::string_view key, std::string_view enc_key, std::string_view enc_value,
                    Splice& out) {
  if (t == "{}\n") {
    out.head = 0;
    out.tail = t.size();
    out.middle = "{\n  " + std::string(enc_key) + ": " + std::string(enc_value) + "\n}\n";
    return true;
  }
  if (!t.starts_with("{\n")) return false;
  size_t off = 2;
  std::string_view prev;
  bool first = true, placed = false;
  while (true) {
    if (t.compare(off, 2, "  ") != 0 || off + 2 >= t.size() || t[off + 2] != '"') return false;
    const size_t line = off;
    size_t i = off + 2;
    std::string_view k, v;
    if (!OwnString(t, i, k)) return false;
    // Keys sort by their bytes; one that needs escapes is left to the
    // general path, which orders the decoded names.
    if (k.find('\\') != std::string_view::npos) return false;
    k = k.substr(1, k.size() - 2);
    if (!first && !(prev < k)) return false;
    if (t.compare(i, 2, ": ") != 0) return false;
    i += 2;
    if (i >= t.size() || t[i] != '"') return false;
    const size_t value_at = i;
    if (!OwnString(t, i, v)) return false;
    const bool last = t.compare(i, 3, "\n}\n") == 0 && i + 3 == t.size();
    if (!last && t.compare(i, 2, ",\n") != 0) return false;
    if (!placed) {
      if (k == key) {
        out.head = value_at;
        out.tail = i;
        out.middle = std::string(enc_value);
        placed = true;
      } else if (key < k) {
        out.head = out.tail = line;
        out.middle = "  " + std::string(enc_key) + ": " + std::string(enc_value) + ",\n";
        placed = true;
      }
    }
    prev = k;
    first = false;
    if (last) {
      if (!placed) {
        out.head = out.tail = i;
        out.middle = ",\n  " + std::string(enc_key) + ": " + std::string(enc_value);
      }
      return true;
    }
    off = i + 2;
  }
}

}  // namespace

errors::Result<std::map<std::string, std::string>> Store::All() const {
  Keys k;
  if (auto st = ReadKeys(KeysPath(), k); !st) return errors::Fail(st.error());
  std::map<std::string, std::string> keys;
  for (const auto& m : k.members) keys.emplace_hint(keys.end(), m.key, m.value);
  return keys;
}

errors::Result<Store::Found> Store::Get(std::string_view key) const {
  if (!IsKey(key)) return errors::Fail(Wrapped(ErrBadParameters, "key " + gofmt::Quote(key)));
  Keys k;
  if (auto st = ReadKeys(KeysPath(), k); !st) return errors::Fail(st.error());
  const Member* m = Find(k.members, key);
  if (m == nullptr) return Found{};
  return Found{std::string(m->value), true};
}

namespace {

// The whole keys file written again with key set to value, for a file that is
// not the writer's own byte for byte.
std::string Rewritten(Keys& k, std::string_view key, const std::string& enc_key, std::string_view value) {
  // Go's MarshalIndent of the map with the new value in its place: sorted
  // keys, HTML-safe escapes, two-space indent, then a newline. The other
  // members are copied as they were written.
  auto pos = std::lower_bound(k.members.begin(), k.members.end(), key,
                              [](const Member& m, std::string_view name) { return m.key < name; });
  const bool replaces = pos != k.members.end() && pos->key == key;
  std::string_view enc_value = Encoded(k, value);
  std::string data;
  data.reserve(k.text.size() + enc_key.size() + enc_value.size() + 16);
  const std::string_view t = k.text;
  auto from = [&](std::string_view v) { return static_cast<size_t>(v.data() - t.data()); };
  if (k.own_shape && !k.members.empty()) {
    // The file is the writer's own: the new member goes into it as it is.
    if (replaces) {
      data.append(t.substr(0, from(pos->enc_value))).append(enc_value);
      data.append(t.substr(from(pos->enc_value) + pos->enc_value.size()));
    } else if (pos != k.members.end()) {
      const size_t line = from(pos->enc_key) - 2;
      data.append(t.substr(0, line)).append("  ").append(enc_key).append(": ").append(enc_value).append(",\n");
      data.append(t.substr(line));
    } else {
      const auto& last = k.members.back();
      data.append(t.substr(0, from(last.enc_value) + last.enc_value.size()));
      data.append(",\n  ").append(enc_key).append(": ").append(enc_value).append("\n}\n");
    }
  } else {
    data.append("{\n");
    auto put = [&](std::string_view name, std::string_view v, bool last) {
      data.append("  ").append(name).append(": ").append(v).append(last ? "\n" : ",\n");
    };
    const size_t n = k.members.size() + (replaces ? 0 : 1);
    size_t written = 0;
    for (auto it = k.members.begin(); it != pos; ++it) put(it->enc_key, it->enc_value, ++written == n);
    put(enc_key, enc_value, ++written == n);
    for (auto it = replaces ? pos + 1 : pos; it != k.members.end(); ++it) {
      put(it->enc_key, it->enc_value, ++written == n);
    }
    data.append("}\n");
  }
  return data;
}

// Replaces the keys file with the pieces, durably.
errors::Status ReplaceKeys(const std::string& path, const std::string& dir,
                           const std::vector<std::string_view>& pieces) {
  auto suffix = crypto::RandomBytes(8);
  if (!suffix) return errors::Fail(Sys(suffix.error()));
  std::string tmp = path + "." + crypto::Hex(*suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(SysPath("open", tmp));
  // Flushed before the rename and the folder after it: a crash must never
  // leave an empty keys file, which every later Set would fail to read.
  std::vector<errors::Error> faults;
  for (auto piece : pieces) {
    if (auto w = WriteAll(fd, piece); !w) {
      faults.push_back(w.error());
      break;
    }
  }
  if (::fchmod(fd, 0600) != 0) faults.push_back(errors::LastErrno());
  if (::fsync(fd) != 0) faults.push_back(errors::LastErrno());
  if (::close(fd) != 0) faults.push_back(errors::LastErrno());
  if (!faults.empty()) {
    ::unlink(tmp.c_str());
    std::string text2;
    for (const auto& f : faults) text2 += (text2.empty() ? "" : "\n") + f.Text();
    return errors::Fail(errors::WrapAll("state: " + text2, faults));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = SysPath("rename", tmp);
    ::unlink(tmp.c_str());
    return errors::Fail(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (::fsync(dfd) != 0) {
      auto e = SysPath("fsync", dir);
      ::close(dfd);
      return errors::Fail(e);
    }
    ::close(dfd);
  }
  return errors::Ok();
}

}  // namespace

errors::Status Store::Set(std::string_view key, std::string_view value) const {
  if (!IsKey(key)) return errors::Fail(Wrapped(ErrBadParameters, "key " + gofmt::Quote(key)));
  auto lock = Lock::Take(dir_ + "/.vormel-keys.lock");
  if (!lock) return errors::Fail(lock.error());
  Keys k;
  if (auto st = ReadKeysText(KeysPath(), k); !st) return errors::Fail(st.error());
  std::string enc_key = "\"" + std::string(key) + "\"";  // a key needs no escapes
  std::vector<std::string_view> pieces;
  Splice splice;
  std::string data;
  if (!k.text.empty() && SpliceOwnShape(k.text, key, enc_key, Encoded(k, value), splice)) {
    const std::string_view t = k.text;
    pieces = {t.substr(0, splice.head), splice.middle, t.substr(splice.tail)};
  } else {
    if (auto st = ParseKeys(KeysPath(), k); !st) return errors::Fail(st.error());
    data = Rewritten(k, key, enc_key, value);
    pieces = {data};
  }
  return ReplaceKeys(KeysPath(), dir_, pieces);
}

errors::Error Store::CheckPlace(const std::string& p, const std::string& h) const {
  if (OutsideHomeOf(p, h)) return OutsideHome{p, p, "", ""}.ToError();
  std::string u = Join(h, user_root_.substr(home_.size() + 1));
  std::string s = Join(h, dir_.substr(home_.size() + 1));
  if (p != u && !p.starts_with(u + "/")) return {};
  bool allowed = p.starts_with(s + "/") && p != s + "/.vormel-keys.json" && p != s + "/.vormel-keys.lock" &&
                 p != s + "/retired" && !p.starts_with(s + "/retired/");
  if (allowed) return {};
  return Wrapped(ErrRefused, p + " is under " + user_root_ + " and not the extension's own state");
}

errors::Result<std::string> Store::Retirable(std::string_view path_in) const {
  std::string path(path_in);
  if (!IsCleanAbsolute(path) || path == "/") {
    return errors::Fail(Wrapped(ErrBadParameters, gofmt::Quote(path) + " is not an absolute, clean path"));
  }
  std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  auto rparent = RealPath(parent);
  if (!rparent) {
    if (errors::IsErrno(rparent.error(), ENOENT)) return errors::Fail(Wrapped(ErrNotFound, path));
    return errors::Fail(Sys(rparent.error()));
  }
  auto rhome = RealPath(home_);
  if (!rhome) return errors::Fail(Sys(rhome.error()));
  if (auto e = CheckPlace(path, home_)) return errors::Fail(e);
  std::string resolved = Join(*rparent, path.substr(path.rfind('/') + 1));
  auto e = CheckPlace(resolved, *rhome);
  if (!e) return path.substr(home_.size() + 1);
  if (!OutsideHomeOf(resolved, *rhome)) return errors::Fail(e);
  auto [link, target] = LinkOutside(path, home_, *rhome);
  return errors::Fail(OutsideHome{path, resolved, link, target}.ToError());
}

errors::Result<std::string> Store::Retire(std::string_view path, gotime::Time now) const {
  auto rel = Retirable(path);
  if (!rel) return errors::Fail(rel.error());
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Fail(Wrapped(ErrNotFound, p));
    return errors::Fail(SysPath("lstat", p));
  }
  auto c = gotime::ToCivil(now.UTC());
  std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string dest = dir_ + "/retired/" + stamp + "/" + *rel;
  if (::lstat(dest.c_str(), &st) == 0) {
    return errors::Fail(Wrapped(ErrRefused, p + " is already retired at " + dest));
  }
  std::string cur;
  auto parts = Split(dest.substr(0, dest.rfind('/')));
  for (const auto& seg : parts) {
    cur += "/" + seg;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(SysPath("mkdir", cur));
  }
  if (::rename(p.c_str(), dest.c_str()) != 0) return errors::Fail(SysPath("rename", p));
  return dest;
}

}  // namespace vormel::extension::state
