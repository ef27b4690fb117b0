// Fuzz target for the engine's JSON reader. Besides "no crash, no read out
// of bounds", it checks what the reader promises about every tree it
// returns: the zero-terminated and the sized entry agree, sibling links are
// consistent, nesting stays within kMaxDepth, numbers are classified by
// range, and every object member can be found again by its name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/config/json_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool SameTree(const json::Node* a, const json::Node* b) {
  std::vector<std::pair<const json::Node*, const json::Node*>> work{{a, b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x == nullptr || y == nullptr) {
      if (x != y) return false;
      continue;
    }
    if (x->type != y->type || x->text != y->text || x->name != y->name ||
        x->int_value != y->int_value || x->int64_value != y->int64_value ||
        x->double_value != y->double_value) {
      return false;
    }
    work.push_back({x->next, y->next});
    work.push_back({x->child, y->child});
  }
  return true;
}

void CheckTree(const json::Node* root) {
  Check(root->next == nullptr && root->prev == nullptr && root->name.empty());
  std::vector<std::pair<const json::Node*, int>> work{{root, 1}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    switch (node->type) {
      case json::NodeType::kNumber:
        Check(node->int64_value == node->int_value);
        Check(node->double_value > -2147483648.0 && node->double_value < 2147483647.0);
        break;
      case json::NodeType::kLargeNumber:
        Check(node->int_value == INT32_MAX || node->int_value == INT32_MIN);
        break;
      case json::NodeType::kTrue: Check(node->int_value == 1); break;
      case json::NodeType::kArray:
      case json::NodeType::kObject: Check(depth <= json::kMaxDepth); break;
      default: Check(node->child == nullptr); break;
    }
    const json::Node* previous = nullptr;
    for (const json::Node* c = node->child; c != nullptr; c = c->next) {
      Check(c->prev == previous);
      previous = c;
      if (node->type == json::NodeType::kObject) {
        const json::Node* found = json::getObjectItem(node, c->name.c_str());
        Check(found != nullptr && found->name.size() == c->name.size());
      } else {
        Check(c->name.empty());
      }
      work.push_back({c, depth + 1});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  json::NodePtr sized = json::parse(text, size);
  std::string terminated(text, size);
  json::NodePtr zero = json::parse(terminated.c_str());
  Check(static_cast<bool>(sized) == static_cast<bool>(zero));
  if (!sized) return 0;
  Check(SameTree(sized.get(), zero.get()));
  CheckTree(sized.get());
  // The lookups the configuration file makes.
  for (const char* key : {"WIFI", "2G", "3G", "LTE", "CA", "5G"}) {
    const json::Node* entry = json::getObjectItem(sized.get(), key);
    json::getObjectItem(entry, "maxUpSpeed");
    json::getObjectItem(entry, "maxDownSpeed");
  }
  return 0;
}
