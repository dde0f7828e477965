// A plug-in file that imports a library of its own (torv_dependency.dll,
// found in the plug-in's directory).
extern "C" __declspec(dllimport) int dependency_value();

extern "C" __declspec(dllexport) int dependent_plugin_value() { return dependency_value(); }
