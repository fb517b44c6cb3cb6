/*
 * Turns a client's render call into a PNG of a pass, or into a null reply when there is no pass or
 * nothing is drawn. The URL and data methods parse a pass file and share one crop-and-draw helper;
 * the ID method asks the pass library and draws the pass as it stands. Arguments are unpacked
 * during the call, and the drawing follows in a work queue item that replies and then calls its
 * completion. Renders by ID that must wait sit in a numbered list, which a pass set change or a
 * timer empties, both on the main queue. System setting changes lead to one exit routine.
 */
#include "notifications/passes/drawhost/ticket_draw_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <climits>
#include <cstdio>

#include "platform/accessibility/accessibility_settings.h"
#include "platform/archive/url_object.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale_change.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/passes/bitmap_image.h"
#include "platform/passes/pass_file.h"
#include "platform/passes/pass_views.h"
#include "platform/prefs/duration.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/sandbox/sandbox.h"

namespace notifications {
namespace {

namespace passes = platform::passes;
namespace runtime = platform::runtime;
using platform::Value;
using runtime::Id;
using runtime::Requirement;

// The handle is allocated once and never deleted, so logging still works while static objects are
// being destroyed at exit.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.passes", "General");
    return *h;
}

std::shared_ptr<platform::dispatch::Queue> mainQueue() { return platform::dispatch::Queue::main(); }

std::string describe(const Id &object) { return object ? object->description() : "(null)"; }

// Lines the service writes to its standard output, flushed at once.
void say(const std::string &text) {
    // The text is written as it is, not used as a format, so a percent sign in a file name or
    // warning prints literally.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Empty bytes become null, so a client sees a failed encoding as "no image" and not as an image of
// zero length.
Id dataObject(platform::Value::Bytes bytes) {
    if (bytes.empty()) return nullptr;
    return std::make_shared<runtime::QFData>(std::move(bytes));
}

// The pass of a pass file with its logo cropped of its transparent border,
// drawn and encoded as PNG; nothing when nothing is drawn.
Id resizeAndRenderPass(const passes::TTKPassFile &file, std::optional<double> width, std::optional<double> height,
                       std::optional<bool> compact) {
    // A copy is edited, so the caller's parsed file keeps its original logo.
    passes::PassRecord record = file.record;
    // The logo is replaced only when it both decodes and crops; otherwise the record keeps the
    // bytes it came with and the pass is still drawn.
    if (auto logo = passes::TTKImageFromPNGData(record.logoImage))
        if (auto cropped = passes::TTKCreateImageByCroppingTransparentPadding(logo, 1))
            record.logoImage = passes::TTKPNGFromSurface(cropped->surface());
    // The pass, and the description below, are built after the logo was swapped. Built earlier,
    // they would come from the record with the uncropped logo.
    auto pass = passes::TTKPass::createWithRecord(record);
    cairo_surface_t *surface =
        passes::TTKRenderPassSurface(passes::TTKPassDescription(record), pass, width, height, compact);
    if (!surface) return nullptr;
    // The surface belongs to this function. It is encoded first and destroyed after, and the PNG
    // bytes are what outlives it.
    Id png = dataObject(passes::TTKPNGFromSurface(surface));
    cairo_surface_destroy(surface);
    return png;
}

// These messages go to standard output, not to the log. The client gets no reason, just the null
// reply its caller sends.
void reportFailure(const platform::Error &error, bool haveError) {
    if (haveError) say(platform::format("error encountered: %@\n", error));
    else say("no error encountered but no pass returned from -initWithFileURL:warnings:orError:, skipping\n");
}

// The file a client hands over: only the path its own extension grants,
// opened without following a link anywhere on the way (the name the kernel
// gives the open file must be that path). -1 with the error otherwise.
int openGrantedFile(const std::shared_ptr<platform::archive::QFURL> &url, const platform::ipc::PeerIdentity &peer,
                    platform::Error *error) {
    // Fills in the error and yields -1, so that a refusal below is a single return statement.
    auto fail = [&](const std::string &why) {
        *error = platform::Error::make(passes::kPassFileErrorDomain, 5, why);
        return -1;
    };
    if (!url || !url->isFileURL()) return fail("not a file URL");
    // The peer's process ID is paired with its start time, because the system can give the same ID
    // to a later process.
    auto granted = platform::sandbox::boundFileReadExtensionPath(url->sandboxExtension(), kTicketDrawHostExtensionClass,
                                                                 peer.pid(), peer.auditToken.startTime);
    // The match is exact. A grant for /a/one does not open /a/two, and a grant for the folder /a
    // does not open /a/one either.
    if (!granted || *granted != url->path())
        return fail("no sandbox extension of the client grants " + url->path());
    // O_NOFOLLOW refuses a link in the last path component only; the check below covers the
    // folders before it. O_NONBLOCK keeps the open from hanging on a pipe without a writer, and
    // O_NOCTTY keeps a terminal from becoming the process's controlling one.
    const int fd = ::open(granted->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + *granted);
    char name[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
    // With /a/link leading to /a/real, opening /a/link/p gives a descriptor the kernel names
    // /a/real/p, which differs from the grant and is refused. readlink adds no terminating zero,
    // so the length is passed on, and a result that fills the buffer counts as cut off.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name || std::string(name, static_cast<size_t>(n)) != *granted) {
        ::close(fd);
        return fail(*granted + " is reached through a link");
    }
    // The caller now owns the descriptor and has to close it.
    return fd;
}

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kTTKPassRenderingServiceProtocol) {
    using platform::proxy::typesOf;
    // One signature serves the three methods: four objects (the source, width, height, compact)
    // and a reply block taking one object.
    const auto types = typesOf<void(Id, Id, Id, Id, std::function<void(Id)>)>();
    p.instanceMethod("renderPassAtURL:width:height:compact:reply:", Requirement::Required, types);
    p.instanceMethod("renderPassWithData:width:height:compact:reply:", Requirement::Required, types);
    p.instanceMethod("renderPassWithID:width:height:compact:reply:", Requirement::Required, types);
}

// The selector strings have to match those of the protocol above letter for letter, since calls
// are matched to methods by that text.
PLATFORM_RUNTIME_REGISTER(TTKTicketDrawHostImplementation) {
    c.method<&TTKTicketDrawHostImplementation::renderPassAtURLWidthHeightCompactReply>(
        "renderPassAtURL:width:height:compact:reply:");
    c.method<&TTKTicketDrawHostImplementation::renderPassWithDataWidthHeightCompactReply>(
        "renderPassWithData:width:height:compact:reply:");
    c.method<&TTKTicketDrawHostImplementation::renderPassWithIDWidthHeightCompactReply>(
        "renderPassWithID:width:height:compact:reply:");
    c.conformsTo(kTTKPassRenderingServiceProtocol);
}

std::shared_ptr<platform::proxy::Interface> TTKPassRenderingServiceInterface() {
    auto interface = platform::proxy::Interface::createWithProtocolName(kTTKPassRenderingServiceProtocol);
    std::vector<runtime::Class *> urls = platform::proxy::Interface::defaultClasses();
    urls.push_back(platform::archive::QFURL::runtimeClass());
    // Argument 0 of the URL method may also be a QFURL, on top of the default classes. The setting
    // is for the incoming argument, not the reply, and the other two methods keep the defaults.
    interface->setClassesForSelectorArgumentIndexOfReply(urls, runtime::selector("renderPassAtURL:width:height:compact:reply:"),
                                                         0, false);
    return interface;
}

// Setup happens here and not in the constructor because observe() calls shared_from_this(), which
// works only once a shared_ptr owns the object. The library has to be filled in before observe()
// too, as it is dereferenced there.
std::shared_ptr<TTKTicketDrawHostImplementation> TTKTicketDrawHostImplementation::create(Options options) {
    auto self = std::make_shared<TTKTicketDrawHostImplementation>();
    self->options_ = std::move(options);
    if (!self->options_.library) self->options_.library = passes::TTKLibrary::sharedInstance();
    // _exit runs no exit handlers or static destructors and flushes no stdio buffers, so the exit
    // routine flushes them itself beforehand.
    if (!self->options_.exitProcess) self->options_.exitProcess = [](int status) { ::_exit(status); };
    // A time-out given in the options wins over the setting.
    self->retryTimeout_ = self->options_.retryTimeout.value_or(
        platform::prefs::copySecondsValue(kTicketDrawHostDomain, "RetryTimeout", 30, 3600));
    self->workQueue_ = passes::TTKWorkQueue::createWithQueue(mainQueue());
    self->workQueue_->setWorkQueueName("TicketDrawHost");
    self->observe();
    return self;
}

void TTKTicketDrawHostImplementation::observe() {
    // The handlers hold the host weakly, so registering them does not keep it alive; one that
    // fires after its end does nothing.
    std::weak_ptr<TTKTicketDrawHostImplementation> weak = std::static_pointer_cast<TTKTicketDrawHostImplementation>(
        shared_from_this());
    // Delivered at once, on a queue of their own: they end the process there.
    notificationQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.TicketDrawHost.notifications");
    // Makes a handler that remembers which notification it serves, as the integer it is called
    // with is ignored. The name is used for the log line.
    auto respond = [weak](const std::string &name) {
        return [weak, name](int) {
            if (auto self = weak.lock()) self->_respondToLocaleOrLanguageOrLegibilityChanging(name);
        };
    };
    platform::notify::registerDispatch(kLanguageChangedNotification, &languageToken_, notificationQueue_,
                                       respond(kLanguageChangedNotification));
    localeToken_ = platform::locale::observeCurrentLocaleDidChange(notificationQueue_, [weak] {
        if (auto self = weak.lock()) self->_handleLocaleChanged(platform::locale::kCurrentLocaleDidChangeNotification);
    });
    platform::notify::registerDispatch(passes::TTKPaymentSettingsChangedNotification, &paymentToken_,
                                       notificationQueue_, [weak](int) {
                                           // This one hops to the main queue before ending the
                                           // process, so a render running there finishes first.
                                           // The language, locale and legibility handlers exit
                                           // from the notification queue and can cut a render
                                           // short.
                                           mainQueue()->async([weak] {
                                               if (auto self = weak.lock())
                                                   self->_respondToLocaleOrLanguageOrLegibilityChanging(
                                                       "globalPrefenceChange");
                                           });
                                       });
    (void)platform::accessibility::_AXSEnhanceTextLegibilityEnabled();
    platform::notify::registerDispatch(platform::accessibility::kAXSEnhanceTextLegibilityChangedNotification,
                                       &legibilityToken_, notificationQueue_,
                                       respond(platform::accessibility::kAXSEnhanceTextLegibilityChangedNotification));
    const void *library = options_.library.get();
    // Changes are taken from this host's own library and delivered on the main queue, where the
    // waiting renders are kept. The last argument, this, is the key the destructor removes the
    // observer by.
    platform::notify::Center::defaultCenter().addObserver(
        std::string(passes::TTKLibraryPassesChangedNotification), library, mainQueue(),
        [weak](const platform::notify::Notification &n) {
            if (auto self = weak.lock()) self->passesChanged(n);
        },
        this);
    // Changes of the pass set are announced once the library has loaded.
    options_.library->performWorkAfterFirstLibraryLoad([] {});
}

TTKTicketDrawHostImplementation::~TTKTicketDrawHostImplementation() {
    // A token of 0 was never registered, as in a host built without create(), and is passed over.
    for (int token : {languageToken_, paymentToken_, legibilityToken_, localeToken_})
        if (token > 0) platform::notify::cancel(token);
    platform::notify::Center::defaultCenter().removeObservers(this);
}

bool TTKTicketDrawHostImplementation::listenerShouldAcceptNewConnection(
    const std::shared_ptr<platform::proxy::Listener> &listener,
    const std::shared_ptr<platform::proxy::Connection> &connection) {
    logger().notice("Notice: Pass rendering service new new connection from listener: %@ %@", *listener, *connection);
    const Value entitled = connection->entitlement(kTicketDrawHostClientEntitlement);
    // The entitlement has to be the boolean true. A missing one, or a string such as "true", is
    // rejected before any object is exported on the connection.
    if (!entitled.isBool() || !*entitled.asBool()) {
        logger().error("Error: Rejecting connection %@", *connection);
        return false;
    }
    connection->setExportedInterface(TTKPassRenderingServiceInterface());
    connection->setExportedObject(shared_from_this());
    return true;
}

// A null or an object that is not a number leaves its field absent, which differs from zero:
// compact 0 gives false, while a null compact leaves the choice to the renderer.
TTKTicketDrawHostImplementation::Arguments TTKTicketDrawHostImplementation::arguments(const Id &width,
                                                                                      const Id &height,
                                                                                      const Id &compact) {
    Arguments args;
    if (auto w = runtime::cast<runtime::QFNumber>(width)) args.width = w->floatValue();
    if (auto h = runtime::cast<runtime::QFNumber>(height)) args.height = h->floatValue();
    if (auto c = runtime::cast<runtime::QFNumber>(compact)) args.compact = c->boolValue();
    return args;
}

void TTKTicketDrawHostImplementation::renderPassAtURLWidthHeightCompactReply(Id url, Id width, Id height, Id compact,
                                                                             Reply reply) {
    // The grant is the peer's on this call: look now, open in the work item.
    auto connection = platform::proxy::Connection::current();
    auto fileURL = runtime::cast<platform::archive::QFURL>(url);
    platform::Error error;
    // The descriptor is opened here, while the call's connection is still current. The work item
    // that runs later reads from it and never looks at the path or the grant again.
    const int fd = connection ? openGrantedFile(fileURL, connection->peer(), &error) : -1;
    if (!connection) error = platform::Error::make(passes::kPassFileErrorDomain, 5, "no client");
    // Shared ownership lets the copyable work closure carry the descriptor, which stays open until
    // the last copy of the closure is gone. A value of -1 marks a file that was not opened.
    auto shared = std::make_shared<platform::FileDescriptor>(fd);
    const std::string name = fileURL ? fileURL->path() : describe(url);
    const Arguments args = arguments(width, height, compact);
    workQueue_->performWork([shared, name, error, args, reply](passes::TTKWorkQueue::Completion done) {
        std::shared_ptr<passes::TTKPassFile> file;
        std::vector<std::string> warnings;
        // Starts as the error from opening, so a refused file is reported with that reason; the
        // parser replaces it only when there was a descriptor to read.
        platform::Error why = error;
        if (shared->get() >= 0) file = passes::TTKPassFileCreateWithDescriptor(shared->get(), name, &warnings, &why);
        if (!warnings.empty()) {
            say("warnings encountered:\n");
            for (const auto &w : warnings) say(platform::format("\t\t%@\n", w));
        }
        if (file) {
            reply(resizeAndRenderPass(*file, args.width, args.height, args.compact));
        } else {
            reportFailure(why, true);
            reply(nullptr);
        }
        // The completion comes after the reply on both paths, so the item counts as pending until
        // the client has its answer.
        done();
    });
}

void TTKTicketDrawHostImplementation::renderPassWithDataWidthHeightCompactReply(Id data, Id width, Id height,
                                                                                Id compact, Reply reply) {
    auto bytes = runtime::cast<runtime::QFData>(data);
    const Arguments args = arguments(width, height, compact);
    // The closure holds the data object itself, which keeps the bytes alive until the item runs.
    workQueue_->performWork([bytes, args, reply](passes::TTKWorkQueue::Completion done) {
        platform::Error error;
        bool haveError = true;
        std::shared_ptr<passes::TTKPassFile> file;
        if (bytes) file = passes::TTKPassFileCreateWithData(bytes->bytes(), &error);
        else error = platform::Error::make(passes::kPassFileErrorDomain, 1, "no pass data");
        if (file) {
            reply(resizeAndRenderPass(*file, args.width, args.height, args.compact));
        } else {
            reportFailure(error, haveError);
            reply(nullptr);
        }
        done();
    });
}

void TTKTicketDrawHostImplementation::renderPassWithIDWidthHeightCompactReply(Id uniqueID, Id width, Id height,
                                                                              Id compact, Reply reply) {
    auto id = runtime::cast<runtime::QFString>(uniqueID);
    // An ID that is no string, or an empty one, is answered at once and takes no place in the work
    // queue.
    if (!id || id->string().empty()) {
        reply(nullptr);
        return;
    }
    _renderPassWithIDWidthHeightCompactRetryIfFailedReply(id->string(), arguments(width, height, compact), true,
                                                          std::move(reply));
}

// Looks the pass up and draws it, at most twice per request: the first try may register a wait,
// and the second comes with retryIfFailed false and always ends in a reply.
void TTKTicketDrawHostImplementation::_renderPassWithIDWidthHeightCompactRetryIfFailedReply(
    const std::string &uniqueID, Arguments args, bool retryIfFailed, Reply reply) {
    auto optional = [](const auto &v) { return v ? platform::format("%@", *v) : std::string("(null)"); };
    logger().notice("Notice: _renderPassWithID: <%@> %@ %@ %@", uniqueID, optional(args.width), optional(args.height),
                    optional(args.compact));
    std::weak_ptr<TTKTicketDrawHostImplementation> weak =
        std::static_pointer_cast<TTKTicketDrawHostImplementation>(shared_from_this());
    auto library = options_.library;
    workQueue_->performWork([weak, library, uniqueID, args, retryIfFailed, reply](passes::TTKWorkQueue::Completion done) {
        // The item stays open while the library looks; the render runs on
        // the main queue, where the UI toolkit lives.
        library->getPassWithIDReplyQueue(
            uniqueID,
            [weak, uniqueID, args, retryIfFailed, reply, done](std::shared_ptr<passes::TTKPass> pass) {
                // An unknown ID is answered with null straight away. Waiting is for a pass that
                // was found but has no description yet.
                if (!pass) {
                    reply(nullptr);
                    return done();
                }
                if (auto description = passes::TTKPassDescription::createWithPass(pass)) {
                    Id encoded;
                    // If nothing is drawn or encoded, encoded stays null and is sent as the reply;
                    // that case is not retried.
                    if (cairo_surface_t *surface =
                            passes::TTKRenderPassSurface(*description, pass, args.width, args.height, args.compact)) {
                        if (auto bitmap = passes::TTKBitmapImage::createWithCGImageRef(surface, 2))
                            encoded = dataObject(bitmap->encodedImage());
                        cairo_surface_destroy(surface);
                    }
                    reply(encoded);
                    return done();
                }
                auto self = weak.lock();
                if (!retryIfFailed || !self) {
                    reply(nullptr);
                    return done();
                }
                // Wait for the next change of the pass set, but not forever:
                // a client that never hears back would wait with it.
                const uint64_t number = self->nextRetry_++;
                // The block starts a fresh work item with the retry switched off, so a request
                // cannot enter this list a second time.
                self->retryRenderBlocks_.push_back({number, [weak, uniqueID, args, reply] {
                                                        if (auto s = weak.lock())
                                                            s->_renderPassWithIDWidthHeightCompactRetryIfFailedReply(
                                                                uniqueID, args, false, reply);
                                                    }});
                // The block and this timer compete for one reply. If request 1 is taken out by a
                // pass change after 10 s, the timer finds no number 1 at 30 s and stays silent; if
                // no change came, it removes the entry and replies null. Both run on the main
                // queue, so no lock is needed.
                mainQueue()->after(self->retryTimeout_, [weak, number, reply] {
                    auto s = weak.lock();
                    if (!s) return;
                    auto &blocks = s->retryRenderBlocks_;
                    auto it = std::find_if(blocks.begin(), blocks.end(), [&](const RetryBlock &b) { return b.number == number; });
                    if (it == blocks.end()) return;
                    blocks.erase(it);
                    logger().notice("Notice: no pass change within the retry time-out for a render by ID");
                    reply(nullptr);
                });
                // The item is closed while the request waits. Kept open, it would hold up the
                // renders queued behind it for up to the whole time-out.
                done();
            },
            mainQueue());
    });
}

void TTKTicketDrawHostImplementation::passesChanged(const platform::notify::Notification &) {
    if (retryRenderBlocks_.empty()) return;
    // The list is emptied before any block runs, so the timers no longer find these entries and
    // the loop does not walk a vector that might change under it. The assignment after the move
    // makes the member definitely empty, which a moved-from vector need not be.
    auto blocks = std::move(retryRenderBlocks_);
    retryRenderBlocks_ = {};
    for (auto &b : blocks) b.block();
}

void TTKTicketDrawHostImplementation::_handleLocaleChanged(const std::string &name) {
    _respondToLocaleOrLanguageOrLegibilityChanging(name);
}

void TTKTicketDrawHostImplementation::_respondToLocaleOrLanguageOrLegibilityChanging(const std::string &name) {
    logger().notice("Notice: exiting in response to notification %@", name);
    // Buffered output would be lost otherwise, since the default exit function does not flush it.
    std::fflush(stdout);
    std::fflush(stderr);
    options_.exitProcess(0);
}

}  // namespace notifications
