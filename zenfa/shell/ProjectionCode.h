// The projection code: the short text a group screen shows for its reception, made from
// the LAN address and a random digit so that the address can be read back from it.
//   form A (an address 192.168.x.y): digit r in 1..8, then (x*256+y) ^ MaskA[r] as five
//           decimal digits: 6 decimal digits;
//   form B (anything else): digit r in 0..E, then the whole address ^ MaskB[r] as eight
//           upper-case hexadecimal digits: 9 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The code for an address text and a random digit (1..8 for form A, 0..14 for form B;
// the digit is reduced into its range). An address that does not parse counts as all
// ones (the parser's no-address value).
std::string MakeProjectionCode(const std::string& address, uint32_t r);

// The address a code was made from (host byte order, first octet highest), or nothing
// when the text is no code of either form.
std::optional<uint32_t> ProjectionCodeAddress(const std::string& code);
