// PulseSensorPlugin: the heart-rate sensor's plug-in bundle. Its code is
// heartrate/plugin (the factories NacrelFerroxPlugInFactory and
// AmbrelFerroxPlugInFactory are in entry/ferrox_plugin.cpp) and the
// algorithms of heartrate/algorithms; its calls into the platform bind to
// the host's (corvel-hidhostd) when the host loads it.
