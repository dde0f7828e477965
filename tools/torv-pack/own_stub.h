#pragma once

// The stub that came with this torv-pack, taken when a command is given no
// --stub, and the version text that names it.

#include <string>

namespace torv_pack {

// The unsigned stub beside the program (a release archive, the cross build),
// in ../share/torv/ of it (an installed package) or the cross build beside the
// native one (build/host, build/win32); empty when there is none.
std::string own_stub();

// An empty stub_path becomes own_stub(), said under verbose; false (and the
// usage error's text) when there is none.
bool default_stub(std::string& stub_path, bool verbose, std::string& error);

// "torv-pack VERSION (commit COMMIT)" and the stub with its SHA-256.
std::string version_text();

}  // namespace torv_pack
