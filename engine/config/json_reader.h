// The engine's own JSON reader, used for the maximum-speed configuration file.
//
// A parsed document is a tree of `Node`s: every array or object holds its
// elements as a doubly linked sibling list below `child`; object members
// carry their member name in `name`. The reader is lenient about the shape
// of hand-written files (bytes 1 to 32 count as white space, literals match
// by prefix, anything after the root value is ignored) and strict about
// everything that could make it read or write out of bounds:
// it never reads past the given input, keeps number tokens in a bounded
// buffer and refuses documents nested deeper than kMaxDepth.
//
// Pure functions on caller-owned data; safe to call from any thread.
#ifndef VARNO_ENGINE_CONFIG_JSON_READER_H_
#define VARNO_ENGINE_CONFIG_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace json {

enum class NodeType {
  kFalse,
  kTrue,
  kNull,
  kNumber,
  kString,
  kArray,
  kObject,
  kLargeNumber,  // an integer outside the 32-bit range
};

struct Node {
  Node* next = nullptr;   // next sibling (owned through the parent)
  Node* prev = nullptr;   // previous sibling
  Node* child = nullptr;  // first element of an array or object
  NodeType type = NodeType::kNull;
  std::string text;  // string value (kString)
  // Numbers: the value truncated (or clamped) to 32 bits; 1 for kTrue.
  int32_t int_value = 0;
  double double_value = 0;
  // Numbers: the 32-bit value sign-extended; kLargeNumber: the token read
  // as a 64-bit integer.
  int64_t int64_value = 0;
  std::string name;  // member name inside an object; empty elsewhere
};

// Arrays and objects nested deeper than this make the parse fail, so that a
// hostile file cannot exhaust the stack of the thread that reads it.
constexpr int kMaxDepth = 256;

// Number tokens longer than this are cut; the rest of the run is then read
// as whatever follows the number (an error inside an array or object).
constexpr size_t kMaxNumberToken = 63;

// Releases `root` and everything below it, without recursion. `root` must
// not be linked into a parent (its own siblings are left alone).
void Delete(Node* root);

struct NodeDeleter {
  void operator()(Node* node) const { Delete(node); }
};
using NodePtr = std::unique_ptr<Node, NodeDeleter>;

// Parses the first `size` bytes at `data`; no terminating zero is needed. A
// zero byte ends the input as the end of the buffer does. Returns the root,
// or null when the text is not a value the reader accepts.
NodePtr parse(const char* data, size_t size);

// Parses a zero-terminated text.
NodePtr parse(const char* text);

// The first member of the object `node` whose name equals `key` in ASCII
// case-insensitive comparison; null when there is none or `node` is not an
// object.
const Node* getObjectItem(const Node* node, const char* key);

}  // namespace json

#endif  // VARNO_ENGINE_CONFIG_JSON_READER_H_
