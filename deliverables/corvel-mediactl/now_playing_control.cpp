// What the media store plays, as the control sets it:
//
//   corvel-mediactl now-playing sample                  a queue of three library tracks, playing the first
//   corvel-mediactl now-playing track <title> <seconds> [<artwork file>]
//                                                       one library track, playing
//   corvel-mediactl now-playing pause|resume|stop
//   corvel-mediactl now-playing show                    the app, position and queue
//   corvel-mediactl now-playing requests                the seeks and jumps the player was given
//   corvel-mediactl now-playing origins                 the custom origins (a phone's player), as a property list
//   corvel-mediactl now-playing queue <origin> [<location> <length>]
//                                                       an origin's queue as its owner answers it, with metadata
//   corvel-mediactl now-playing fail-origins <count>    the next count origin registrations fail
//   corvel-mediactl now-playing asset <pid> <availability>  a track asset's availability on this device
//   corvel-mediactl now-playing video <title>           a film playing in the video app, with two audio
//                                                       tracks ("en", "fr") and two subtitles ("sub-en", "sub-fr")
//   corvel-mediactl now-playing statuses <status>...    what the playing app answers every command with
//   corvel-mediactl now-playing commands                the commands the playing app was sent, one a line:
//                                                       the number, then a language option's type and identifier

#include "now_playing_control.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/dispatch/clock.h"
#include "platform/medialib/media_remote.h"
#include "platform/medialib/now_playing.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace {

using platform::medialib::NowPlayingStore;
using platform::medialib::Playback;
using platform::medialib::Track;

constexpr int32_t kPlayerPID = 300;  // the music player's process, as the store reports it

// Supported commands: set elapsed time, like, ban.
const std::vector<int32_t> kCommands = {24, 21, 22};

// Bytes that stand for a picture: distinct per seed, the same every run.
platform::Bytes sampleArtwork(uint8_t seed, size_t size) {
    platform::Bytes out(size);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

Playback playing() {
    Playback p;
    p.app = "com.ovrin.Music";
    p.appName = "Music";
    p.pid = kPlayerPID;
    p.playing = true;
    p.rate = 1.0;
    p.commands = kCommands;
    return p;
}

// A whole number as typed; identifiers may be written in hex ("0x...").
std::optional<unsigned long long> whole(const std::string &text, bool prefixed = false) {
    return prefixed ? platform::parseUnsignedPrefixed(text) : platform::parseUnsigned(text);
}

int failed(const char *what) {
    std::fprintf(stderr, "corvel-mediactl: now-playing %s failed\n", what);
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-mediactl now-playing sample | track <title> <seconds> [<artwork file>] | pause | "
                 "resume | stop | show | requests | origins | queue <origin> [<location> <length>] | fail-origins <count> | asset <pid> <availability> | "
                 "video <title> | statuses <status>... | commands\n");
    return 2;
}

}  // namespace

bool playSampleQueue() {
    auto store = NowPlayingStore::open();
    if (!store) return false;
    const std::vector<Track> queue = {
        {0x5A4D0001, true, "Morning Run", "The Intervals", "Cadence", 214, sampleArtwork(1, 2048)},
        {0x5A4D0002, true, "Second Wind", "The Intervals", "Cadence", 187, sampleArtwork(2, 2048)},
        {0x5A4D0003, true, "Cool Down", "The Intervals", "Cadence", 242, sampleArtwork(3, 2048)},
    };
    return store->play(playing(), queue);
}

int nowPlayingCommand(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    const std::string &command = args[0];
    if (command == "sample" && args.size() == 1) return playSampleQueue() ? 0 : failed("sample");
    // A word that is no command is bad use whether or not the service runs
    // (the words the dispatch below answers: a command added there is added here).
    static const std::set<std::string> kCommands = {"track",    "pause",   "resume",       "stop",   "show",
                                                    "requests", "origins", "queue",        "asset",  "video",
                                                    "statuses", "commands", "fail-origins"};
    if (!kCommands.count(command)) return usage();
    auto store = NowPlayingStore::open();
    if (!store) {
        std::fprintf(stderr, "corvel-mediactl: the media service cannot be reached or refused\n");
        return 1;
    }
    if (command == "track" && (args.size() == 3 || args.size() == 4)) {
        // An empty word is no length, and the service takes no endless track.
        const auto seconds = platform::parseReal(args[2], 0, std::numeric_limits<double>::max());
        if (!seconds) return usage();
        Track track{0x5A4D1001, true, args[1], "", "", *seconds, {}};
        if (args.size() == 4) {
            const auto bytes = platform::paths::readFileWhole(args[3]);
            if (!bytes) {
                std::fprintf(stderr, "corvel-mediactl: cannot read %s: %s\n", args[3].c_str(), std::strerror(errno));
                return 1;
            }
            track.artwork.assign(bytes->begin(), bytes->end());
        }
        return store->play(playing(), {track}) ? 0 : failed("track");
    }
    if ((command == "pause" || command == "resume") && args.size() == 1)
        return store->setPlaying(command == "resume") ? 0 : failed(command.c_str());
    if (command == "stop" && args.size() == 1) return store->stop() ? 0 : failed("stop");
    if (command == "show" && args.size() == 1) {
        auto p = store->playback();
        if (!p) {
            std::printf("nothing plays\n");
            return 0;
        }
        // The store keeps the position at its timestamp; a playing track has
        // moved on from there at its rate since.
        double elapsed = p->elapsed;
        const double now =
            std::chrono::duration<double>(platform::dispatch::currentDate().time_since_epoch()).count();
        if (p->playing && now > p->timestamp) elapsed += p->rate * (now - p->timestamp);
        std::printf("%s %s index=%u elapsed=%.3f rate=%.2f\n", p->app.c_str(), p->playing ? "playing" : "paused",
                    p->index, elapsed, p->rate);
        for (const Track &t : store->queue())
            std::printf("%016llx %s %s %.1f artwork=%zu\n", static_cast<unsigned long long>(t.persistentID),
                        t.inLibrary ? "library" : "other", t.title.c_str(), t.duration, t.artwork.size());
        return 0;
    }
    if (command == "requests" && args.size() == 1) {
        for (const auto &r : store->requests()) std::printf("%s %g\n", r.kind.c_str(), r.value);
        return 0;
    }
    if (command == "origins" && args.size() == 1) {
        platform::Value origins = store->origins();
        auto xml = origins.isNull() ? std::nullopt : platform::plist::serialize(origins, platform::plist::Format::Xml);
        if (!xml) return failed("origins");
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    if (command == "queue" && (args.size() == 2 || args.size() == 4)) {
        std::vector<unsigned long long> n;
        for (size_t i = 1; i < args.size(); ++i) {
            const auto v = whole(args[i], true);
            if (!v) return usage();
            n.push_back(*v);
        }
        if (n[0] > UINT32_MAX) return usage();
        platform::Value queue = store->playbackQueueForOrigin(static_cast<uint32_t>(n[0]), n.size() > 1 ? n[1] : 0,
                                                              n.size() > 1 ? n[2] : UINT32_MAX, true);
        auto xml = queue.isNull() ? std::nullopt : platform::plist::serialize(queue, platform::plist::Format::Xml);
        if (!xml) return failed("queue");
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    if (command == "fail-origins" && args.size() == 2) {
        const auto count = whole(args[1]);
        if (!count || *count > UINT32_MAX) return usage();
        return store->failOriginRegistrations(static_cast<uint32_t>(*count)) ? 0 : failed("fail-origins");
    }
    if (command == "asset" && args.size() == 3) {
        const auto pid = whole(args[1], true);
        const auto availability = platform::parseInteger(args[2]);
        if (!pid || !availability) return usage();
        return store->setTrackAssetAvailability(*pid, *availability) ? 0 : failed("asset");
    }
    if (command == "video" && args.size() == 2) {
        Playback p = playing();
        p.app = "com.ovrin.Videos";
        p.appName = "Videos";
        p.commands = {0, 1, 2, 27, 28};
        namespace mr = platform::medialib;
        const std::vector<mr::MRLanguageOption> options = {
            {0, "en", "English", "en", false}, {0, "fr", "French", "fr", false},
            {1, "sub-en", "English", "en", false}, {1, "sub-fr", "French", "fr", false}};
        return store->play(p, {{0x5A4D2001, false, args[1], "", "", 5400, {}}}) && mr::MRPlayerSetLanguageOptions(options)
                   ? 0
                   : failed("video");
    }
    if (command == "statuses" && args.size() >= 2) {
        std::vector<uint32_t> statuses;
        for (size_t i = 1; i < args.size(); ++i) {
            const auto s = whole(args[i]);
            if (!s || *s > UINT32_MAX) return usage();
            statuses.push_back(static_cast<uint32_t>(*s));
        }
        return platform::medialib::MRPlayerSetCommandStatuses(statuses) ? 0 : failed("statuses");
    }
    if (command == "commands" && args.size() == 1) {
        namespace mr = platform::medialib;
        const platform::Value sent = mr::MRPlayerSentCommands();
        for (const platform::Value &entry : *sent.asArray()) {
            std::printf("%llu", static_cast<unsigned long long>(entry.get("command") ? entry.get("command")->uintValue() : 0));
            const platform::Value *options = entry.get("options");
            const platform::Value *data = options ? options->get(mr::kMRZerodEzevuzOptionLanguageOptionData) : nullptr;
            if (auto option = data && data->asData() ? mr::MRLanguageOptionCreateFromExternalRepresentation(*data->asData())
                                                     : nullptr)
                std::printf(" type=%lld %s%s", static_cast<long long>(option->type),
                            option->automatic ? "automatic" : "id=",
                            option->automatic ? "" : option->identifier.value_or("(all)").c_str());
            std::printf("\n");
        }
        return 0;
    }
    return usage();
}
