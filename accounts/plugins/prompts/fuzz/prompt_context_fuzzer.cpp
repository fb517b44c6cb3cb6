// Authentication contexts as an extension request brings them: an archive
// of a dictionary item whose context fields hold values of any type (texts
// of any length, numbers of any size, NaN and infinities), read with the
// classes the prompts allow. A context read keeps its texts bounded and its
// coordinates on the earth, and every prompt builds its view from it at the
// alert's width.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "accounts/plugins/prompts/qk_second_factor_code_entry_content_view_controller.h"
#include "accounts/plugins/prompts/qk_second_factor_content_view_controller.h"
#include "platform/archive/keyed_archive.h"
#include "platform/authkit/prompt_context.h"
#include "platform/dispatch/clock.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "platform/ui/ui.h"
#include "platform/value/plist.h"

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
};

// One field's value: absent, or of any of the archive's types.
void addField(Reader &r, const char *key, Value::Dictionary &fields, Value::Array &objects) {
    const uint8_t kind = r.byte() % 7;
    switch (kind) {
        case 0: return;
        case 1: {  // a text, repeated to a length of up to ~64 KiB
            std::string seed = r.bytes(r.byte() % 16);
            const size_t length = (static_cast<size_t>(r.byte()) << 8) | r.byte();
            std::string text;
            while (!seed.empty() && text.size() < length) text += seed;
            objects.push_back(Value(std::move(text)));
            fields[key] = Value(Value::Dictionary{{"ref", static_cast<int64_t>(objects.size() - 1)}});
            return;
        }
        case 2: {  // any double: NaN, infinities, huge
            double v = 0;
            std::string raw = r.bytes(sizeof v);
            std::memcpy(&v, raw.data(), raw.size());
            fields[key] = Value(v);
            return;
        }
        case 3: fields[key] = Value(static_cast<int64_t>(r.byte()) - 128); return;
        case 4: fields[key] = Value(r.byte() % 2 == 1); return;
        case 5: fields[key] = Value(Bytes{1, 2, 3}); return;
        default:  // a reference out of the table
            fields[key] = Value(Value::Dictionary{{"ref", static_cast<int64_t>(r.byte()) + 1000}});
            return;
    }
}

struct Toolkit {
    std::unique_ptr<dispatch::TestClock> clock;
    Toolkit() {
        log::setStderrEnabled(false);
        // Reads only: the root and the notification programs lead nowhere.
        setenv("CORVEL_ROOT", "/nonexistent/corvel-prompt-context-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        clock = dispatch::TestClock::install();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Toolkit *toolkit = new Toolkit;
    Reader r{data, size, 0};
    const uint8_t prompt = r.byte() % 3;
    Value::Array objects;
    objects.push_back(Value());  // the item, filled below
    objects.push_back(Value());  // the context
    Value::Dictionary fields;
    for (const char *key : {"message", "interpolatedReason", "generatedCode", "username", "latitude", "longitude"})
        addField(r, key, fields, objects);
    objects[1] = Value(Value::Dictionary{{"class", int64_t{1}}, {"fields", Value(std::move(fields))}});
    objects[0] = Value(Value::Dictionary{
        {"class", int64_t{0}},
        {"fields", Value(Value::Dictionary{{"entries", Value(Value::Dictionary{{authkit::kAKPromptContextItemKey,
                                                                               Value(Value::Dictionary{{"ref", int64_t{1}}})}})}})}});
    Value archive(Value::Dictionary{{"format", "com.ovrin.platform.keyed-archive"},
                                    {"version", int64_t{1}},
                                    {"classes", Value(Value::Array{Value("QFDictionary"), Value("AKSecondFactorPromptContext")})},
                                    {"objects", Value(std::move(objects))},
                                    {"root", int64_t{0}}});
    auto bytes = plist::serialize(archive, plist::Format::Binary);
    if (!bytes) return 0;
    std::vector<runtime::Class *> classes = proxy::Interface::defaultClasses();
    classes.push_back(authkit::AKSecondFactorPromptContext::runtimeClass());
    Id item = archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, *bytes);
    auto context = authkit::AKPromptContextFromExtensionItem(item);
    if (context) {
        for (const auto *text : {&context->message(), &context->interpolatedReason(), &context->generatedCode(),
                                 &context->username()})
            if (*text && (*text)->size() > authkit::kMaxPromptTextLength) std::abort();
        if (auto v = context->latitude(); v && !(std::isfinite(*v) && std::fabs(*v) <= 90)) std::abort();
        if (auto v = context->longitude(); v && !(std::isfinite(*v) && std::fabs(*v) <= 180)) std::abort();
    }
    UIApplication::_reset();
    extensions::setCurrentExtensionContext(std::make_shared<extensions::QFExtensionContext>(
        item ? std::vector<Id>{item} : std::vector<Id>{}, nullptr));
    std::shared_ptr<UIViewController> controller;
    if (prompt == 0)
        controller = make<UIViewController>(accounts::QKRemoteSecondFactorEntryContentViewController::runtimeClass(), "init"_sel);
    else if (prompt == 1)
        controller = make<UIViewController>(accounts::QKSecondFactorContentViewController::runtimeClass(), "init"_sel);
    else
        controller = make<UIViewController>(accounts::QKLocationSignInContentViewController::runtimeClass(), "init"_sel);
    if (!controller || !controller->view()) std::abort();
    const CGSize preferred = controller->preferredContentSize();
    if (preferred.width != accounts::kPromptWidth || !std::isfinite(preferred.height) || preferred.height < 0) std::abort();
    // A snapshot in flight ends, and the controller goes, before the next input.
    toolkit->clock->advance(std::chrono::seconds(1));
    controller.reset();
    extensions::setCurrentExtensionContext(nullptr);
    UIApplication::_reset();
    return 0;
}
