/*
 * Decides what the tray shows and what a click or signal leads to, and leaves the drawing to a
 * TrayFace. Clicks come in on the face's thread and are posted to ex, where they reach dispatch,
 * as do the two signals that forward waits for. On the same executor the refresher reads the proxy
 * and the control object and stores the status line and the mark under mu, from which menu builds
 * its entries. The first quit sets ended; later events are dropped and the refresher stops. The
 * ICO functions are independent of all this.
 */
#include "lifecycle/tray.hpp"

#include <boost/asio/post.hpp>

#include "desktop/platform.hpp"
#include "upstream/errors.hpp"
#include "util/task.hpp"
#include "util/version.hpp"

namespace vkch::lifecycle {
namespace asio = boost::asio;

std::vector<MenuEntry> trayMenu(std::string_view statusText, bool autostartMarked) {
    using enum TrayItem;
    using enum MenuKind;
    // Appended, not joined with +: GCC 12 at -O3 warns falsely about the temporaries.
    std::string versionTitle = "v";
    versionTitle += version;
    // The last two values of a row are enabled and checked. The enabled rows are the ones
    // clickEvent knows; a new clickable entry has to be added in both places.
    return {
        {Title, Plain, std::string(displayName), "", false, false},
        {Status, Plain, std::string(statusText), "", false, false},
        {SeparatorAfterStatus, Separator, "", "", false, false},
        {OpenPage, Plain, "Open status page", "Show status and settings", true, false},
        {Autostart, Check, "Start when I log in", "Start the helper automatically", true,
         autostartMarked},
        {SeparatorAfterAutostart, Separator, "", "", false, false},
        {Quit, Plain, "Quit", "Stop the helper", true, false},
        {SeparatorAfterQuit, Separator, "", "", false, false},
        {Version, Plain, std::move(versionTitle), "", false, false},
    };
}

std::string trayTooltip() {
    std::string tip(displayName);
    tip += " v";
    tip += version;
    return tip;
}

std::string_view upstreamTypeName(std::string_view type) {
    if (type == "socks5") {
        return "SOCKS5";
    }
    if (type == "http") {
        return "HTTP";
    }
    if (type == "https") {
        return "HTTPS";
    }
    return "";
}

std::string statusLine(const std::optional<upstream::Upstream>& up, const localproxy::Stats& s,
                       bool http2) {
    if (!up) {
        return "Waiting for a proxy from the extension";
    }
    // The newer of the two times decides: a success at 100 and an error at 120 show the problem,
    // and a success at 130 clears it. Equal times count as running.
    if (s.LastOK < s.LastErrAt) {
        std::string line = "Upstream problem: " + s.LastErrCode;
        if (auto code = upstream::codeFromText(s.LastErrCode)) {
            line += " (";
            line += upstream::hint(*code);
            line += ")";
        }
        return line;
    }
    // Gives for example "Running: HTTPS over HTTP/2, 3 open".
    return "Running: " + std::string(upstreamTypeName(up->Type)) + (http2 ? " over HTTP/2" : "") +
           ", " + std::to_string(s.Active) + " open";
}

TrayAction trayAction(TrayEvent e, bool autostartMarked) {
    switch (e) {
        case TrayEvent::OsSignal:
        case TrayEvent::QuitSignal:
        case TrayEvent::QuitClicked:
            return TrayAction::Quit;
        case TrayEvent::AutostartClicked:
            return autostartMarked ? TrayAction::AutostartOff : TrayAction::AutostartOn;
        case TrayEvent::OpenPageClicked:
        case TrayEvent::IconClicked:
            return TrayAction::OpenPage;
    }
    // The switch has no default, so a compiler can warn about an event left out; this line serves
    // values outside the enum.
    return TrayAction::Quit;
}

std::optional<TrayEvent> clickEvent(int itemId) {
    // The enum has int as its fixed underlying type, so the cast is defined for any id, and
    // unknown ones reach the default.
    switch (static_cast<TrayItem>(itemId)) {
        case TrayItem::OpenPage:
            return TrayEvent::OpenPageClicked;
        case TrayItem::Autostart:
            return TrayEvent::AutostartClicked;
        case TrayItem::Quit:
            return TrayEvent::QuitClicked;
        default:
            return std::nullopt;
    }
}

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    // Each byte goes through unsigned char first: where char is signed, 0x80 would widen to
    // 0xFFFFFF80 and overwrite the higher bytes. The bytes 10 01 00 00 (hex) give 0x110, or 272.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

std::vector<IcoImage> icoImages(std::string_view ico) {
    // ICONDIR: reserved 0, type 1 (icon), count; then 16-byte entries whose width and
    // height bytes read 0 for 256 and whose last two fields are the image's size and offset.
    constexpr std::size_t dirSize = 6;
    constexpr std::size_t entrySize = 16;
    // The length is tested first, so that the reads after it stay inside the data.
    if (ico.size() < dirSize || le16(ico, 0) != 0 || le16(ico, 2) != 1) {
        return {};
    }
    std::size_t count = le16(ico, 4);
    if (count == 0 || ico.size() < dirSize + count * entrySize) {
        return {};
    }
    std::vector<IcoImage> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = dirSize + i * entrySize;
        auto dim = [&](std::size_t at) {
            int v = static_cast<unsigned char>(ico[at]);
            return v == 0 ? 256 : v;
        };
        std::uint32_t size = le32(ico, e + 8);
        std::uint32_t offset = le32(ico, e + 12);
        // Written as a subtraction because offset + size could wrap in 32 bits: 0xFFFFFFF0 + 0x20
        // is 0x10. The test before it keeps the subtraction from going below zero. One bad entry
        // rejects the whole file.
        if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
            return {};
        }
        // The image is a view into ico, so it is valid only as long as the caller's data.
        out.push_back({dim(e), dim(e + 1), ico.substr(offset, size)});
    }
    return out;
}

std::optional<IcoImage> pickIcoImage(std::string_view ico, int size) {
    std::optional<IcoImage> larger;
    std::optional<IcoImage> largest;
    // Only widths are compared, and the first of equal ones wins. With images of 16, 32 and 48,
    // size 24 picks 32 and size 64 picks 48.
    for (const auto& img : icoImages(ico)) {
        if (img.width == size) {
            return img;
        }
        if (img.width > size && (!larger || img.width < larger->width)) {
            larger = img;
        }
        if (!largest || img.width > largest->width) {
            largest = img;
        }
    }
    return larger ? larger : largest;
}

void openStatusPage(control::Control& c) { desktop::openURL(c.pageOpenURL()); }

std::function<void()> runOnce(std::function<void()> f) {
    // std::function needs a copyable callable and once_flag cannot be copied, so all copies share
    // one flag through the pointer. If f throws, the flag stays unset and the next call runs it
    // again.
    auto once = std::make_shared<std::once_flag>();
    return [once, f = std::move(f)] { std::call_once(*once, f); };
}

Tray::Tray(control::Control& ctl, asio::any_io_executor e, util::OneShot& os)
    : openPage([&ctl] { openStatusPage(ctl); }),
      c(ctl),
      ex(std::move(e)),
      osSignal(os),
      ticker(ex) {}

void Tray::start(std::shared_ptr<TrayFace> f) {
    // Set before the tasks are spawned, because they use face without testing it.
    face = std::move(f);
    util::spawn(ex, refresher(), "tray: status refresher ended by an internal error");
    util::spawn(ex, forward(c.quit, TrayEvent::QuitSignal),
                "tray: quit watch ended by an internal error");
    util::spawn(ex, forward(osSignal, TrayEvent::OsSignal),
                "tray: signal watch ended by an internal error");
}

void Tray::clicked(int itemId) {
    if (auto e = clickEvent(itemId)) {
        asio::post(ex, [this, ev = *e] { dispatch(ev); });
    }
}

void Tray::iconClicked() {
    asio::post(ex, [this] { dispatch(TrayEvent::IconClicked); });
}

std::vector<MenuEntry> Tray::menu() const {
    std::lock_guard lock(mu);
    return trayMenu(status, autostartMarked);
}

void Tray::dispatch(TrayEvent e) {
    // A menu quit followed by a signal therefore calls the face's quit only once.
    if (ended) {
        return;
    }
    bool marked = false;
    {
        std::lock_guard lock(mu);
        marked = autostartMarked;
    }
    switch (trayAction(e, marked)) {
        case TrayAction::Quit:
            ended = true;
            // Wakes the refresher from its wait, so it sees ended now and not up to 3 s later.
            ticker.cancel();
            face->quit();
            return;
        case TrayAction::AutostartOn:
        case TrayAction::AutostartOff: {
            // The mark shows what was asked; the next refresh shows what the system holds.
            bool on = !marked;
            (void)c.setAutostart(on);
            {
                std::lock_guard lock(mu);
                autostartMarked = on;
            }
            face->changed();
            return;
        }
        case TrayAction::OpenPage:
            openPage();
            return;
    }
}

void Tray::refresh() {
    std::string line = statusLine(c.px.Upstream(), c.px.Stats(), c.px.UpstreamSpeaksHttp2());
    bool on = c.autostartEnabled();
    bool differs = false;
    {
        std::lock_guard lock(mu);
        // If the system did not take a change that a click has marked, the mark differs here and
        // is set back.
        differs = line != status || on != autostartMarked;
        status = std::move(line);
        autostartMarked = on;
    }
    // Called with mu released: a face that calls menu() from inside changed() would otherwise lock
    // the same non-recursive mutex twice.
    if (differs) {
        face->changed();
    }
}

asio::awaitable<void> Tray::refresher() {
    while (!ended && !c.quit.raised()) {
        refresh();
        ticker.expires_after(refreshPeriod);
        // The result is ignored: whether the time ran out or the wait was cancelled, the loop
        // condition decides.
        co_await ticker.async_wait(util::useTuple);
    }
}

asio::awaitable<void> Tray::forward(util::OneShot& signal, TrayEvent e) {
    co_await signal.wait();
    if (e == TrayEvent::QuitSignal) {
        // The refresher stops at the quit signal even when the tray has already quit.
        ticker.cancel();
    }
    dispatch(e);
}

}  // namespace vkch::lifecycle
