#pragma once
// Route guidance: a navigation app's guidance and maneuver updates go to an
// accessory's navigation display components (0x5201, 0x5202) while the
// accessory has switched guidance on for them (0x5200, 0x5203). One app
// connection is bound to an accessory at a time: the first to send, until
// it goes away (the accessory then hears guidance state 0).
//
// The app's dictionaries are keyed by the parameter IDs below written as
// decimal strings ("1" for the route guidance state, say).

#include <cstdint>
#include <memory>
#include <mutex>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartRouteGuidanceUpdates = 0x5200,
    kAcp2MsgRouteGuidanceUpdate = 0x5201,
    kAcp2MsgRouteGuidanceManeuverUpdate = 0x5202,
    kAcp2MsgStopRouteGuidanceUpdates = 0x5203,
};

// Parameters of 0x5201.
enum : uint16_t {
    kACPNavigation_RouteGuidanceUpdate_NavigationRouteGuidanceDisplayComponentID_ParamID = 0,
    kACPNavigation_RouteGuidanceUpdate_RouteGuidanceState_ParamID = 1,
    kACPNavigation_RouteGuidanceUpdate_ManeuverState_ParamID = 2,
    kACPNavigation_RouteGuidanceUpdate_CurrentRoadName_ParamID = 3,
    kACPNavigation_RouteGuidanceUpdate_DestinationName_ParamID = 4,
    kACPNavigation_RouteGuidanceUpdate_EstimatedTimeOfArrival_ParamID = 5,
    kACPNavigation_RouteGuidanceUpdate_TimeRemainingToDestination_ParamID = 6,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemaining_ParamID = 7,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemainingDisplayString_ParamID = 8,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemainingDisplayUnits_ParamID = 9,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuver_ParamID = 10,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuverDisplayString_ParamID = 11,
    kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuverDisplayUnits_ParamID = 12,
    kACPNavigation_RouteGuidanceUpdate_RouteGuidanceManeuverCurrentList_ParamID = 13,
    kACPNavigation_RouteGuidanceUpdate_RouteGuidanceManeuverCount_ParamID = 14,
    kACPNavigation_RouteGuidanceUpdate_RouteGuidanceBeingShownInApp_ParamID = 15,
};

// Parameters of 0x5202.
enum : uint16_t {
    kACPNavigation_ManeuverInfoUpdate_NavigationRouteGuidanceDisplayComponentID_ParamID = 0,
    kACPNavigation_ManeuverInfoUpdate_Index_ParamID = 1,
    kACPNavigation_ManeuverInfoUpdate_ManeuverDescription_ParamID = 2,
    kACPNavigation_ManeuverInfoUpdate_ManeuverType_ParamID = 3,
    kACPNavigation_ManeuverInfoUpdate_AfterManeuverRoadName_ParamID = 4,
    kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuver_ParamID = 5,
    kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuverDisplayString_ParamID = 6,
    kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuverDisplayUnits_ParamID = 7,
    kACPNavigation_ManeuverInfoUpdate_DrivingSide_ParamID = 8,
    kACPNavigation_ManeuverInfoUpdate_JunctionType_ParamID = 9,
    kACPNavigation_ManeuverInfoUpdate_JunctionElementAngle_ParamID = 10,
    kACPNavigation_ManeuverInfoUpdate_JunctionElementExitAngle_ParamID = 11,
};

inline constexpr const char *kNavFrameworkShouldPollNotification = "nav_frameworkShouldPollNotification";

// The messages for an app's dictionary; entries of the wrong kind are
// skipped (logged).
void Acp2BuildRouteGuidanceUpdate(const platform::Value &dict, Acp2Message &message);
void Acp2BuildRouteGuidanceManeuverUpdate(const platform::Value &dict, Acp2Message &message);

class Acp2MsgNavigation {
  public:
    // Who sent an update: the app's IPC connection, compared by identity.
    using AppConnection = std::shared_ptr<void>;

    static std::shared_ptr<Acp2MsgNavigation> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);

    void shuttingDown();
    std::shared_ptr<Acp2Connection> connection();
    bool isBoundTo(const AppConnection &app);

    // The accessory with its display components, for apps.
    platform::Value create_nbx_representation();
    // True when the update was refused: not sent, or sent by an app
    // connection other than the bound one.
    bool sendNavigationRouteGuidanceUpdateWithDict(const platform::Value &dict, const AppConnection &app);
    bool sendNavigationRouteGuidanceManeuverInfoUpdateWithDict(const platform::Value &dict, const AppConnection &app);
    // The bound app went away: guidance state 0 to the accessory, unbound.
    void handleNbxConnectionError(const AppConnection &app);
    void notifyNavigationAccessoryClientsOfStateChange();
    std::string description() const { return "Acp2MsgNavigation"; }

    struct Private {};
    Acp2MsgNavigation(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    bool send(uint16_t msgID, const platform::Value &dict, const AppConnection &app);

    std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _connection;  // under mutex_
    std::weak_ptr<void> _nbxConnection;           // under mutex_
    bool bound_ = false;                          // under mutex_
};

int msgHandleStartNavigationRouteGuidanceUpdate(Acp2Message *message, Acp2Session *session);
int msgHandleStopNavigationRouteGuidanceUpdate(Acp2Message *message, Acp2Session *session);
// The accessory declared the route guidance start.
bool Acp2IsNavigationFeatureSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
