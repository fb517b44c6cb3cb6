#pragma once
// What plays, in the media service's store beside the library; only the
// media service (corvel-mediad) opens it. The operations are those of the
// client's NowPlayingStore.

#include <memory>
#include <optional>
#include <vector>

#include "platform/medialib/media_remote.h"
#include "platform/medialib/now_playing.h"
#include "platform/sqlite/store.h"

namespace platform::medialib {

class NowPlayingDatabase {
  public:
    static std::unique_ptr<NowPlayingDatabase> open();

    std::optional<Playback> playback();
    std::vector<Track> queue();
    std::optional<Track> trackAt(uint32_t index);

    bool seek(double seconds);
    bool playIndex(uint32_t index);
    std::vector<PlayerRequest> requests();

    bool play(const Playback &playback, const std::vector<Track> &queue);
    bool setPlaying(bool playing);
    bool stop();

    // The playing app as the media-remote library reaches it: what plays
    // with its language options (null when nothing plays), and a command
    // recorded and answered with the scripted statuses ([10] when nothing
    // plays). The script lives as long as the service; language options
    // belong to what plays and go with it.
    Value nowPlayingInfo();
    std::vector<uint32_t> playerCommand(uint32_t command, const Value &options);
    void setCommandStatuses(std::vector<uint32_t> statuses) { statuses_ = std::move(statuses); }
    bool setLanguageOptions(std::vector<MRLanguageOption> options);
    const Value::Array &sentCommands() const { return sent_; }

  private:
    NowPlayingDatabase() = default;
    bool write(const Playback &playback);
    bool record(const char *kind, double value);
    bool changed();
    sqlite::Db db_;
    std::vector<uint32_t> statuses_{kMRZerodEzevuzStatusSuccess};
    std::vector<MRLanguageOption> languageOptions_;
    Value::Array sent_;
};

}  // namespace platform::medialib
