#include "accessory/features/now_playing_platform.h"

#include <mutex>
#include <utility>

namespace accessory {
namespace {

// Nothing plays and nothing is known.
class SilentNowPlayingPlatform : public Acp2NowPlayingPlatform {
  public:
    Token addObserver(std::function<void(Acp2NowPlayingChange)>) override { return 0; }
    void removeObserver(Token) override {}
    void getNowPlayingInfo(std::function<void(platform::Value)> reply) override { reply(platform::Value()); }
    void getNowPlayingApplicationIsPlaying(std::function<void(bool)> reply) override { reply(false); }
    void getNowPlayingApplicationPID(std::function<void(int32_t)> reply) override { reply(0); }
    void getSupportedCommands(std::function<void(platform::Value::Array)> reply) override { reply({}); }
    void setElapsedTime(double) override {}
    platform::Value applicationInfoForPID(int32_t) override { return {}; }
    std::optional<std::string> localizedNameForBundleIdentifier(const std::string &) override { return std::nullopt; }
    std::optional<std::string> shellNowPlayingBundleIdentifier() override { return std::nullopt; }
    void getSubscriptionCapabilities(std::function<void(uint64_t)> reply) override { reply(0); }
    bool isMusicAppVisible() override { return false; }
    bool allowCachedTracksForOvrinMusic() override { return false; }
    std::string mediaLibraryUniqueIDString(bool) override { return {}; }
    std::string radioLibraryUniqueIDString() override { return {}; }
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Acp2NowPlayingPlatform> platform = std::make_shared<SilentNowPlayingPlatform>();
};

Installed &installed() {
    static Installed *state = new Installed;  // lives as long as the process
    return *state;
}

}  // namespace

std::shared_ptr<Acp2NowPlayingPlatform> Acp2NowPlayingPlatform::shared() {
    std::lock_guard lock(installed().mutex);
    return installed().platform;
}

void Acp2NowPlayingPlatform::setShared(std::shared_ptr<Acp2NowPlayingPlatform> platform) {
    std::lock_guard lock(installed().mutex);
    installed().platform = platform ? std::move(platform) : std::make_shared<SilentNowPlayingPlatform>();
}

}  // namespace accessory
