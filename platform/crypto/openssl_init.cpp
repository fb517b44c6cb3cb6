// OpenSSL frees its shared state from an exit handler while a worker thread
// may still be hashing or signing, which then crashes the process on its
// way out. Asked for before any other use, that state stays for the
// process's life instead.

#include <openssl/crypto.h>

// Named so the build can keep this object in every program that links the
// crypto library, even one that calls nothing here.
extern "C" const int platform_crypto_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
