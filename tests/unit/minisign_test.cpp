// Minisign signatures made by the minisign program, checked by ours: both
// signature forms, the key id, the trusted comment, and what is not a key or signature.
#include "security/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/base64.h"
#include "unit/support/minisign_keys.h"

using namespace qv;
using namespace qv::testing;

namespace {

// Gives each test two fresh key pairs and the parsed public key of the first. The second pair
// serves as the wrong key.
class Minisign : public ::testing::Test {
 protected:
  // The skip comes first because the pairs need the installed program. A skip or a failed ASSERT
  // here keeps the test body from running, so the tests can rely on a usable key.
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(signer.ok());
    ASSERT_TRUE(other.ok());
    auto k = minisign::parse_public_key(signer.public_key_line());
    ASSERT_TRUE(k.ok()) << k.error();
    key = *k;
  }
  // ASSERT cannot be used in a function that returns a value, so a parse failure is recorded and
  // an empty signature is returned for the caller to go on with.
  minisign::Signature sig(const std::string& text) {
    auto s = minisign::parse_signature(text);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : minisign::Signature{};
  }
  MinisignKey signer, other;
  minisign::PublicKey key;
  // The explicit length of 21 keeps the NUL and the text after it. With the padding the message is
  // 70021 bytes, more than 64 KiB.
  const std::string message = std::string("a package\0with a NUL\n", 21) + std::string(70000, 'x');
};

TEST_F(Minisign, KeyForms) {
  // The key line, and the base64 of the whole key file, name the same key.
  auto whole = minisign::parse_public_key(base64_encode(signer.public_key_file()));
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->key, key.key);
  EXPECT_EQ(whole->key_id, key.key_id);
  EXPECT_EQ(key.key.size(), 32u);
  // The id minisign prints in the file's comment.
  EXPECT_NE(signer.public_key_file().find("minisign public key " + minisign::key_id_text(key.key_id)),
            std::string::npos);

  // A key whose id starts with a zero nibble, as minisign wrote it: the comment shows 15 digits.
  const std::string fixed_file =
      "untrusted comment: minisign public key 87271820E370707\n"
      "RWQHBzcOgnFyCFzGydsc8swWO4qfh3CxvOGwc2rIvobmYEnWr/x9llgr\n";
  // A fixed key is needed because a generated one has a random id, which starts with a zero digit
  // only about once in 16 runs.
  auto fixed = minisign::parse_public_key(base64_encode(fixed_file));
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(minisign::key_id_text(fixed->key_id), "87271820E370707");

  // The key file is accepted only when wrapped in base64, so its plain text belongs to the refused
  // forms. The two made-up keys have the right 42 bytes (2 for the algorithm, 8 for the id, 32 for
  // the key) but wrong algorithm letters, so length alone is not enough.
  for (std::string bad :
       {std::string(""), std::string("RWQ"), signer.public_key_file(),
        base64_encode(std::string("Ex") + std::string(40, 'k')), base64_encode(std::string(42, 'E')),
        signer.public_key_line().substr(0, 40), base64_encode("untrusted comment: x\nnot base64\n")}) {
    auto k = minisign::parse_public_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error(), "Not a minisign public key");
  }
}

TEST_F(Minisign, BothFormsVerifyAndTamperingIsCaught) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = signer.sign(message, "version 4.0.0", legacy);
    auto s = sig(text);
    EXPECT_EQ(s.prehashed, !legacy);
    EXPECT_EQ(s.trusted_comment, "version 4.0.0");
    EXPECT_TRUE(minisign::verify(key, s, message).ok());

    std::string tampered = message;
    // Flips one bit in the middle and keeps the length, so only the content can give the change
    // away.
    tampered[tampered.size() / 2] ^= 1;
    struct Case {
      const char* what;
      minisign::Signature sig;
      std::string message;
      // The expected text shows which check fails. A foreign key is reported by its id, not as a
      // signature that does not verify. An edited trusted comment leaves the message's own
      // signature intact and fails only the second signature, which covers the comment.
      std::string error;
    } cases[] = {
        {"a changed byte", s, tampered, "The signature does not verify"},
        {"a cut message", s, message.substr(0, message.size() - 1), "The signature does not verify"},
        {"another key", sig(other.sign(message, "version 4.0.0", legacy)), message,
         "The signature was made with another key (key id " + minisign::key_id_text(sig(other.sign(message)).key_id) +
             ", expected " + minisign::key_id_text(key.key_id) + ")"},
        {"an edited trusted comment", sig(with_trusted_comment(text, "version 9.9.9")), message,
         "The signature's trusted comment does not verify"},
    };
    for (const auto& c : cases) {
      auto st = minisign::verify(key, c.sig, c.message);
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error(), c.error) << c.what;
    }
  }
}

TEST_F(Minisign, FilesAreReadFromTheirStart) {
  TempDir dir;
  const auto path = dir / "package";
  std::ofstream(path, std::ios::binary) << message;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moves the position away from the start. All the calls below share this descriptor, so each one
  // has to begin at byte 0 by itself, wherever the last one stopped.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  // The last argument limits the file size for legacy signatures only, so a limit of 0 does not
  // stop a prehashed one.
  EXPECT_TRUE(minisign::verify_fd(key, sig(signer.sign(message)), fd, 0).ok());
  auto legacy = sig(signer.sign(message, "c", true));
  // The limit is inclusive: a file of exactly that size is accepted, and one byte less in the
  // limit refuses it.
  EXPECT_TRUE(minisign::verify_fd(key, legacy, fd, message.size()).ok());
  auto too_big = minisign::verify_fd(key, legacy, fd, message.size() - 1);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "The file is too large for a legacy signature");
  auto other_file = minisign::verify_fd(key, sig(signer.sign(message + "!")), fd, 0);
  ASSERT_FALSE(other_file.ok());
  EXPECT_EQ(other_file.error(), "The signature does not verify");
  ::close(fd);
}

TEST_F(Minisign, MalformedSignatureFiles) {
  const std::string good = signer.sign(message);
  std::vector<std::string> lines;
  // Splits at newlines without adding an empty line after a final one. If the last line has no
  // newline, nl is npos and substr takes the rest.
  for (size_t at = 0; at < good.size();) {
    size_t nl = good.find('\n', at);
    lines.push_back(good.substr(at, nl - at));
    at = nl == std::string::npos ? good.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> l) {
    std::string out;
    for (auto& s : l) out += s + "\n";
    return out;
  };
  // CR LF line ends read the same.
  EXPECT_TRUE(
      minisign::verify(key, sig(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3]), message).ok());
  // The decoded line is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  // Cutting it to 73 is therefore one byte short, as 63 is for the global signature, and changing
  // byte 1 alters only the algorithm.
  auto raw = *base64_decode(lines[1]);
  std::string other_alg = raw;
  other_alg[1] = 'x';
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "Not a minisign signature"},
      {"three lines", join({lines[0], lines[1], lines[2]}), "Not a minisign signature"},
      {"no untrusted comment", join({"comment", lines[1], lines[2], lines[3]}), "Not a minisign signature"},
      {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]}), "Not a minisign signature"},
      {"bad base64", join({lines[0], lines[1] + "*", lines[2], lines[3]}), "Not a minisign signature"},
      {"short signature", join({lines[0], base64_encode(raw.substr(0, 73)), lines[2], lines[3]}),
       "Not a minisign signature"},
      {"short global signature", join({lines[0], lines[1], lines[2], base64_encode(std::string(63, 's'))}),
       "Not a minisign signature"},
      {"unknown algorithm", join({lines[0], base64_encode(other_alg), lines[2], lines[3]}),
       "The signature uses an unknown algorithm"},
  };
  // A well-formed signature of an unknown kind gets a message of its own, while every broken
  // layout shares the general one.
  for (const auto& c : cases) {
    auto s = minisign::parse_signature(c.text);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }
}

}  // namespace
