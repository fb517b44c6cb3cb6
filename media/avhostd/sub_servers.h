#pragma once
// The media servers avhostd hosts: the media framework's, loaded by symbol
// from its library in the data root's framework folder, and the audio
// toolbox's, started in two phases.

#include <memory>
#include <vector>

#include "platform/dispatch/runloop.h"

namespace media {

// Where the media framework's library is looked for, in order, under the
// data root; never a path from the environment.
inline constexpr const char *kMediaToolboxLibraryPath =
    "/System/Library/PrivateFrameworks/OrbitonToolbox.framework/OrbitonToolbox";
inline constexpr const char *kOrbitonLibraryPath = "/System/Library/PrivateFrameworks/Orbiton.framework/Orbiton";

class CAD_SubServer {
  public:
    CAD_SubServer() = default;
    CAD_SubServer(const CAD_SubServer &) = delete;
    CAD_SubServer &operator=(const CAD_SubServer &) = delete;
    // Destroying a running sub-server breaks the host: logged, then stops
    // the process.
    virtual ~CAD_SubServer();
    virtual void start() { mRunning = true; }
    virtual void stop() { mRunning = false; }
    // Sources the host serves on its main run loop; none by default.
    virtual std::vector<std::shared_ptr<platform::dispatch::RunLoopSource>> runLoopSources() { return {}; }

    bool running() const { return mRunning; }

  private:
    bool mRunning = false;
};

class Zorp_SubServer : public CAD_SubServer {
  public:
    // Loads the framework (once per process) and starts its server.
    Zorp_SubServer();
    // Stops the framework's server when it started.
    ~Zorp_SubServer() override;

    bool serverStarted() const { return mServerStarted; }

  private:
    bool mServerStarted = false;
};

class AudioServer_SubServer : public CAD_SubServer {
  public:
    // The toolbox's first phase.
    AudioServer_SubServer();
    // The second phase; the running flag stays clear.
    void start() override;
};

}  // namespace media
