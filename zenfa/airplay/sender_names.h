// The names senders give themselves, by address: eight slots for the whole process. The
// RAOP SETUP handler stores a sender's "name"; the caption code looks names up by the
// address of a mirroring connection.
//
// Threads: any thread; one lock guards the table.
#pragma once

#include <cstddef>

// Address text: "%u.%u.%u.%u" for 4 bytes, eight groups of four lower-case hexadecimal
// digits joined by ":" for 16 bytes, empty for any other length.
constexpr size_t SENDER_ADDRESS_TEXT_SIZE = 48;
constexpr size_t SENDER_NAME_SIZE = 64;

void sender_address_text(const unsigned char* address, int length, char out[SENDER_ADDRESS_TEXT_SIZE]);

// Stores the name for the address: the slot already holding the address, else the first
// empty one, else slot 0. The name is cut to 63 bytes (at a character boundary). A missing
// or empty name or address is ignored.
void sender_names_set(const unsigned char* address, int length, const char* name);

// Copies the name stored for the address into out (zero-terminated) and returns true;
// false, with out empty, when there is none. A copy, made under the table's lock: a later
// store cannot change what the caller holds.
bool sender_names_lookup(const unsigned char* address, int length, char out[SENDER_NAME_SIZE]);

// Empties the table (tests).
void sender_names_clear();
