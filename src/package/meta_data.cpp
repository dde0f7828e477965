#include "package/meta_data.h"

#include <new>

#include "foundation/file_system.h"

namespace torv {

bool meta_data::read_config() { return false; }

std::wstring meta_data::content_link() const { return link; }

std::wstring meta_data::working_directory() {
    if (work_dir.empty()) work_dir = make_unique_temp_directory();
    return work_dir;
}

void meta_data::drop_markup() {}

meta_data* get_meta_data() {
    static meta_data* instance = new (std::nothrow) meta_data();
    return instance;
}

}  // namespace torv
