// The test harness's named tests: open a page from the root menu, let it
// settle, then scroll its list or open a row (a contact's card, then
// scroll it; a voicemail).

#include <cmath>
#include <map>

#include "apps/phone/app/carrier_info.h"
#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/root_menu.h"
#include "apps/phone/app/voicemail_page.h"
#include "apps/phone/calls/general_log.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/boxes.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;
using platform::runtime::send;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;

namespace {

// Positions count from 1, as menuViewControllerSetSelectedIndex expects, and equal the tab types
// of the same pages in TPHTabTypeForPageClass.
constexpr int64_t kFavoritesPosition = 1, kRecentsPosition = 2, kContactsPosition = 3, kVoicemailPosition = 5;

// Options that are not a dictionary, a missing key and a value that is not a number all give 0, so
// a test without "delayRunInSeconds" starts with no added delay.
double numberOption(const Id &options, const char *key) {
    auto d = cast<QFDictionary>(options);
    auto n = d ? cast<QFNumber>(d->objectForKey(key)) : nullptr;
    return n ? n->doubleValue() : 0;
}

// A real past the integers' range is held to it, and one of no number is 0.
int64_t integerOption(const Id &options, const char *key) {
    auto d = cast<QFDictionary>(options);
    auto n = d ? cast<QFNumber>(d->objectForKey(key)) : nullptr;
    return n ? n->integerValue() : 0;
}

std::chrono::nanoseconds seconds(double s) {
    if (!std::isfinite(s) || s < 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(int64_t(std::min(s, 86400.0) * 1e9));
}

// The blocks run on the main queue because they touch views and the navigation stack.
void after(double s, std::function<void()> block) { platform::dispatch::Queue::main()->after(seconds(s), std::move(block)); }

}  // namespace

void TPHApplication::menuViewControllerSetSelectedIndex(const Id &menu, int64_t position) {
    auto root = cast<TPHRootMenuViewController>(menu);
    if (!root) return;
    // Rows count from 0, so position 5 selects row 4 of the only section used. The call goes
    // straight to the menu's own selection method, so the page opens by the same path as a tap.
    root->tableViewDidSelectRowAtIndexPath(root->tableView(), QFIndexPath::indexPathForRowInSection(position - 1, 0));
}

// A known test is only scheduled here, and true means it was accepted, not that it passed; the
// outcome is reported later through the application. The waits add up: with a delay of 2 s, the
// contact card test opens Contacts at 2 s, looks for the list at 5 s, selects the row at 6 s and
// scrolls the card at 7 s.
bool TPHApplication::applicationRunTestOptions(const Id &application, const std::string &name, const Id &options) {
    auto app = cast<UIApplication>(application);
    static const std::map<std::string, int64_t> kPositions = {
        {"ScrollFavoritesList", kFavoritesPosition}, {"ScrollRecentsList", kRecentsPosition},
        {"ScrollContactsList", kContactsPosition},   {"ScrollContactCardAtIndex", kContactsPosition},
        {"ScrollVoicemailList", kVoicemailPosition}, {"ViewVoicemailAtIndex", kVoicemailPosition}};
    const auto known = kPositions.find(name);
    // Names not in the table, and all names while the hooks are off, go to the application's own
    // runTest:options:. Without an application the answer is false.
    if (known == kPositions.end() || !app || !UIApplication::_testHooksEnabled()) {
        if (known != kPositions.end())
            tph_general_log().notice("%s: the test hooks are off; not running %s",
                                     "-[TPHApplication application:runTest:options:]", name);
        return app && send<bool(std::string, Id)>(app, "runTest:options:"_sel, name, options);
    }
    // The delayed blocks copy this pointer, the application, the name and the options, so these
    // stay valid after this method has returned.
    auto self = std::static_pointer_cast<TPHApplication>(shared_from_this());
    const int64_t position = known->second;
    const bool voicemail = position == kVoicemailPosition;
    const int64_t iterations = integerOption(options, "iterations"), delta = integerOption(options, "offset");
    const int64_t index = integerOption(options, "index"), section = integerOption(options, "section");
    after(numberOption(options, "delayRunInSeconds"), [=] {
        // Without the Voicemail item there is no page to test.
        if (voicemail && TPHCarrierInfoQuibReplication::sharedInstance().shouldHideVoicemailUI()) {
            app->failedTestWithFailure(name, "the Voicemail item is hidden");
            return;
        }
        self->menuViewControllerSetSelectedIndex(self->_rootMenuViewController(), position);
        // The wait lets the page's push finish before the top of the stack is read.
        after(3.0, [=] {
            auto top = cast<UIViewController>(self->navigationController()->topViewController());
            // Recents is handled first because its view runs the scroll test itself, by dynamic
            // send; the table lookup below is for pages that are table view controllers.
            if (name == "ScrollRecentsList") {
                if (top) send<void(std::string, int64_t, int64_t)>(top->view(), "_performScrollTest:iterations:delta:"_sel,
                                                                   name, iterations, delta);
                return;
            }
            if (!voicemail) {
                auto list = cast<UITableViewController>(top);
                auto table = list ? list->tableView() : nullptr;
                if (!table) {
                    app->failedTestWithFailure(name, "no list");
                    return;
                }
                if (name != "ScrollContactCardAtIndex") {
                    table->_performScrollTestIterationsDelta(name, iterations, delta);
                    return;
                }
                Id delegate = table->delegate(), dataSource = table->dataSource();
                after(1.0, [=] {
                    // A section or row past the list opens the first.
                    const int64_t sections =
                        platform::runtime::respondsToSelector(dataSource, "numberOfSectionsInTableView:"_sel)
                            ? send<int64_t(Id)>(dataSource, "numberOfSectionsInTableView:"_sel, Id(table))
                            : 1;
                    // The section is settled before its rows are counted, since the row limit
                    // depends on it. With 3 sections of 10 rows, section 4 and index 12 become
                    // section 0 and row 0; section 2 and index 7 stay as they are.
                    const int64_t s = section >= sections || section < 0 ? 0 : section;
                    const int64_t rows = send<int64_t(Id, int64_t)>(dataSource, "tableView:numberOfRowsInSection:"_sel,
                                                                    Id(table), s);
                    const int64_t row = index >= rows || index < 0 ? 0 : index;
                    send<void(Id, Id)>(delegate, "tableView:didSelectRowAtIndexPath:"_sel, Id(table),
                                       Id(QFIndexPath::indexPathForRowInSection(row, s)));
                    after(1.0, [=] {
                        auto card = cast<UITableViewController>(self->navigationController()->topViewController());
                        // Finding the list still on top means nothing was pushed, as when the
                        // Contacts page cannot fetch the complete contact.
                        if (!card || card == list) {
                            app->failedTestWithFailure(name, "no contact card");
                            return;
                        }
                        card->tableView()->_performScrollTestIterationsDelta(name, iterations, delta);
                    });
                });
                return;
            }
            // If another page is on top, the cast gives null, and the table check below reports
            // the failure.
            auto page = cast<TPHVoicemailViewController>(top);
            auto table = page ? cast<UITableView>(page->voicemailTableView()) : nullptr;
            if (!table) {
                app->failedTestWithFailure(name, "no voicemail list");
                return;
            }
            if (name == "ScrollVoicemailList") {
                table->_performScrollTestIterationsDelta(name, iterations, delta);
                return;
            }
            Id delegate = table->delegate();
            after(1.0, [=] {
                // A row outside the list opens nothing.
                if (section != 0 || index < 0 || index >= table->numberOfRowsInSection(0)) {
                    // Unlike the contact card test, an index out of range is not replaced by the
                    // first row, so a voicemail that was not asked for is never opened.
                    app->failedTestWithFailure(name, "no voicemail at that index");
                    return;
                }
                send<void(Id, Id)>(delegate, "tableView:didSelectRowAtIndexPath:"_sel, Id(table),
                                   Id(QFIndexPath::indexPathForRowInSection(index, section)));
                // The scroll tests pass their name on to the scrolling code, but this one has no
                // such step and reports its own end. It does so as soon as the selection returns,
                // without waiting for playback.
                app->finishedTest(name);
            });
        });
    });
    return true;
}

}  // namespace apps
