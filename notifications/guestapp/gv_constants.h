/*
 * Gives fixed names to the texts that the look matches against files, records and messages. Some
 * are keys read from an app's plists, some are keys of in-memory records and bulletin contexts,
 * and the short ones travel in messages to and from the app's extension. Each value is thus one
 * side of a format, so changing it here means changing whatever writes or reads the other side.
 */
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
// When true in the remote payload, a category that has a dynamic interface still gets its static
// page, and the extension is not asked.
inline constexpr const char *GVRemoteNotificationForceStaticKey = "NFS";
inline constexpr const char *GVAppLaunchURLScheme = "bandkit";
inline constexpr const char *GVAppLaunchURLSubTypeNotification = "notification";
inline constexpr const char *GVAppLaunchParameterNotificationID = "id";
inline constexpr const char *GVAppLaunchParameterActionItemID = "actionItemID";
// Fills the action parameter when the app is opened from the header, with no action chosen.
inline constexpr const char *GVAppLaunchParameterActionItemIDNoAction = ".GVNoAction";

// What the look and the app's extension exchange.
inline constexpr const char *GVApplicationViewControllerInfoFrame = "s";
inline constexpr const char *GVApplicationViewControllerNotificationID = "ni";
// The remote payload. When a bulletin has both a remote payload and local data, the info for the
// extension holds this entry and leaves out "nD".
inline constexpr const char *GVApplicationViewControllerNotificationContext = "nC";
inline constexpr const char *GVApplicationViewControllerNotificationLocalData = "nD";
inline constexpr const char *GVApplicationViewControllerNotificationUNNData = "nUD";
inline constexpr const char *GVApplicationViewControllerNotificationSuggestionsLanguage = "nSL";
// Holds the typed reply in the launch annotation when a text action opens the app.
inline constexpr const char *GVApplicationViewControllerActionUserResponseInfo = "aur";
inline constexpr const char *GVApplicationNotificationTypeDefault = "nd";
inline constexpr const char *GVApplicationNotificationTypeCustom = "nc";
// A hand-off message without this entry drops the current activity.
inline constexpr const char *GVApplicationContinuityUserActivityType = "uat";
inline constexpr const char *GVApplicationContinuityUserActivityInfo = "uai";
inline constexpr const char *GVApplicationContinuityUserActivityURL = "uau";
// What follows the prefix is the item to open the app with: "_launchWithActionItemID_reply"
// launches with "reply" and sends the extension nothing.
inline constexpr const char *GVNotificationActionLaunchWithActionItemID = "_launchWithActionItemID_";
// The prefix is cut off before sending: ".dontDismiss.peek" reaches the extension as "peek" and
// the look stays up.
inline constexpr const char *GVNotificationActionDontDismissPrefix = ".dontDismiss.";

// The messaging framework's bundle, whose "Localizable" table holds the
// default quick replies "DEFAULT_REPLY_0", "DEFAULT_REPLY_1", ... (a device
// path).
inline constexpr const char *kMessagingFrameworkBundlePath = "/System/Library/PrivateFrameworks/Messaging.framework";

// App-record keys.
inline constexpr const char *GVBulletinAppInfoAppProxy = "appProxy";
inline constexpr const char *GVBulletinAppInfoTeamID = "teamID";
// True when the app has an extension record of its own on the device.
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
