#pragma once
// The wrist passes framework: the pass library over the device's pass store,
// the payment-pass-activated notice the passes daemon sends, and the
// activating-UI assertion the passes app holds while it launches.
//
// The store is one SQLite file, owner-only (0600 in a 0700 folder), under the
// data root (kPassStorePath). `corvel-passesctl` adds and removes passes,
// holds the store unavailable and releases it, and posts the activation.
//
// Availability: while the marker kPassStoreUnavailablePath exists the store
// counts as not yet available (the daemon still building it); removing it
// is announced by the named notification kPassStoreAvailableNotification.
//
// Relevance: the store also holds which passes the passes daemon finds
// relevant now (by time or place), each with an optional text. A library
// asked for relevancy information hears each change of that list (the named
// notification kRelevancyChangedNotification) and reports the list to its
// process as TTKLibraryRelevantPassIDsReceivedNotification; asked for none,
// it hears nothing. A change of the pass set (kPassesChangedNamedNotification)
// becomes TTKLibraryPassesChangedNotification once the library has loaded.
// Both in-process notices go to the default centre with the library as sender.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::passes {

inline constexpr const char *kPassStorePath = "/var/mobile/Library/Passes/passes.sqlite";
inline constexpr const char *kPassStoreUnavailablePath = "/var/mobile/Library/Passes/unavailable";
inline constexpr const char *kPassStoreAvailableNotification = "com.ovrin.passes.database-available";
// Distributed notification; its object is the activated pass's unique ID.
inline constexpr const char *TTKPaymentPassActivatedNotification = "com.ovrin.passd.payment-pass-activated";
// Named notifications the passes daemon posts.
inline constexpr const char *kRelevancyChangedNotification = "com.ovrin.passd.relevancy-changed";
inline constexpr const char *kPassesChangedNamedNotification = "com.ovrin.passd.passes-changed";
// Named notification: the payment settings changed (posted by whoever
// changes them: the settings, a test).
inline constexpr const char *TTKPaymentSettingsChangedNotification = "com.ovrin.passd.payment-settings-changed";
// In-process notices of the library; the first carries the tuples under
// TTKLibraryRelevantPassTuplesKey.
inline constexpr const char *TTKLibraryRelevantPassIDsReceivedNotification =
    "TTKLibraryRelevantPassIDsReceivedNotification";
inline constexpr const char *TTKLibraryPassesChangedNotification = "TTKLibraryPassesChangedNotification";
inline constexpr const char *TTKLibraryDisplayedRelevantPassesDidChangeNotification =
    "TTKLibraryDisplayedRelevantPassesDidChangeNotification";
inline constexpr const char *TTKLibraryRelevantPassTuplesKey = "TTKLibraryRelevantPassTuplesKey";
// The longest relevant text kept, in bytes; a longer one is cut before the
// character that would pass it.
inline constexpr size_t kRelevantTextMax = 1024;

// A relevancy tuple: a dictionary with the pass's unique ID and, optionally,
// the text to show. Readers take outside values: a tuple that is not a
// dictionary, or whose ID is not a non-empty string, has no ID.
Value ttkRelevancyTupleWithUniqueIDRelevantText(const std::string &uniqueID,
                                                const std::optional<std::string> &relevantText);
std::optional<std::string> ttkRelevancyUniqueID(const Value &tuple);
std::optional<std::string> ttkRelevancyRelevantText(const Value &tuple);
// The framework's equality of two optional values: both absent, or equal.
bool TTKEqualObjects(const std::optional<std::string> &a, const std::optional<std::string> &b);
// Whether the hour of the date, as the local clock shows it on a 12-hour
// dial, takes the singular form ("at 1:15"): hours 1 and 13.
bool TTKHourTakesSingularForm(Value::Date date);

// A colour of a pass, components 0 to 1.
struct TTKColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const TTKColor &) const = default;
    // "r,g,b" or "r,g,b,a" with components 0 to 255 (alpha 0 to 1); nothing
    // for anything else.
    static std::optional<TTKColor> parse(const std::string &text);
    std::string text() const;
};

// Pass styles; transit passes show their details in place of the face.
inline constexpr int64_t kTTKPassStyleGeneric = 0;
inline constexpr int64_t kTTKPassStyleBoardingPass = 1;
inline constexpr int64_t kTTKPassStyleTransit = 6;

class TTKPaymentPass {
  public:
    explicit TTKPaymentPass(bool peerPayment) : peerPayment_(peerPayment) {}
    bool hasAssociatedPeerPaymentAccount() const { return peerPayment_; }

  private:
    bool peerPayment_;
};

// A place where a pass becomes relevant.
struct TTKPassLocation {
    double latitude = 0, longitude = 0;
    bool operator==(const TTKPassLocation &) const = default;
};

struct PassRecord;

class TTKPass {
  public:
    TTKPass(std::string uniqueID, std::string localizedDescription, std::shared_ptr<TTKPaymentPass> paymentPass)
        : uniqueID_(std::move(uniqueID)), description_(std::move(localizedDescription)),
          paymentPass_(std::move(paymentPass)) {}
    const std::string &uniqueID() const { return uniqueID_; }
    const std::string &localizedDescription() const { return description_; }
    // Null unless the pass is a payment card.
    const std::shared_ptr<TTKPaymentPass> &paymentPass() const { return paymentPass_; }
    // The barcode's message; a pass without one shows no barcode.
    const std::string &barcodeMessage() const { return barcode_; }
    void setBarcodeMessage(std::string m) { barcode_ = std::move(m); }
    bool ttkHasBarcode() const { return !barcode_.empty(); }
    const std::vector<TTKPassLocation> &embeddedLocations() const { return locations_; }
    void setEmbeddedLocations(std::vector<TTKPassLocation> l) { locations_ = std::move(l); }
    // Beacon proximity identifiers.
    const std::vector<std::string> &embeddedBeacons() const { return beacons_; }
    void setEmbeddedBeacons(std::vector<std::string> b) { beacons_ = std::move(b); }
    // What the store or the pass file holds of the pass (null when the pass
    // was made without it); what a description is made from.
    const std::shared_ptr<const PassRecord> &record() const { return record_; }
    void setRecord(std::shared_ptr<const PassRecord> r) { record_ = std::move(r); }
    // The pass as a pass file or the store gives it, with its record.
    static std::shared_ptr<TTKPass> createWithRecord(PassRecord record);
    // The same, sharing a record already kept elsewhere.
    static std::shared_ptr<TTKPass> createWithRecord(std::shared_ptr<const PassRecord> record);
    std::string description() const;

  private:
    std::shared_ptr<const PassRecord> record_;
    std::string uniqueID_, description_, barcode_;
    std::shared_ptr<TTKPaymentPass> paymentPass_;
    std::vector<TTKPassLocation> locations_;
    std::vector<std::string> beacons_;
};

// Locations as the store keeps them, "lat,lon;lat,lon"; a pair that does
// not parse, or is off the globe, is left out.
std::vector<TTKPassLocation> parseLocations(const std::string &text);
std::string locationsText(const std::vector<TTKPassLocation> &locations);

// What the store holds of one pass.
struct PassRecord {
    std::string uniqueID;
    std::string localizedDescription;
    bool paymentPass = false;
    bool peerPaymentAccount = false;
    std::string passTypeIdentifier{};
    std::string logoText{};
    std::optional<Value::Date> relevantDate{};
    bool enroute = false;
    std::string manifestHash{};
    int64_t style = kTTKPassStyleGeneric;
    std::optional<TTKColor> foregroundColor{}, backgroundColor{};
    std::string barcodeMessage{};
    std::vector<TTKPassLocation> locations{};
    // Beacon identifiers, kept as one text with ";" between them.
    std::vector<std::string> beacons{};
    // The logo as PNG bytes (at most kLogoImageMax).
    Value::Bytes logoImage{};
    // Still being taken in by the passes daemon: the library cannot
    // describe the pass yet.
    bool pending = false;
};

inline constexpr size_t kLogoImageMax = 1 << 20;

// What the library tells of a pass.
class TTKPassDescription {
  public:
    TTKPassDescription() = default;
    explicit TTKPassDescription(const PassRecord &record);
    // The description of a pass; null while the library cannot describe it
    // yet (a pass without its record, or one still pending).
    static std::shared_ptr<TTKPassDescription> createWithPass(const std::shared_ptr<TTKPass> &pass);
    const std::string &uniqueID() const { return record_.uniqueID; }
    void setUniqueID(std::string v) { record_.uniqueID = std::move(v); }
    const std::string &localizedDescription() const { return record_.localizedDescription; }
    const std::string &logoText() const { return record_.logoText; }
    const std::optional<Value::Date> &relevantDate() const { return record_.relevantDate; }
    bool isEnroute() const { return record_.enroute; }
    const std::string &manifestHash() const { return record_.manifestHash; }
    int64_t style() const { return record_.style; }
    const std::optional<TTKColor> &foregroundColor() const { return record_.foregroundColor; }
    const std::optional<TTKColor> &backgroundColor() const { return record_.backgroundColor; }
    const std::string &passTypeIdentifier() const { return record_.passTypeIdentifier; }
    // PNG bytes; empty when the pass has no logo.
    const Value::Bytes &logoImage() const { return record_.logoImage; }
    void setLogoImage(Value::Bytes png) { record_.logoImage = std::move(png); }
    std::string description() const;

  private:
    PassRecord record_;
};

class TTKLibrary : public std::enable_shared_from_this<TTKLibrary> {
  public:
    static std::shared_ptr<TTKLibrary> sharedInstance();
    // A library over the store at a device path (tests).
    explicit TTKLibrary(std::string devicePath = kPassStorePath);
    ~TTKLibrary();
    TTKLibrary(const TTKLibrary &) = delete;
    TTKLibrary &operator=(const TTKLibrary &) = delete;

    // Calls reply on the library's queue with the pass, or null when the
    // store holds none with that ID (or cannot be read).
    void getPassWithIDReply(const std::string &uniqueID, std::function<void(std::shared_ptr<TTKPass>)> reply);
    // The same look-up, answered to the caller. It runs on the library's
    // queue, on the caller's thread while the queue is free (no hand-over
    // to the queue and back), else once the queue gets to it. Never from
    // the library's queue.
    std::shared_ptr<TTKPass> passWithID(const std::string &uniqueID);
    // The same, with the reply on the given queue.
    void getPassWithIDReplyQueue(const std::string &uniqueID, std::function<void(std::shared_ptr<TTKPass>)> reply,
                                 const std::shared_ptr<dispatch::Queue> &queue);
    // Records that a pass with places was shown (the passes daemon then
    // looks for the wearer's location); the number of such records.
    void markAsHavingReceivedLocation();
    int64_t _receivedLocationMarks() const;
    // Calls completion once, on the library's queue, as soon as the store is
    // available (at once when it already is).
    void boostDaemonUntilPassDBAvailable(std::function<void()> completion);
    bool passDBAvailable() const;
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }

    // Every pass of the store, in the store's order (empty when it cannot be read).
    std::vector<std::shared_ptr<TTKPassDescription>> passDescriptions() const;
    // The relevant passes as tuples, in the order they became relevant;
    // nothing while the library is asked for no relevancy information.
    std::optional<Value::Array> relevantPassTuples() const;
    // Whether the library should work out relevance; turned on, it reports
    // the current relevant passes at once.
    void setNeedsRelevancyInformation(bool needs);
    bool needsRelevancyInformation() const;
    // Runs work once on the library's queue as soon as the store is
    // available; from then on changes of the pass set are announced.
    void performWorkAfterFirstLibraryLoad(std::function<void()> work);

    // The store, as the passes daemon keeps it.
    bool addPass(const PassRecord &pass, Error *error = nullptr);
    bool removePass(const std::string &uniqueID, Error *error = nullptr);
    std::optional<std::vector<PassRecord>> passes(Error *error = nullptr) const;
    // The daemon's relevance list: a pass becomes relevant (its text
    // replaced when it already is) or stops being so; announced apart
    // (postRelevancyChanged).
    bool setPassRelevant(const std::string &uniqueID, const std::optional<std::string> &relevantText,
                         Error *error = nullptr);
    bool removePassRelevance(const std::string &uniqueID, Error *error = nullptr);

    struct OpenStore;

  private:
    void reportRelevance();
    std::optional<Value::Array> readRelevantTuples() const;

    std::string path_;
    std::shared_ptr<dispatch::Queue> queue_;
    // The store as last opened for look-ups, kept on queue_.
    std::shared_ptr<OpenStore> open_;
    mutable std::mutex mutex_;
    bool needsRelevancy_ = false;
    int relevancyToken_ = 0;
    int passesChangedToken_ = 0;
    bool loaded_ = false;
    std::atomic<int64_t> locationMarks_{0};
};

// Announce a change of the relevance list, or of the pass set, to every
// library (the passes daemon's notices).
bool postRelevancyChanged(Error *error = nullptr);
bool postPassesChanged(Error *error = nullptr);

// Marks the store unavailable, or available again (announced).
bool setPassDBAvailable(bool available, Error *error = nullptr);
// Posts the activation of a payment pass as the passes daemon does.
bool postPaymentPassActivated(const std::string &uniqueID, Error *error = nullptr);

// Held by the passes app while it launches; releaseUsage ends it.
class TTKActivatingUIAssertion {
  public:
    explicit TTKActivatingUIAssertion(std::function<void()> invalidationHandler);
    ~TTKActivatingUIAssertion();
    void releaseUsage();
    // The system ends the assertion: the handler runs once.
    void invalidate();
    bool isHeld() const { return held_; }
    // How many assertions this process holds.
    static int heldCount();

  private:
    std::function<void()> invalidationHandler_;
    std::atomic<bool> held_{true};
};

}  // namespace platform::passes
