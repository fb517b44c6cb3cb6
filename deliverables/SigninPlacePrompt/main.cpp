// SigninPlacePrompt: where a sign-in takes place, on a map picture, an app extension the shell's remote-alert
// host shows (platform/shell/remote_alert_host.h). Its resources are the
// bundle it runs in (Info.plist beside the program), or, run from the
// build's bin folder, bundles/SigninPlacePrompt.bundle beside that folder.

#include <unistd.h>

#include <string>

#include "accounts/plugins/prompts/qk_second_factor_content_view_controller.h"
#include "platform/authkit/prompt_context.h"
#include "platform/extensions/extension_main.h"
#include "platform/paths/paths.h"
#include "platform/ui/graphics.h"

int main(int argc, char **argv) {
    const std::string folder = platform::paths::executableFolder();
    platform::ui::setMainBundlePath(access((folder + "/Info.plist").c_str(), R_OK) == 0
                                        ? folder
                                        : folder + "/../bundles/SigninPlacePrompt.bundle");
    return platform::extensions::QFExtensionMain(
        argc, argv, {accounts::QKLocationSignInContentViewController::runtimeClass()->name(), {platform::authkit::AKSecondFactorPromptContext::runtimeClass()}});
}
