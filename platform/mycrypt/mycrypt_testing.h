// Test hooks of the crypto layer. Only tests include this header.
#pragma once

namespace mycrypt_testing {

// While set, the random source reports failure (to test that the process ends).
void FailRandomSource(bool fail);

// The k-th call of curve25519_donna from now fails as a failing library would (-1, the
// output zero-filled); 0: none.
void FailCurve25519(int k);

}  // namespace mycrypt_testing
