#include "media_server/media_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "unit/support/temp_dir.h"

namespace qv {
namespace {

TEST(MediaHttp, ParsesRequestHeads) {
  auto r = parse_http_request_head("GET /t/a%20b.mp4 HTTP/1.1\r\nHost: x\r\nrAnGe:  bytes=0-9 \r\n\r\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/t/a%20b.mp4");
  EXPECT_EQ(r->range, "bytes=0-9");
  EXPECT_FALSE(parse_http_request_head("GET /x HTTP/1.1\r\nHost: x\r\n"));  // unfinished
  EXPECT_FALSE(parse_http_request_head("GET /x\r\n\r\n"));
  EXPECT_FALSE(parse_http_request_head("GET /x SPDY/3\r\n\r\n"));
  EXPECT_FALSE(parse_http_request_head("GET /x HTTP/1.1\r\nno colon\r\n\r\n"));
}

// One request on a fresh connection; the whole answer as text.
std::string request(const std::string& base, const std::string& text) {
  auto port = std::stoi(base.substr(std::string("http://127.0.0.1:").size()));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, text.data(), text.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

TEST(MediaHttp, ServesRangesBehindTheToken) {
  testing::TempDir dir;
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(char(i % 256));
  std::ofstream(dir / "my clip.mp4", std::ios::binary) << data;
  std::ofstream(dir / "notes.txt") << "secret";
  auto server = MediaHttpServer::start();
  ASSERT_TRUE(server);
  const std::string base = server->base_url();
  const std::string token_path = base.substr(base.find('/', 7));
  const std::string file = token_path + dir.path().string() + "/my%20clip.mp4";

  std::string ranged = request(base, "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n\r\n");
  EXPECT_EQ(ranged.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("Content-Range: bytes 100-199/1000\r\n"), std::string::npos);
  EXPECT_NE(ranged.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n") + 4), data.substr(100, 100));

  std::string whole = request(base, "GET " + file + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), data);

  std::string head = request(base, "HEAD " + file + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  struct Case {
    std::string text;
    const char* status;
  };
  const Case refused[] = {
      {"GET /wrongtoken" + dir.path().string() + "/my%20clip.mp4 HTTP/1.1\r\n\r\n", "404"},
      {"GET " + file.substr(0, file.size() - 4) + ".txt HTTP/1.1\r\n\r\n", "404"},
      {"GET " + token_path + dir.path().string() + "/notes.txt HTTP/1.1\r\n\r\n", "404"},
      {"POST " + file + " HTTP/1.1\r\n\r\n", "405"},
      {"OPTIONS " + file + " HTTP/1.1\r\n\r\n", "204"},
      {"nonsense\r\n\r\n", "400"},
  };
  for (const auto& c : refused) {
    ::testing::internal::CaptureStderr();
    std::string answer = request(base, c.text);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.text;
    if (std::string(c.status) == "404") { EXPECT_EQ(answer.find("secret"), std::string::npos); }
  }
  server->stop();
}

}  // namespace
}  // namespace qv
