// The entry point of a test program that needs an X display but not the
// toolkit: a private X server, started once the tests are to run.
#include <gtest/gtest.h>

#include "xserver.h"

int main(int argc, char **argv) {
  xserver::rerun_wrapped(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!xserver::start()) return 1;
  return RUN_ALL_TESTS();
}
