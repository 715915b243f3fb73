// The proxy stored on the settings page carries every request: a request to
// the loopback stand-in of the account service goes through a loopback CONNECT
// proxy when one is stored (credentials included, never in an error text), and
// directly, or through the environment's proxy, when none is.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge.h"
#include "core/base64.h"
#include "core/http.h"
#include "core/proxy.h"
#include "services/account_service.h"
#include "unit/support/account_stub.h"
#include "unit/support/connect_proxy.h"

namespace qv {
namespace {

using testing::AccountStubTest;
using testing::ConnectProxy;
using testing::HttpsStub;
using testing::StubReply;

class StoredProxy : public AccountStubTest {
 protected:
  void SetUp() override {
    AccountStubTest::SetUp();
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(v);
    stub.set_handler([](const testing::RecordedRequest&) { return StubReply{200, "{}"}; });
  }
  void set_proxy(const std::string& text) {
    auto r = dispatch_sync(nullptr, "set_proxy", {{"proxyUrl", text}});
    ASSERT_TRUE(r.ok() && *r == true) << text;
  }
  Result<http::Response> ask() {
    return build_account_client(svc).send("POST", "/api/send-otp", json{{"email", "ann@example.com"}});
  }
  std::string stub_authority() const { return svc.base_url.substr(std::string("https://").size()); }

  ConnectProxy proxy;
};

TEST_F(StoredProxy, RequestsGoThroughTheStoredAddress) {
  ASSERT_GT(proxy.port(), 0);
  auto direct = ask();
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->status, 200);
  EXPECT_TRUE(proxy.heads().empty()) << "nothing stored: straight to the service";
  EXPECT_EQ(stub.requests().size(), 1u);

  // As get_proxy answers it (trimmed), with the user and password it names, for every host:
  // the environment's no_proxy does not take a request past it.
  set_proxy("  http://ann:s3cret-pw@127.0.0.1:" + std::to_string(proxy.port()) + "\n");
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto proxied = ask();
  ASSERT_TRUE(proxied.ok()) << proxied.error();
  EXPECT_EQ(proxied->status, 200);
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("CONNECT " + stub_authority() + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic " + base64_encode("ann:s3cret-pw")), std::string::npos)
      << heads[0];
  EXPECT_EQ(stub.requests().size(), 2u) << "the tunnel reached the service";

  // Removed again: direct, whatever the environment says nothing against.
  set_proxy("");
  unsetenv("no_proxy");
  ASSERT_TRUE(ask().ok());
  EXPECT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(stub.requests().size(), 3u);
}

TEST_F(StoredProxy, WithNoneStoredTheEnvironmentsProxyApplies) {
  setenv("https_proxy", proxy.url().c_str(), 1);
  auto r = ask();
  ASSERT_TRUE(r.ok()) << r.error();
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("CONNECT " + stub_authority(), 0), 0u) << heads[0];
}

TEST_F(StoredProxy, ARefusalIsTheProxysNotTheServices) {
  set_proxy("http://ann:wrong-pw@127.0.0.1:" + std::to_string(proxy.port()));
  for (int status : {407, 403}) {
    SCOPED_TRACE(status);
    proxy.refuse(status);
    auto r = ask();
    ASSERT_FALSE(r.ok()) << "status " << r->status << " is not the service's";
    EXPECT_EQ(r.error(), http::proxy_refused_text(status));
  }
  EXPECT_EQ(http::proxy_refused_text(407), "The proxy refused the connection: 407 Proxy Authentication Required");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(StoredProxy, ItsPasswordNeverReachesAnErrorText) {
  const std::string closed = HttpsStub::closed_port_url();
  const std::string port = closed.substr(closed.rfind(':') + 1);
  set_proxy("http://ann:s3cret-pw@127.0.0.1:" + port);
  ::testing::internal::CaptureStderr();
  auto r = ask();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("s3cret-pw"), std::string::npos) << r.error();
  EXPECT_EQ(logged.find("s3cret-pw"), std::string::npos) << logged;
  EXPECT_TRUE(stub.requests().empty()) << "no way round a proxy that cannot be reached";
  EXPECT_EQ(without_proxy_credentials("at http://ann:s3cret-pw@h:1 as ann:s3cret-pw", "http://ann:s3cret-pw@h:1"),
            "at http://***@h:1 as ***");
}

}  // namespace
}  // namespace qv
