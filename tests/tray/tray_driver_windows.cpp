// Plays the parts of Windows that a test cannot reach with the mouse, against the helper's
// tray window:
//   end-session DIR  WM_QUERYENDSESSION, then WM_ENDSESSION, and right after that answer
//                    the process is ended, as at log-off: whatever the helper did not
//                    finish while handling the messages stays undone. DIR is the helper's
//                    config folder, whose state.json must be gone by that answer.
//   forget-icon      the notification area drops the icon, and
//   taskbar-created  TaskbarCreated is broadcast: together what an Explorer restart does.
// Exit status: 0 done, 1 bad usage, 2 no tray window, 3 the query was refused, 4 a message
// timed out, 5 state.json was still there when WM_ENDSESSION had been answered.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND findTray() {
    for (int i = 0; i < 200; ++i) {
        if (HWND w = FindWindowW(L"VarnockConnectHelperTray", nullptr)) {
            return w;
        }
        Sleep(50);
    }
    return nullptr;
}

int endSession(HWND w, const std::string& configDir) {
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
    bool stateLeft =
        GetFileAttributesA((configDir + "\\state.json").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (proc != nullptr) {
        TerminateProcess(proc, 0x40010004);  // what a log-off leaves as exit code
        WaitForSingleObject(proc, 10000);
        CloseHandle(proc);
    }
    if (stateLeft) {
        std::puts("state.json was still there when WM_ENDSESSION had been answered");
        return 5;
    }
    std::puts("session ended");
    return 0;
}

int forgetIcon(HWND w) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    std::puts("icon dropped");
    return 0;
}

int taskbarCreated() {
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    std::puts("TaskbarCreated sent");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::puts("usage: vk_tray_driver end-session DIR | forget-icon | taskbar-created");
        return 1;
    }
    HWND w = findTray();
    if (w == nullptr) {
        std::puts("no tray window");
        return 2;
    }
    if (std::strcmp(argv[1], "end-session") == 0 && argc == 3) {
        return endSession(w, argv[2]);
    }
    if (std::strcmp(argv[1], "forget-icon") == 0) {
        return forgetIcon(w);
    }
    if (std::strcmp(argv[1], "taskbar-created") == 0) {
        return taskbarCreated();
    }
    std::puts("unknown command");
    return 1;
}
