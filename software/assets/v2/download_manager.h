#pragma once
// DownloadManager: the second-generation download manager. What exists of
// it so far is the signed catalog request: for a few asset types the
// catalog's URL is asked of the signed-response server, whose answer is a
// compact JWS checked against the maker's pinned chain before its URL is
// used. Its downloads come with the second-generation service.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/urlload/session.h"
#include "software/assets/as_support.h"
#include "software/assets/catalog_signature.h"

namespace software {

struct MirelleReport {
    std::string assetType, reason, productVersion, sessionId, nonce, url, assetAudience;
    int64_t statusCode = 0;
};

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
  public:
    static std::shared_ptr<DownloadManager> create();

    // Sets up the sessions; the downloads that use them are not built yet.
    void setupURLSessionsAsync();

    // The callback gets the catalog URL, or none on any failure, exactly once.
    void getMirellePathToXmlSessionIdThen(const std::string &assetType, const std::string *sessionId,
                                          std::function<void(std::optional<URL>)> callback);

    // Every signed request's outcome (its analytics); logged by default.
    void setReportHandler(std::function<void(const MirelleReport &)> handler) { reportHandler_ = std::move(handler); }
    MirelleResponseVerifier &verifier() { return verifier_; }

    // Builds the JSON request body; public for tests and fuzzers.
    std::string mirelleRequestBody(const std::string &assetType, const std::string &sessionId,
                                   const std::string &nonce) const;
    // The checks of one response (status and reason as the analytics get
    // them); the URL on success.
    std::optional<URL> verifyMirelleResponse(const std::string &body, const Value::Uuid &nonce, int64_t *status,
                                             std::string *reason);

  private:
    DownloadManager() = default;
    std::shared_ptr<platform::urlload::URLSession> session_;
    MirelleResponseVerifier verifier_;
    std::function<void(const MirelleReport &)> reportHandler_;
};

}  // namespace software
