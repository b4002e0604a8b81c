// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "internal/platform/net.h"

namespace tarvex::platform {

// SIO_KEEPALIVE_VALS sets the idle time and interval; the probe count is
// fixed by the system (10 on current Windows).
void SetTcpKeepAlive(std::uintptr_t socket, int idle_secs, int interval_secs, int) {
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(idle_secs) * 1000;
  vals.keepaliveinterval = static_cast<ULONG>(interval_secs) * 1000;
  DWORD returned = 0;
  WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
           nullptr);
}

bool ListenReusesAddress() { return false; }

void SetNoInherit(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> certs;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certs;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING) {
      certs.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return certs;
}

}  // namespace tarvex::platform
