// The certificates a wss connection trusts: those of SSL_CERT_FILE and
// SSL_CERT_DIR when either is set, else OpenSSL's default paths, else (when
// those hold none) the bundle files and directories where the major Linux
// distributions keep them; the system's own root store (Windows); and any
// extra PEM roots given.
#pragma once

#include <string>

#include "internal/base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace tarvex::websocket {

// Adds the trusted roots to `ctx`. Fails when `extra_roots_pem` holds no
// usable certificate ("load trusted certificates: <reason>"), or when no
// trusted certificate is found at all, naming SSL_CERT_FILE.
base::Status TrustRoots(ssl_ctx_st* ctx, const std::string& extra_roots_pem);

// Makes the handshake check that the server's certificate is for `host`: a
// name (also sent as SNI) against the subjectAltName entries only, never the
// common name; an address against the IP entries.
void ExpectPeer(ssl_st* ssl, const std::string& host, bool is_address);

}  // namespace tarvex::websocket
