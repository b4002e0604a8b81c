// Where a wss connection finds its trusted roots on a Linux system laid out
// unlike the one it was built on: the program runs in a private mount
// namespace where Debian's certificate paths are hidden. The binary is the
// development build, or the file named by TARVEX_TEST_BINARY (the release
// file, which links its own OpenSSL).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/tls_cert.h"

namespace tarvex::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifndef _WIN32
// Hides /etc/ssl and /usr/lib/ssl, puts $CA_AT (if set) in a copy of /etc,
// then runs the program. Exit 77: no private mount namespace here.
const char* kScript = R"SH(
set -e
t=$1
shift
mount --make-rprivate / 2>/dev/null || exit 77
mount -t tmpfs none "$t/etc" 2>/dev/null || exit 77
cp -a /etc/. "$t/etc/" 2>/dev/null || true
rm -rf "$t/etc/ssl" "$t/etc/pki"
if [ -n "$CA_AT" ]; then mkdir -p "$(dirname "$t/etc/${CA_AT#/etc/}")"; cp "$t/ca.pem" "$t/etc/${CA_AT#/etc/}"; fi
mount --bind "$t/etc" /etc
mount -t tmpfs none /usr/lib/ssl
exec "$@"
)SH";

struct Case {
  std::string name;
  std::string ca_at;           // where a distribution keeps its bundle, "" for nowhere
  bool cert_file_env = false;  // SSL_CERT_FILE names the certificate
  std::string want;            // in the log
};

TEST(TrustStoreTest, RootsAreFoundWhereverTheSystemKeepsThem) {
  const char* release = std::getenv("TARVEX_TEST_BINARY");
  const std::string binary = release && *release ? release : TARVEX_BINARY_PATH;
  testing::TestCertificate cert = testing::MakeCertificate({}, {"127.0.0.1"});
  testing::FakeRoom room(testing::FakeRoom::Options{true, cert.cert_pem, cert.key_pem});
  room.Serve({});
  const Case cases[] = {
      {"Fedora", "/etc/pki/tls/certs/ca-bundle.crt", false, "msg=\"Tarvex connected\""},
      {"CentOS", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false, "msg=\"Tarvex connected\""},
      {"SSL_CERT_FILE", "", true, "msg=\"Tarvex connected\""},
      {"nowhere", "", false, "set SSL_CERT_FILE to a file of trusted PEM certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "tarvex-trust-XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    fs::create_directories(dir + "/etc");
    std::ofstream(dir + "/ca.pem") << cert.cert_pem;
    std::vector<std::string> env = {"CA_AT=" + c.ca_at};
    if (c.cert_file_env) env.push_back("SSL_CERT_FILE=" + dir + "/ca.pem");
    std::vector<std::string> args = {"-m",
                                     "/bin/sh",
                                     "-c",
                                     kScript,
                                     "sh",
                                     dir,
                                     binary,
                                     "channel",
                                     "--server",
                                     room.URL(),
                                     "--room",
                                     "room-1",
                                     "--instance-id",
                                     "trust-test",
                                     "--join-token",
                                     "t",
                                     "--reconnect-min",
                                     "1h"};
    testing::Child child("/usr/bin/unshare", args, env, {"SSL_CERT_FILE", "SSL_CERT_DIR"});
    const bool seen = child.WaitStderr(c.want, 1, 10s);
    child.CloseStdin();
    auto code = child.Wait(10s);
    fs::remove_all(dir);
    if (code == 77 || child.Stderr().find("unshare: ") != std::string::npos) {
      GTEST_SKIP() << "needs a private mount namespace: " << child.Stderr();
    }
    EXPECT_TRUE(seen) << child.Stderr();
    EXPECT_EQ(code, 0) << child.Stderr();
  }
}
#endif

}  // namespace
}  // namespace tarvex::app
