#pragma once
// chatfetchagent's stored mocks: one file per URL in the store folder, each
// the archive of an IMMockURLResponse, used up by the first load of its URL
// that accepts it. Mocks are taken only while the test harness setting is
// on (IMMockResponsesEnabled) and from holders of the mock entitlement.

#include <memory>
#include <optional>
#include <string>

#include "platform/remoteurl/mock_url_response.h"

namespace messaging {

inline constexpr const char *kIMMockResponseStoreFolder = "/var/mobile/Library/Caches/com.ovrin.imbedrock.chatfetchagent";
// Preference domain and key of the test harness setting (a boolean).
inline constexpr const char *kIMMockResponseSettingDomain = "com.ovrin.imbedrock.chatfetchagent";
inline constexpr const char *kIMMockResponseSettingKey = "TestHarnessMockResponses";

bool IMMockResponsesEnabled();

class IMMockResponseManager {
  public:
    static IMMockResponseManager &sharedInstance();

    // Replaces an earlier mock of the same URL; failures are not reported.
    void scheduleMock(const platform::remoteurl::IMMockURLResponse &mock);
    std::shared_ptr<platform::remoteurl::IMMockURLResponse> getMockForURL(const std::string &url) const;
    void removeMock(const std::string &url);

    static std::string fileSystemNameFromURL(const std::string &url);
    static std::string fileSystemPathFromURL(const std::string &url);

    // Whether the mock may be used: no key path, or its key path leads to
    // a value in the property list of its data.
    static bool keyPathMatches(const platform::remoteurl::IMMockURLResponse &mock);
};

}  // namespace messaging
