#include "internal/transport/websocket/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "internal/platform/console.h"
#include "internal/platform/net.h"

namespace tarvex::websocket {

namespace {

// The reason of OpenSSL's latest error, as Asio words it.
std::string LastReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// Where the major Linux distributions keep their trusted roots, as Go's
// crypto/x509 looks for them: bundle files first, then directories.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

int StoreSize(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// Whether a directory holds certificates under OpenSSL's hashed names
// ("1a2b3c4d.0"), which it looks up lazily, one name at a time.
bool HoldsHashedCertificates(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
        std::isdigit(static_cast<unsigned char>(name[9]))) {
      return true;
    }
  }
  return false;
}

// The directories OpenSSL looks certificates up in: SSL_CERT_DIR's list, or
// its built-in one.
std::vector<std::string> LookupDirs() {
  const std::string dirs = platform::Getenv(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) out.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Loads the first well-known bundle file that holds certificates, else every
// file of the well-known directories. True when anything was loaded.
bool LoadWellKnownRoots(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const char* file : kBundleFiles) {
    SSL_CTX_load_verify_locations(ctx, file, nullptr);
    ERR_clear_error();
    if (StoreSize(store) > 0) return true;
  }
  for (const char* dir : kBundleDirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      SSL_CTX_load_verify_locations(ctx, entry.path().string().c_str(), nullptr);
      ERR_clear_error();
    }
  }
  return StoreSize(store) > 0;
}

}  // namespace

base::Status TrustRoots(ssl_ctx_st* ctx, const std::string& extra_roots_pem) {
  // SSL_CERT_FILE and SSL_CERT_DIR when set, else OpenSSL's own paths.
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool found = StoreSize(store) > 0;
  for (const auto& dir : LookupDirs()) found = found || HoldsHashedCertificates(dir);
  const bool chosen = platform::Getenv(X509_get_default_cert_file_env()).has_value() ||
                      platform::Getenv(X509_get_default_cert_dir_env()).has_value();
  // A system that keeps its roots where this OpenSSL was not built to look.
  if (!found && !chosen) found = LoadWellKnownRoots(ctx);
  for (const auto& der : platform::SystemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
      found = true;
    }
  }
  ERR_clear_error();
  if (extra_roots_pem.empty()) {
    if (found) return base::Ok();
    if (chosen) return base::Fail("no trusted certificates in SSL_CERT_FILE or SSL_CERT_DIR");
    return base::Fail(std::string("no trusted certificates found in ") + X509_get_default_cert_file() +
                      " or the usual places; set SSL_CERT_FILE to a file of trusted PEM certificates");
  }
  BIO* bio = BIO_new_mem_buf(extra_roots_pem.data(), static_cast<int>(extra_roots_pem.size()));
  if (bio == nullptr) return base::Fail("load trusted certificates: " + LastReason());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  if (added == 0) return base::Fail("load trusted certificates: " + LastReason());
  ERR_clear_error();
  return base::Ok();
}

void ExpectPeer(ssl_st* ssl, const std::string& host, bool is_address) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_address) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
}

}  // namespace tarvex::websocket
