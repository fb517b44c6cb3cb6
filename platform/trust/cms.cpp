/*
 * Wraps content in signed CMS data and gets it back once the signatures hold. Signing reads the
 * content through a memory BIO and encodes the result as DER; verifying parses that DER and
 * collects the content in another BIO. Both report failure as an empty optional and leave
 * OpenSSL's error queue empty.
 */
#include "platform/trust/cms.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <climits>

namespace platform::trust {

namespace {

// Copies the bytes, since the BIO owns the buffer and frees it with itself. Zero bytes give an
// empty value, not a missing one.
std::optional<Bytes> bioBytes(BIO *bio) {
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len < 0) return std::nullopt;
    return Bytes(reinterpret_cast<uint8_t *>(data), reinterpret_cast<uint8_t *>(data) + len);
}

}  // namespace

std::optional<Bytes> cmsVerifiedContent(crypto::ByteView signedData) {
    if (signedData.empty() || signedData.size() > INT_MAX) return std::nullopt;
    const unsigned char *p = signedData.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signedData.size()));
    if (!cms) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<Bytes> result;
    BIO *out = BIO_new(BIO_s_mem());
    // A null inner content pointer means a detached signature, which is refused. The output is
    // read only after CMS_verify returns 1, because it may already hold bytes when a signature
    // fails.
    if (out && OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_signed && CMS_get0_content(cms) &&
        *CMS_get0_content(cms) &&
        CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1) {
        result = bioBytes(out);
    }
    ERR_clear_error();
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return result;
}

std::optional<Bytes> cmsSign(crypto::ByteView content, const Certificate &signer, const crypto::Key &key) {
    if (content.size() > INT_MAX) return std::nullopt;
    // The BIO reads the caller's buffer in place, so content must stay alive until signing ends.
    // Its length is an int, and a negative one would mean a C string, hence the size check above.
    BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (!in) return std::nullopt;
    std::optional<Bytes> result;
    // Without the detached and no-certificates flags the result carries both content and signer
    // certificate, as cmsVerifiedContent needs; CMS_BINARY keeps line endings untouched.
    CMS_ContentInfo *cms = CMS_sign(signer.native(), key.native(), nullptr, in, CMS_BINARY);
    if (cms) {
        unsigned char *der = nullptr;
        int len = i2d_CMS_ContentInfo(cms, &der);
        if (len > 0) result = Bytes(der, der + len);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
    }
    ERR_clear_error();
    BIO_free(in);
    return result;
}

}  // namespace platform::trust
