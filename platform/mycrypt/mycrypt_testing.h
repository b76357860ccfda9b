// Test hooks of the crypto layer. Only tests include this header.
#pragma once

namespace mycrypt_testing {

// While set, the random source reports failure (to test that the process ends).
void FailRandomSource(bool fail);

}  // namespace mycrypt_testing
