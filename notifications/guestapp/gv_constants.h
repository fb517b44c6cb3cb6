#pragma once
// The names guest-app notification looks share: interface files, their
// keys, app-record keys and the app launch address.

namespace notifications {

inline constexpr const char *GVApplicationInterfaceFile = "Interface.plist";
inline constexpr const char *GVNotificationInterfaceFile = "Interface-notification.plist";
// The strings file of a notification interface's texts.
inline constexpr const char *GVNotificationInterfaceStringsFile = "Interface-notification";
inline constexpr const char *GVNotificationCategories = "categories";
inline constexpr const char *GVNotificationDefaultCategory = "default";
inline constexpr const char *GVNotificationDynamicInterface = "dynamic";
inline constexpr const char *GVNotificationStaticInterface = "static";
inline constexpr const char *GVNotificationCustomSashColor = "GVNotificationCustomSashColor";
inline constexpr const char *GVNotificationCustomTitleColor = "GVNotificationCustomTitleColor";
inline constexpr const char *GVNotificationCoalescedBulletinsDescFormatKey = "GVCoalescedBulletinsDescFormat";
inline constexpr const char *GVNotificationWantsSashBlur = "GVNotificationWantsSashBlur";
inline constexpr const char *GVInfoPlistCompanionAppBundleIDKey = "BDKCompanionAppBundleIdentifier";
inline constexpr const char *GVInfoPlistUserActivityTypesKey = "QFUserActivityTypes";
inline constexpr const char *GVRemoteNotificationForceStaticKey = "NFS";
inline constexpr const char *GVAppLaunchURLScheme = "bandkit";
inline constexpr const char *GVAppLaunchURLSubTypeNotification = "notification";
inline constexpr const char *GVAppLaunchParameterNotificationID = "id";
inline constexpr const char *GVAppLaunchParameterActionItemID = "actionItemID";
inline constexpr const char *GVAppLaunchParameterActionItemIDNoAction = ".GVNoAction";

// App-record keys.
inline constexpr const char *GVBulletinAppInfoAppProxy = "appProxy";
inline constexpr const char *GVBulletinAppInfoTeamID = "teamID";
inline constexpr const char *GVBulletinAppInfoIsNativeBDK = "isNativeBDK";
inline constexpr const char *GVBulletinAppInfoSupportsNotificationCoalescing = "notifCoalescing";
inline constexpr const char *ZeroTeamID = "0000000000";

// Bulletin context entries.
inline constexpr const char *GVBulletinContextCategoryKey = "category";
inline constexpr const char *GVBulletinContextRemoteNotificationKey = "remoteNotification";
inline constexpr const char *GVBulletinContextLocalNotificationKey = "localNotification";
// The notification server's keyed archive of the user notification.
inline constexpr const char *GVBulletinContextUserNotificationKey = "userNotification";

}  // namespace notifications
