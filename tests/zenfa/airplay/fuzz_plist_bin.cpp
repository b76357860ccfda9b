// Binary property lists from the network through the binding's check into the library.
// The walk must never read past the body, and whatever it passes must come out of the
// library as a tree within the limits: at most kPlistMaxNodes nodes (a dictionary's keys
// count), kPlistMaxDepth levels, no more data and string bytes in its values than the
// payload budget of the body's length, and every string readable through the getter (the
// library asserts on one whose text holds a zero byte). libFuzzer's time and memory limits catch a list that
// passes and still costs the library too much.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "win32/windows.h"
#include "zenfa/airplay/plist.h"

namespace {

// The library's dictionary iterator, which the binding never calls: looked up here.
struct DictionaryIterator {
  void (*new_iter)(plist_t, plist_dict_iter*) = nullptr;
  void (*next_item)(plist_t, plist_dict_iter, char**, plist_t*) = nullptr;
};

DictionaryIterator LookUpIterator() {
  DictionaryIterator it;
  HMODULE library = LoadLibraryW(Utf8ToUtf16(plist_library_name).c_str());
  if (!library) return it;
  it.new_iter = reinterpret_cast<decltype(it.new_iter)>(GetProcAddress(library, "plist_dict_new_iter"));
  it.next_item = reinterpret_cast<decltype(it.next_item)>(GetProcAddress(library, "plist_dict_next_item"));
  return it;
}

struct TreeSize {
  size_t nodes = 0;
  unsigned depth = 0;
  uint64_t payload = 0;  // bytes of the data and string values
};

// Nodes, depth and payload of a tree the library made, with a stack of our own.
TreeSize Measure(plist_t root, const DictionaryIterator& it) {
  TreeSize size;
  size_t& nodes = size.nodes;
  unsigned& depth = size.depth;
  std::vector<std::pair<plist_t, unsigned>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    ++nodes;
    if (level > depth) depth = level;
    if (plist_get_node_type(node) == PLIST_DATA) {
      char* data = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      size.payload += length;
      plist_free_string_val(data);
    } else if (plist_get_node_type(node) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text) size.payload += std::strlen(text);
      plist_free_string_val(text);
    } else if (plist_get_node_type(node) == PLIST_ARRAY) {
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
        stack.push_back({plist_array_get_item(node, i), level + 1});
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      plist_dict_iter iter = nullptr;
      it.new_iter(node, &iter);
      for (;;) {
        // Without the key's text: the library asserts on a key with a zero byte inside.
        plist_t value = nullptr;
        it.next_item(node, iter, nullptr, &value);
        if (!value) break;
        ++nodes;  // the key's own node
        if (level + 1 > depth) depth = level + 1;
        stack.push_back({value, level + 1});
      }
      std::free(iter);
    }
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = plist_load() == 1;
  static const DictionaryIterator iterator = LookUpIterator();
  if (!loaded || !iterator.new_iter || !iterator.next_item) __builtin_trap();
  if (size > UINT32_MAX) return 0;
  // An exactly sized copy, so a read past the end shows.
  std::vector<char> body(data, data + size);
  plist_t root = nullptr;
  const plist_bin_verdict verdict = plist_from_bin_checked(body.data(), uint32_t(body.size()), &root);
  if (root && verdict != PLIST_BIN_OK) __builtin_trap();
  if (root) {
    const TreeSize tree = Measure(root, iterator);
    if (tree.nodes > kPlistMaxNodes || tree.depth > kPlistMaxDepth ||
        tree.payload > plist_payload_budget(uint32_t(body.size())))
      __builtin_trap();
    plist_free(root);
  }
  return 0;
}
