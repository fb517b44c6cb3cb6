/*
 * Publishes the content controller's four scrolling methods under their selector names, so a host
 * that sends them dynamically reaches the defaults here unless a subclass answers the same
 * selector itself.
 */
#include "platform/shell/bulletin_client.h"

namespace platform::shell {

PLATFORM_RUNTIME_REGISTER(WUISBulletinClientViewController) {
    c.method<&WUISBulletinClientViewController::contentOffsetDidChange>("contentOffsetDidChange:");
    c.method<&WUISBulletinClientViewController::contentOffsetForProposedContentOffset>(
        "contentOffsetForProposedContentOffset:");
    c.method<&WUISBulletinClientViewController::willBeginDragging>("willBeginDragging");
    c.method<&WUISBulletinClientViewController::didFinishScrollingAnimationsWithContentOffset>(
        "didFinishScrollingAnimationsWithContentOffset:");
}

}  // namespace platform::shell
