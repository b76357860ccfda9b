/*
 * Gives hresult_error a readable message and turns failing HRESULTs into thrown errors;
 * init_apartment succeeds or throws according to the test hook set through winrt_testing.
 */
#include <cstdio>

#include "winrt/winrt_internal.h"

namespace winrt {

hstring hresult_error::message() const {
  // A message given with the error wins over the built-in texts.
  if (!message_.empty()) return message_;
  switch (uint32_t(code_)) {
    case 0x80004005u: return u"Unspecified error";
    case 0x80070057u: return u"The parameter is incorrect.";
    case 0x8007000Eu: return u"Not enough memory resources are available to complete this operation.";
    case 0x80004003u: return u"Invalid pointer";
    case 0x80070005u: return u"Access is denied.";
    case 0x800700B7u: return u"Cannot create a file when that file already exists.";
    case 0x80000013u: return u"The object has been closed.";
    case 0x8000000Eu: return u"A method was called at an unexpected time.";
    case 0x800704C7u: return u"The operation was canceled by the user.";
    case 0xC00D36C4u: return u"The byte stream type of the given URL is unsupported.";
    default: break;
  }
  char text[64];
  // Any other code prints as "Error 0x" followed by eight upper-case hex digits.
  std::snprintf(text, sizeof text, "Error 0x%08X", unsigned(code_));
  return Utf8ToUtf16(text);
}

void check_hresult(HRESULT hr) {
  if (FAILED(hr)) throw hresult_error(hr);
}

void init_apartment(apartment_type) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(winrt_impl::TestHooks().mutex);
    hr = winrt_impl::TestHooks().apartmentFailure;
  }
  check_hresult(hr);
}

}  // namespace winrt
