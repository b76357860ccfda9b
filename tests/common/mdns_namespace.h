// main() of a test program whose tests need avahi-daemon: the program runs itself again
// through mdns_namespace.sh (a private network namespace with its own bus and daemon),
// so the whole binary and each single test work the same way. Listing the tests needs
// no daemon and stays outside.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

inline bool InsideMdnsNamespace() { return std::getenv("LUMORA_MDNS_NAMESPACE") != nullptr; }

inline int MdnsTestMain(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !InsideMdnsNamespace()) {
    static const char script[] = LUMORA_SOURCE_DIR "/tests/common/mdns_namespace.sh";
    std::vector<char*> args{const_cast<char*>(script), const_cast<char*>("/proc/self/exe")};
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      args[1] = exe;
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script, args.data());
    return 97;  // the script could not be started
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
