// Releases a COM reference and forgets the pointer; a null pointer is left alone.
#pragma once

template <class T>
void SafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}
