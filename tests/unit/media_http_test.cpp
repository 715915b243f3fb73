/*
 * Tests the HTTP head parser and the media server over real loopback sockets. Each server test
 * starts a server in the same process, takes the port and token path out of its base URL, and
 * talks to it with raw send and recv calls, so the exact bytes of an answer can be compared. The
 * helpers build on each other: a connection is opened first, then either used for one full request
 * or left idle to see whether the server drops it. The tests cover byte ranges, refused paths and
 * methods, crowding by idle connections, and the deadline for unfinished heads.
 */
#include "media_server/media_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "unit/support/temp_dir.h"

namespace qv {
namespace {

TEST(MediaHttp, ParsesRequestHeads) {
  // The header name matches in any letter case and the value loses its surrounding spaces, while
  // the target stays percent-encoded. Text after the blank line does not disturb the parse.
  auto r = parse_http_request_head("GET /t/a%20b.mp4 HTTP/1.1\r\nHost: x\r\nrAnGe:  bytes=0-9 \r\n\r\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/t/a%20b.mp4");
  EXPECT_EQ(r->range, "bytes=0-9");
  EXPECT_FALSE(parse_http_request_head("GET /x HTTP/1.1\r\nHost: x\r\n"));  // unfinished
  // Three complete heads that must still fail: a request line without a version, a protocol other
  // than HTTP, and a header line without a colon.
  EXPECT_FALSE(parse_http_request_head("GET /x\r\n\r\n"));
  EXPECT_FALSE(parse_http_request_head("GET /x SPDY/3\r\n\r\n"));
  EXPECT_FALSE(parse_http_request_head("GET /x HTTP/1.1\r\nno colon\r\n\r\n"));
}

// A connection to the server, sending nothing yet.
int connect_to(const std::string& base) {
  // Parsing starts right after the fixed prefix, and stoi stops at the first non-digit, so the
  // path behind the port does no harm. Any other host or scheme in the base URL would break this.
  auto port = std::stoi(base.substr(std::string("http://127.0.0.1:").size()));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. The caller
  // owns the returned descriptor and must close it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server closed this connection within `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0, which means nothing happened on the connection and it counts as still open.
  if (::poll(&p, 1, int(wait.count())) <= 0) return false;
  char c;
  // A readable socket may hold data or an end of stream. recv gives 0 for an orderly close and -1
  // for a reset, both counted as closed, whereas a pending byte gives 1, is consumed, and counts
  // as open.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// One request on a fresh connection; the whole answer as text.
std::string request(const std::string& base, const std::string& text) {
  int fd = connect_to(base);
  ::send(fd, text.data(), text.size(), 0);
  std::string out;
  char buf[4096];
  // Reads until recv reports the end, so this returns only once the server closes the connection
  // after its answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

TEST(MediaHttp, ServesRangesBehindTheToken) {
  testing::TempDir dir;
  std::string data;
  // Byte values run from 0 to 255 and repeat, so the content includes NUL and line-end bytes that
  // a text-based transfer would damage.
  for (int i = 0; i < 1000; ++i) data.push_back(char(i % 256));
  std::ofstream(dir / "my clip.mp4", std::ios::binary) << data;
  std::ofstream(dir / "notes.txt") << "secret";
  std::filesystem::create_symlink(dir / "notes.txt", dir / "alias.mp4");
  auto server = MediaHttpServer::start();
  ASSERT_TRUE(server);
  const std::string base = server->base_url();
  const std::string token_path = base.substr(base.find('/', 7));
  const std::string file = token_path + dir.path().string() + "/my%20clip.mp4";

  std::string ranged = request(base, "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n\r\n");
  EXPECT_EQ(ranged.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("Content-Range: bytes 100-199/1000\r\n"), std::string::npos);
  EXPECT_NE(ranged.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  // Both ends of a range are inclusive, so 100-199 is 100 bytes. Adding 4 skips the blank line
  // that ends the head.
  EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n") + 4), data.substr(100, 100));

  std::string whole = request(base, "GET " + file + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), data);

  std::string head = request(base, "HEAD " + file + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos);
  // HEAD announces the full length of 1000 but sends no body.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  struct Case {
    std::string text;
    const char* status;
  };
  // Each row goes out on its own connection. The %2500 row decodes once to a literal %00 in the
  // name, not to a NUL. OPTIONS is the one row that expects a success status.
  const Case refused[] = {
      {"GET /wrongtoken" + dir.path().string() + "/my%20clip.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + file.substr(0, file.size() - 4) + ".txt HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/notes.txt HTTP/1.1\r\n\r\n", "404"},
      // A NUL must not cut the name after the media extension was checked.
      {"GET " + token_path + dir.path().string() + "/notes.txt%00.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/notes.txt%2500.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + "/etc/passwd%00.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/my%20clip.mp4%00 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/my%0Aclip.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/my%7Fclip.mp4 HTTP/1.1\r\n\r\n", "404"},
      // A media name that links to a text file.
      {"GET " + token_path + dir.path().string() + "/alias.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path.substr(0, token_path.size() - 1) + dir.path().string() + "/my%20clip.mp4 HTTP/1.1\r\n\r\n",
       "404"},  // one token character short
      {"POST " + file + " HTTP/1.1\r\n\r\n", "405"},
      {"OPTIONS " + file + " HTTP/1.1\r\n\r\n", "204"},
      {"nonsense\r\n\r\n", "400"},
  };
  // Output to stderr during each request is captured and dropped. The capture has to end before
  // the next row, as gtest allows only one at a time.
  for (const auto& c : refused) {
    ::testing::internal::CaptureStderr();
    std::string answer = request(base, c.text);
    ::testing::internal::GetCapturedStderr();
    // "HTTP/1.1 " is 9 characters long, so the status code sits at index 9.
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.text;
    if (std::string(c.status) == "404") { EXPECT_EQ(answer.find("secret"), std::string::npos); }
  }
  server->stop();
}

// Idle connections from the page's own address cannot lock the page out.
TEST(MediaHttp, IdleConnectionsDoNotBlockRequests) {
  testing::TempDir dir;
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "0123456789";
  MediaHttpServer::Limits limits;
  limits.head_deadline = std::chrono::minutes(5);  // only the per-client limit closes them here
  limits.waiting_per_client = 8;
  auto server = MediaHttpServer::start(limits);
  ASSERT_TRUE(server);
  const std::string base = server->base_url();
  const std::string get =
      "GET " + base.substr(base.find('/', 7)) + dir.path().string() + "/clip.mp4 HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n";

  std::vector<int> idle;
  // Forty connections against a limit of 8 waiting ones forces the server to drop some.
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(base));
  // Several requests at once, each while forty connections sit idle.
  std::vector<std::thread> clients;
  std::vector<std::string> answers(4);
  // The index is captured by value because the loop changes it. Each thread writes only its own
  // element of a vector that is already full size, so no lock is needed.
  for (std::size_t i = 0; i < answers.size(); ++i) clients.emplace_back([&, i] { answers[i] = request(base, get); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "2345");
  }
  // The oldest idle ones were closed to make room; the newest eight still wait.
  for (std::size_t i = 0; i + 8 < idle.size(); ++i)
    EXPECT_TRUE(closed_by_server(idle[i], std::chrono::seconds(10))) << i;
  // Checks indexes 36 to 39 only; 32 to 35 could have been displaced by the connections of the
  // four requests. An open connection uses up its whole wait, so this loop takes about 200 ms.
  for (std::size_t i = idle.size() - 4; i < idle.size(); ++i)
    EXPECT_FALSE(closed_by_server(idle[i], std::chrono::milliseconds(50))) << i;
  for (int fd : idle) ::close(fd);
  server->stop();
}

// One client sends nothing and the other stops in the middle of its request line; the deadline
// must end both.
TEST(MediaHttp, SlowHeadsAreClosedAtTheDeadline) {
  MediaHttpServer::Limits limits;
  limits.head_deadline = std::chrono::milliseconds(200);
  auto server = MediaHttpServer::start(limits);
  ASSERT_TRUE(server);
  int silent = connect_to(server->base_url());
  int partial = connect_to(server->base_url());
  ::send(partial, "GET /", 5, 0);
  // Bounded generously: only that they are closed at all counts, not how fast.
  EXPECT_TRUE(closed_by_server(silent, std::chrono::seconds(20)));
  // An error answer sent before the close would make the helper read a byte and report the
  // connection as open, so this also expects a close without any reply.
  EXPECT_TRUE(closed_by_server(partial, std::chrono::seconds(20)));
  ::close(silent);
  ::close(partial);
  server->stop();
}

}  // namespace
}  // namespace qv
