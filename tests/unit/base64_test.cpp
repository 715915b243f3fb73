// Standard base64 both ways, and what the strict decoder refuses.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace qv;

TEST(Base64, RoundTripsAndKnownTexts) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecoderRefusesWhatIsNotPaddedBase64) {
  // Zh== and Zm9= have a correct length and padding but leave set bits after the last whole byte:
  // h is 33, or 100001, and only its top two bits count, so Zg== is the one accepted spelling of
  // "f".
  for (const char* bad :
       {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}
