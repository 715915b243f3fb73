// Known answers of the digests, in one pass and fed in pieces.
#include "security/digest.h"

#include <gtest/gtest.h>

#include <string>

using namespace qv;

// Each case is hashed twice against the same hex: its whole input handed to digest_bytes at once,
// and a Digest object fed one character at a time before finish. For an empty input the loop never
// runs, so that case covers a finish with no update before it.
TEST(Digest, KnownAnswers) {
  struct Case {
    DigestKind kind;
    std::string in;
    std::string hex;
  } cases[] = {
      {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::Blake2b512, "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925"
       "a"
       "b92386edd4009923"},
      {DigestKind::Blake2b512, "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b75"
       "5"
       "d56f701afe9be2ce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(digest_bytes(c.kind, c.in)), c.hex) << c.in;
    Digest pieces(c.kind);
    for (char ch : c.in) pieces.update(std::string_view(&ch, 1));
    EXPECT_EQ(to_hex(pieces.finish()), c.hex) << c.in;
  }
  EXPECT_EQ(sha256_hex("abc"), cases[0].hex);
  // The length of 4 is given because a plain literal would end at its leading zero byte.
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}
