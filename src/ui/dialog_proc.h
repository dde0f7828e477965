#pragma once

#include <windows.h>

namespace torv {
namespace plugin {
namespace gui {

// Lets a member function serve as a dialog procedure: the adapter is the
// dialog's creation parameter, and the plain procedure forwards every
// message to owner->*procedure. The adapter of the latest WM_INITDIALOG is
// kept in one process-wide variable, so only one such dialog runs at a time.
template <typename T>
class DialogProc {
public:
    using member_procedure = INT_PTR (T::*)(HWND, UINT, WPARAM, LPARAM);

    DialogProc(T* owner, member_procedure procedure) : owner(owner), procedure(procedure) {}
    virtual ~DialogProc() = default;

    // The creation parameter for CreateDialogParamW.
    LPARAM parameter() { return reinterpret_cast<LPARAM>(this); }

    static INT_PTR CALLBACK dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_INITDIALOG) active = reinterpret_cast<DialogProc*>(lparam);
        if (active == nullptr) return FALSE;
        return (active->owner->*active->procedure)(dialog, message, wparam, lparam);
    }

private:
    T* owner;
    member_procedure procedure;
    // Written on the window thread at WM_INITDIALOG, read on it afterwards.
    static inline DialogProc* active = nullptr;
};

}  // namespace gui
}  // namespace plugin
}  // namespace torv
