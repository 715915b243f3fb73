// The ordering of version texts that decides whether an update is newer.
#include "core/version.h"

#include <gtest/gtest.h>

#include <optional>

using namespace qv;

// Runs a table of text pairs through compare_versions, forwards and, where an order exists,
// swapped, so a result that depends on argument side fails. The calls share no state, so rows can
// be added in any order.
TEST(Version, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    // Exactly 1, 0 or -1, since the checks compare values and not just signs; nullopt means the
    // pair has no order because a is malformed. Numeric parts compare as numbers: beta.2 against
    // beta.11 gives -1, though as text "2" sorts after "11".
    std::optional<int> order;
  } cases[] = {
      {"4.0.0", "3.9.9", 1},
      {"3.9.9", "3.9.9", 0},
      {"3.9.10", "3.9.9", 1},
      {"3.10.0", "3.9.99", 1},
      {"10.0.0", "9.99.99", 1},
      {"v4.0.0", "4.0.0", 0},
      {"4.0.0+build.7", "4.0.0", 0},
      {"4.0.0-rc.1", "4.0.0", -1},
      {"4.0.0-alpha", "4.0.0-alpha.1", -1},
      {"4.0.0-alpha.1", "4.0.0-alpha.beta", -1},
      {"4.0.0-alpha.beta", "4.0.0-beta", -1},
      {"4.0.0-beta.2", "4.0.0-beta.11", -1},
      {"4.0.0-rc.1", "3.9.9", 1},
      {"18446744073709551615.0.0", "1.0.0", 1},
      {"4.0", "3.9.9", std::nullopt},
      {"4.0.0.0", "3.9.9", std::nullopt},
      {"04.0.0", "3.9.9", std::nullopt},
      {"4.0.0-", "3.9.9", std::nullopt},
      {"4.0.0-01", "3.9.9", std::nullopt},
      {"4.0.0-a..b", "3.9.9", std::nullopt},
      {"4.0.0+", "3.9.9", std::nullopt},
      {"4.0.x", "3.9.9", std::nullopt},
      {" 4.0.0", "3.9.9", std::nullopt},
      {"", "3.9.9", std::nullopt},
      {"18446744073709551616.0.0", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Skipped for nullopt, which has no value to negate, so malformed texts are tried only as the
    // first argument.
    if (c.order) { EXPECT_EQ(compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a; }
  }
  // The build's own version is a version text.
  EXPECT_EQ(compare_versions(kAppVersion, kAppVersion), 0);
}
