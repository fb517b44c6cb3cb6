/*
 * Turns URL error codes into short English texts and builds error values around them. makeURLError
 * falls back on urlErrorName when the caller gives no description, so its errors carry a text even
 * for a code the switch does not know. Nothing is kept between calls.
 */
#include "platform/urlload/errors.h"

namespace platform::urlload {

// The result points to a string literal: it stays valid for the whole run and must not be freed.
// kURLErrorUnknown has no case of its own and shares the default text with unlisted codes.
const char *urlErrorName(int64_t code) {
    switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "bad URL";
    case kURLErrorTimedOut: return "the request timed out";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "cannot find the host";
    case kURLErrorCannotConnectToHost: return "cannot connect to the host";
    case kURLErrorNetworkConnectionLost: return "the network connection was lost";
    case kURLErrorDNSLookupFailed: return "the name lookup failed";
    case kURLErrorHTTPTooManyRedirects: return "too many redirects";
    case kURLErrorResourceUnavailable: return "the resource is unavailable";
    case kURLErrorNotConnectedToInternet: return "not connected to a network";
    case kURLErrorRedirectToNonExistentLocation: return "redirect to a location that does not exist";
    case kURLErrorBadServerResponse: return "bad server response";
    case kURLErrorFileDoesNotExist: return "the file does not exist";
    case kURLErrorDataLengthExceedsMaximum: return "the data is longer than allowed";
    case kURLErrorCannotWriteToFile: return "cannot write the file";
    case kURLErrorSecureConnectionFailed: return "the secure connection failed";
    case kURLErrorServerCertificateHasBadDate: return "the server's certificate has expired";
    case kURLErrorServerCertificateUntrusted: return "the server's certificate is not trusted";
    case kURLErrorServerCertificateHasUnknownRoot: return "the server's certificate comes from an unknown authority";
    case kURLErrorServerCertificateNotYetValid: return "the server's certificate is not yet valid";
    case kURLErrorClientCertificateRejected: return "the client certificate was rejected";
    case kURLErrorClientCertificateRequired: return "a client certificate is required";
    default: return "unknown error";
    }
}

// The code is stored as given, without a check against the enum. For example, kURLErrorTimedOut
// with an empty URL and description gives a dictionary holding just the text "the request timed
// out".
Error makeURLError(int64_t code, const std::string &failingURL, const std::string &description) {
    Value::Dictionary info;
    info[Error::kDescriptionKey] = description.empty() ? std::string(urlErrorName(code)) : description;
    // An empty URL leaves the key out, so readers must be ready for it to be absent.
    if (!failingURL.empty()) info[kURLErrorFailingURLStringKey] = failingURL;
    return Error(kURLErrorDomain, code, std::move(info));
}

}  // namespace platform::urlload
