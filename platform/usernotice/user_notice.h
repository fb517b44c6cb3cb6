#pragma once
// User notices: a title, a message and a button, shown to the user by the
// alert host of the process when one runs (a process with an alert host
// installs a presenter), else written to the log so the notice is not lost.

#include <functional>
#include <string>

namespace platform::usernotice {

struct Notice {
    std::string title;
    std::string message;
    std::string defaultButton = "OK";
};

// Shows a notice; false when it could not.
using Presenter = std::function<bool(const Notice &notice)>;
// The process's presenter; an empty one removes it.
void setPresenter(Presenter presenter);

// True when a presenter showed it; otherwise it is logged.
bool display(const Notice &notice);

}  // namespace platform::usernotice
