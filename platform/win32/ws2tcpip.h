// Winsock's address helpers (getaddrinfo, getnameinfo, inet_pton, inet_ntop, IPv6
// structures): on this platform they come with winsock2.h.
#pragma once

#include "win32/winsock2.h"
