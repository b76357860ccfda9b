// Binding of the property-list library, loaded at run time by file name ("plist.dll")
// once per process. plist_load runs on the thread that builds the display object before
// any server thread exists; afterwards the slots are only read.
//
// The call-throughs keep the library's own names and arguments. A function the loaded
// library lacks leaves its slot empty: its call-through then does nothing (outputs are
// cleared, results are zero), so an empty slot is never called.
#pragma once

#include <cstdint>

typedef void* plist_t;
typedef void* plist_dict_iter;

typedef enum {
  PLIST_BOOLEAN,
  PLIST_UINT,
  PLIST_REAL,
  PLIST_STRING,
  PLIST_ARRAY,
  PLIST_DICT,
  PLIST_DATE,
  PLIST_DATA,
  PLIST_KEY,
  PLIST_UID,
  PLIST_NONE
} plist_type;

// Name of the library file, a process-wide setting.
extern const char* plist_library_name;

// 1 when the library is loaded (at once when it already was), 0 when it cannot be.
int plist_load();

// Binary property lists come from the network: before the library sees one, it is walked
// without recursion (trailer, offset table, object references) and refused when it nests
// deeper than any sender's, reaches more nodes than any sender's, or would cost more
// memory than its own length could honestly carry. The library parses recursively and
// copies an object once per reference, payload included, so an unchecked list could
// overflow the stack (a few hundred kilobytes of nested arrays), cost 2^depth nodes (a
// few hundred bytes of arrays that each name the next twice) or copy one large data
// object thousands of times (a gigabyte from a 270 KB body). A SETUP with streams is four
// levels deep, a few dozen nodes and a few hundred bytes of payload.
constexpr unsigned kPlistMaxDepth = 32;    // the top object is level 1
constexpr unsigned kPlistMaxNodes = 4096;  // a shared object counts once per reference
// The payload the library may copy out of one list: four times the list's length and
// 64 KiB. Payload is what the library keeps beside each node, counted once per
// reference: data and ASCII strings at their length, UTF-16 strings at three bytes a
// character (the library keeps them as UTF-8), numbers, dates and UIDs at 8 bytes.
constexpr uint64_t kPlistPayloadPerByte = 4;
constexpr uint64_t kPlistPayloadSlack = 64 * 1024;
constexpr uint64_t plist_payload_budget(uint32_t length) {
  return kPlistPayloadPerByte * length + kPlistPayloadSlack;
}

enum plist_bin_verdict {
  PLIST_BIN_OK,
  PLIST_BIN_MALFORMED,   // no binary property list this walk can follow, or one the library's
                         // getters cannot read (a UTF-16 string holding U+0000): the library gets none
  PLIST_BIN_TOO_DEEP,    // nesting deeper than kPlistMaxDepth (a reference loop ends here too)
  PLIST_BIN_TOO_LARGE,   // more than kPlistMaxNodes nodes
  PLIST_BIN_TOO_COSTLY,  // more payload than plist_payload_budget of its length
};
// Whether a caller refuses the request that carried the list (answered 400 and logged):
// every verdict past a limit. A malformed list only counts as no list, as the library
// would have it.
constexpr bool plist_bin_refused(plist_bin_verdict verdict) {
  return verdict != PLIST_BIN_OK && verdict != PLIST_BIN_MALFORMED;
}
const char* plist_bin_verdict_text(plist_bin_verdict verdict);

// The walk alone: whether plist_from_bin would hand these bytes to the library.
plist_bin_verdict plist_bin_check(const char* plist_bin, uint32_t length);
// plist_from_bin that reports why it gave no node, so a caller can refuse the request.
plist_bin_verdict plist_from_bin_checked(const char* plist_bin, uint32_t length, plist_t* plist);
void plist_from_bin(const char* plist_bin, uint32_t length, plist_t* plist);
void plist_from_xml(const char* plist_xml, uint32_t length, plist_t* plist);
void plist_to_bin(plist_t plist, char** plist_bin, uint32_t* length);
void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length);
uint32_t plist_dict_get_size(plist_t node);
plist_t plist_dict_get_item(plist_t node, const char* key);
uint32_t plist_array_get_size(plist_t node);
plist_t plist_array_get_item(plist_t node, uint32_t n);
plist_type plist_get_node_type(plist_t node);
void plist_get_string_val(plist_t node, char** val);
void plist_get_real_val(plist_t node, double* val);
void plist_get_data_val(plist_t node, char** val, uint64_t* length);
void plist_get_uint_val(plist_t node, uint64_t* val);
void plist_get_bool_val(plist_t node, uint8_t* val);
void plist_free(plist_t plist);

// Releasing what the library hands out. The buffers of plist_to_bin and plist_to_xml go
// back through the library's own free functions; strings and data from the getters are
// released with the library's plist_free_string_val when it has one, else with the C
// library's free (the library allocates them with malloc).
void plist_to_bin_free(char* plist_bin);
void plist_to_xml_free(char* plist_xml);
void plist_free_string_val(char* val);
