/*
 * Reads one JSON value under strict rules into a JSONDoc and gives read access to it through
 * JSONRef. ReadStrictJSON first rejects a leading byte-order mark and invalid UTF-8 across the
 * whole input. A JSONReader then walks the input by recursive descent, appending one node per
 * value to the document's flat vector and linking each container's children through first and next
 * indices. JSONRef and its Iterator follow those indices, with 0 meaning no child, because the
 * root always sits at index 0.
 */
#include "core/extension/strict_json.h"

#include <algorithm>
#include <set>
#include <string>

namespace vormel::extension {

const errors::Error ErrNotJSON = errors::New("not JSON");
const errors::Error ErrDuplicateKey = errors::New("duplicate key");

namespace {

// Go's utf8.Valid: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    int n;
    // lo and hi bound the second byte; they narrow from 80..BF only for lead bytes whose full
    // range would allow overlong forms, surrogates or values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // E0 with a second byte below A0 would be overlong; ED with one above 9F would encode a
      // surrogate.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      // F0 with a second byte below 90 is overlong; F4 with one above 8F passes U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (end - p < n + 1) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; i++) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += n + 1;
  }
  return true;
}

// Encodes one code point as one to four bytes; the reader passes at most U+10FFFF and never a
// surrogate.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace

// Recursive-descent reader that fills the JSONDoc it was given; call Top once, then check err.
class JSONReader {
 public:
  JSONReader(std::string_view s, JSONDoc& doc) : s_(s), doc_(doc) {}

  // The first fault wins; every later step sees it and stops.
  errors::Error err;

  // Reads the single top-level value and refuses anything but white space after it, so "{}{}"
  // fails.
  void Top() {
    Value(0);
    if (err) return;
    SkipSpace();
    if (pos_ != s_.size()) Fail(ErrNotJSON);
  }

 private:
  using Node = JSONDoc::Node;

  void Fail(const errors::Error& e) {
    if (!err) err = e;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }
  // Skips white space first, so callers can test for punctuation wherever blanks are allowed; on a
  // miss, pos_ stays past the blanks.
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  // A push may reallocate nodes_, so any Node reference held across it goes stale.
  std::uint32_t Push(JSONKind kind) {
    doc_.nodes_.push_back(Node{kind});
    return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
  }

  // Reads one value into a new node and returns its index (0 after a fault).
  std::uint32_t Value(int depth) {
    // Depth counts from 0 at the top, so with a limit of 32 a container at depth 32 may only be
    // empty: any child would sit at 33.
    if (depth > kMaxJSONDepth) {
      Fail(ErrNotJSON);
      return 0;
    }
    SkipSpace();
    if (pos_ >= s_.size()) {
      Fail(ErrNotJSON);
      return 0;
    }
    char c = s_[pos_];
    switch (c) {
      case '{': return Container(depth, JSONKind::Object, '}');
      case '[': return Container(depth, JSONKind::Array, ']');
      case '"': {
        std::string_view text;
        if (!String(text)) return 0;
        std::uint32_t n = Push(JSONKind::String);
        doc_.nodes_[n].text = text;
        return n;
      }
      case 't': return Literal("true", JSONKind::Bool, true);
      case 'f': return Literal("false", JSONKind::Bool, false);
      case 'n': return Literal("null", JSONKind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        Fail(ErrNotJSON);
        return 0;
    }
  }

  std::uint32_t Literal(std::string_view word, JSONKind kind, bool b) {
    // A cut-off or misspelled word such as "nul" fails here; a literal followed by letters, as in
    // "trueX", is caught later by the caller's separator or end check.
    if (s_.substr(pos_, word.size()) != word) {
      Fail(ErrNotJSON);
      return 0;
    }
    pos_ += word.size();
    std::uint32_t n = Push(kind);
    doc_.nodes_[n].boolean = b;
    return n;
  }

  // Follows the JSON number grammar and keeps the source text, so "1.50" stays "1.50". A leading
  // zero ends the integer part, so in "01" the number is "0" and the stray "1" fails at the
  // caller.
  std::uint32_t Number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto fail = [&] {
      Fail(ErrNotJSON);
      return 0u;
    };
    if (s_[pos_] == '-') pos_++;
    if (!digit()) return fail();
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (digit()) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digit()) return fail();
      while (digit()) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digit()) return fail();
      while (digit()) pos_++;
    }
    std::uint32_t n = Push(JSONKind::Number);
    doc_.nodes_[n].text = s_.substr(start, pos_ - start);
    return n;
  }

  // Reads exactly four hex digits of either case and advances past them, e.g. "1a2F" gives 6703;
  // with too few bytes or a non-hex digit it returns -1 without moving.
  int Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_ + i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // A string at pos_ (on its quote). Without escapes its text is the input
  // itself; with them it is decoded into the document. A lone surrogate
  // would decode to U+FFFD, which is refused like a written one.
  bool String(std::string_view& text) {
    pos_++;
    size_t start = pos_;
    // out stays null until the first escape, so an escape-free string costs no copy.
    std::string* out = nullptr;
    auto fail = [&] {
      Fail(ErrNotJSON);
      return false;
    };
    while (true) {
      size_t run = pos_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        // A quote, a backslash or a control byte ends the plain run.
        if (b == '"' || b == '\\' || b < 0x20) break;
        // The replacement character written raw is refused here, matching the refusal of its
        // escaped form below.
        if (b == 0xef && s_.substr(run, 3) == "\xef\xbf\xbd") return fail();
        run++;
      }
      if (out != nullptr) out->append(s_.data() + pos_, run - pos_);
      pos_ = run;
      // The input ended inside the string.
      if (pos_ >= s_.size()) return fail();
      char c = s_[pos_];
      if (c == '"') {
        text = out != nullptr ? std::string_view(*out) : s_.substr(start, pos_ - start);
        pos_++;
        return true;
      }
      if (c != '\\') return fail();  // a control byte
      if (out == nullptr) {
        // On the first escape, the plain text read so far is copied into a new decoded_ string; a
        // deque keeps earlier strings at fixed addresses as more are added, so views into them
        // stay valid.
        out = &doc_.decoded_.emplace_back(s_.substr(start, pos_ - start));
      }
      pos_++;
      if (pos_ >= s_.size()) return fail();
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          int r = Hex4();
          if (r < 0) return fail();
          if (r >= 0xd800 && r < 0xdc00) {
            // Only a high surrogate followed by an escaped low one makes a
            // character; anything else would be U+FFFD.
            if (s_.substr(pos_, 2) != "\\u") return fail();
            pos_ += 2;
            int lo = Hex4();
            if (lo < 0xdc00 || lo >= 0xe000) return fail();
            r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
          } else if ((r >= 0xdc00 && r < 0xe000) || r == 0xfffd) {
            return fail();
          }
          AppendUTF8(*out, static_cast<char32_t>(r));
          break;
        }
        default: return fail();
      }
    }
  }

  // Tells whether name is already among the container's members. Below 16 members it walks the
  // linked names. From 16 on it fills seen from those names once, then each insert both tests and
  // records the new name.
  bool Repeated(std::uint32_t container, std::string_view name, std::set<std::string_view>& seen) {
    const Node& c = doc_.nodes_[container];
    // Objects are small: a walk over the names read so far costs less than
    // a set, until one grows large.
    if (c.count < 16) {
      for (std::uint32_t i = c.first; i != 0; i = doc_.nodes_[i].next) {
        if (doc_.nodes_[i].key == name) return true;
      }
      return false;
    }
    if (seen.empty()) {
      for (std::uint32_t i = c.first; i != 0; i = doc_.nodes_[i].next) seen.insert(doc_.nodes_[i].key);
    }
    return !seen.insert(name).second;
  }

  std::uint32_t Container(int depth, JSONKind kind, char close) {
    pos_++;
    std::uint32_t n = Push(kind);
    if (Eat(close)) return n;
    // seen belongs to this one container and is filled only if it reaches 16 members.
    std::set<std::string_view> seen;
    std::uint32_t last = 0;
    while (true) {
      std::string_view name;
      if (kind == JSONKind::Object) {
        SkipSpace();
        // An object member must begin with a quoted name.
        if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(ErrNotJSON), 0;
        if (!String(name)) return 0;
        if (Repeated(n, name, seen)) return Fail(ErrDuplicateKey), 0;
        if (!Eat(':')) return Fail(ErrNotJSON), 0;
      }
      // The child is read before it is linked, so its nested pushes come first; the Node reference
      // below is taken only afterwards, because those pushes may have moved nodes_.
      std::uint32_t child = Value(depth + 1);
      if (err) return 0;
      // Array elements keep the empty name.
      doc_.nodes_[child].key = name;
      Node& c = doc_.nodes_[n];
      if (last == 0) {
        c.first = child;
      } else {
        doc_.nodes_[last].next = child;
      }
      c.count++;
      last = child;
      // After each child comes a comma or the closing mark; a comma just before the close, as in
      // {"a":"1",}, fails at the next name or value.
      if (Eat(',')) continue;
      if (Eat(close)) return n;
      Fail(ErrNotJSON);
      return 0;
    }
  }

  std::string_view s_;
  JSONDoc& doc_;
  size_t pos_ = 0;
};

JSONKind JSONRef::kind() const { return d_->nodes_[i_].kind; }
bool JSONRef::boolean() const { return d_->nodes_[i_].boolean; }
std::string_view JSONRef::text() const { return d_->nodes_[i_].text; }
std::string_view JSONRef::key() const { return d_->nodes_[i_].key; }
std::size_t JSONRef::size() const { return d_->nodes_[i_].count; }
JSONRef::Iterator JSONRef::begin() const { return Iterator(d_, d_->nodes_[i_].first); }
JSONRef::Iterator& JSONRef::Iterator::operator++() {
  i_ = d_->nodes_[i_].next;
  return *this;
}

// Walks the members in document order and returns the first whose name matches; repeated names are
// refused at read time, so it is the only one. A value that is not an object never matches.
bool JSONRef::Find(std::string_view key, JSONRef& out) const {
  const auto& n = d_->nodes_[i_];
  if (n.kind != JSONKind::Object) return false;
  for (std::uint32_t i = n.first; i != 0; i = d_->nodes_[i].next) {
    if (d_->nodes_[i].key == key) {
      out = JSONRef(d_, i);
      return true;
    }
  }
  return false;
}

bool JSONRef::Has(std::string_view key) const {
  // Find needs somewhere to write; index 0 is only a placeholder here.
  JSONRef unused(d_, 0);
  return Find(key, unused);
}

errors::Result<JSONDoc> ReadStrictJSON(std::string_view data) {
  // The mark and byte validity are checked over the whole input before parsing, so the reader
  // works on well-formed UTF-8.
  if (data.starts_with("\xef\xbb\xbf") || !ValidUTF8(data)) return errors::Fail(ErrNotJSON);
  JSONDoc doc;
  // About one node per eight bytes of a typical manifest.
  doc.nodes_.reserve(data.size() / 8 + 1);
  JSONReader r(data, doc);
  r.Top();
  // Any fault discards the partial document.
  if (r.err) return errors::Fail(r.err);
  return doc;
}

}  // namespace vormel::extension
