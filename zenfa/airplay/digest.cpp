/*
 * Implements the digest helpers: a nonce drawn from the random source, a response built from three
 * MD5 passes over colon-joined texts, and a check that parses the Authorization header and
 * compares its response with one recomputed here. digest_check relies on digest_response, which
 * relies on Md5Joined and HexLower.
 */
#include "zenfa/airplay/digest.h"

#include "mycrypt/mycrypt.h"
#include "zenfa/airplay/utils.h"

#include <cstring>
#include <string>

namespace {

// Writes two digits per byte, high nibble first, then a zero, so out needs 2 * count + 1 bytes: 33
// for a 16-byte MD5.
void HexLower(const unsigned char* bytes, int count, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * count] = '\0';
}

// MD5 over the parts joined by ":", as 32 lower-case digits into out (33 bytes).
void Md5Joined(std::initializer_list<const char*> parts, char* out) {
  mycrypt::MD5_CTX ctx;
  mycrypt::MD5_Init(&ctx);
  bool first = true;
  for (const char* p : parts) {
    // A separator goes before every part but the first, and a null part adds nothing, so {"a",
    // null, "c"} hashes "a::c".
    if (!first) mycrypt::MD5_Update(&ctx, ":", 1);
    first = false;
    if (p) mycrypt::MD5_Update(&ctx, p, std::strlen(p));
  }
  unsigned char md[16];
  mycrypt::MD5_Final(md, &ctx);
  HexLower(md, 16, out);
}

}  // namespace

void digest_make_nonce(char* out, int capacity) {
  if (!out || capacity <= 0) return;
  std::memset(out, 0, size_t(capacity));
  // A nonce must not be guessable nor shared by connections opened together, so it
  // comes from the random source rather than from the clock.
  unsigned char random[32];
  mycrypt::ed25519_create_seed(random);
  char hex[33];
  HexLower(random, 16, hex);
  // Only the first 16 of the 32 random bytes are used. With capacity 9, out holds 8 digits and a
  // zero.
  std::memcpy(out, hex, size_t(capacity - 1 < 32 ? capacity - 1 : 32));
}

void digest_response(const char* username, const char* realm, const char* password, const char* nonce,
                     const char* method, const char* uri, char* out) {
  char ha1[33];
  char ha2[33];
  Md5Joined({username, realm, password}, ha1);
  Md5Joined({method, uri}, ha2);
  Md5Joined({ha1, nonce, ha2}, out);
}

int digest_check(const char* realm, const char* password, const char* nonce, const char* method,
                 const char* uri, const char* authorization) {
  // The scheme name must open the header: "Digest username=..." goes on, and "Basic ..." gives 0
  // at once.
  if (!authorization || std::strncmp(authorization, "Digest", 6) != 0) return 0;
  std::string copy(authorization + 6);
  char* cursor = copy.data();
  std::string username, hdrRealm, hdrNonce, hdrUri, response;
  bool have[5] = {};
  static const char* const keys[5] = {"username=\"", "realm=\"", "nonce=\"", "uri=\"", "response=\""};
  std::string* values[5] = {&username, &hdrRealm, &hdrNonce, &hdrUri, &response};
  while (cursor) {
    char* part = str_cut(&cursor, ",");
    if (!part) break;
    while (*part == ' ' || *part == '\t') ++part;
    size_t len = std::strlen(part);
    while (len > 0 && (part[len - 1] == ' ' || part[len - 1] == '\t')) --len;
    // Only quoted values count; the closing quote is dropped.
    if (len == 0 || part[len - 1] != '"') continue;
    // The piece username="bob" loses its final quote and then matches the key prefix, leaving bob
    // as the value. A key seen twice keeps its last value.
    part[len - 1] = '\0';
    for (int k = 0; k < 5; ++k) {
      size_t kl = std::strlen(keys[k]);
      if (std::strncmp(part, keys[k], kl) == 0) {
        *values[k] = part + kl;
        have[k] = true;
        break;
      }
    }
  }
  for (bool h : have)
    if (!h) return 0;
  // The header's realm, nonce and uri must equal the server's exactly, so a response made for
  // another nonce fails before any hashing.
  if (!realm || !nonce || !uri || hdrRealm != realm || hdrNonce != nonce || hdrUri != uri) return 0;
  char expected[33] = {};
  digest_response(username.c_str(), hdrRealm.c_str(), password, hdrNonce.c_str(), method, hdrUri.c_str(),
                  expected);
  return response == expected ? 1 : 0;
}
