// A stand-in for the system's Internet settings module (inetcpl.cpl), which
// the window tests put into the prefix's system directory: its
// LaunchConnectionDialog shows nothing and answers what the test asked for
// in TORV_TEST_CONNECTION_ANSWER ("1": confirmed), and tells the test how it
// was called through the process environment. With the answer "pump" it
// stands for a dialog the user leaves open: it runs a message loop of its
// own (which takes the messages posted to the window) for up to a minute.

#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) BOOL WINAPI LaunchConnectionDialog(HWND parent) {
    wchar_t answer[8] = {};
    GetEnvironmentVariableW(L"TORV_TEST_CONNECTION_ANSWER", answer, 8);
    wchar_t calls[16] = {};
    GetEnvironmentVariableW(L"TORV_TEST_CONNECTION_CALLS", calls, 16);
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_CALLS", std::to_wstring(_wtoi(calls) + 1).c_str());
    SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_PARENT",
                            std::to_wstring(reinterpret_cast<UINT_PTR>(parent)).c_str());
    if (std::wstring(answer) == L"pump") {
        SetEnvironmentVariableW(L"TORV_TEST_CONNECTION_PUMPING", L"1");
        DWORD started = GetTickCount();
        while (GetTickCount() - started < 60000) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return FALSE;
    }
    return answer[0] == L'1';
}
