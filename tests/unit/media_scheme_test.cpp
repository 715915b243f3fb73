/*
 * Checks how a media address turns into an answer: the address becomes a path, the path gives a
 * MIME type and a yes or no by its extension, a Range header gives a span of bytes, and these make
 * up a status with ordered headers. The first tests feed tables of text to these steps one at a
 * time. The later ones go through open_media_answer with real files in a temporary folder, then
 * read the returned descriptor at the offset and length its head names. A served answer carries an
 * open descriptor that the test closes; a refused one carries -1 and writes a line to stderr.
 */
#include "media_server/media_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "unit/support/temp_dir.h"

namespace qv {
namespace {

// The prefix comes off, the rest is percent-decoded twice, and the result starts with one slash.
// In "a%252541.png" the first pass gives "a%2541.png" and the second "a%41.png", where decoding
// stops. A "+" stays a plus, and an escape that is cut short or not hexadecimal stays as written
// instead of failing the whole address.
TEST(MediaScheme, ResolvesPaths) {
  struct Case {
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"http://media.localhost/C:/Users/a/b.png", "/C:/Users/a/b.png"},
      {"media://localhost/C:/Users/a/b.png", "/C:/Users/a/b.png"},
      {"https://media.localhost/home/u/v.mp4", "/home/u/v.mp4"},
      {"http://media.localhost/C%3A/Users/a%20b.PNG", "/C:/Users/a b.PNG"},
      {"media://localhost/home/a/x%2520y.png", "/home/a/x y.png"},  // encoded twice, decoded twice
      {"media://localhost/tmp/a%2541.png", "/tmp/aA.png"},          // a%41 decodes again, never a third time
      {"media://localhost/tmp/a%252541.png", "/tmp/a%41.png"},
      {"media:///localhost/x.png", "/x.png"},  // "media://", then "/localhost"
      {"media:localhost/x.png", "/x.png"},
      {"media://localhost//home/a.png", "/home/a.png"},  // every leading slash, then one
      {"media://localhost/home/a%2Fb.png", "/home/a/b.png"},
      {"http://media.localhost/C:/a.png?v=2", "/C:/a.png?v=2"},  // the query is part of the name
      {"media://localhost/a+b.png", "/a+b.png"},
      {"media://localhost/%ZZ.png", "/%ZZ.png"},
      {"media://localhost/%4", "/%4"},
      {"media://localhost/%FF.png", "/\xEF\xBF\xBD.png"},  // invalid UTF-8 becomes U+FFFD
      {"/home/plain.png", "/home/plain.png"},              // no prefix
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_media_path(c.uri), c.path) << c.uri;
}

// The type follows the text after the last dot of the last path part, whatever its case. In
// "/a.png/b" the dot belongs to a folder, and in "/a/.png" it only starts a hidden name, so
// neither has an extension. Everything unrecognised falls back to image/jpeg, so that answer does
// not prove the file is a JPEG.
TEST(MediaScheme, MimeByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/a/b.png", "image/png"},        {"/a/b.PNG", "image/png"},       {"/a/b.gif", "image/gif"},
      {"/a/b.webp", "image/webp"},      {"/a/b.avif", "image/avif"},     {"/a/b.svg", "image/svg+xml"},
      {"/a/b.mp4", "video/mp4"},        {"/a/b.webm", "video/webm"},     {"/a/b.MOV", "video/quicktime"},
      {"/a/b.mkv", "video/x-matroska"}, {"/a/b.pdf", "application/pdf"}, {"/a/b.jpg", "image/jpeg"},
      {"/a/b.heic", "image/jpeg"},      {"/a/b.tiff", "image/jpeg"},     {"/a/b.avi", "image/jpeg"},
      {"/a/noext", "image/jpeg"},       {"/a/.png", "image/jpeg"},       {"/a.png/b", "image/jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_mime_type(c.path), c.mime) << c.path;
}

// This check has to stand apart from the MIME type: media_mime_type answers image/jpeg even for a
// name without an extension, so it can never say no. A hidden name and a name ending in a dot both
// count as having no extension here.
TEST(MediaScheme, ServesOnlyMediaExtensions) {
  EXPECT_TRUE(media_extension_allowed("/a/b.JPG"));
  EXPECT_TRUE(media_extension_allowed("/a/b.vob"));
  EXPECT_TRUE(media_extension_allowed("/a/b.pdf"));
  EXPECT_FALSE(media_extension_allowed("/home/u/.ssh/id_rsa"));
  EXPECT_FALSE(media_extension_allowed("/a/notes.txt"));
  EXPECT_FALSE(media_extension_allowed("/a/.png"));
  EXPECT_FALSE(media_extension_allowed("/a/b."));
}

TEST(MediaScheme, Ranges) {
  struct Case {
    const char* header;
    std::uint64_t len;
    bool ranged;
    // Both ends are inclusive, so 100 to 199 is 100 bytes. In rows with ranged false the two zeros
    // are filler and are not compared.
    std::uint64_t start, end;
  };
  // The text after "bytes=" is split at every dash and only the first two pieces count: "1-2-3"
  // gives 1 and 2. A piece that is no number falls back to its default, 0 for the start and the
  // last byte for the end, so "5-x" reads as 5 to 999. A suffix counts back from the length: 1000
  // - 500 starts at 500, while "-0" would start at 1000, past the last byte, and gives no range.
  const Case cases[] = {
      {"bytes=0-", 1000, true, 0, 999},
      {"bytes=100-199", 1000, true, 100, 199},
      {"bytes=900-5000", 1000, true, 900, 999},  // clamped to the end
      {"bytes=999-", 1000, true, 999, 999},      // the last byte
      {"bytes=-500", 1000, true, 500, 999},      // suffix: the last 500 bytes
      {"bytes=-5000", 1000, true, 0, 999},       // suffix longer than the file
      {"bytes=-0", 1000, false, 0, 0},
      {"bytes=-", 1000, true, 0, 999},
      {"bytes=1000-", 1000, false, 0, 0},  // past the end: the whole file
      {"bytes=2000-3000", 1000, false, 0, 0},
      {"bytes=200-100", 1000, false, 0, 0},
      {"Bytes=0-5", 1000, false, 0, 0},
      {"items=0-5", 1000, false, 0, 0},
      {"bytes=0-10,20-30", 1000, true, 0, 999},  // the second part is no number
      {"bytes=+5-+9", 1000, true, 5, 9},
      {"bytes=abc-10", 1000, true, 0, 10},
      {"bytes=5-x", 1000, true, 5, 999},
      {"bytes= 5-9", 1000, true, 0, 9},
      {"bytes=99999999999999999999-", 1000, true, 0, 999},  // overflow reads as 0
      {"bytes=1-2-3", 1000, true, 1, 2},
      {"bytes=0-5\x01", 1000, false, 0, 0},  // not visible ASCII
      {"bytes=0-", 0, false, 0, 0},          // empty file
      {"bytes=-5", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_media_range(std::string_view(c.header), c.len);
    // Compared before the ends are read, so past this point a missing range is one the row
    // expects.
    ASSERT_EQ(r.has_value(), c.ranged) << c.header;
    if (r) {
      EXPECT_EQ(r->start, c.start) << c.header;
      EXPECT_EQ(r->end, c.end) << c.header;
    }
  }
  // A request without the header ends up like one with an unusable header: no range.
  EXPECT_FALSE(parse_media_range(std::nullopt, 1000));
}

// The headers are compared as a list, so their order is part of what is checked. The length comes
// from inclusive ends, 199 - 100 + 1 = 100. Content-Range appears only with a 206, which moves
// Content-Length from index 1 to index 2; the checks by index here and in the file tests rely on
// that.
TEST(MediaScheme, HeadersInOrder) {
  auto ranged = media_head("/a/b.mp4", std::string_view("bytes=100-199"), 1000);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.offset, 100u);
  EXPECT_EQ(ranged.length, 100u);
  HeaderList want206 = {{"Content-Type", "video/mp4"},
                        {"Content-Range", "bytes 100-199/1000"},
                        {"Content-Length", "100"},
                        {"Accept-Ranges", "bytes"},
                        {"Access-Control-Allow-Origin", "*"}};
  EXPECT_EQ(ranged.headers, want206);

  auto whole = media_head("/a/b.jpg", std::nullopt, 1000);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.offset, 0u);
  EXPECT_EQ(whole.length, 1000u);
  HeaderList want200 = {{"Content-Type", "image/jpeg"},
                        {"Content-Length", "1000"},
                        {"Accept-Ranges", "bytes"},
                        {"Access-Control-Allow-Origin", "*"}};
  EXPECT_EQ(whole.headers, want200);

  // A range that happens to cover the whole file is still answered as a range, with its
  // Content-Range line.
  auto first = media_head("/a/b.mp4", std::string_view("bytes=0-"), 1000);
  EXPECT_EQ(first.headers[1].second, "bytes 0-999/1000");
  EXPECT_EQ(first.headers[2].second, "1000");

  // An empty file has no byte that a range could name, so the header is ignored and the answer is
  // a plain 200 with length 0.
  auto empty = media_head("/a/b.png", std::string_view("bytes=0-"), 0);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers[1], (std::pair<std::string, std::string>{"Content-Length", "0"}));
}

// The address is printed as it came, still percent-encoded, while the decoded path is quoted with
// its quotes and backslashes escaped.
TEST(MediaScheme, NotFoundLineEscapesThePath) {
  EXPECT_EQ(media_not_found_line("media://localhost/a%22b.png", "/a\"b\\c.png"),
            "[media protocol 404] URI: media://localhost/a%22b.png => Resolved: \"/a\\\"b\\\\c.png\"");
}

// Reads with pread, which takes an absolute offset and leaves the descriptor's position alone. A
// short read fails the check, and the string returned then still has the full length, with NUL
// bytes where nothing was read.
std::string read_range(int fd, std::uint64_t off, std::uint64_t len) {
  std::string out(len, '\0');
  EXPECT_EQ(::pread(fd, out.data(), len, off), static_cast<ssize_t>(len));
  return out;
}

TEST(MediaScheme, OpensFilesAndRefusesTheRest) {
  testing::TempDir dir;
  std::string data;
  // The letters repeat every 26 bytes, so a read from a slightly wrong offset gives different
  // text. Byte 990 is 'c', because 990 % 26 is 2.
  for (int i = 0; i < 1000; ++i) data.push_back(char('a' + i % 26));
  std::ofstream(dir / "clip one.mp4", std::ios::binary) << data;
  std::ofstream(dir / "notes.txt") << "secret";
  std::filesystem::create_directory(dir / "folder.png");
  // No slash is added after "localhost", so the folder's path has to bring its own leading one.
  const std::string base = "media://localhost" + dir.path().string() + "/";

  auto ranged = open_media_answer(base + "clip%20one.mp4", std::string_view("bytes=-10"));
  ASSERT_GE(ranged.fd, 0);
  EXPECT_EQ(ranged.head.status, 206);
  EXPECT_EQ(ranged.head.headers[1].second, "bytes 990-999/1000");
  EXPECT_EQ(read_range(ranged.fd, ranged.head.offset, ranged.head.length), data.substr(990));
  ::close(ranged.fd);

  auto whole = open_media_answer(base + "clip%20one.mp4", std::nullopt);
  ASSERT_GE(whole.fd, 0);
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_EQ(read_range(whole.fd, 0, whole.head.length), data);
  ::close(whole.fd);

  // Three different reasons, one answer: an extension that is not served, a folder with a
  // picture's name and a file that does not exist. The caller gets the same 404 without headers
  // for each of them.
  for (const char* name : {"notes.txt", "folder.png", "missing.png"}) {
    ::testing::internal::CaptureStderr();
    auto a = open_media_answer(base + name, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.fd, -1) << name;
    EXPECT_EQ(a.head.status, 404) << name;
    EXPECT_TRUE(a.head.headers.empty()) << name;
    EXPECT_EQ(a.head.length, 0u) << name;
    EXPECT_EQ(err, media_not_found_line(base + name, dir.path().string() + "/" + name) + "\n") << name;
  }
}

// What the path names is decoded first; the rules hold on the decoded text and on the file opened.
TEST(MediaScheme, RefusesControlCharactersAndLinksAway) {
  testing::TempDir dir;
  std::ofstream(dir / "secret.txt") << "secret";
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "0123456789";
  // The literal is split because a hex escape takes as many hex digits as follow it: "\x01b" in
  // one piece would be the single character 0x1b.
  std::ofstream(dir / std::string("a\x01"
                                  "b.mp4"),
                std::ios::binary)
      << "0123456789";
  std::ofstream(dir / "line\nbreak.mp4", std::ios::binary) << "0123456789";
  std::ofstream(dir / "c1\xc2\x85.mp4", std::ios::binary) << "0123456789";
  // One link has an absolute target and the next a relative one, so the rule has to hold on the
  // file a link leads to, however the link is written.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "alias.mp4");
  std::filesystem::create_symlink("secret.txt", dir / "relative.png");
  std::filesystem::create_symlink(dir / "clip.mp4", dir / "other name.webm");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir.path(), dir / "sub" / "up.mp4");
  const std::string base = "media://localhost" + dir.path().string() + "/";

  struct Case {
    std::string uri;
    int status;
  };
  const Case cases[] = {
      {"media://localhost/etc/passwd%00.png", 404},
      {"media://localhost/etc/passwd%2500.png", 404},  // decoded twice into a NUL
      {base + "secret.txt%00.mp4", 404},
      {base + "secret.txt%2500.mp4", 404},
      {base + "clip.mp4%00", 404},  // the name before the NUL is a media file: still refused
      {base + "a%01b.mp4", 404},    // an existing media file with a control character
      {base + "line%0Abreak.mp4", 404},
      {base + "c1%C2%85.mp4", 404},  // C1 controls count too
      {base + "clip%7F.mp4", 404},
      {base + "alias.mp4", 404},  // a media name linking to a text file
      {base + "relative.png", 404},
      {base + "sub/up.mp4", 404},         // a media name linking to a folder
      {base + "other%20name.webm", 200},  // a link to a media file is served
      {base + "clip.mp4", 200},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto a = open_media_answer(c.uri, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.head.status, c.status) << c.uri;
    if (c.status == 404) {
      EXPECT_EQ(a.fd, -1) << c.uri;
      // One line, with no raw control character in it.
      ASSERT_FALSE(err.empty()) << c.uri;
      // The first newline is also the last character, so the log holds exactly one line. The
      // subtraction needs the non-empty check before it, since size() - 1 would wrap around on an
      // empty string.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << c.uri;
      EXPECT_FALSE(has_control_character(err.substr(0, err.size() - 1))) << c.uri;
    } else {
      EXPECT_EQ(a.head.length, 10u) << c.uri;
      EXPECT_EQ(read_range(a.fd, 0, a.head.length), "0123456789") << c.uri;
      ::close(a.fd);
    }
  }
  EXPECT_EQ(media_not_found_line("u", std::string("/a\0b\n\x1b\xc2\x85.png", 12)),
            "[media protocol 404] URI: u => Resolved: \"/a\\0b\\n\\u{1b}\\u{85}.png\"");
}

}  // namespace
}  // namespace qv
