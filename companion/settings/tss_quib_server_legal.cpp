// The legal documents: the licence, the SAR statement, the acknowledgements
// of the setup app and, when asked, the built-in apps notice.

#include <fstream>
#include <iterator>

#include "companion/settings/tss_legal_messages.h"
#include "companion/settings/tss_server.h"
#include "platform/paths/paths.h"
#include "platform/setupsupport/setup_support.h"

namespace companion {

namespace {

constexpr const char *kAcknowledgementsRelativePath = "Applications/PairingGuide.app/acknowledgements.html";

// The file whole, or nothing when it is missing or unreadable.
std::optional<platform::Bytes> dataWithContentsOfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    platform::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<platform::Bytes> utf8(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    return platform::Bytes(text->begin(), text->end());
}

size_t length(const std::optional<platform::Bytes> &data) { return data ? data->size() : 0; }

}  // namespace

std::string TSSQuibServer::systemRootDirectory() { return "/"; }

void TSSQuibServer::handleLegalDocumentsReqMsg(const TSSProtobuf &protobuf) {
    const auto &context = protobuf->context();
    log().notice("rlyProtobuf: (%p); outgoingResponseIdentifier: (%s)", static_cast<const void *>(protobuf.get()),
                 context ? context->outgoingResponseIdentifier() : std::string());
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSLegalDocumentsReqMsg>(
        protobuf, legalDocumentsQueue_,
        [self](const std::shared_ptr<TSSLegalDocumentsReqMsg> &request, const std::string &responseIdentifier) {
            namespace setup = platform::setupsupport;
            TSSLegalDocumentsRespMsg response;
            response.setLegalNotices(dataWithContentsOfFile(
                platform::paths::resolve(systemRootDirectory() + kAcknowledgementsRelativePath)));
            const std::vector<std::string> &languages = request->preferredLanguagesCount() > 0
                                                            ? request->preferredLanguages()
                                                            : request->legacyPreferredLanguages();
            if (auto path = setup::PSTikoLicensePath(languages)) response.setLicense(dataWithContentsOfFile(*path));
            const bool addURL = request->hasAddUrlToSAR() ? request->addUrlToSAR() : true;
            response.setSarStatement(utf8(setup::PSTikoSignalAbsorptionRateHTML(languages, addURL)));
            response.setSarUrlAdded(addURL);
            if (request->fetchBuiltinApps()) response.setBuiltinApps(utf8(setup::PSTikoBuiltinAppsNoticeHTML(languages)));
            const std::string build = systemBuildVersion();
            if (!build.empty()) response.setBuildVersion(build);
            log().notice(
                "Replying: {legalNotices: (%lu bytes); license: (%lu bytes); sarStatement: (%lu bytes); sarUrlAdded: "
                "(%d) buildVersion: (%s)}",
                static_cast<unsigned long>(length(response.legalNotices())),
                static_cast<unsigned long>(length(response.license())),
                static_cast<unsigned long>(length(response.sarStatement())), response.sarUrlAdded() ? 1 : 0,
                build);
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
