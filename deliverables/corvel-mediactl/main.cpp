// corvel-mediactl: edits the media library through the media service
// corvel-mediad (its control entitlement) and reads its player.
//
//   corvel-mediactl libraries                 every library: kind, identifier, name
//   corvel-mediactl add-shared <id> <name>    adds (or renames) a shared library
//   corvel-mediactl remove <id>               removes a shared library
//   corvel-mediactl radio on|off              whether radio is offered
//   corvel-mediactl played                    what the player was told to play
//   corvel-mediactl player [stopped|playing|paused]  the player's state
//   corvel-mediactl item <lib> <pid> [title=T] [type=N] [album=A] [artist=R] [genre=G] [duration=S] [ad=ID] [cached]
//   corvel-mediactl delete-item <lib> <pid>
//   corvel-mediactl playlist <lib> <pid> [name=N] [items=P,P,...] [parent=P] [hidden] [folder] [mix] [smart]
//   corvel-mediactl delete-playlist <lib> <pid>
//   corvel-mediactl changes <lib> [revision]   the revision log after a revision
//   corvel-mediactl reset <lib>                a new sync-validity token and log
//   corvel-mediactl cloud on|off               whether cloud tracks may show
//   corvel-mediactl subscription <mask>        the store subscription's capabilities
//   corvel-mediactl stations [title:name,name ...]  the recent radio station groups
//   corvel-mediactl sample [--if-empty]       the sample library (radio on, one shared library, songs with
//                                             their audio files, stations) and a sample queue playing;
//                                             with --if-empty the library is left as it is once it
//                                             holds anything (the boot's job: the user's edits stay),
//                                             unless a sample cut short (a stop, a full disk) left it so
//   corvel-mediactl now-playing …             what plays now (now_playing_control.cpp)
//
// <lib> is a library identifier or "device".

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "now_playing_control.h"
#include "platform/audio/audio_file.h"
#include "platform/base/parse_number.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/persistent_url.h"
#include "platform/paths/paths.h"

namespace {

using namespace platform::medialib;

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-mediactl libraries | add-shared <id> <name> | remove <id> | radio on|off | played | "
                 "player [stopped|playing|paused] | item <lib> <pid> [title=T] [type=N] [album=A] [artist=R] "
                 "[genre=G] [duration=S] [ad=ID] [cached] | delete-item <lib> <pid> | playlist <lib> <pid> "
                 "[name=N] [items=P,P,...] [parent=P] [hidden] [folder] [mix] [smart] | "
                 "delete-playlist <lib> <pid> | changes <lib> [revision] | reset <lib> | "
                 "cloud on|off | subscription <mask> | stations [title:name,...] | sample [--if-empty] | "
                 "now-playing …\n");
    return 2;
}

std::optional<uint64_t> number(const std::string &text) { return platform::parseUnsignedPrefixed(text); }

// A number a 32-bit field holds.
std::optional<uint32_t> number32(const std::string &text) {
    const auto v = platform::parseUnsignedPrefixed(text, 0, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Seconds, all of the text; a song plays for no less than none.
std::optional<double> duration(const std::string &text) {
    return platform::parseReal(text, 0, std::numeric_limits<double>::max());
}

std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = text.find(by, at);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

std::string libraryID(Store &store, const std::string &name) {
    if (name != "device") return name;
    const auto device = store.deviceLibrary();
    return device ? device->uniqueIdentifier : name;
}

// The service answers an empty log, and refuses an edit without saying why,
// for a library it does not have: a misspelt identifier is told as such.
bool knownLibrary(Store &store, const std::string &library, const std::string &word) {
    for (const auto &l : store.libraries())
        if (l.uniqueIdentifier == library) return true;
    std::fprintf(stderr, "corvel-mediactl: no library %s\n", word.c_str());
    return false;
}

// key=value options, or bare flags.
std::optional<Item> parseItem(uint64_t pid, const std::vector<std::string> &options) {
    Item item;
    item.persistentID = pid;
    for (const std::string &option : options) {
        const size_t eq = option.find('=');
        const std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
        if (key == "cached" && eq == std::string::npos) item.inLibrary = false;
        else if (key == "title") item.title = value;
        else if (key == "album") item.albumTitle = value;
        else if (key == "artist") item.artist = value;
        else if (key == "genre") item.genre = value;
        else if (key == "ad") item.storeAdIdentifier = value;
        else if (key == "type" && number32(value)) item.mediaType = *number32(value);
        else if (key == "duration" && duration(value)) item.playbackDuration = duration(value);
        else return std::nullopt;
    }
    return item;
}

std::optional<Playlist> parsePlaylist(uint64_t pid, const std::vector<std::string> &options) {
    Playlist playlist;
    playlist.persistentID = pid;
    for (const std::string &option : options) {
        const size_t eq = option.find('=');
        const std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
        if (eq == std::string::npos && key == "hidden") playlist.isHidden = true;
        else if (eq == std::string::npos && key == "folder") playlist.isFolder = true;
        else if (eq == std::string::npos && key == "mix") playlist.isSavantMix = true;
        else if (eq == std::string::npos && key == "smart") playlist.attributes |= kPlaylistAttributeSmart;
        else if (key == "name") playlist.name = value;
        else if (key == "parent" && number(value)) playlist.parentPersistentID = number(value);
        else if (key == "items") {
            for (const std::string &member : split(value, ',')) {
                if (member.empty()) continue;
                const auto n = number(member);
                if (!n) return std::nullopt;
                playlist.items.push_back(*n);
            }
        } else {
            return std::nullopt;
        }
    }
    return playlist;
}

// A small stand-in for a cover picture (a JPEG's first marker and padding).
constexpr char kSampleCover[] = "\xFF\xD8\xFF\xE0 Coastline cover \xFF\xD9";

// A song's audio as the phone's sync leaves it: two seconds of a tone, 16-bit
// stereo at 44.1 kHz, its pitch told by the song.
bool writeSampleAudio(uint64_t persistentID, double pitch) {
    namespace audio = platform::audio;
    const std::string path = audioFilePathForItem(persistentID);
    if (!platform::paths::makeDirectories(path.substr(0, path.rfind('/')))) return false;
    audio::AudioStreamBasicDescription format;
    format.mSampleRate = 44100;
    format.mFormatID = audio::kAudioFormatLinearPCM;
    format.mFormatFlags = audio::kAudioFormatFlagIsSignedInteger | audio::kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = format.mBytesPerFrame = 4;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 16;
    audio::AudioFileID file = nullptr;
    if (audio::AudioFileCreateWithURL(path, audio::kAudioFileWAVEType, format, audio::kAudioFileFlags_EraseFile,
                                      &file) != 0)
        return false;
    std::vector<int16_t> samples(2 * 88200);
    for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const double t = static_cast<double>(frame) / format.mSampleRate;
        samples[2 * frame] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * pitch * t));
        samples[2 * frame + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * pitch * 1.5 * t));
    }
    uint32_t bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
    const bool written = audio::AudioFileWriteBytes(file, false, 0, &bytes, samples.data()) == 0;
    return audio::AudioFileClose(file) == 0 && written;
}

bool sample(Store &store) {
    const std::string device = libraryID(store, "device");
    bool ok = store.setRadioEnabled(true) && store.addSharedLibrary({"5A4D504C45534852", "Den", false, "1"});
    const char *titles[] = {"Morning Light", "Harbour Road", "Quiet Hours"};
    // The album's cover, as the phone's sync leaves it beside the library.
    const std::string token = "coastline0001";
    const std::string cover =
        platform::medialib::originalArtworkDirectory() + "/" + platform::medialib::artworkRelativePathForToken(token);
    ok = ok && platform::paths::makeDirectories(cover.substr(0, cover.rfind('/'))) &&
         platform::paths::writeFileWhole(cover, std::string(kSampleCover, sizeof kSampleCover));
    for (uint64_t i = 0; ok && i < 3; ++i) {
        Item item;
        item.persistentID = 0x5A00 + i + 1;
        item.title = titles[i];
        item.albumTitle = "Coastline";
        item.artist = "The Tidewater Trio";
        item.playbackDuration = 200.0 + 10.0 * static_cast<double>(i);
        item.albumPersistentID = 0x5C01;
        // The phone's identifiers of the same songs.
        item.syncID = 0x7A5E000000000000ull + i + 1;
        item.artworkToken = token;
        ok = store.putItem(device, item) && writeSampleAudio(item.persistentID, 220.0 * static_cast<double>(i + 1));
    }
    Playlist favourites;
    favourites.persistentID = 0x5B01;
    favourites.name = "Favourites";
    favourites.items = {0x5A01, 0x5A03};
    std::vector<StationGroup> stations(2);
    stations[0].title = "Recently Played";
    stations[0].stations = {"Coastal FM", "Night Jazz"};
    stations[1].title = "For You";
    stations[1].stations = {"Morning Talk"};
    return ok && store.putPlaylist(device, favourites) && store.setStationGroups(stations);
}

// There from just before a sample's first change until it is all in: a
// sample cut short leaves a library that holds part of it, which the next
// boot's sample finishes although the library is no longer empty.
std::string unfinishedSampleMark() { return platform::paths::resolve("/var/mobile/Media/Music/SampleUnfinished"); }

bool sampleMarked(Store &store) {
    const std::string mark = unfinishedSampleMark();
    if (!platform::paths::makeDirectories(mark.substr(0, mark.rfind('/'))) ||
        !platform::paths::writeFileWhole(mark, "", 0600) || !sample(store))
        return false;
    return ::unlink(mark.c_str()) == 0 || errno == ENOENT;
}

// Nothing yet of what the sample or a sync puts in: no item or playlist in
// the device library, no other library, no station groups.
bool holdsNothing(Store &store) {
    const std::string device = libraryID(store, "device");
    return store.items(device).empty() && store.playlists(device).empty() && store.libraries().size() <= 1 &&
           store.stationGroups().empty();
}

int result(bool ok, const char *what) {
    if (ok) return 0;
    std::fprintf(stderr, "corvel-mediactl: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "now-playing") return nowPlayingCommand({args.begin() + 1, args.end()});
    // A word that is no command is bad use whether or not the service runs
    // (the words the dispatch below answers: a command added there is added here).
    static const std::set<std::string> kCommands = {
        "libraries", "add-shared", "remove",  "radio",   "played",       "player",       "item",     "delete-item",
        "playlist",  "changes",    "reset",   "cloud",   "subscription", "stations",     "sample",   "delete-playlist"};
    if (!kCommands.count(args[0])) return usage();
    auto store = platform::medialib::Store::open();
    if (!store) {
        std::fprintf(stderr, "corvel-mediactl: the media service cannot be reached or refused\n");
        return 1;
    }
    const std::string &command = args[0];
    if (command == "libraries" && args.size() == 1) {
        for (const auto &library : store->libraries())
            std::printf("%s %s %s\n", library.isDevice ? "device" : "shared", library.uniqueIdentifier.c_str(),
                        library.name.c_str());
        std::printf("radio %s\n", store->radioEnabled() ? "on" : "off");
        return 0;
    }
    if (command == "add-shared" && args.size() == 3)
        return result(store->addSharedLibrary({args[1], args[2], false, ""}), "add-shared");
    if (command == "remove" && args.size() == 2) return result(store->removeLibrary(args[1]), "remove");
    if (command == "radio" && args.size() == 2 && (args[1] == "on" || args[1] == "off"))
        return result(store->setRadioEnabled(args[1] == "on"), "radio");
    if (command == "played" && args.size() == 1) {
        for (const auto &request : store->played()) std::printf("%s %s\n", request.app.c_str(), request.queue.c_str());
        return 0;
    }
    if (command == "player" && args.size() <= 2) {
        if (args.size() == 1) {
            const PlayerState state = store->playerState();
            std::printf("%s\n", state == PlayerState::Playing ? "playing" : state == PlayerState::Paused ? "paused" : "stopped");
            return 0;
        }
        if (args[1] == "stopped") return result(store->setPlayerState(PlayerState::Stopped), "player");
        if (args[1] == "playing") return result(store->setPlayerState(PlayerState::Playing), "player");
        if (args[1] == "paused") return result(store->setPlayerState(PlayerState::Paused), "player");
        return usage();
    }
    if ((command == "item" || command == "playlist") && args.size() >= 3) {
        const auto pid = number(args[2]);
        const std::vector<std::string> options(args.begin() + 3, args.end());
        if (!pid) return usage();
        const std::string library = libraryID(*store, args[1]);
        if (command == "item") {
            const auto item = parseItem(*pid, options);
            if (!item) return usage();
            return knownLibrary(*store, library, args[1]) ? result(store->putItem(library, *item), "item") : 1;
        }
        const auto playlist = parsePlaylist(*pid, options);
        if (!playlist) return usage();
        return knownLibrary(*store, library, args[1]) ? result(store->putPlaylist(library, *playlist), "playlist") : 1;
    }
    if ((command == "delete-item" || command == "delete-playlist") && args.size() == 3) {
        const auto pid = number(args[2]);
        if (!pid) return usage();
        const std::string library = libraryID(*store, args[1]);
        if (!knownLibrary(*store, library, args[1])) return 1;
        return result(command == "delete-item" ? store->deleteItem(library, *pid) : store->deletePlaylist(library, *pid),
                      command.c_str());
    }
    if (command == "changes" && (args.size() == 2 || args.size() == 3)) {
        const std::string library = libraryID(*store, args[1]);
        if (!knownLibrary(*store, library, args[1])) return 1;
        const auto changes =
            store->changesSince(library, args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
        for (const Change &change : changes)
            std::printf("%s %s %llu%s\n", change.revision.c_str(),
                        change.entity == Change::Entity::Item       ? "item"
                        : change.entity == Change::Entity::Playlist ? "playlist"
                                                                    : "other",
                        static_cast<unsigned long long>(change.persistentID), change.deletion ? " deleted" : "");
        return 0;
    }
    if (command == "reset" && args.size() == 2) {
        const std::string library = libraryID(*store, args[1]);
        if (!knownLibrary(*store, library, args[1])) return 1;
        return result(store->resetRevisionHistory(library), "reset");
    }
    if (command == "cloud" && args.size() == 2 && (args[1] == "on" || args[1] == "off"))
        return result(store->setCloudTracksShown(args[1] == "on"), "cloud");
    if (command == "subscription" && args.size() == 2 && number32(args[1]))
        return result(store->setSubscriptionCapabilities(*number32(args[1])), "subscription");
    if (command == "stations") {
        std::vector<StationGroup> groups;
        for (size_t i = 1; i < args.size(); ++i) {
            const size_t colon = args[i].find(':');
            if (colon == std::string::npos) return usage();
            StationGroup group{args[i].substr(0, colon), {}};
            for (const std::string &name : split(args[i].substr(colon + 1), ','))
                if (!name.empty()) group.stations.push_back(name);
            groups.push_back(std::move(group));
        }
        if (args.size() == 1) {
            for (const StationGroup &group : store->stationGroups()) {
                std::printf("%s:", group.title.c_str());
                for (size_t i = 0; i < group.stations.size(); ++i)
                    std::printf("%s%s", i ? "," : "", group.stations[i].c_str());
                std::printf("\n");
            }
            return 0;
        }
        return result(store->setStationGroups(groups), "stations");
    }
    if (command == "sample" && (args.size() == 1 || (args.size() == 2 && args[1] == "--if-empty"))) {
        const bool seed = args.size() == 1 || ::access(unfinishedSampleMark().c_str(), F_OK) == 0 || holdsNothing(*store);
        return result((!seed || sampleMarked(*store)) && playSampleQueue(), "sample");
    }
    return usage();
}
