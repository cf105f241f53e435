#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/control.hpp"
#include "localproxy/proxy.hpp"
#include "upstream/upstream.hpp"
#include "util/signal.hpp"

// The tray's model: the menu table, the status line and the click dispatcher, with no UI
// in them. The faces (the Windows notification area, the D-Bus status item on Linux) only
// draw what it says and report clicks to it.
namespace vkch::lifecycle {

/// The menu's entries; the numbers are the faces' item ids (Win32 command ids, dbusmenu
/// ids), which must be non-zero and stable.
enum class TrayItem : int {
    Title = 1,
    Status = 2,
    OpenPage = 3,
    Autostart = 4,
    Quit = 5,
    Version = 6,
    SeparatorAfterStatus = 7,
    SeparatorAfterAutostart = 8,
    SeparatorAfterQuit = 9,
};

enum class MenuKind { Plain, Check, Separator };

struct MenuEntry {
    TrayItem item;
    MenuKind kind;
    std::string title;
    std::string tooltip;  ///< empty: none
    bool enabled = false;
    bool checked = false;
};

/// The status line's text before the first refresh.
inline constexpr std::string_view startingText = "Starting...";

/// The menu top to bottom, with the live status line and start-on-login mark filled in.
std::vector<MenuEntry> trayMenu(std::string_view statusText, bool autostartMarked);

/// The icon's tooltip: display name and version.
std::string trayTooltip();

/// "SOCKS5", "HTTP" or "HTTPS" for an upstream type; empty for any other text.
std::string_view upstreamTypeName(std::string_view type);

/// The status line for the proxy's upstream and a snapshot of its statistics; http2: the
/// upstream (an HTTPS proxy) carries the tunnels over HTTP/2.
std::string statusLine(const std::optional<upstream::Upstream>& up, const localproxy::Stats& s,
                       bool http2 = false);

/// What can reach the click dispatcher.
enum class TrayEvent {
    OsSignal,          ///< interrupt, termination or hang-up
    QuitSignal,        ///< the control API's quit
    QuitClicked,       ///< "Quit"
    AutostartClicked,  ///< "Start when I log in"
    OpenPageClicked,   ///< "Open status page"
    IconClicked,       ///< a left click on the icon
};

enum class TrayAction { Quit, AutostartOn, AutostartOff, OpenPage };

/// The dispatcher's rule: the action for an event, given whether the start-on-login item
/// is checked now.
TrayAction trayAction(TrayEvent e, bool autostartMarked);

/// The event a click on a menu entry stands for; nothing for entries that do nothing
/// (titles, the status line, separators, unknown ids).
std::optional<TrayEvent> clickEvent(int itemId);

/// One image of an ICO file: its size and its bytes (a PNG or a BMP without file header).
struct IcoImage {
    int width = 0;
    int height = 0;
    std::string_view bytes;
};
/// The images of an ICO file in directory order; empty when the directory is malformed
/// or an entry points outside the data.
std::vector<IcoImage> icoImages(std::string_view ico);
/// The image to draw at size x size pixels: an exact match, else the smallest larger one,
/// else the largest; nothing when there is none.
std::optional<IcoImage> pickIcoImage(std::string_view ico, int size);

/// What a face does for the tray. Both calls come from the network thread; a face hands
/// them over to its own loop.
class TrayFace {
public:
    virtual ~TrayFace() = default;
    /// The status line or the mark changed: redraw from Tray::menu().
    virtual void changed() = 0;
    /// Remove the icon and end the loop; several calls have the effect of one.
    virtual void quit() = 0;
};

/// The running tray: the menu's live values, the status refresher (at once, then every
/// 3 s, until the quit signal) and the click dispatcher. Its tasks run on the network
/// executor and refer to it, so it must outlive them: the helper never frees it. Faces
/// read it from their own thread.
class Tray {
public:
    static constexpr auto refreshPeriod = std::chrono::seconds(3);

    /// c and osSignal must outlive the Tray.
    Tray(control::Control& c, boost::asio::any_io_executor ex, util::OneShot& osSignal);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    /// The ready step: starts the refresher and the dispatcher, which report to face.
    void start(std::shared_ptr<TrayFace> face);

    /// A click on a menu entry, from the face's thread.
    void clicked(int itemId);
    /// A left click on the icon, from the face's thread.
    void iconClicked();

    /// The menu as it should be drawn now. Any thread.
    std::vector<MenuEntry> menu() const;

    /// Opens the status page; tests replace it.
    std::function<void()> openPage;

private:
    void dispatch(TrayEvent e);
    void refresh();
    boost::asio::awaitable<void> refresher();
    boost::asio::awaitable<void> forward(util::OneShot& signal, TrayEvent e);

    control::Control& c;
    boost::asio::any_io_executor ex;
    util::OneShot& osSignal;
    std::shared_ptr<TrayFace> face;
    boost::asio::steady_timer ticker;
    // Only touched on ex.
    bool ended = false;

    mutable std::mutex mu;
    std::string status{startingText};
    bool autostartMarked = false;
};

/// Opens the status page of this helper in the user's browser, through a one-time code: the
/// browser's command line, which every local user can read, never carries the UI key.
void openStatusPage(control::Control& c);

/// f wrapped so that it runs once however many callers, on any threads, call it; a call
/// while it runs returns when that run has completed.
std::function<void()> runOnce(std::function<void()> f);

/// The plain loop for where no tray can be shown: waits for the control API's quit or an
/// OS signal, then runs finish.
void waitLoop(control::Control& c, util::OneShot& osSignal, const std::function<void()>& finish);

}  // namespace vkch::lifecycle
