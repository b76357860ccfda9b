/*
 * Binds the property-list library at run time: plist_load loads the library file once and fills a
 * table of function pointers by export name, and every other function calls through that table.
 * Each call-through first clears its outputs and then calls only when its pointer is set and its
 * node or buffer is non-null, so calls made before plist_load, or after a failed load, return
 * zeroes and nulls. Binary input always goes through plist_bin_check before the library may parse
 * it. The three release functions fall back to std::free when the library lacks its own.
 */
#include "zenfa/airplay/plist.h"

#include "win32/windows.h"

#include <cstdlib>

// Read only by plist_load while it loads, so changing it after a successful load has no effect.
const char* plist_library_name = "plist.dll";

namespace {

// Every pointer stays null until plist_load resolves it, and GetProcAddress yields null for an
// export the library lacks.
struct Slots {
  void (*from_bin)(const char*, uint32_t, plist_t*) = nullptr;
  plist_t (*new_dict)() = nullptr;
  uint32_t (*dict_get_size)(plist_t) = nullptr;
  void (*get_string_val)(plist_t, char**) = nullptr;
  void (*get_real_val)(plist_t, double*) = nullptr;
  plist_t (*dict_get_item)(plist_t, const char*) = nullptr;
  void (*free_node)(plist_t) = nullptr;
  void (*free_string_val)(char*) = nullptr;
  void (*to_xml)(plist_t, char**, uint32_t*) = nullptr;
  void (*dict_new_iter)(plist_t, plist_dict_iter*) = nullptr;
  void (*dict_next_item)(plist_t, plist_dict_iter, char**, plist_t*) = nullptr;
  void (*get_data_val)(plist_t, char**, uint64_t*) = nullptr;
  uint32_t (*array_get_size)(plist_t) = nullptr;
  plist_t (*array_get_item)(plist_t, uint32_t) = nullptr;
  plist_type (*get_node_type)(plist_t) = nullptr;
  void (*get_uint_val)(plist_t, uint64_t*) = nullptr;
  void (*to_bin)(plist_t, char**, uint32_t*) = nullptr;
  void (*from_xml)(const char*, uint32_t, plist_t*) = nullptr;
  void (*get_bool_val)(plist_t, uint8_t*) = nullptr;
  void (*to_bin_free)(char*) = nullptr;
  void (*to_xml_free)(char*) = nullptr;
};

// Doubles as the loaded flag: non-null only after LoadLibraryW succeeded, and never reset here.
HMODULE library = nullptr;
Slots slots;

template <typename F>
void Resolve(F& slot, const char* name) {
  // Nothing checks that the export's real signature matches F; the cast takes the declared type as
  // given.
  slot = reinterpret_cast<F>(GetProcAddress(library, name));
}

}  // namespace

int plist_load() {
  // A repeated call returns at once, so the slots are resolved only once per process.
  if (library) return 1;
  HMODULE h = LoadLibraryW(Utf8ToUtf16(plist_library_name).c_str());
  if (!h) return 0;
  // Set before any Resolve, because Resolve reads this global handle.
  library = h;
  Resolve(slots.from_bin, "plist_from_bin");
  Resolve(slots.new_dict, "plist_new_dict");
  Resolve(slots.dict_get_size, "plist_dict_get_size");
  Resolve(slots.get_string_val, "plist_get_string_val");
  Resolve(slots.get_real_val, "plist_get_real_val");
  Resolve(slots.dict_get_item, "plist_dict_get_item");
  Resolve(slots.free_node, "plist_free");
  Resolve(slots.free_string_val, "plist_free_string_val");
  Resolve(slots.to_xml, "plist_to_xml");
  Resolve(slots.dict_new_iter, "plist_dict_new_iter");
  Resolve(slots.dict_next_item, "plist_dict_next_item");
  Resolve(slots.get_data_val, "plist_get_data_val");
  Resolve(slots.array_get_size, "plist_array_get_size");
  Resolve(slots.array_get_item, "plist_array_get_item");
  Resolve(slots.get_node_type, "plist_get_node_type");
  Resolve(slots.get_uint_val, "plist_get_uint_val");
  Resolve(slots.to_bin, "plist_to_bin");
  Resolve(slots.from_xml, "plist_from_xml");
  Resolve(slots.get_bool_val, "plist_get_bool_val");
  Resolve(slots.to_bin_free, "plist_to_bin_free");
  Resolve(slots.to_xml_free, "plist_to_xml_free");
  // Reports success even when some exports were missing; their slots simply stay null.
  return 1;
}

plist_bin_verdict plist_from_bin_checked(const char* plist_bin, uint32_t length, plist_t* plist) {
  // Cleared first, so a refused or malformed list leaves the caller a null node.
  if (plist) *plist = nullptr;
  const plist_bin_verdict verdict = plist_bin_check(plist_bin, length);
  // The verdict is returned even when the parse slot is missing, so PLIST_BIN_OK can come with a
  // null node.
  if (verdict == PLIST_BIN_OK && slots.from_bin && plist) slots.from_bin(plist_bin, length, plist);
  return verdict;
}

void plist_from_bin(const char* plist_bin, uint32_t length, plist_t* plist) {
  // Discards the verdict: a refused list looks the same as a malformed one to this caller.
  plist_from_bin_checked(plist_bin, length, plist);
}

void plist_from_xml(const char* plist_xml, uint32_t length, plist_t* plist) {
  if (plist) *plist = nullptr;
  // XML input goes to the library without the binary walk's depth, node or payload limits.
  if (slots.from_xml && plist_xml) slots.from_xml(plist_xml, length, plist);
}

void plist_to_bin(plist_t plist, char** plist_bin, uint32_t* length) {
  if (plist_bin) *plist_bin = nullptr;
  if (length) *length = 0;
  if (slots.to_bin && plist) slots.to_bin(plist, plist_bin, length);
}

void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length) {
  if (plist_xml) *plist_xml = nullptr;
  if (length) *length = 0;
  if (slots.to_xml && plist) slots.to_xml(plist, plist_xml, length);
}

uint32_t plist_dict_get_size(plist_t node) {
  // Parsed as (slot && node) ? call : 0, so a null node yields size 0.
  return slots.dict_get_size && node ? slots.dict_get_size(node) : 0;
}

plist_t plist_dict_get_item(plist_t node, const char* key) {
  return slots.dict_get_item && node && key ? slots.dict_get_item(node, key) : nullptr;
}

uint32_t plist_array_get_size(plist_t node) {
  return slots.array_get_size && node ? slots.array_get_size(node) : 0;
}

plist_t plist_array_get_item(plist_t node, uint32_t n) {
  // n is not checked against plist_array_get_size here; that is left to the library.
  return slots.array_get_item && node ? slots.array_get_item(node, n) : nullptr;
}

plist_type plist_get_node_type(plist_t node) {
  // PLIST_NONE also stands for a null node or a missing slot.
  return slots.get_node_type && node ? slots.get_node_type(node) : PLIST_NONE;
}

void plist_get_string_val(plist_t node, char** val) {
  if (val) *val = nullptr;
  if (slots.get_string_val && node) slots.get_string_val(node, val);
}

void plist_get_real_val(plist_t node, double* val) {
  if (val) *val = 0;
  if (slots.get_real_val && node) slots.get_real_val(node, val);
}

void plist_get_data_val(plist_t node, char** val, uint64_t* length) {
  if (val) *val = nullptr;
  if (length) *length = 0;
  if (slots.get_data_val && node) slots.get_data_val(node, val, length);
}

void plist_get_uint_val(plist_t node, uint64_t* val) {
  if (val) *val = 0;
  if (slots.get_uint_val && node) slots.get_uint_val(node, val);
}

void plist_get_bool_val(plist_t node, uint8_t* val) {
  if (val) *val = 0;
  if (slots.get_bool_val && node) slots.get_bool_val(node, val);
}

void plist_free(plist_t plist) {
  if (slots.free_node && plist) slots.free_node(plist);
}

void plist_to_bin_free(char* plist_bin) {
  if (!plist_bin) return;
  // With no library free function the buffer goes to the C library's free instead.
  if (slots.to_bin_free) slots.to_bin_free(plist_bin);
  else std::free(plist_bin);
}

void plist_to_xml_free(char* plist_xml) {
  if (!plist_xml) return;
  if (slots.to_xml_free) slots.to_xml_free(plist_xml);
  else std::free(plist_xml);
}

void plist_free_string_val(char* val) {
  if (!val) return;
  if (slots.free_string_val) slots.free_string_val(val);
  else std::free(val);
}
