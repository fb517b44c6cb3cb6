#pragma once
// Location: a location accessory's NMEA sentences, asked for with a filter
// of sentence types (0xFFFA), stopped with 0xFFFC, received in 0xFFFB and
// queued for apps; the app's GPRMC data status choices go out in 0xFFF0.
// While location runs the accessory is asked to stay powered.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartLocationInformation = 0xFFFA,
    kAcp2MsgLocationInformation = 0xFFFB,
    kAcp2MsgStopLocationInformation = 0xFFFC,
    kAcp2MsgGPRMCDataStatusValues = 0xFFF0,
};

struct Acp2NMEAFilterParam {
    uint32_t nmeaTypeParamID = 0;
    uint32_t nmeaIntervalParamID = 0;  // 0: no interval sent
    uint32_t nmeaIntervalMinMs = 0;
    bool operator==(const Acp2NMEAFilterParam &) const = default;
};

class Acp2MsgLocation : public std::enable_shared_from_this<Acp2MsgLocation> {
  public:
    // Sentences are the user's location: at most this many wait for apps;
    // past it the oldest is dropped.
    static constexpr size_t kMaxQueuedSentences = 256;
    static constexpr size_t kMaxSentenceLength = 2047;

    static std::shared_ptr<Acp2MsgLocation> initWithConnection(std::shared_ptr<Acp2Connection> connection);

    // 22 without a control session or location object, or with nothing to
    // start (an empty filter, or one already running unchanged).
    static int startLocationUpdate(const std::shared_ptr<Acp2Connection> &connection);
    static int stopLocationUpdate(const std::shared_ptr<Acp2Connection> &connection);

    void setNMEAFilterList(const std::vector<std::string> &names);
    int sendGPRMCDataStatusValues(const std::vector<uint32_t> &values, const std::shared_ptr<Acp2Connection> &connection);

    void enqueueNMEASentence(std::string sentence);
    std::optional<std::string> dequeueNMEASentence();
    uint32_t countNMEASentences();
    void clearNMEASentences();

    std::vector<Acp2NMEAFilterParam> filter();
    uint32_t minNMEAIntervalMs();
    bool locationStarted();
    void shuttingDown();

    struct Private {};
    Acp2MsgLocation(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    int start(const std::shared_ptr<Acp2Connection> &connection);
    int stop(const std::shared_ptr<Acp2Connection> &connection);

    // The operations (start, stop, filter, status values) one at a time.
    std::recursive_mutex opMutex_;
    std::shared_ptr<Acp2Connection> pkConnection;  // under opMutex_
    std::vector<Acp2NMEAFilterParam> pNMEAFilterList;
    uint32_t minNMEAIntervalMs_ = 250;
    bool bLocationStarted = false;
    bool bNMEAFilterListNew = false;

    std::mutex pNMEALock;
    std::deque<std::string> pNMEASentArray;  // under pNMEALock
    uint64_t dropped_ = 0;                   // under pNMEALock
};

int msgLocationUpdateNotificationHandler(Acp2Message *message, Acp2Session *session);
bool isLocationFeatureDeclared(const std::shared_ptr<Acp2Connection> &connection);
// The identification end: starts the flow when apps have location on.
int startMsgLocationIfSupported(const std::shared_ptr<Acp2Connection> &connection);
// Gives the app-protocol manager the start and stop it calls when apps
// switch location on and off (done by the first location accessory).
void Acp2InstallLocationDevice();

}  // namespace accessory
