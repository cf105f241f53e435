// Ends the desktop session for the helper the way Windows does: WM_QUERYENDSESSION, then
// WM_ENDSESSION to its tray window, and right after that answer the process is ended.
// Whatever the helper did not finish while handling the messages stays undone.
// Exit status: 0 done, 2 no tray window, 3 the query was refused, 4 a message timed out.
#include <windows.h>

#include <cstdio>

int main() {
    HWND w = nullptr;
    for (int i = 0; i < 200 && w == nullptr; ++i) {
        w = FindWindowW(L"VarnockConnectHelperTray", nullptr);
        if (w == nullptr) {
            Sleep(50);
        }
    }
    if (w == nullptr) {
        std::puts("no tray window");
        return 2;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE proc = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);

    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                            &answer) == 0) {
        std::puts("WM_QUERYENDSESSION timed out");
        return 4;
    }
    if (answer == 0) {
        std::puts("WM_QUERYENDSESSION refused");
        return 3;
    }
    if (SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                            &answer) == 0) {
        std::puts("WM_ENDSESSION timed out");
        return 4;
    }
    if (proc != nullptr) {
        TerminateProcess(proc, 0x40010004);  // what a log-off leaves as exit code
        WaitForSingleObject(proc, 10000);
        CloseHandle(proc);
    }
    std::puts("session ended");
    return 0;
}
