// AlbumViewerApp: the photos app. Its resources (strings table, Info.plist)
// are the folder AlbumViewerApp.resources beside the executable.

#include "media/AlbumViewerApp/app_delegate.h"
#include "platform/paths/paths.h"
#include "platform/shell/ui_control.h"

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(platform::paths::executableFolder() + "/AlbumViewerApp.resources");
    media::registerAlbumViewerClasses();
    // Tests drive the screen from outside when they name a control service.
    auto control = platform::shell::serveUIControlFromEnvironment();
    return platform::ui::UIApplicationMain(argc, argv, platform::ui::KUICApplication::runtimeClass()->name(),
                                           media::TPTOAppDelegate::runtimeClass()->name());
}
