/*
 * Loads a media framework library at run time, calls its start and stop functions through pointers
 * looked up by name, and drives the audio server's two phases. The library handle and both
 * pointers belong to the process, not to an instance: loading fills them, and destroying an
 * instance whose server started clears them.
 */
#include "media/avhostd/sub_servers.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "media/avhostd/avhost_log.h"
#include "platform/audio/audio_server.h"
#include "platform/paths/paths.h"

namespace media {
namespace {

using StartEntry = int32_t (*)();
using StopEntry = void (*)();

// Set once, shared by every instance.
void *frameworkHandle = nullptr;
StartEntry startEntry = nullptr;
StopEntry stopEntry = nullptr;

// Clears dlerror first, so that an error read after dlsym belongs to this lookup. A null address
// is logged and returned as null even when dlerror reports nothing.
void *resolve(void *handle, const char *symbol) {
    ::dlerror();
    void *address = ::dlsym(handle, symbol);
    const char *error = ::dlerror();
    if (error || !address) std::fprintf(stderr, "%s\n", error ? error : "function ptr null");
    return error ? nullptr : address;
}

int32_t loadAndStart() {
    if (startEntry) return startEntry();
    void *handle = ::dlopen(platform::paths::resolve(kMediaToolboxLibraryPath).c_str(), RTLD_LAZY);
    if (!handle) handle = ::dlopen(platform::paths::resolve(kOrbitonLibraryPath).c_str(), RTLD_LAZY);
    if (!handle) {
        AVHOST_LOG(notice, "REALLY BAD: Can't find Orbiton framework");
        return -1;
    }
    frameworkHandle = handle;
    auto start = reinterpret_cast<StartEntry>(resolve(handle, "ZorpMediaServerStart"));
    if (!start) return -1;
    auto stop = reinterpret_cast<StopEntry>(resolve(handle, "ZorpMediaServerStop"));
    if (!stop) return -1;
    // Stored only after both lookups have succeeded, so a set startEntry means that stopEntry is
    // set too.
    startEntry = start;
    stopEntry = stop;
    return startEntry();
}

}  // namespace

CAD_SubServer::~CAD_SubServer() {
    if (mRunning) {
        AVHOST_LOG(error, "CAD_SubServer::~CAD_SubServer: still running at destruction");
        std::abort();
    }
}

Zorp_SubServer::Zorp_SubServer() {
    // Only 0 counts as started; a failed load gives -1, and the destructor then leaves the library
    // alone.
    mServerStarted = loadAndStart() == 0;
    AVHOST_LOG(notice, "Have Zorp: %d", static_cast<int>(mServerStarted));
}

Zorp_SubServer::~Zorp_SubServer() {
    if (!mServerStarted) return;
    // The stop function lives in the library, so it has to run before dlclose. With the pointers
    // cleared afterwards, a later instance loads the library afresh.
    if (stopEntry) stopEntry();
    if (frameworkHandle) ::dlclose(frameworkHandle);
    frameworkHandle = nullptr;
    startEntry = nullptr;
    stopEntry = nullptr;
}

AudioServer_SubServer::AudioServer_SubServer() { platform::audio::AudioServerEntry(0); }

void AudioServer_SubServer::start() { platform::audio::AudioServerEntry(1); }

}  // namespace media
