// The reader every manifest passes through: one JSON value read so strictly
// that a signed text has one meaning. Member names keep their document
// order, numbers keep their source text, repeated names, a byte-order mark,
// invalid UTF-8 and every U+FFFD are refused, and nesting is bounded.
//
// The document is one flat array of nodes whose texts point into the input
// (or into the document, for strings with escapes), so reading costs no
// allocation per value; the input must outlive the document.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::extension {

extern const errors::Error ErrNotJSON;       // "not JSON"
extern const errors::Error ErrDuplicateKey;  // "duplicate key"

// The deepest a value may stand: the top-level value is at depth 0, so a
// container at this depth must be empty.
inline constexpr int kMaxJSONDepth = 32;

enum class JSONKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class JSONDoc;

// One value of a document.
class JSONRef {
 public:
  JSONKind kind() const;
  bool boolean() const;
  // A string's decoded text, or a number's source text.
  std::string_view text() const;
  // A member's name (empty for other values).
  std::string_view key() const;
  // Members of an object or elements of a list.
  std::size_t size() const;
  // The member named key, or none.
  bool Find(std::string_view key, JSONRef& out) const;
  bool Has(std::string_view key) const;

  // Children in document order.
  class Iterator {
   public:
    Iterator(const JSONDoc* d, std::uint32_t i) : d_(d), i_(i) {}
    JSONRef operator*() const { return JSONRef(d_, i_); }
    Iterator& operator++();
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const JSONDoc* d_;
    std::uint32_t i_;
  };
  Iterator begin() const;
  Iterator end() const { return Iterator(d_, 0); }

  JSONRef(const JSONDoc* d, std::uint32_t i) : d_(d), i_(i) {}

 private:
  const JSONDoc* d_;
  std::uint32_t i_;
};

class JSONDoc {
 public:
  JSONRef Root() const { return JSONRef(this, 0); }

 private:
  friend class JSONRef;
  friend class JSONReader;
  friend errors::Result<JSONDoc> ReadStrictJSON(std::string_view data);
  struct Node {
    JSONKind kind = JSONKind::Null;
    bool boolean = false;
    std::uint32_t count = 0;
    std::uint32_t first = 0;  // first child; 0 is the root, never a child
    std::uint32_t next = 0;   // next sibling
    std::string_view key;
    std::string_view text;
  };
  std::vector<Node> nodes_;
  std::deque<std::string> decoded_;  // strings that held escapes
};

// Exactly one value, white space around it allowed.
errors::Result<JSONDoc> ReadStrictJSON(std::string_view data);

}  // namespace vormel::extension
