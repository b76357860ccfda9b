// The receiver's announcement on the local network ("_raop._tcp" for audio,
// "_airplay._tcp" for video) through a DNS-SD client library with the dns_sd interface,
// loaded at run time as "dnssd.dll"; the reverse look-up of a sender's IPv4 address to
// its host name; and the device key pair that pairing signs with.
//
// Threads: init, register, unregister and destroy run on the thread that owns the
// display object. dnssd_lookup_host_name runs on any thread (one per sender) and loads
// its own reference to the library. The device key pair and the kept device information
// are read by the servers' threads through the copy functions below, which take a lock,
// because the servers already run when reception replaces them.
#pragma once

#include <cstddef>

struct dnssd_t;

// dnssd_init error codes.
#define DNSSD_ERROR_NOMEM 2
#define DNSSD_ERROR_LIBNOTFOUND 3
#define DNSSD_ERROR_PROCNOTFOUND 4

// Registration results beside the ones of each function: the DNS-SD service refused the
// registration (no daemon, a name it does not take). The refusal is logged; reception
// goes on unannounced.
#define DNSSD_REGISTRATION_REFUSED (-3)

// Longest service name a DNS label holds; longer names are cut at a character boundary.
#define DNSSD_MAX_SERVICE_NAME 63
// Capacities of dnssd_get_device_info's buffers (texts plus one zero byte).
#define DNSSD_DEVICE_ID_SIZE 18
#define DNSSD_PUBLIC_KEY_TEXT_SIZE 65
#define DNSSD_NAME_SIZE (DNSSD_MAX_SERVICE_NAME + 1)

// Makes a fresh device key pair (first, also when the rest fails), then loads the
// library and resolves its seven functions. Null on failure with *error (may be null)
// set to one of the codes above; 0 on success.
dnssd_t* dnssd_init(int* error);
// Withdraws what is still registered, releases the library and frees the record.
void dnssd_destroy(dnssd_t* dnssd);

// "_raop._tcp" under "<HWADDR HEX>@<name>" (cut to 63 bytes). 1 registered; -1 when the
// address is over 127 bytes; -2 when hex text and name reach 255 characters;
// DNSSD_REGISTRATION_REFUSED. An earlier registration is withdrawn first.
int dnssd_register_raop(dnssd_t* dnssd, const char* name, unsigned short port,
                        const unsigned char* hwaddr, int hwaddr_length, int password);
// "_airplay._tcp" under name (cut to 63 bytes); keeps the device information first.
// 0 registered; -1 when the address is over 6 bytes; DNSSD_REGISTRATION_REFUSED. An
// earlier registration is withdrawn first.
int dnssd_register_airplay(dnssd_t* dnssd, const char* name, unsigned short port,
                           const unsigned char* hwaddr, int hwaddr_length);
// Withdraw a registration; harmless when there is none.
void dnssd_unregister_raop(dnssd_t* dnssd);
void dnssd_unregister_airplay(dnssd_t* dnssd);

// Copies the device id (a1:b2:c3:d4:e5:f6), the public key's 64 hexadecimal digits and
// the AirPlay service name kept by the last dnssd_register_airplay into zeroed buffers
// of the sizes above (texts without terminator). The record is not used.
void dnssd_get_device_info(dnssd_t* dnssd, char* device_id, char* public_key, char* name);

// The device key pair (Ed25519: 32-byte public key, 64-byte private key), as of the last
// dnssd_init; zeros before it.
void dnssd_copy_device_keys(unsigned char public_key[32], unsigned char private_key[64]);

// Host name of an IPv4 address text by a multicast PTR query, waiting in 100 ms steps up
// to timeout_ms: 0 with the name (trailing dots and a ".local" ending removed, cut to
// capacity - 1 bytes, zero-terminated), else -1.
int dnssd_lookup_host_name(const char* address, char* name, int capacity, int timeout_ms);

// The domain name in a PTR record's data, as the look-up decodes it: each label followed
// by "." (phone-1.local.); stops at a zero length, a compression pointer, a label
// running past the data or a name over 254 characters, keeping what was decoded. Writes
// a zero-terminated text into out (255 bytes); returns its length.
size_t dnssd_decode_ptr_name(const unsigned char* data, size_t length, char out[255]);
// Trims a decoded host name in place: every trailing dot, then a ".local" ending (any
// case) when at least 7 characters remain.
void dnssd_trim_host_name(char* name);
