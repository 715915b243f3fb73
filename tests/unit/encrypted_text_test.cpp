// Encrypted text: known answers computed by the openssl command line, and the
// decryption errors in the order the checks run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/fs.h"
#include "core/subprocess.h"
#include "security/encrypted_text.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

using namespace qv;

namespace {

// Checks encrypt_text and decrypt_text against the openssl command, each handling what the other
// produced, so a mistake shared by both functions still shows. The stored form is the IV as 32 hex
// digits, a colon, and the AES-256-CBC ciphertext in hex, with the SHA-256 of the passphrase as
// the key. The error table builds damaged texts with the same command, and the remaining tests
// look at the randomness and shape of IVs and passphrases. The openssl command has to be installed
// for the tests that use it.
const std::string kPass = "quorvane-test-pass-22c";      // 22 characters
const std::string kPass2 = "p@ss \"q\" \\ x:y;z{}[]!?";  // 22 characters, punctuation included

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The bytes are read as unsigned, since a negative char would index outside the digit table. C3
  // gives 'c' (12) and then '3'.
  for (unsigned char c : bytes) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Expects hex digits only: stoi throws when a pair does not start with one, and a single digit
// left at the end is dropped. Writing the bound as i + 1 also keeps an empty input from wrapping
// below zero.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The openssl command line as the independent reference.
class OpensslCli {
 public:
  std::string key_hex(const std::string& passphrase) {
    // The passphrase goes through a file so that exactly its bytes are hashed, with no newline
    // added.
    qv::testing::write(dir_ / "pass", passphrase);
    auto r = run_process({"openssl", "dgst", "-sha256", "-r", (dir_ / "pass").string()});
    EXPECT_TRUE(r && r->success());
    // With -r the line starts with the digest, whose 32 bytes take 64 hex digits, followed by the
    // file name.
    return r ? r->out.substr(0, 64) : "";
  }
  // AES-256-CBC; `pad` false leaves the caller's bytes unpadded.
  std::string run(bool decrypt, const std::string& passphrase, const std::string& iv_hex, const std::string& in,
                  bool pad = true) {
    qv::testing::write(dir_ / "in", in);
    std::vector<std::string> argv = {"openssl",
                                     "enc",
                                     decrypt ? "-d" : "-e",
                                     "-aes-256-cbc",
                                     "-K",
                                     key_hex(passphrase),
                                     "-iv",
                                     iv_hex,
                                     "-in",
                                     (dir_ / "in").string(),
                                     "-out",
                                     (dir_ / "out").string()};
    // Without padding openssl accepts only whole blocks of 16 bytes. In return the caller decides
    // the final bytes, which is how the padding errors below are made.
    if (!pad) argv.push_back("-nopad");
    auto r = run_process(argv);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    // The marker keeps a missing output file apart from an empty one, which is a valid result for
    // an empty text.
    return read_file(dir_ / "out").value_or("<none>");
  }

 private:
  qv::testing::TempDir dir_;
};

}  // namespace

TEST(EncryptedText, KnownAnswersBothWays) {
  OpensslCli cli;
  std::string big;
  // Ten entries of 8 bytes and ninety of 9 make 890 bytes, enough to chain 56 blocks.
  for (int i = 0; i < 100; ++i) big += "{\"k\":" + std::to_string(i) + "},";
  // The lengths 15, 16 and 17 lie around the block size, where the amount of padding changes.
  struct Case {
    std::string plain;
    std::string pass;
    std::string iv;
  } cases[] = {
      {"", kPass, "000102030405060708090a0b0c0d0e0f"},
      {"a", kPass, "ffeeddccbbaa99887766554433221100"},
      {std::string(15, 'x'), kPass, "0123456789abcdef0123456789abcdef"},
      {std::string(16, 'y'), kPass, "00000000000000000000000000000000"},
      {std::string(17, 'z'), kPass2, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"Grüße, 日本, 🙂", kPass2, "5555555555555555aaaaaaaaaaaaaaaa"},
      {"{\"accessToken\":\"a\",\"expiresAt\":null,\"refreshToken\":\"r\",\"user\":{\"email\":\"x@y.z\"}}", kPass,
       "1111111111111111222222222222222f"},
      {big, kPass, "deadbeefdeadbeefdeadbeefdeadbeef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain.substr(0, 20));
    // The reference's ciphertext decrypts to the text.
    std::string stored = c.iv + ":" + hex(cli.run(false, c.pass, c.iv, c.plain));
    auto plain = decrypt_text(stored, c.pass);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, c.plain);
    // Upper-case digits read the same.
    std::string upper = stored;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(decrypt_text(upper, c.pass).value(), c.plain);

    // Our text: lower-case hex, the stated length, and the reference decrypts it.
    std::string ours = encrypt_text(c.plain, c.pass);
    // Padding always adds 1 to 16 bytes, so a text that fills its last block gets another one: 15
    // bytes make 1 block, 16 make 2.
    const size_t blocks = c.plain.size() / 16 + 1;
    // This has to stop the test on a mismatch, because the lines below cut the text at position
    // 32.
    ASSERT_EQ(ours.size(), 32 + 1 + 32 * blocks);
    EXPECT_EQ(ours[32], ':');
    EXPECT_TRUE(std::all_of(ours.begin(), ours.end(),
                            [](char ch) { return ch == ':' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f'); }));
    EXPECT_EQ(cli.run(true, c.pass, ours.substr(0, 32), unhex(ours.substr(33))), c.plain);
    // Another passphrase never gives the text back.
    auto other = decrypt_text(ours, c.pass == kPass ? kPass2 : kPass);
    // A wrong key can by chance leave valid padding and valid UTF-8, so success is allowed as long
    // as the text differs.
    EXPECT_TRUE(!other.ok() || *other != c.plain);
  }
}

TEST(EncryptedText, EveryEncryptionDrawsANewIv) {
  std::set<std::string> ivs;
  for (int i = 0; i < 20; ++i) {
    std::string t = encrypt_text("same text", kPass);
    ivs.insert(t.substr(0, 32));
    EXPECT_EQ(decrypt_text(t, kPass).value(), "same text");
  }
  EXPECT_EQ(ivs.size(), 20u);
  // Even an empty text has one block, all of it padding: 32 + 1 + 32 = 65.
  EXPECT_EQ(encrypt_text("", kPass).size(), 65u);
  EXPECT_EQ(encrypt_text(std::string(16, 'a'), kPass).size(), 33u + 64u);
  EXPECT_EQ(encrypt_text(std::string(15, 'a'), kPass).size(), 33u + 32u);
}

TEST(EncryptedText, ErrorsInTheOrderOfTheChecks) {
  OpensslCli cli;
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  // Encrypts `bytes` under the fixed IV so that decrypt_text meets exactly them. With `pad` false
  // they must fill whole blocks, and their end is then read as the padding.
  auto raw = [&](const std::string& bytes, bool pad) { return iv + ":" + hex(cli.run(false, kPass, iv, bytes, pad)); };
  // One byte short of a block, so the byte appended to it becomes the padding length. 0 and 0x11
  // (17) both lie outside the range 1 to 16.
  const std::string block15 = std::string(15, 'a');
  // Order shows where a text breaks two rules: "00:abc" has a short IV and an odd second segment,
  // and the hex error wins. In the UTF-8 cases the byte count covers the part that could still
  // have begun a character: F0 9F 99 before an x gives 3, but E0 80 gives 1, since 80 cannot
  // follow E0. A sequence cut off by the end of the text is called incomplete instead.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // 1. exactly two segments at ":"
      {"", "Invalid encrypted text format"},
      {"abc", "Invalid encrypted text format"},
      {iv + ":00:00", "Invalid encrypted text format"},
      {"::", "Invalid encrypted text format"},
      {" " + iv + ":", "Odd number of digits"},  // nothing is trimmed
      // 2. hex: odd length before characters, the first segment before the second
      {"abc:zz", "Odd number of digits"},
      {"zz:abc", "Invalid character 'z' at position 0"},
      {"0g" + std::string(30, '0') + ":00", "Invalid character 'g' at position 1"},
      {iv + ":abc", "Odd number of digits"},
      {iv + ":0\n", "Invalid character '\\n' at position 1"},
      {iv + ":\r0", "Invalid character '\\r' at position 0"},
      {iv + ":00\t", "Odd number of digits"},
      {iv + ":00\t\t", "Invalid character '\\t' at position 2"},
      {iv + ":'0", "Invalid character '\\'' at position 0"},
      {iv + ":0\\", "Invalid character '\\\\' at position 1"},
      {iv + ":\"0", "Invalid character '\"' at position 0"},
      {iv + ":0\x01", "Invalid character '\\u{1}' at position 1"},
      {iv + ":\x7f"
            "0",
       "Invalid character '\\u{7f}' at position 0"},
      {iv + ":\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},  // the byte C3 taken as U+00C3
      {iv + ":0\xa0", "Invalid character '\\u{a0}' at position 1"},      // no-break space
      {iv + ":\xad"
            "0",
       "Invalid character '\\u{ad}' at position 0"},  // soft hyphen
      {iv + ":\xff"
            "0",
       "Invalid character '\xc3\xbf' at position 0"},
      {iv + ":00 ", "Odd number of digits"},
      {iv + ":00 x", "Invalid character ' ' at position 2"},
      // 3. the IV is 16 bytes (after both segments decoded)
      {std::string(30, '0') + ":00", "Invalid IV length"},
      {":00", "Invalid IV length"},
      {"00:", "Invalid IV length"},
      {"00:abc", "Odd number of digits"},
      // 5. whole blocks
      {iv + ":", "UnpadError"},
      {iv + ":" + std::string(34, '0'), "UnpadError"},
      {iv + ":" + std::string(30, '0'), "UnpadError"},
      // 6. padding
      {raw(block15 + std::string(1, '\0'), false), "UnpadError"},
      {raw(block15 + std::string(1, '\x11'), false), "UnpadError"},
      {raw(std::string(14, 'a') + "\x03\x02", false), "UnpadError"},
      {raw(std::string(13, 'a') + "\x03\x02\x03", false), "UnpadError"},
      // 7. UTF-8 of the plaintext
      {raw("ab\xff", true), "invalid utf-8 sequence of 1 bytes from index 2"},
      {raw("ab\xe2\x82", true), "incomplete utf-8 byte sequence from index 2"},
      {raw("\xf0\x9f\x99x", true), "invalid utf-8 sequence of 3 bytes from index 0"},
      {raw("ok\xe0\x80\x80", true), "invalid utf-8 sequence of 1 bytes from index 2"},
      {raw("\xed\xa0\x80", true), "invalid utf-8 sequence of 1 bytes from index 0"},
      {raw("\xe2\x82x", true), "invalid utf-8 sequence of 2 bytes from index 0"},
      {raw("\xc0\xaf", true), "invalid utf-8 sequence of 1 bytes from index 0"},
      {raw("a\xf4\x90\x80\x80", true), "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_text(c.text, kPass);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Valid padding with these bytes decrypts.
  EXPECT_EQ(decrypt_text(raw(std::string(14, 'a') + "\x02\x02", false), kPass).value(), std::string(14, 'a'));
  // Sixteen bytes of value 16 are a block made of padding alone, which leaves an empty text.
  EXPECT_EQ(decrypt_text(raw(std::string(16, '\x10'), false), kPass).value(), "");
}

TEST(EncryptedText, RandomPassphrases) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = random_passphrase();
    ASSERT_EQ(p.size(), kPassphraseLength);
    // The parameter is unsigned because isalnum is undefined for negative values.
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isalnum(c); })) << p;
    seen.insert(p);
  }
  // A set drops duplicates, so 50 entries mean that no passphrase came twice.
  EXPECT_EQ(seen.size(), 50u);
}
