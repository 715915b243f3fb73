#pragma once
// The account service pointed at the loopback stand-in, in a home of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "services/account_service.h"
#include "unit/support/https_stub.h"
#include "unit/support/temp_dir.h"

namespace qv::testing {

// The desktop key the service is given and every request must carry.
inline const std::string kStubApiKey = "K1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W3x4Y5z6A7b8C9d0E1f2";

class AccountStubTest : public ::testing::Test {
 protected:
  // A SNAP variable would make this run look like a store install.
  void SetUp() override { unsetenv("SNAP"); }

  TempDir home;
  ScopedHome scoped{home.path()};
  HttpsStub stub;
  AccountService svc{stub.base_url(), kStubApiKey, HttpsStub::ca_file()};
};

}  // namespace qv::testing
