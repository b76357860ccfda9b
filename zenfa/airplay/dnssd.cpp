/*
 * Loads the DNS-SD library at run time and resolves its functions into a dnssd_t record, which
 * then announces the RAOP and AirPlay services with TXT records and withdraws them. A process-wide
 * Ed25519 key pair and the device information from the last AirPlay registration are kept under
 * deviceLock for the servers' threads. dnssd_init must come before any registration, and
 * dnssd_destroy withdraws both registrations before releasing the library. The reverse host-name
 * look-up uses none of this state: it loads its own library reference and polls the library's
 * socket until a PTR answer arrives or time runs out.
 */
#include "zenfa/airplay/dnssd.h"

#include "zenfa/airplay/logger.h"
#include "zenfa/airplay/utils.h"

#include "mycrypt/mycrypt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

// The dns_sd interface's types; its functions are resolved from the loaded library.
#include <dns_sd.h>

// After the system headers: it renames fd_set.
#include "win32/winsock2.h"

namespace {

// Loaded both by dnssd_init and by each host-name look-up, converted to UTF-16 for LoadLibraryW.
const char kLibraryName[] = "dnssd.dll";

using RegisterFn = DNSServiceErrorType (*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                           const char*, const char*, const char*, uint16_t, uint16_t,
                                           const void*, DNSServiceRegisterReply, void*);
using DeallocateFn = void (*)(DNSServiceRef);
using TxtCreateFn = void (*)(TXTRecordRef*, uint16_t, void*);
using TxtSetValueFn = DNSServiceErrorType (*)(TXTRecordRef*, const char*, uint8_t, const void*);
using TxtGetLengthFn = uint16_t (*)(const TXTRecordRef*);
using TxtGetBytesFn = const void* (*)(const TXTRecordRef*);
using TxtDeallocateFn = void (*)(TXTRecordRef*);
using QueryRecordFn = DNSServiceErrorType (*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, uint16_t,
                                              uint16_t, DNSServiceQueryRecordReply, void*);
using SockFdFn = int (*)(DNSServiceRef);
using ProcessResultFn = DNSServiceErrorType (*)(DNSServiceRef);

// Written by dnssd_init and dnssd_register_airplay on the owner's thread; read by the
// pairing and "/device-info" on the servers' threads, which are already running then.
std::mutex deviceLock;
// Static storage, so the keys read as zeros until the first dnssd_init replaces them; every write
// and copy takes deviceLock.
unsigned char device_public_key[32];
unsigned char device_private_key[64];
// Each field is one byte longer than its longest text (17-character id, 64 hex digits, 63-byte
// name), so after zeroing, every copied text stays zero-terminated.
struct DeviceInfo {
  char deviceId[DNSSD_DEVICE_ID_SIZE];
  char publicKey[DNSSD_PUBLIC_KEY_TEXT_SIZE];
  char name[DNSSD_NAME_SIZE];
} deviceInfo;

template <typename F>
bool Resolve(HMODULE library, F& slot, const char* name) {
  // A missing name leaves the slot null and returns false, so the caller can combine the results.
  slot = reinterpret_cast<F>(GetProcAddress(library, name));
  return slot != nullptr;
}

std::string PublicKeyHex() {
  unsigned char key[32];
  unsigned char unused[64];
  // Goes through the locked copy, because dnssd_init may replace the keys while servers read them.
  // The private half is fetched and dropped.
  dnssd_copy_device_keys(key, unused);
  char* hex = hex_lower(key, 32);
  // The returned text is released with std::free; a null result gives an empty string.
  std::string text = hex ? hex : "";
  std::free(hex);
  return text;
}

// A DNS label holds at most 63 bytes; a longer name is refused by the service, so it is
// cut at a character boundary instead.
std::string ServiceName(const std::string& name) {
  return name.substr(0, utf8_cut_length(name.data(), name.size(), DNSSD_MAX_SERVICE_NAME));
}

}  // namespace

// Holds the function pointers resolved by dnssd_init and one reference per service. A null
// reference means that service is not registered, which Unregister and the re-registration paths
// rely on.
struct dnssd_t {
  HMODULE library = nullptr;
  logger* log = nullptr;
  RegisterFn DNSServiceRegister = nullptr;
  DeallocateFn DNSServiceRefDeallocate = nullptr;
  TxtCreateFn TXTRecordCreate = nullptr;
  TxtSetValueFn TXTRecordSetValue = nullptr;
  TxtGetLengthFn TXTRecordGetLength = nullptr;
  TxtGetBytesFn TXTRecordGetBytesPtr = nullptr;
  TxtDeallocateFn TXTRecordDeallocate = nullptr;
  DNSServiceRef raop_registration = nullptr;
  DNSServiceRef airplay_registration = nullptr;
};

namespace {

// Builds the TXT record from key/value pairs in order and registers the service; the
// reference is kept only when the service took it.
int Register(dnssd_t* d, DNSServiceRef* slot, const std::string& name, const char* type, unsigned short port,
             const char* const (*pairs)[2], size_t pairCount) {
  TXTRecordRef txt;
  d->TXTRecordCreate(&txt, 0, nullptr);
  for (size_t i = 0; i < pairCount; ++i) {
    const char* value = pairs[i][1];
    // Values are set without their zero byte, in the order of the pairs, so the TXT record lists
    // keys as the table does.
    d->TXTRecordSetValue(&txt, pairs[i][0], uint8_t(std::strlen(value)), value);
  }
  DNSServiceRef ref = nullptr;
  // The port goes in network byte order, as the dns_sd interface expects. Interface 0, null domain
  // and host, and no callback leave the choices to the service.
  DNSServiceErrorType result = d->DNSServiceRegister(&ref, 0, 0, name.c_str(), type, nullptr, nullptr, htons(port),
                                                     d->TXTRecordGetLength(&txt), d->TXTRecordGetBytesPtr(&txt),
                                                     nullptr, nullptr);
  // Released whatever the result, once the registration call has returned.
  d->TXTRecordDeallocate(&txt);
  if (result != kDNSServiceErr_NoError || !ref) {
    // A reference handed back with an error is released, so the slot stays null and the next
    // Unregister has nothing to do.
    if (ref) d->DNSServiceRefDeallocate(ref);
    logger_write(d->log, LOGGER_ERR, "dnssd: %s \"%s\" not announced: the DNS-SD service refused it (%d)", type,
                 name.c_str(), int(result));
    return DNSSD_REGISTRATION_REFUSED;
  }
  *slot = ref;
  return 0;
}

void Unregister(dnssd_t* d, DNSServiceRef* slot) {
  // Clearing the slot makes repeated withdrawals and dnssd_destroy after an unregister harmless.
  if (!d || !*slot) return;
  d->DNSServiceRefDeallocate(*slot);
  *slot = nullptr;
}

}  // namespace

dnssd_t* dnssd_init(int* error) {
  // *error reads 0 unless a failure below sets it.
  if (error) *error = 0;
  {
    // A fresh identity for every reception; the seed call ends the process itself when
    // the random source fails, so its result says nothing.
    unsigned char seed[32];
    mycrypt::ed25519_create_seed(seed);
    // The lock covers only the key write, so servers copying keys wait only for that step.
    std::lock_guard<std::mutex> lock(deviceLock);
    mycrypt::ed25519_create_keypair(device_public_key, device_private_key, seed);
  }
  dnssd_t* d = new (std::nothrow) dnssd_t();
  if (!d) {
    if (error) *error = DNSSD_ERROR_NOMEM;
    return nullptr;
  }
  d->library = LoadLibraryW(Utf8ToUtf16(kLibraryName).c_str());
  if (!d->library) {
    delete d;
    if (error) *error = DNSSD_ERROR_LIBNOTFOUND;
    return nullptr;
  }
  // Resolve is evaluated before "&& all" on every line, so each slot is tried even after a
  // failure, and all ends false if any is missing.
  bool all = Resolve(d->library, d->DNSServiceRegister, "DNSServiceRegister");
  all = Resolve(d->library, d->DNSServiceRefDeallocate, "DNSServiceRefDeallocate") && all;
  all = Resolve(d->library, d->TXTRecordCreate, "TXTRecordCreate") && all;
  all = Resolve(d->library, d->TXTRecordSetValue, "TXTRecordSetValue") && all;
  all = Resolve(d->library, d->TXTRecordGetLength, "TXTRecordGetLength") && all;
  all = Resolve(d->library, d->TXTRecordGetBytesPtr, "TXTRecordGetBytesPtr") && all;
  all = Resolve(d->library, d->TXTRecordDeallocate, "TXTRecordDeallocate") && all;
  if (!all) {
    FreeLibrary(d->library);
    delete d;
    if (error) *error = DNSSD_ERROR_PROCNOTFOUND;
    return nullptr;
  }
  // The logger is created only on success, after every failure path has returned.
  d->log = logger_create();
  return d;
}

void dnssd_destroy(dnssd_t* dnssd) {
  if (!dnssd) return;
  // Registrations are withdrawn before FreeLibrary, because Unregister calls into the library.
  Unregister(dnssd, &dnssd->raop_registration);
  Unregister(dnssd, &dnssd->airplay_registration);
  FreeLibrary(dnssd->library);
  logger_destroy(dnssd->log);
  delete dnssd;
}

int dnssd_register_raop(dnssd_t* dnssd, const char* name, unsigned short port, const unsigned char* hwaddr,
                        int hwaddr_length, int password) {
  if (!dnssd || !name) return -1;
  char hex[256];
  // Capped at 127 bytes so their hex text (two digits each, 254 characters) and its zero fit the
  // 256-byte buffer.
  if (hwaddr_length > 127 || hwaddr_hex_upper(hex, sizeof hex, hwaddr, hwaddr_length) < 0) return -1;
  // With a 6-byte address (12 digits), a name up to 242 bytes passes. The joined "HEX@name" is
  // then cut to 63 bytes by ServiceName anyway.
  if (std::strlen(hex) + std::strlen(name) >= 255) return -2;
  const std::string pk = PublicKeyHex();
  const char* const pairs[][2] = {
      {"txtvers", "1"},   {"ch", "2"},       {"cn", "0,1,3"},   {"et", "0,3,5"},
      {"sv", "false"},    {"da", "true"},    {"sr", "44100"},   {"ss", "16"},
      {"pw", password ? "true" : "false"},   {"vn", "3"},       {"tp", "UDP"},
      {"md", "0,1,2"},    {"vs", "220.68"},  {"sm", "false"},   {"ek", "1"},
      {"sf", "0x4"},      {"am", "AppleTV3,2"},                 {"pk", pk.c_str()},
  };
  // The earlier registration is withdrawn first, so a refused re-registration leaves the service
  // unannounced rather than announced under the old name.
  Unregister(dnssd, &dnssd->raop_registration);
  int result = Register(dnssd, &dnssd->raop_registration, ServiceName(std::string(hex) + "@" + name), "_raop._tcp",
                        port, pairs, std::size(pairs));
  // Register's 0 becomes 1 here, while DNSSD_REGISTRATION_REFUSED passes through unchanged.
  return result == 0 ? 1 : result;
}

int dnssd_register_airplay(dnssd_t* dnssd, const char* name, unsigned short port, const unsigned char* hwaddr,
                           int hwaddr_length) {
  // Six bytes at most, matching the 18-byte device id buffer (17 characters such as
  // a1:b2:c3:d4:e5:f6 plus a zero).
  if (!dnssd || !name || hwaddr_length < 0 || hwaddr_length > 6) return -1;
  char deviceId[DNSSD_DEVICE_ID_SIZE] = {};
  hwaddr_colon_lower(deviceId, sizeof deviceId, hwaddr, hwaddr_length);
  const std::string pk = PublicKeyHex();
  const std::string serviceName = ServiceName(name);
  {
    std::lock_guard<std::mutex> lock(deviceLock);
    // Zeroing first gives every copied text its terminator, since none fills its field.
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    std::memcpy(deviceInfo.deviceId, deviceId, std::strlen(deviceId));
    std::memcpy(deviceInfo.publicKey, pk.data(), pk.size());
    std::memcpy(deviceInfo.name, serviceName.data(), serviceName.size());
  }
  const char* const pairs[][2] = {
      {"rmodel", "Android1,0"},
      {"srcvers", "220.68"},
      {"deviceid", deviceId},
      {"features", "0x5A7FFFF7,0x1E"},
      {"model", "AppleTV3,2"},
      {"flags", "0x4"},
      {"pk", pk.c_str()},
      {"pi", "b08f5a79-db29-4384-b456-a4784d9e6055"},
      {"vv", "2"},
  };
  // As for RAOP, the old registration goes first. Here Register's 0 is returned as is.
  Unregister(dnssd, &dnssd->airplay_registration);
  return Register(dnssd, &dnssd->airplay_registration, serviceName, "_airplay._tcp", port, pairs, std::size(pairs));
}

void dnssd_unregister_raop(dnssd_t* dnssd) {
  if (dnssd) Unregister(dnssd, &dnssd->raop_registration);
}

void dnssd_unregister_airplay(dnssd_t* dnssd) {
  if (dnssd) Unregister(dnssd, &dnssd->airplay_registration);
}

void dnssd_get_device_info(dnssd_t*, char* device_id, char* public_key, char* name) {
  std::lock_guard<std::mutex> lock(deviceLock);
  // Copies strlen bytes with no terminator, so callers pass zeroed buffers of the header's sizes.
  // The record argument is unused.
  if (device_id) std::memcpy(device_id, deviceInfo.deviceId, std::strlen(deviceInfo.deviceId));
  if (public_key) std::memcpy(public_key, deviceInfo.publicKey, std::strlen(deviceInfo.publicKey));
  if (name) std::memcpy(name, deviceInfo.name, std::strlen(deviceInfo.name));
}

void dnssd_copy_device_keys(unsigned char public_key[32], unsigned char private_key[64]) {
  std::lock_guard<std::mutex> lock(deviceLock);
  // A null pointer skips that half, so a caller can fetch just one key.
  if (public_key) std::memcpy(public_key, device_public_key, sizeof device_public_key);
  if (private_key) std::memcpy(private_key, device_private_key, sizeof device_private_key);
}

// Example: the bytes 7 "phone-1" 5 "local" 0 decode to "phone-1.local." with length 14.
size_t dnssd_decode_ptr_name(const unsigned char* data, size_t length, char out[255]) {
  size_t used = 0;
  size_t at = 0;
  out[0] = '\0';
  while (data && at < length) {
    const size_t label = data[at];
    // A zero length ends the name. Top bits 11 mark a compression pointer, which this decoder does
    // not follow.
    if (label == 0 || (label & 0xC0) == 0xC0) break;
    // The test is safe because at < length here. A label claiming more bytes than remain stops
    // decoding.
    if (label > length - at - 1) break;
    // Each label takes its bytes plus a dot. Keeping used at 254 or less leaves out[254] free for
    // the terminator.
    if (used + label + 1 > 254) break;
    std::memcpy(out + used, data + at + 1, label);
    used += label;
    out[used++] = '.';
    at += label + 1;
  }
  out[used] = '\0';
  return used;
}

void dnssd_trim_host_name(char* name) {
  size_t length = std::strlen(name);
  while (length > 0 && name[length - 1] == '.') name[--length] = '\0';
  // "Phone-1.local." loses its dot (13 characters left), then ".local", leaving "Phone-1". A bare
  // ".local" (6 characters) is kept.
  if (length >= 7 && strcasecmp(name + length - 6, ".local") == 0) name[length - 6] = '\0';
}

namespace {

// Filled by QueryReply during processResult on the look-up's own thread, so it needs no lock.
struct LookupReply {
  bool answered = false;
  char name[255] = {};
};

void QueryReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType errorCode, const char*, uint16_t,
                uint16_t, uint16_t rdlen, const void* rdata, uint32_t, void* context) {
  // Errors and empty data are ignored, so answered is set only with decoded data. A later answer
  // overwrites the name.
  if (errorCode != kDNSServiceErr_NoError || !rdata || rdlen == 0) return;
  auto* reply = static_cast<LookupReply*>(context);
  dnssd_decode_ptr_name(static_cast<const unsigned char*>(rdata), rdlen, reply->name);
  reply->answered = true;
}

bool ReadIpv4(const char* text, unsigned parts[4]) {
  // Four decimal numbers below 256 and nothing else.
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + unsigned(*p++ - '0');
      if (++digits > 3) return false;
    }
    if (value > 255) return false;
    parts[i] = value;
    if (i < 3 && *p++ != '.') return false;
  }
  return *p == '\0';
}

}  // namespace

int dnssd_lookup_host_name(const char* address, char* name, int capacity, int timeout_ms) {
  if (!address || !name || capacity < 1) return -1;
  name[0] = '\0';
  unsigned a[4];
  if (!ReadIpv4(address, a)) return -1;
  char query[64];
  std::snprintf(query, sizeof query, "%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]);

  // The look-up holds its own library reference, so it needs no dnssd_t and can run on any thread.
  HMODULE library = LoadLibraryW(Utf8ToUtf16(kLibraryName).c_str());
  if (!library) return -1;
  QueryRecordFn queryRecord = nullptr;
  SockFdFn sockFd = nullptr;
  ProcessResultFn processResult = nullptr;
  DeallocateFn deallocate = nullptr;
  bool all = Resolve(library, queryRecord, "DNSServiceQueryRecord");
  all = Resolve(library, sockFd, "DNSServiceRefSockFD") && all;
  all = Resolve(library, processResult, "DNSServiceProcessResult") && all;
  all = Resolve(library, deallocate, "DNSServiceRefDeallocate") && all;
  if (!all) {
    FreeLibrary(library);
    return -1;
  }
  LookupReply reply;
  DNSServiceRef ref = nullptr;
  // The callback gets &reply, which lives on this stack until the reference is released below.
  if (queryRecord(&ref, 0, 0, query, kDNSServiceType_PTR, kDNSServiceClass_IN, &QueryReply, &reply) !=
          kDNSServiceErr_NoError ||
      !ref) {
    if (ref) deallocate(ref);
    FreeLibrary(library);
    return -1;
  }
  const SOCKET socket = SOCKET(sockFd(ref));
  // The steps are counted by the clock: the library's socket also wakes for its own
  // state changes, and each of those must not use up a whole step of the wait.
  const ULONGLONG start = GetTickCount64();
  // A negative or zero timeout never runs the loop. With 1000 ms and a quiet socket, the loop runs
  // about ten 100 ms steps.
  for (ULONGLONG waited = 0; !reply.answered && waited < ULONGLONG(std::max(timeout_ms, 0));
       waited = GetTickCount64() - start) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval step = {0, 100 * 1000};
    // The result is processed only when the socket is readable. A processing error ends the wait
    // at once.
    if (select(0, &readable, nullptr, nullptr, &step) > 0 && processResult(ref) != kDNSServiceErr_NoError) break;
  }
  // The reference is released before the library, after which the callback no longer touches
  // reply.
  deallocate(ref);
  FreeLibrary(library);
  // A reply that decoded to nothing counts as no answer.
  if (!reply.answered || reply.name[0] == '\0') return -1;
  dnssd_trim_host_name(reply.name);
  // capacity is at least 1 here. With capacity 1, the result is an empty name and 0.
  const size_t length = std::min(std::strlen(reply.name), size_t(capacity) - 1);
  std::memcpy(name, reply.name, length);
  name[length] = '\0';
  return 0;
}
