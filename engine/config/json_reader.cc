/*
 * Turns JSON text into a tree of heap nodes in one forward pass and looks up object members in
 * that tree. parse() owns the root and hands it to a Reader, whose ParseValue chooses a routine by
 * the next character; containers call it again for their elements, one depth further down. The
 * routines share one cursor, and a false from any of them ends the whole parse.
 */
#include "engine/config/json_reader.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace json {
namespace {

// Only gathers candidate characters: "1.2.3" passes here and is refused later by ParseNumber.
bool IsNumberChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes, six payload bits in each trailing byte: 0x20AC becomes E2 82 AC.
// Surrogates and values above 0x10FFFF are not checked here, so the caller has to filter them.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive-descent reader over [pos_, end_). Every look at the input goes
// through Peek(), which yields 0 at the end, so the end of the buffer and a
// zero byte behave alike and nothing is read past `end_`.
class Reader {
 public:
  Reader(const char* data, size_t size)
      : pos_(reinterpret_cast<const unsigned char*>(data)), end_(pos_ + size) {}

  // Expects a fresh node, because fields that do not apply to the parsed type keep their defaults.
  // `depth` is the number of containers around this value.
  bool ParseValue(Node* node, int depth) {
    SkipSpace();
    switch (Peek()) {
      case '"': node->type = NodeType::kString; return ParseString(&node->text);
      case '[': return ParseContainer(node, depth, NodeType::kArray, ']');
      case '{': return ParseContainer(node, depth, NodeType::kObject, '}');
      case 'n': return ParseLiteral("null", NodeType::kNull, node);
      case 'f': return ParseLiteral("false", NodeType::kFalse, node);
      case 't':
        if (!ParseLiteral("true", NodeType::kTrue, node)) return false;
        node->int_value = 1;
        return true;
      default:
        // A leading '+' or '.' fails here, although both may occur later in a number token.
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ParseNumber(node);
        return false;
    }
  }

 private:
  unsigned char Peek() const { return pos_ < end_ ? *pos_ : 0; }
  size_t Remaining() const { return static_cast<size_t>(end_ - pos_); }

  void SkipSpace() {
    while (pos_ < end_ && *pos_ >= 1 && *pos_ <= 32) ++pos_;
  }

  bool ParseLiteral(const char* word, NodeType type, Node* node) {
    size_t n = strlen(word);
    // The length test comes first so that memcmp stays inside the buffer.
    if (Remaining() < n || memcmp(pos_, word, n) != 0) return false;
    pos_ += n;
    node->type = type;
    return true;
  }

  bool ParseNumber(Node* node) {
    // strtod needs a terminating zero, which the input may lack, so the token is copied first.
    char token[kMaxNumberToken + 1];
    size_t n = 0;
    while (n < kMaxNumberToken && IsNumberChar(Peek())) token[n++] = static_cast<char>(*pos_++);
    token[n] = '\0';
    char* parsed_end = nullptr;
    double d = strtod(token, &parsed_end);
    // A token that is not entirely a number ("-", "1e", "1.2.3") would
    // otherwise be read as a plausible but wrong value.
    if (parsed_end != token + n) return false;
    node->double_value = d;
    // Both bounds are exclusive, so 2147483647 itself becomes a kLargeNumber. Inside them the cast
    // to int32_t is well defined and drops the fraction: -1.75 gives -1.
    if (d > -2147483648.0 && d < 2147483647.0) {
      node->type = NodeType::kNumber;
      node->int_value = static_cast<int32_t>(d);
      node->int64_value = node->int_value;
    } else {
      node->type = NodeType::kLargeNumber;
      node->int_value = d >= 2147483647.0 ? INT32_MAX : INT32_MIN;
      node->int64_value = strtoll(token, nullptr, 0);
    }
    return true;
  }

  // Moves the cursor only once all four digits are valid.
  bool ParseHex4(uint32_t* out) {
    if (Remaining() < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexValue(pos_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // After the backslash and the 'u'.
  bool ParseUnicodeEscape(std::string* out) {
    uint32_t cp;
    if (!ParseHex4(&cp)) return false;
    // Code point 0 would put a zero byte into the text; a low surrogate is valid only as the
    // second half of a pair, which is read below.
    if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (Remaining() < 2 || pos_[0] != '\\' || pos_[1] != 'u') return false;
      pos_ += 2;
      uint32_t low;
      if (!ParseHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Each half supplies ten bits: D83D and DE00 give 0x3D and 0x200, hence 0x10000 + 0xF600 =
      // 0x1F600.
      cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
    }
    if (cp > 0x10FFFF) return false;
    AppendUtf8(cp, out);
    return true;
  }

  // At the opening quote.
  bool ParseString(std::string* out) {
    // ParseValue has already seen the quote, but for member names this is the only check, and it
    // refuses {a:1}.
    if (Peek() != '"') return false;
    ++pos_;
    for (;;) {
      unsigned char c = Peek();
      if (c == 0) return false;  // unterminated
      ++pos_;
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      unsigned char e = Peek();
      if (e == 0) return false;
      ++pos_;
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u':
          if (!ParseUnicodeEscape(out)) return false;
          break;
        default: return false;
      }
    }
  }

  // At the opening bracket or brace. Elements are linked into `node` as soon
  // as they exist, so that releasing the root releases a partial tree too.
  bool ParseContainer(Node* node, int depth, NodeType type, unsigned char close) {
    // The outermost container has depth 0, so 256 nested levels pass and the next one fails before
    // recursing further.
    if (depth >= kMaxDepth) return false;
    ++pos_;
    node->type = type;
    SkipSpace();
    // Empty containers must be handled before the loop, which demands an element on every round;
    // that is also why "[1,]" fails.
    if (Peek() == close) {
      ++pos_;
      return true;
    }
    Node* last = nullptr;
    for (;;) {
      Node* item = new Node;
      if (last == nullptr) {
        node->child = item;
      } else {
        last->next = item;
        item->prev = last;
      }
      last = item;
      if (type == NodeType::kObject) {
        SkipSpace();
        if (!ParseString(&item->name)) return false;
        SkipSpace();
        if (Peek() != ':') return false;
        ++pos_;
      }
      if (!ParseValue(item, depth + 1)) return false;
      SkipSpace();
      unsigned char c = Peek();
      if (c == close) {
        ++pos_;
        return true;
      }
      if (c != ',') return false;
      ++pos_;
    }
  }

  const unsigned char* pos_;
  const unsigned char* const end_;
};

// Leaves bytes outside A to Z alone, whatever the locale, so non-ASCII letters match only byte for
// byte.
unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(const std::string& name, const char* key) {
  size_t n = strlen(key);
  if (name.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(static_cast<unsigned char>(name[i])) !=
        AsciiLower(static_cast<unsigned char>(key[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// For a root holding a and b, where a holds x and y, the list grows from root, a, b to a, x, y, b
// once the root is freed. The `prev` links go stale on the way, but nothing here reads them.
void Delete(Node* root) {
  if (root == nullptr) return;
  // Walk a work list threaded through `next`: each node's children are
  // spliced in right after it before it is freed, so depth costs no stack.
  root->next = nullptr;
  Node* node = root;
  while (node != nullptr) {
    if (node->child != nullptr) {
      Node* tail = node->child;
      while (tail->next != nullptr) tail = tail->next;
      tail->next = node->next;
      node->next = node->child;
      node->child = nullptr;
    }
    // Has to be read before the node is freed.
    Node* following = node->next;
    delete node;
    node = following;
  }
}

// Names and strings are copied into the nodes, so the input may be released once this returns.
NodePtr parse(const char* data, size_t size) {
  if (data == nullptr) return nullptr;
  try {
    // Owned from the start, so a refused text or a failed allocation frees the partial tree on the
    // way out.
    NodePtr root(new Node);
    Reader reader(data, size);
    if (!reader.ParseValue(root.get(), 0)) return nullptr;
    return root;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

NodePtr parse(const char* text) {
  if (text == nullptr) return nullptr;
  return parse(text, strlen(text));
}

// The result belongs to the tree and is valid only while the root lives. Since a null `node` gives
// null, lookups can be chained without a test after each step.
const Node* getObjectItem(const Node* node, const char* key) {
  if (node == nullptr || key == nullptr || node->type != NodeType::kObject) return nullptr;
  for (const Node* item = node->child; item != nullptr; item = item->next) {
    if (EqualsIgnoreCase(item->name, key)) return item;
  }
  return nullptr;
}

}  // namespace json
