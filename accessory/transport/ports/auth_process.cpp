/*
 * Runs up to maxTryCount rounds against a coprocessor and gathers the outcome in one
 * AuthProcessResult. A round goes from device info and version to serial number, certificate,
 * certificate checks and signed challenge. Two flags tell failures apart: serviceFailed marks a
 * step that could not be carried out, while passed staying false without it means the answers were
 * there but were not accepted. That difference decides whether the round may change the
 * certificate cache, which the later rounds read again.
 */
#include "accessory/transport/ports/auth_process.h"

#include <strings.h>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/coprocessor.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/prefs/prefs.h"

namespace accessory {

namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using platform::Bytes;

namespace {

}  // namespace

AuthSwitches AuthReadSwitches() {
    AuthSwitches switches;
    switches.certNotCached =
        platform::prefs::copyValue(kACPTransportPreferencesDomain, kOvrinIDAuthCertNotCachedKey).boolValue(false);
    platform::Value tries = platform::prefs::copyValue(kACPTransportPreferencesDomain, kOvrinIDAuthMaxTryCountKey);
    if (auto count = tries.asInt()) {
        // Masking comes before the zero test: a stored 260 gives 4 tries, -1 gives 255, and 256
        // gives 0 and so leaves the default of 5.
        auto low = static_cast<uint8_t>(static_cast<uint64_t>(*count) & 0xFF);
        if (low != 0) switches.maxTryCount = low;
    }
    return switches;
}

dr::io_service_t IOAccMgrGetUpstreamService(dr::io_service_t service) {
    dr::io_registry_entry_t parent = dr::IO_OBJECT_NULL;
    if (dr::IORegistryEntryGetParentEntry(service, dr::kIOServicePlane, &parent) != dr::kIOReturnSuccess)
        return dr::IO_OBJECT_NULL;
    // A matching parent is returned with its reference, which the caller must release; one of
    // another class is released here. Only the direct parent is looked at, not the entries above
    // it.
    if (parent && dr::IOObjectConformsTo(parent, kIOAccessoryManagerClass)) return parent;
    if (parent) dr::IOObjectRelease(parent);
    return dr::IO_OBJECT_NULL;
}

AuthProcessResult AuthProcessRun(dr::io_service_t coprocessor, const AuthSwitches &switches) {
    AuthProcessResult result;
    // The counter is an int, so a limit of 255 still ends the loop; with a limit of 0 no round
    // runs and tries stays 0. A round left by continue uses up a try.
    for (int attempt = 1; attempt <= switches.maxTryCount && !result.passed; ++attempt) {
        result.tries = attempt;
        result.passed = false;
        result.caps.reset();
        // Drops the reference taken by the round before, so that only the last round's reaches the
        // caller. The placeholder is no registry object and must not be released.
        if (result.upstream && result.upstream != kAuthUpstreamPlaceholder) dr::IOObjectRelease(result.upstream);

        bool serviceFailedDefault = false;
        result.upstream = IOAccMgrGetUpstreamService(coprocessor);
        if (!result.upstream) {
            ACPTSyslogError("%s IOAccMgrGetUpstreamService ioAccMgrSvcUpstream = IO_OBJECT_NULL\n", __func__);
            result.upstream = kAuthUpstreamPlaceholder;
            serviceFailedDefault = true;
        }
        // Set afresh in each round, so an earlier failure does not stick. Without an upstream
        // manager it starts out true: the dialogue still runs and may pass, but the cache is then
        // left alone at the end of the round.
        result.serviceFailed = serviceFailedDefault;

        uint8_t deviceVersion = 0, firmwareVersion = 0, major = 0, minor = 0;
        uint32_t deviceID = 0;
        if (uint32_t status = cpGetDeviceInfo(coprocessor, &deviceVersion, &firmwareVersion, &major, &minor, &deviceID)) {
            ACPTSyslogError("%s cpGetDeviceInfo failed: %08X\n", __func__, status);
            result.serviceFailed = true;
            continue;
        }
        result.authMajor = major;
        // Only 2.0 and 3.0 go on. Any other version, such as 2.1 or 4.0, uses up the try without
        // being marked as a service failure.
        if ((major != 2 && major != 3) || minor != 0) {
            ACPTSyslogError("%s unsupported authentication version %u.%u\n", __func__, unsigned(major),
                            unsigned(minor));
            continue;
        }

        std::optional<std::string> serial = cpCopyCertificateSerialNumber(coprocessor);
        result.serial = serial;
        std::optional<Bytes> certificate;
        bool fromCache = false;
        if (serial) {
            fromCache = AuthCertDataFromHash(*serial, &certificate);
            if (!fromCache) ACPTSyslogError("%s No dictionary cert serial number match found\n", __func__);
        }
        // With certNotCached set, the coprocessor is read even after a cache hit, and if that read
        // fails the cached copy is not used in its place.
        if (!certificate || switches.certNotCached) {
            certificate = cpCopyCertificate(coprocessor);
            fromCache = false;
        }
        if (!certificate) {
            ACPTSyslogError("%s no certificate from the coprocessor\n", __func__);
            result.serviceFailed = true;
            continue;
        }

        bool passed = false;
        if (!accauth::coprocessorCertificateVerifyAuthority({*certificate, major})) {
            ACPTSyslogError("%s Auth CP cert authority verify fail, auth failed !\n", __func__);
        } else {
            // Without a serial number from the coprocessor there is nothing to compare, so this
            // check counts as met; the cache is then neither read nor changed.
            bool serialMatch = true;
            if (serial) {
                auto raw = accauth::coprocessorCertificateSerialNumber(*certificate);
                serialMatch = raw && !raw->empty() && raw->size() <= accauth::kCoprocessorSerialMaxLength &&
                              strcasecmp(accauth::serialNumberString(*raw).c_str(), serial->c_str()) == 0;
                if (!serialMatch)
                    ACPTSyslogError("%s certificate serial number does not match the coprocessor's\n", __func__);
            }
            const bool versionMatch = accauth::coprocessorCertificateVersion(*certificate) == major;
            if (!versionMatch) ACPTSyslogError("%s certificate version does not match %u\n", __func__, unsigned(major));
            auto raw = accauth::coprocessorCertificateSerialNumber(*certificate);
            // Anything but an answer of 1 counts as revoked, and so does a certificate whose
            // serial number cannot be read.
            const bool notRevoked = raw && accauth::coprocessorSerialNotRevoked(*raw, major) == 1;
            if (!notRevoked) ACPTSyslogError("%s certificate revoked\n", __func__);
            // Stored before the other checks are weighed, so the caller can find capabilities in
            // the result of a round that did not pass.
            result.caps = accauth::coprocessorCertificateCapabilities(*certificate, major);
            const bool charging = result.caps && accauth::coprocessorCapabilitiesAllowCharging(*result.caps);
            if (!charging) {
                ACPTSyslogError("%s the accessory does not support charging\n", __func__);
            } else if (serialMatch && versionMatch && notRevoked) {
                Bytes nonce = accauth::makeNonce(accauth::coprocessorNonceLength(major));
                dr::io_connect_t connect = dr::IO_OBJECT_NULL;
                std::optional<Bytes> signature;
                // An empty nonce stops the test before the service is opened, so there is no
                // connection to close on this path.
                if (nonce.empty() || dr::IOServiceOpen(coprocessor, 0, &connect) != dr::kIOReturnSuccess) {
                    result.serviceFailed = true;
                } else {
                    // A signature that cannot be had is a service failure and spares the cache
                    // entry; one that does not verify is a plain failure and costs the entry. The
                    // connection is closed in both cases.
                    if (cpCreateSignature(connect, nonce, &signature) != kCPStatusSuccess || !signature) {
                        result.serviceFailed = true;
                    } else {
                        passed = accauth::coprocessorVerifyChallenge({*certificate, nonce, *signature, major}) == 1;
                        ACPTSyslogAtLevel(1, "%s challenge %s\n", __func__, passed ? "passed" : "failed");
                    }
                    dr::IOServiceClose(connect);
                }
            } else {
                ACPTSyslogError("%s no challenge: serial match %d, version match %d, not revoked %d\n", __func__,
                         int(serialMatch), int(versionMatch), int(notRevoked));
            }
        }
        result.passed = passed;

        // A cached certificate that passed gets its usage raised, and is added again if that
        // fails; one read from the coprocessor is added. A failed round deletes the entry, so the
        // next round reads the certificate anew: if a cached one fails in try 1 of 5, try 2 works
        // with the coprocessor's own.
        if (!result.serviceFailed && serial) {
            if (passed && !switches.certNotCached) {
                if (!fromCache || !AuthCertIncHashDataUsage(*serial)) AuthCertAddHashDataEntry(*serial, *certificate);
            } else if (passed) {
                ACPTSyslogAtLevel(1, "%s certificate caching is off\n", __func__);
            } else {
                AuthCertDelHashDataEntry(*serial);
            }
        }
    }
    platform::log::syslog(platform::log::kPriorityNotice, "%s tries ended after %d of %d: passed %d service failed %d\n",
                          __func__, result.tries, int(switches.maxTryCount), int(result.passed),
                          int(result.serviceFailed));
    return result;
}

}  // namespace accessory
