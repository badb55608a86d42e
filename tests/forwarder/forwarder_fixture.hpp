// Test fixture: a fresh real forwarder per test, and bare clients connected to it.
#pragma once
#include "tests/common/forwarder_process.hpp"
#include "tests/forwarder/raw_client.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace fwdtest {

class ForwarderTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(fwd.ok()) << fwd.log(); }
  std::unique_ptr<RawClient> client()
  {
    auto c = std::make_unique<RawClient>(fwd.socketPath());
    EXPECT_TRUE(c->connected());
    return c;
  }
  ForwarderProcess fwd;
};

} // namespace fwdtest
