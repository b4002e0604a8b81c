#include <gtest/gtest.h>

#include "internal/platform/net.h"

namespace tarvex::platform {
namespace {

// Wine fills its "ROOT" store from the host's trusted certificates, as
// Windows fills it from its own program; either way it is never empty.
TEST(NetTest, RootStoreCertificatesAreRead) {
  auto certs = SystemRootCertificates();
  ASSERT_FALSE(certs.empty());
  for (const auto& der : certs) {
    ASSERT_GT(der.size(), 100u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // a DER sequence
  }
}

}  // namespace
}  // namespace tarvex::platform
