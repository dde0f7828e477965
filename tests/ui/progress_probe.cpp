// The progress object in a program without the window's resources: no
// dialog can be made. Exits 0 when the object stays stopped and harmless.

#include <windows.h>

#include "interfaces/progress.h"

int wmain() {
    torv::progress* p = torv::get_progress();
    p->start(nullptr);
    int failures = 0;
    if (!p->is_stopped()) ++failures;
    if (p->window() != nullptr) ++failures;
    p->set_range(10);
    p->set_position(5);
    p->pulse();
    p->set_message(L"nobody sees this");
    p->hide();
    p->stop();
    if (!p->is_stopped()) ++failures;
    if (p->is_canceled()) ++failures;
    // A second try fails the same way and returns.
    p->start(nullptr);
    if (!p->is_stopped()) ++failures;
    return failures;
}
