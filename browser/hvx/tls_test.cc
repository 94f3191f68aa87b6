// wss endpoints: the server's certificate chain and name are verified against the trusted roots
// (here a CA made for the test, trusted through SSL_CERT_FILE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "browser/hvx/conn.h"
#include "browser/hvx/testing/fake_devtools_server.h"
#include "browser/hvx/testing/test_ca.h"

namespace hvx {
namespace {

using ::hvx::testing::FakeDevToolsServer;
using ::hvx::testing::ServerCert;
using ::hvx::testing::TestCA;
using ::testing::HasSubstr;

// Shares one temporary directory and two CAs across the suite, as making them runs openssl.
// Clients trust only trusted_; stranger_ signs certificates they must refuse.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvx_tls_test_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    auto trusted = TestCA::Make(*dir_, "trusted");
    auto stranger = TestCA::Make(*dir_, "stranger");
    ASSERT_TRUE(trusted && stranger);
    trusted_ = new TestCA(*trusted);
    stranger_ = new TestCA(*stranger);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_) std::filesystem::remove_all(*dir_, ignored);
  }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite only returns from it and leaves trusted_ null; this stops
    // the test before the next line dereferences it.
    ASSERT_TRUE(trusted_);
    ::setenv("SSL_CERT_FILE", trusted_->cert_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Issues a certificate from `ca` and starts a TLS server with it. On failure it records a test
  // failure and returns null, so callers assert on the result.
  std::unique_ptr<FakeDevToolsServer> Serve(TestCA& ca, const std::string& cn,
                                            const std::string& alt_names) {
    auto cert = ca.Issue(cn, alt_names);
    EXPECT_TRUE(cert) << cert.error().message();
    if (!cert) return nullptr;
    auto server = FakeDevToolsServer::Start(
        {.cert_chain_file = cert->chain_file, .key_file = cert->key_file});
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  // The host in the URL is the name the client checks against the certificate, so one server can
  // be dialed as localhost or by address.
  base::Result<std::shared_ptr<Conn>> Dial(FakeDevToolsServer& server, const std::string& host) {
    return Conn::Dial(ctx_, server.URL("/devtools/browser/tls", host), {.compression = true});
  }

  static inline std::string* dir_ = nullptr;
  static inline TestCA* trusted_ = nullptr;
  static inline TestCA* stranger_ = nullptr;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(TLSTest, ConnectsToAVerifiedServerByNameAndByAddress) {
  auto server = Serve(*trusted_, "localhost", "DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(server);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto conn = Dial(*server, host);
    ASSERT_TRUE(conn) << host << ": " << conn.error().message();
    EXPECT_TRUE((*conn)->Request(ctx_, "Runtime.enable", nullptr, nullptr));
    EXPECT_TRUE((*conn)->Close());
  }
  // One Runtime.enable per host dialed.
  EXPECT_EQ(server->Messages().size(), 2u);
}

// Each case changes what the certificate vouches for or who signed it, and expects the dial to
// fail with that exact reason. The first case's text speaks of the chain because Issue puts the
// stranger CA's self-signed certificate in the file the server sends.
TEST_F(TLSTest, RefusesUntrustedAndMisnamedCertificates) {
  struct Case {
    TestCA* ca;
    const char* alt_names;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {stranger_, "DNS:localhost,IP:127.0.0.1", "localhost",
       "TLS handshake: certificate verify failed: self-signed certificate in certificate chain"},
      {trusted_, "DNS:other.test", "localhost",
       "TLS handshake: certificate verify failed: hostname mismatch"},
      {trusted_, "IP:127.0.0.2", "127.0.0.1",
       "TLS handshake: certificate verify failed: IP address mismatch"},
      // A name in the certificate does not vouch for an address, nor the other way round.
      {trusted_, "DNS:127.0.0.1", "127.0.0.1",
       "TLS handshake: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alt_names);
    // The common name is the same "server" in each case, so the cases differ only in signer,
    // alternative names and dialed host.
    auto server = Serve(*c.ca, "server", c.alt_names);
    ASSERT_TRUE(server);
    auto conn = Dial(*server, c.host);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
    // The handshake fails before any WebSocket message can be sent.
    EXPECT_TRUE(server->Messages().empty());
  }
}

}  // namespace
}  // namespace hvx
