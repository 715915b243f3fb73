#pragma once
// A loopback HTTPS server for tests: a certificate made once per test process
// with the openssl command line, every request recorded, replies chosen by a
// handler. Connections are served one at a time and closed after each reply.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // Every value of the header (names compared without case).
  std::vector<std::string> values(std::string_view name) const;
  // The value when the header came exactly once, else none.
  std::optional<std::string> only(std::string_view name) const;
};

struct StubReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;       // close the connection without answering
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
};

class HttpsStub {
 public:
  using Handler = std::function<StubReply(const RecordedRequest&)>;
  explicit HttpsStub(Handler handler = {});
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  // https://127.0.0.1:<port>
  std::string base_url() const;
  // The self-signed certificate the stub presents; trusting it trusts the stub.
  static const std::filesystem::path& ca_file();
  // A URL on a loopback port where nothing listens.
  static std::string closed_port_url();

  void set_handler(Handler handler);
  // Answers the queued replies in order, then 500 for anything more.
  void script(std::vector<StubReply> replies);
  std::vector<RecordedRequest> requests() const;
  void clear();

 private:
  void serve();
  void serve_one(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace qv::testing
