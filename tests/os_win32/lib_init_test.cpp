// The layer's start and end in a process, and what it takes from the environment.
#include "tests/os_win32/transport_test_support.h"

using transport::layer;

namespace {

// Starts and ends the layer and looks at its process-wide state after each call. A shutdown is
// final: a later OS_LibInit returns 0 but opens no completion port, so each test needs a process
// in which the layer has not run yet.
TEST(LibInit, SecondCallReturnsAtOnce) {
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  HANDLE port = layer.completionPort.get();
  EXPECT_NE(port, nullptr);
  EXPECT_TRUE(layer.layerInitialized);
  EXPECT_EQ(layer.listenType, 0) << "a test program has no inherited endpoint";
  EXPECT_EQ(OS_LibInit(nullptr), 0);
  EXPECT_EQ(layer.completionPort.get(), port);
}

TEST(LibInit, AfterShutdownDoesNothing) {
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  EXPECT_EQ(OS_LibShutdown(), 0);
  EXPECT_FALSE(layer.completionPort.valid());
  EXPECT_EQ(OS_LibInit(nullptr), 0);
  EXPECT_FALSE(layer.completionPort.valid());
  EXPECT_EQ(OS_LibShutdown(), SOCKET_ERROR) << "a second shutdown touches nothing";
}

TEST(LibInit, TakesImpersonationAndTheAcceptLockFromTheEnvironment) {
  // Both variables are set before OS_LibInit, which takes them over into the layer's state. The
  // number 1234 becomes the lock's handle value as it stands, without a check that such a handle
  // exists.
  _putenv("_FCGI_NTAUTH_IMPERSONATE_=1");
  _putenv("_FCGI_MUTEX_=1234");
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  EXPECT_TRUE(layer.impersonationEnabled);
  EXPECT_EQ(layer.acceptLock.get(), reinterpret_cast<HANDLE>(1234));
  (void)layer.acceptLock.release();  // no mutex of this process
}

TEST(LibInit, ImpersonationZeroInTheEnvironmentLeavesItOff) {
  _putenv("_FCGI_NTAUTH_IMPERSONATE_=0");
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  EXPECT_FALSE(layer.impersonationEnabled);
  EXPECT_FALSE(layer.acceptLock.valid());
}

}  // namespace
