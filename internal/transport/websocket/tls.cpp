#include "internal/transport/websocket/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

}  // namespace

base::Status TrustRoots(ssl_ctx_st* ctx, const std::string& extra_roots_pem) {
  SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& der : platform::SystemRootCertificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  ERR_clear_error();
  if (extra_roots_pem.empty()) return base::Ok();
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
