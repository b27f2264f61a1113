#include "os_win32/md5_digest.h"

#include <windows.h>
#include <wincrypt.h>

#include <atomic>

namespace os {
namespace {

// One provider for the process, acquired at the first digest and kept: acquiring one reads the
// machine's cryptography configuration, too costly for every request.
HCRYPTPROV digestProvider() {
  static std::atomic<HCRYPTPROV> shared{0};
  HCRYPTPROV provider = shared.load(std::memory_order_acquire);
  if (provider) return provider;
  if (!::CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  HCRYPTPROV expected = 0;
  if (!shared.compare_exchange_strong(expected, provider)) {
    ::CryptReleaseContext(provider, 0);
    return expected;
  }
  return provider;
}

}  // namespace

bool md5Digest(const char* bytes, size_t length, unsigned char digest[16]) noexcept {
  HCRYPTPROV provider = digestProvider();
  HCRYPTHASH hash = 0;
  if (!provider || !::CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) return false;
  DWORD size = 16;
  bool done = ::CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes), static_cast<DWORD>(length), 0) &&
              ::CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == 16;
  ::CryptDestroyHash(hash);
  return done;
}

}  // namespace os
