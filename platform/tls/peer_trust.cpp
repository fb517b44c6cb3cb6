#include "platform/tls/peer_trust.h"

#include <dirent.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/paths/paths.h"
#include "platform/tls/tls.h"

namespace platform::tls {
namespace {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr fromDER(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != der.data() + der.size()) {  // trailing bytes: not one certificate
        X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every certificate of every regular file in the folder, PEM or DER.
std::vector<Bytes> anchorsInFolder(const std::string &folder) {
    std::vector<Bytes> out;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return out;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string text = readWhole(folder + "/" + name);
        if (text.empty()) continue;
        if (text.find("-----BEGIN") != std::string::npos) {
            BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
            while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                int len = i2d_X509(x, nullptr);
                Bytes der(static_cast<size_t>(len > 0 ? len : 0));
                unsigned char *p = der.data();
                if (len > 0 && i2d_X509(x, &p) == len) out.push_back(std::move(der));
                X509_free(x);
            }
            BIO_free(bio);
        } else {
            out.emplace_back(text.begin(), text.end());
        }
    }
    closedir(dir);
    ERR_clear_error();
    return out;
}

TrustResult resultFor(int x509Error) {
    switch (x509Error) {
    case X509_V_OK:
        return TrustResult::Trusted;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return TrustResult::UnknownAuthority;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return TrustResult::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return TrustResult::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TrustResult::NameMismatch;
    default:
        return TrustResult::Invalid;
    }
}

bool isIpAddress(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

const char *trustResultName(TrustResult result) {
    switch (result) {
    case TrustResult::Trusted: return "trusted";
    case TrustResult::UnknownAuthority: return "unknown authority";
    case TrustResult::Expired: return "expired";
    case TrustResult::NotYetValid: return "not yet valid";
    case TrustResult::NameMismatch: return "name mismatch";
    case TrustResult::Invalid: return "invalid";
    }
    return "?";
}

TrustResult evaluatePeerTrustWithAnchors(const std::vector<Bytes> &chain, const std::vector<Bytes> &anchors,
                                         TrustPurpose purpose, std::string_view hostName, Error *error) {
    auto fail = [&](TrustResult r, const std::string &why) {
        setError(error, Error::make(kErrorDomain, static_cast<int64_t>(r),
                                    std::string("peer certificate ") + trustResultName(r) + ": " + why));
        return r;
    };
    if (chain.empty()) return fail(TrustResult::Invalid, "no certificate");
    std::vector<X509Ptr> certs;
    for (const Bytes &der : chain) {
        X509Ptr x = fromDER(der);
        if (!x) return fail(TrustResult::Invalid, "malformed certificate");
        certs.push_back(std::move(x));
    }

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    for (const Bytes &der : anchors) {
        if (X509Ptr x = fromDER(der)) X509_STORE_add_cert(store.get(), x.get());
    }
    struct StackFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());

    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                         X509_STORE_CTX_free);
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get())) {
        ERR_clear_error();
        return fail(TrustResult::Invalid, "cannot set up the evaluation");
    }
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, purpose == TrustPurpose::ServerAuthentication ? X509_PURPOSE_SSL_SERVER
                                                                                      : X509_PURPOSE_SSL_CLIENT);
    std::string host(hostName);
    if (!host.empty()) {
        if (isIpAddress(host))
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    int ok = X509_verify_cert(ctx.get());
    int code = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    if (ok != 1 && code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
    ERR_clear_error();
    TrustResult r = resultFor(code);
    if (r != TrustResult::Trusted) return fail(r, X509_verify_cert_error_string(code));
    return r;
}

TrustResult evaluatePeerTrust(const std::vector<Bytes> &chain, TrustPurpose purpose, std::string_view hostName,
                              Error *error) {
    return evaluatePeerTrustWithAnchors(chain, anchorsInFolder(paths::resolve(kTrustAnchorsPath)), purpose,
                                        hostName, error);
}

}  // namespace platform::tls
