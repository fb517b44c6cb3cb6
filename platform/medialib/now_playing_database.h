#pragma once
// What plays, in the media service's store beside the library; only the
// media service (corvel-mediad) opens it. The operations are those of the
// client's NowPlayingStore.

#include <memory>
#include <optional>
#include <vector>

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

  private:
    NowPlayingDatabase() = default;
    bool write(const Playback &playback);
    bool record(const char *kind, double value);
    bool changed();
    sqlite::Db db_;
};

}  // namespace platform::medialib
