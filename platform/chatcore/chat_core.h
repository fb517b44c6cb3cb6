#pragma once
// The messaging framework's core services for the messaging agents
// (namespace platform::chatcore): the carrier's SMS, fallback and MMS
// settings and limits with the MMS part test, the expiry durations and the
// time since a message started expiring, the first-lock question, the
// conformance of uniform type identifiers (image, audio, audiovisual
// content, vCard), the phone-number test on handle identifiers
// (libphonenumber), and what a message's attachment file holds: its size,
// media duration (libavformat) and image size and frame count
// (gdk-pixbuf).
//
// The settings live in the preference domain kIMCarrierSettingsDomain
// (corvel-chatdbctl setting <key> <value> sets one): read again when its
// file changes, not at every question. Keys and defaults:
//   "SMSEnabled" true, "SMSFallbackEnabled" true, "MMSEnabled" true,
//   "MMSRestrictedMode" false, "MMSMaxSlides" 10, "MMSMaxMessageBytes" 307200,
//   "MMSMaxAudioDuration" 180, "MMSMaxVideoDuration" 60 (seconds),
//   "MMSMaxImageDimension" 0 (pixels; 0: no bound),
//   "ExpiringDuration" 120, "ExpiredDuration" 600 (seconds).
//
// Attachment files are the database's word: they are opened only inside
// the attachments folder (kIMAttachmentsFolder), with no ".." and through
// no link.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::chatcore {

inline constexpr const char *kIMCarrierSettingsDomain = "com.ovrin.chatcore.carrier";
inline constexpr const char *kIMAttachmentsFolder = "/var/mobile/Library/SMS/Attachments";

// The settings at one moment, for code that asks several of them at once.
struct IMCarrierSettings {
    bool smsEnabled = true, fallbackEnabled = true, mmsEnabled = true, restricted = false;
    int64_t maxSlides = 10, maxBytes = 307200, maxImageDimension = 0;
    double maxAudio = 180, maxVideo = 60, expiring = 120, expired = 600;
};
IMCarrierSettings IMCopyCarrierSettings();

bool IMSMSEnabled();
bool IMSMSFallbackEnabled();
bool IMMMSEnabled();
bool IMMMSRestrictedModeEnabled();
int64_t IMMMSMaximumSlideCount();
int64_t IMMMSMaximumMessageByteCount();
double IMMMSMaximumAudioDurationInSeconds();
double IMMMSMaximumVideoDurationInSeconds();
// Whether an MMS part of the type, size and pixel size can be sent: within
// the byte limit and, for pictures, the dimension bound.
bool IMMMSPartCanBeSent(const std::string &mimeType, uint64_t bytes, uint64_t width, uint64_t height);

double IMExpiringDuration();
double IMExpiredDuration();
// Seconds since the message started expiring: a sent one from its date, a
// received one from its second timestamp (when it was played); 0 before
// that (dates in 10^-9 s since the reference date, 0 none).
double IMTimeSinceMessageStartedExpiring(bool fromMe, int64_t date, int64_t secondTimestamp);

// True until the first unlock since boot (never without a key store or a passcode).
bool IMIsUnderFirstDataProtectionLock();

bool IMUTITypeConformsToImage(const std::string &uti);
bool IMUTITypeConformsToAudio(const std::string &uti);
bool IMUTITypeConformsToAudiovisualContent(const std::string &uti);
bool IMUTITypeConformsToVCard(const std::string &uti);

// Whether a handle identifier ("+15551230000", "tel:…", "(555) 123-0000")
// looks like a phone number; addresses never do. The answers for the last
// few thousand identifiers are kept (the test parses the number).
bool IMStringIsPhoneNumber(const std::string &handleID);

// The attachment file opened for reading (a descriptor the caller closes),
// or -1 (errno set) when it is outside the attachments folder, behind a
// link, or not a plain file.
int IMOpenAttachmentFile(const std::string &devicePath);
// A folder inside the attachments folder (or the folder itself), opened as
// the files are; -1 with errno.
int IMOpenAttachmentFolder(const std::string &devicePath);
// Its size; nothing when it cannot be opened.
std::optional<uint64_t> IMAttachmentFileSize(const std::string &devicePath);
// Its media duration in seconds; nothing when unreadable.
std::optional<double> IMAttachmentMediaDuration(const std::string &devicePath);
struct IMImageProperties {
    uint64_t width = 0, height = 0, frameCount = 0;
};
// Nothing when it is no readable picture (its header read; at most 64 MiB).
std::optional<IMImageProperties> IMAttachmentImageProperties(const std::string &devicePath);

}  // namespace platform::chatcore
