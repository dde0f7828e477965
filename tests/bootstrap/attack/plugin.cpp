// A plug-in file that imports a library of its own ("helper.dll"), found
// beside it: signed, it stands for the maker's plug-in; unsigned, for one
// of the attacker's.
extern "C" __declspec(dllimport) int attack_record_value();

extern "C" __declspec(dllexport) int attack_plugin_value() { return attack_record_value(); }
