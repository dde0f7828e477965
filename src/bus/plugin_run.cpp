#include "bus/plugin_run.h"

namespace torv {

void module_list::unload() {
    for (module_record& record : items) {
        if (record.loaded && record.module != nullptr) FreeLibrary(record.module);
        record.module = nullptr;
        record.loaded = false;
    }
    items.clear();
}

int run_plugins(module_list&, progress*&) { return 0; }

}  // namespace torv
