// The tray in the Windows notification area: a hidden top-level window owned by the main
// thread's message loop carries the icon, its menu and the session-end messages.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>

#include "lifecycle/tray.hpp"
#include "lifecycle/ui.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"
#include "util/version.hpp"

namespace vkch::lifecycle {
namespace {

constexpr UINT msgNotify = WM_APP + 1;   // from the notification area
constexpr UINT msgChanged = WM_APP + 2;  // the model's values changed
constexpr UINT msgQuit = WM_APP + 3;     // the dispatcher quits the tray
constexpr UINT msgEnd = WM_APP + 4;      // the console is closing or the session ends
constexpr UINT iconId = 1;
// Tests find the window by this class name.
constexpr const wchar_t* windowClass = L"VarnockConnectHelperTray";

std::wstring widen(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The face's two calls arrive on the network thread; posting hands them to the loop. After
// the window is gone the posts fail, which is what a late refresh should do.
class WindowsFace : public TrayFace {
public:
    explicit WindowsFace(HWND w) : hwnd(w) {}
    void changed() override { PostMessageW(hwnd, msgChanged, 0, 0); }
    void quit() override { PostMessageW(hwnd, msgQuit, 0, 0); }

private:
    HWND hwnd;
};

struct Window {
    Tray* tray = nullptr;
    std::function<void()> finish;
    HWND hwnd = nullptr;
    HICON icon = nullptr;
    HWND tip = nullptr;
    UINT taskbarCreated = 0;
    bool iconShown = false;
    bool version4 = false;
    bool inMenu = false;
    bool quitPending = false;
    HMENU openMenu = nullptr;

    void showIcon();
    void hideIcon();
    void showMenu(POINT at);
    void refreshOpenMenu();
    void showItemTip(HMENU menu, UINT id);
    void quitNow();
    void endSession();
};

HICON loadTrayIcon() {
    int size = GetSystemMetrics(SM_CXSMICON);
    if (auto img = pickIcoImage(resources::trayIcon, size)) {
        auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(img->bytes.data()));
        if (HICON h = CreateIconFromResourceEx(bytes, static_cast<DWORD>(img->bytes.size()), TRUE,
                                               0x00030000, size, size, LR_DEFAULTCOLOR)) {
            return h;
        }
    }
    util::logLine("tray: cannot load the icon; showing the system's");
    return LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

void Window::showIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = iconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = msgNotify;
    nid.hIcon = icon;
    std::wstring tipText = widen(trayTooltip());
    tipText.copy(nid.szTip, std::size(nid.szTip) - 1);
    // After Explorer restarts the old icon is gone; a delete first makes the add succeed
    // in shells that kept it.
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconShown = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (!iconShown) {
        // Explorer may not be up yet (early at log-in); TaskbarCreated brings another try.
        util::logLine("tray: cannot show the icon yet");
        return;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4 = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
}

void Window::hideIcon() {
    if (!iconShown) {
        return;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = iconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconShown = false;
}

void Window::showMenu(POINT at) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    for (const auto& e : tray->menu()) {
        auto id = static_cast<UINT_PTR>(e.item);
        if (e.kind == MenuKind::Separator) {
            AppendMenuW(menu, MF_SEPARATOR, id, nullptr);
            continue;
        }
        UINT flags = MF_STRING;
        flags |= e.enabled ? MF_ENABLED : MF_GRAYED;
        flags |= e.checked ? MF_CHECKED : MF_UNCHECKED;
        AppendMenuW(menu, flags, id, widen(e.title).c_str());
    }
    // Without the foreground the menu would not close on a click elsewhere; the empty
    // message after it makes the next right click open it again at once.
    SetForegroundWindow(hwnd);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    inMenu = true;
    openMenu = menu;
    TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, hwnd, nullptr);
    openMenu = nullptr;
    inMenu = false;
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (quitPending) {
        quitNow();
    }
}

// A refresh while the menu is open shows in it at once.
void Window::refreshOpenMenu() {
    if (openMenu == nullptr) {
        return;
    }
    for (const auto& e : tray->menu()) {
        auto id = static_cast<UINT>(e.item);
        if (e.item == TrayItem::Status) {
            ModifyMenuW(openMenu, id, MF_BYCOMMAND | MF_STRING | MF_GRAYED, id,
                        widen(e.title).c_str());
        } else if (e.kind == MenuKind::Check) {
            CheckMenuItem(openMenu, id, MF_BYCOMMAND | (e.checked ? MF_CHECKED : MF_UNCHECKED));
        }
    }
}

// Menus have no tooltips of their own: a tracking tooltip follows the highlighted item.
void Window::showItemTip(HMENU menu, UINT id) {
    if (tip == nullptr) {
        return;
    }
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = hwnd;
    ti.uId = 1;
    std::wstring text;
    for (const auto& e : tray->menu()) {
        if (static_cast<UINT>(e.item) == id) {
            text = widen(e.tooltip);
        }
    }
    RECT r{};
    bool placed = false;
    for (int i = 0, n = GetMenuItemCount(menu); i < n && !text.empty(); ++i) {
        if (GetMenuItemID(menu, i) == id) {
            placed = GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &r) != FALSE;
        }
    }
    if (text.empty() || !placed) {
        SendMessageW(tip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
        return;
    }
    ti.lpszText = text.data();
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(r.right + 4, r.top));
    SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void Window::quitNow() {
    if (inMenu) {
        // Destroying the window under its own menu loop is not safe: close the menu first.
        quitPending = true;
        EndMenu();
        return;
    }
    hideIcon();
    DestroyWindow(hwnd);
}

void Window::endSession() {
    hideIcon();
    finish();
    // Windows ends the process after this; where it does not, the loop ends by itself.
    PostMessageW(hwnd, msgQuit, 0, 0);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (w == nullptr || w->tray == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    if (msg == w->taskbarCreated && msg != 0) {
        w->showIcon();
        return 0;
    }
    switch (msg) {
        case msgNotify: {
            // Version 4 names the event in the low word and puts the point in wp; the old
            // protocol sends plain mouse messages.
            UINT event = w->version4 ? LOWORD(lp) : static_cast<UINT>(lp);
            POINT at{};
            GetCursorPos(&at);
            if (w->version4 && (event == WM_CONTEXTMENU || event == NIN_SELECT)) {
                at = {static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))};
            }
            bool menuEvent = w->version4 ? event == WM_CONTEXTMENU : event == WM_RBUTTONUP;
            bool selectEvent = w->version4 ? (event == NIN_SELECT || event == NIN_KEYSELECT)
                                           : event == WM_LBUTTONUP;
            if (menuEvent) {
                w->showMenu(at);
            } else if (selectEvent) {
                w->tray->iconClicked();
            }
            return 0;
        }
        case WM_COMMAND:
            if (HIWORD(wp) == 0) {
                w->tray->clicked(LOWORD(wp));
            }
            return 0;
        case WM_MENUSELECT:
            if ((HIWORD(wp) & MF_POPUP) == 0 && HIWORD(wp) != 0xFFFF) {
                w->showItemTip(reinterpret_cast<HMENU>(lp), LOWORD(wp));
            } else {
                w->showItemTip(nullptr, 0);
            }
            return 0;
        case WM_EXITMENULOOP:
            w->showItemTip(nullptr, 0);
            return 0;
        case msgChanged:
            w->refreshOpenMenu();
            return 0;
        case msgQuit:
            w->quitNow();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
        case msgEnd:
            // A session end that another program cancelled arrives with wp false.
            if (msg == msgEnd || wp != FALSE) {
                w->endSession();
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// A console, when the helper has one, ends with its own events instead of session
// messages; Ctrl+C stays with the interrupt signal.
std::atomic<HWND> consoleTarget{nullptr};

BOOL WINAPI consoleEvent(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (HWND h = consoleTarget.load()) {
        // The process ends when this returns: wait until the shutdown routine is done.
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(h, msgEnd, 0, 0, SMTO_NORMAL, 4000, &ignored);
    }
    return TRUE;
}

HWND createWindow(Window& w) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = windowClass;
    if (RegisterClassExW(&wc) == 0) {
        return nullptr;
    }
    // A hidden top-level window, not a message-only one: only top-level windows receive
    // the session-end messages and Explorer's TaskbarCreated broadcast.
    return CreateWindowExW(0, windowClass, widen(displayName).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                           nullptr, nullptr, inst, &w);
}

HWND createItemTip(HWND owner) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0, owner, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (tip == nullptr) {
        return nullptr;
    }
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = owner;
    ti.uId = 1;
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    return tip;
}

}  // namespace

void runUI(control::Control& c, boost::asio::any_io_executor ex, util::OneShot& osSignal,
           const std::function<void()>& shutdown) {
    auto finish = runOnce(shutdown);

    // Lives as long as the process: its tasks may run after this returns.
    auto* tray = new Tray(c, ex, osSignal);
    Window w;
    w.finish = finish;
    w.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    w.hwnd = createWindow(w);
    if (w.hwnd == nullptr) {
        util::logLine("tray: cannot create its window; running without a tray");
        waitLoop(c, osSignal, finish);
        return;
    }
    w.tray = tray;
    w.icon = loadTrayIcon();
    w.tip = createItemTip(w.hwnd);
    w.showIcon();
    c.trayShown = true;
    consoleTarget = w.hwnd;
    SetConsoleCtrlHandler(consoleEvent, TRUE);
    tray->start(std::make_shared<WindowsFace>(w.hwnd));

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    consoleTarget = nullptr;
    c.trayShown = false;
    finish();
}

void tellStartFailure(const std::string& why) {
    const std::string name(displayName);
    auto text = widen(name + " could not start.\n\n" + why);
    MessageBoxW(nullptr, text.c_str(), widen(name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace vkch::lifecycle
