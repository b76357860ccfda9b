// HTTP digest access authentication in its basic form (no quality-of-protection), used
// when the RAOP server runs with a password. Nothing here logs.
#pragma once

// Writes a fresh nonce of 32 lower-case hexadecimal digits (from 16 random bytes), cut to
// capacity - 1 characters, after zeroing capacity bytes of out. Connections use 33.
void digest_make_nonce(char* out, int capacity);

// response = MD5(MD5(username:realm:password) ":" nonce ":" MD5(method:uri)) as 32
// lower-case hexadecimal digits written to out (33 bytes, zeroed by the caller).
void digest_response(const char* username, const char* realm, const char* password, const char* nonce,
                     const char* method, const char* uri, char* out);

// 1 when the "Authorization" header proves knowledge of the password for this realm,
// nonce, method and uri; 0 for anything missing, malformed or different.
int digest_check(const char* realm, const char* password, const char* nonce, const char* method,
                 const char* uri, const char* authorization);
