// The main of every daemon process test binary: the daemons, the server and
// the clients of every case talk on the loopback of a network namespace of
// the binary's own.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr,
                 "registryd_process_test: needs root for a network "
                 "namespace of its own\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
