#pragma once
// Makes sure every class of the app is registered with the runtime: a
// static library leaves out what no one names, and the app's classes are
// found by name (the application main, bundles).

namespace apps {

void registerFitRingsClasses();

}  // namespace apps
