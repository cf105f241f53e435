/*
 * Checks the tray in two layers. Pure functions that turn state into status text, menu entries and
 * actions run through case tables, and the reader of the embedded icon gets whole, patched and
 * truncated bytes. The running Tray is driven through TrayRig, which builds it on a real Control
 * and Proxy and records what it asks of a FakeFace. Three of the runtime tests run ready work on
 * their own thread with settle(), so a click or signal needs a settle() before its effect is
 * checked. The last one runs the io_context on a second thread, where the shared counters and the
 * start-on-login flag have to be atomic.
 */
#include "lifecycle/tray.hpp"
#include "util/version.hpp"
#include "versioned.hpp"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "resources/resources.hpp"
#include "upstream/dial.hpp"

namespace vkch::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A complete upstream with a login. Cases that need another type copy it and replace Type, the one
// field of it that the expected status texts reflect.
upstream::Upstream socks5() { return {"socks5", "proxy.example", 1080, "u", "p"}; }

// Pins the order of the decisions: a missing upstream outranks recorded failures, a failure newer
// than the last success outranks the running text, and the HTTP/2 flag alters the running text
// alone.
TEST(TrayStatusLine, ChoosesByUpstreamAndLastResults) {
    struct Case {
        const char* name;
        std::optional<upstream::Upstream> up;
        localproxy::Stats stats;
        std::string want;
        // Defaults to false, so just the rows about HTTP/2 have to name it.
        bool http2 = false;
    };
    // The first two arguments are both plain integers, success time before failure time; swapping
    // them compiles and reverses a row's meaning.
    auto stats = [](std::int64_t ok, std::int64_t errAt, std::string code, std::int64_t active) {
        localproxy::Stats s;
        s.LastOK = ok;
        s.LastErrAt = errAt;
        s.LastErrCode = std::move(code);
        s.Active = active;
        return s;
    };
    auto typed = [](std::string type) {
        auto u = socks5();
        u.Type = std::move(type);
        return u;
    };
    // The comparison of times is strict: success at 10 and failure at 11 reports the problem,
    // while 9 and 9, or 12 and 11, report running. Both times at 0 count as no failure for the
    // same reason, and a success time of 0 with a failure at 7 is a problem.
    const Case cases[] = {
        {"no upstream", std::nullopt, {}, "Waiting for a proxy from the extension"},
        {"no upstream, failures recorded", std::nullopt, stats(1, 5, "timeout", 2),
         "Waiting for a proxy from the extension"},
        {"no results yet", socks5(), stats(0, 0, "", 0), "Running: SOCKS5, 0 open"},
        {"failure newer than success", socks5(), stats(10, 11, "unreachable", 3),
         "Upstream problem: unreachable (check the proxy's address and port, or your network)"},
        {"failure and no success", typed("http"), stats(0, 7, "auth", 0),
         "Upstream problem: auth (check the proxy login in the extension)"},
        {"timeout", socks5(), stats(0, 7, "timeout", 0),
         "Upstream problem: timeout (check the proxy's address and port, or your network)"},
        {"protocol", typed("https"), stats(0, 7, "protocol", 0),
         "Upstream problem: protocol (check the proxy type)"},
        // A code this build does not know still names itself.
        {"unknown code", socks5(), stats(0, 7, "mystery", 0), "Upstream problem: mystery"},
        {"equal times", socks5(), stats(9, 9, "auth", 1), "Running: SOCKS5, 1 open"},
        {"success after failure", typed("https"), stats(12, 11, "protocol", 4),
         "Running: HTTPS, 4 open"},
        {"http", typed("http"), stats(0, 0, "", 17), "Running: HTTP, 17 open"},
        {"https over HTTP/2", typed("https"), stats(3, 0, "", 37),
         "Running: HTTPS over HTTP/2, 37 open", true},
        {"a failure says so over HTTP/2 too", typed("https"), stats(0, 7, "auth", 0),
         "Upstream problem: auth (check the proxy login in the extension)", true},
        {"type outside the table", typed("ftp"), stats(0, 0, "", 0), "Running: , 0 open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusLine(c.up, c.stats, c.http2), c.want);
    }
}

// Matching is exact and case-sensitive. A type outside the table gives an empty name, which is how
// the "ftp" row of the status test comes to read "Running: , 0 open".
TEST(TrayStatusLine, TypeNames) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"socks5", "SOCKS5"}, {"http", "HTTP"}, {"https", "HTTPS"},
        {"SOCKS5", ""},       {"socks4", ""},   {"", ""},
    };
    for (const auto& [type, want] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(upstreamTypeName(type), want);
    }
}

// The entry for item; fails the test when the menu lacks it.
MenuEntry entryOf(const std::vector<MenuEntry>& menu, TrayItem item) {
    for (const auto& e : menu) {
        if (e.item == item) {
            return e;
        }
    }
    // ADD_FAILURE marks the test failed but does not leave it, so a default entry goes back and
    // the caller's own checks still run. Entries are returned by value, which lets callers pass a
    // temporary menu.
    ADD_FAILURE() << "no entry " << static_cast<int>(item);
    return {};
}

// The menu cut at its separators, each group as its items.
std::vector<std::vector<TrayItem>> groupsOf(const std::vector<MenuEntry>& menu) {
    // Starts with one open group so that back() is valid for the first entry. A menu with n
    // separators gives n + 1 groups, and a leading, trailing or doubled separator shows up as an
    // empty one.
    std::vector<std::vector<TrayItem>> groups(1);
    for (const auto& e : menu) {
        if (e.kind == MenuKind::Separator) {
            groups.emplace_back();
        } else {
            groups.back().push_back(e.item);
        }
    }
    return groups;
}

TEST(TrayMenu, NameAndStatusLeadAndTheVersionEnds) {
    using enum TrayItem;
    auto menu = trayMenu(startingText, false);
    // No empty group: a separator never leads, ends or follows another.
    const std::vector<std::vector<TrayItem>> groups = {
        {Title, Status}, {OpenPage, Autostart}, {Quit}, {Version}};
    EXPECT_EQ(groupsOf(menu), groups);

    // The enum value doubles as the id that a desktop sends back on a click, so it has to be
    // unique. Zero is taken: the Linux menu uses it for the root node of its layout.
    std::set<int> ids;
    for (const auto& e : menu) {
        EXPECT_GT(static_cast<int>(e.item), 0) << "a face's item id must not be zero";
        EXPECT_TRUE(ids.insert(static_cast<int>(e.item)).second) << "two entries share an id";
    }
}

TEST(TrayMenu, JustTheEntriesThatActAreEnabled) {
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        for (const auto& e : trayMenu(startingText, marked)) {
            SCOPED_TRACE(e.title);
            // Whether an entry acts is asked of clickEvent, not listed here, so adding an item to
            // the menu without its event, or the other way round, fails this test.
            bool acts = clickEvent(static_cast<int>(e.item)).has_value();
            EXPECT_EQ(e.enabled, acts) << "enabled, yet a click does nothing, or the reverse";
            EXPECT_EQ(e.tooltip.empty(), !acts) << "an action has a tooltip; a line of text none";
            EXPECT_EQ(e.title.empty(), e.kind == MenuKind::Separator);
        }
    }
}

TEST(TrayMenu, OnlyStartOnLoginIsCheckedAndItFollowsTheMark) {
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        auto menu = trayMenu(startingText, marked);
        auto other = trayMenu(startingText, !marked);
        // Fatal on a mismatch, because the loop indexes both menus with the size of the first.
        ASSERT_EQ(menu.size(), other.size());
        for (std::size_t i = 0; i < menu.size(); ++i) {
            SCOPED_TRACE(menu[i].title);
            bool isAutostart = menu[i].item == TrayItem::Autostart;
            EXPECT_EQ(menu[i].kind == MenuKind::Check, isAutostart);
            // With the mark set, the Autostart row expects true and the other rows false; without
            // it, every row expects false.
            EXPECT_EQ(menu[i].checked, isAutostart && marked);
            // The mark changes nothing else.
            EXPECT_EQ(menu[i].item, other[i].item);
            EXPECT_EQ(menu[i].title, other[i].title);
            EXPECT_EQ(menu[i].enabled, other[i].enabled);
        }
    }
}

// The status text must come through unchanged, the empty one included, while title and version do
// not depend on it.
TEST(TrayMenu, LiveTextsFillTheirEntries) {
    for (std::string_view status :
         {startingText, std::string_view("Running: HTTP, 2 open"), std::string_view("")}) {
        SCOPED_TRACE(status);
        auto menu = trayMenu(status, false);
        EXPECT_EQ(entryOf(menu, TrayItem::Status).title, status);
        EXPECT_EQ(entryOf(menu, TrayItem::Title).title, "Varnock Connect Helper");
        EXPECT_EQ(entryOf(menu, TrayItem::Version).title, vkch::testing::versioned("v"));
    }
    EXPECT_EQ(trayTooltip(), vkch::testing::versioned("Varnock Connect Helper v"));
}

// The mark decides the outcome for AutostartClicked alone: unmarked asks for AutostartOn, marked
// for AutostartOff.
TEST(TrayDispatcher, EachEventsAction) {
    using enum TrayEvent;
    using enum TrayAction;
    struct Case {
        TrayEvent event;
        bool marked;
        TrayAction want;
    };
    const Case cases[] = {
        {OsSignal, false, Quit},
        {OsSignal, true, Quit},
        {QuitSignal, false, Quit},
        {QuitClicked, true, Quit},
        {AutostartClicked, false, AutostartOn},
        {AutostartClicked, true, AutostartOff},
        {OpenPageClicked, false, OpenPage},
        {OpenPageClicked, true, OpenPage},
        {IconClicked, false, OpenPage},
    };
    for (const auto& c : cases) {
        // Packs both inputs into one number: an event with value 3 and the mark set traces as 31.
        SCOPED_TRACE(static_cast<int>(c.event) * 10 + c.marked);
        EXPECT_EQ(trayAction(c.event, c.marked), c.want);
    }
}

// clickEvent takes a raw integer because the id comes from the desktop. Zero can really arrive,
// since the Linux menu passes on events for its root, and it must map to no event, as must ids
// that belong to no entry.
TEST(TrayDispatcher, OnlyActionItemsAreClicks) {
    const std::pair<int, std::optional<TrayEvent>> cases[] = {
        {static_cast<int>(TrayItem::OpenPage), TrayEvent::OpenPageClicked},
        {static_cast<int>(TrayItem::Autostart), TrayEvent::AutostartClicked},
        {static_cast<int>(TrayItem::Quit), TrayEvent::QuitClicked},
        {static_cast<int>(TrayItem::Title), std::nullopt},
        {static_cast<int>(TrayItem::Status), std::nullopt},
        {static_cast<int>(TrayItem::Version), std::nullopt},
        {static_cast<int>(TrayItem::SeparatorAfterQuit), std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {1000, std::nullopt},
    };
    for (const auto& [id, want] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(clickEvent(id), want);
    }
}

TEST(TrayIcon, EmbeddedIconHoldsTwoPngImages) {
    auto images = icoImages(resources::trayIcon);
    // Fatal, because the next lines index both images.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].height, 16);
    EXPECT_EQ(images[1].width, 32);
    EXPECT_EQ(images[1].height, 32);
    for (const auto& img : images) {
        EXPECT_TRUE(img.bytes.starts_with("\x89PNG\r\n\x1a\n"));
    }
    // Pairs of the size asked for and the width expected. The smallest image that is large enough
    // wins, so 20 gives 32 and 8 gives 16; when none is large enough, the largest is taken, so 48
    // gives 32.
    const std::pair<int, int> picks[] = {{16, 16}, {32, 32}, {20, 32}, {8, 16}, {48, 32}};
    for (auto [asked, got] : picks) {
        SCOPED_TRACE(asked);
        auto img = pickIcoImage(resources::trayIcon, asked);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, got);
    }
}

TEST(TrayIcon, MalformedDirectoriesGiveNoImage) {
    std::string ico(resources::trayIcon);
    // Overwrites as many bytes as it is given, so the length stays the same and the rest of the
    // file keeps its offsets.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = ico;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Offsets follow the ICO layout: the type at 2, the count at 4, then 16-byte entries from 6
    // with size at +8 and data offset at +12. The lengths are explicit because the bytes contain
    // NULs, at which a plain literal would end. The entry patches touch just the first of two
    // entries, yet no image at all may come back. A size of 0xffffffff plus an offset of 38 would
    // be 37 in 32-bit arithmetic, which looks in range.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cursor type", patched(2, std::string("\x02\x00", 2))},
        {"no images", patched(4, std::string("\x00\x00", 2))},
        {"more entries than bytes", patched(4, std::string("\xff\x00", 2))},
        {"offset past the end", patched(6 + 12, std::string("\xff\xff\xff\x00", 4))},
        {"size wraps around", patched(6 + 8, std::string("\xff\xff\xff\xff", 4))},
        {"zero size", patched(6 + 8, std::string("\x00\x00\x00\x00", 4))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(icoImages(bytes).empty());
        EXPECT_FALSE(pickIcoImage(bytes, 16));
    }
    // Cut anywhere, the file gives either nothing or images wholly inside what is left.
    for (std::size_t n = 0; n < ico.size(); ++n) {
        std::string_view cut(ico.data(), n);
        for (const auto& img : icoImages(cut)) {
            // The images are views into the input, not copies, so their pointers can be compared
            // with the bounds of the cut.
            EXPECT_GE(img.bytes.data(), cut.data());
            EXPECT_LE(img.bytes.data() + img.bytes.size(), cut.data() + cut.size());
        }
    }
}

TEST(TrayRunOnce, ConcurrentCallersRunItOnceAndSeeItDone) {
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    auto finish = runOnce([&] {
        ++runs;
        // Holds the run open long enough for other threads to call finish() while it is in
        // progress; done is set after the sleep, so a caller that returns early would see it still
        // false.
        std::this_thread::sleep_for(50ms);
        done = true;
    });
    std::atomic<int> sawDone{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            finish();
            // Read after finish() returns, so the sum reaches 8 just when each thread was held
            // until the run had ended.
            sawDone += done ? 1 : 0;
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    // A call long after the run has completed must not start another.
    finish();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawDone, 8) << "a caller returned before the run had completed";
}

// Counts the calls a Tray makes to its face. The counters are atomic because the last runtime test
// reads them while another thread runs the tray's tasks.
class FakeFace : public TrayFace {
public:
    void changed() override { ++changes; }
    void quit() override { ++quits; }
    std::atomic<int> changes{0};
    std::atomic<int> quits{0};
};

// A Tray over a real Control and Proxy, with start-on-login and the page opener faked.
struct TrayRig {
    // Members are destroyed in reverse order, so the tray goes before the signal, the Control, the
    // Proxy and the io_context that it was built on. Keep that order when adding members.
    asio::io_context ioc;
    std::unique_ptr<localproxy::Proxy> px;
    state::State st;
    std::unique_ptr<control::Control> ctl;
    std::unique_ptr<util::OneShot> osSignal;
    std::unique_ptr<Tray> tray;
    std::shared_ptr<FakeFace> face = std::make_shared<FakeFace>();
    std::atomic<bool> autostart{false};
    // A plain vector, unlike its atomic neighbours: it is read just in a test that runs the tray
    // on its own thread through settle().
    std::vector<bool> autostartCalls;
    std::atomic<int> pagesOpened{0};

    TrayRig() {
        boost::system::error_code ec;
        // Port 0 lets the system choose a free port, so the rig does not depend on a particular
        // one being unused.
        px = localproxy::Proxy::ListenProxy(ioc, 0, std::make_shared<upstream::Dialer>(), ec);
        EXPECT_TRUE(px) << ec.message();
        st.ControlPort = 1;
        ctl = std::make_unique<control::Control>(st, *px, ioc, asio::ip::tcp::acceptor(ioc));
        ctl->autostartEnabled = [this] { return autostart.load(); };
        // Stores the new value as well as recording the call, so that the next autostartEnabled
        // query, and with it the menu's mark, reflects the click.
        ctl->setAutostart = [this](bool on) {
            autostartCalls.push_back(on);
            autostart = on;
            return std::error_code{};
        };
        osSignal = std::make_unique<util::OneShot>(ioc.get_executor());
        tray = std::make_unique<Tray>(*ctl, ioc.get_executor(), *osSignal);
        tray->openPage = [this] { ++pagesOpened; };
    }

    // Runs what is ready now on this thread.
    void settle() {
        // An io_context that has run out of work counts as stopped, and poll() would return
        // without running anything until restart() clears that. poll() also does not wait for
        // timers that are not yet due, so periodic refreshes cost the tests no time.
        ioc.restart();
        ioc.poll();
    }
    std::string statusText() const { return entryOf(tray->menu(), TrayItem::Status).title; }
    bool marked() const { return entryOf(tray->menu(), TrayItem::Autostart).checked; }
};

TEST(TrayRuntime, FirstRefreshComesAtOnce) {
    TrayRig r;
    // Set before start() to show that the menu does not read it until the first refresh: the mark
    // is still missing in the checks that come before start().
    r.autostart = true;
    EXPECT_EQ(r.statusText(), "Starting...");
    EXPECT_FALSE(r.marked());
    r.tray->start(r.face);
    r.settle();
    EXPECT_EQ(r.statusText(), "Waiting for a proxy from the extension");
    EXPECT_TRUE(r.marked());
    EXPECT_EQ(r.face->changes, 1);
}

TEST(TrayRuntime, ClicksActUntilTheTrayQuits) {
    TrayRig r;
    r.tray->start(r.face);
    r.settle();
    // The first refresh has already been counted, so later checks compare against this baseline.
    int changes = r.face->changes;

    r.tray->clicked(static_cast<int>(TrayItem::Autostart));
    r.settle();
    EXPECT_EQ(r.autostartCalls, std::vector<bool>{true});
    EXPECT_TRUE(r.marked());
    EXPECT_EQ(r.face->changes, changes + 1);

    // The same click now means the opposite, because the mark set by the first one turns the
    // action into AutostartOff.
    r.tray->clicked(static_cast<int>(TrayItem::Autostart));
    r.settle();
    EXPECT_EQ(r.autostartCalls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(r.marked());

    r.tray->clicked(static_cast<int>(TrayItem::OpenPage));
    r.tray->iconClicked();
    // A click on a line of text does nothing, so the two pages counted below come from the menu
    // entry and the icon.
    r.tray->clicked(static_cast<int>(TrayItem::Status));
    r.settle();
    EXPECT_EQ(r.pagesOpened, 2);
    EXPECT_EQ(r.face->quits, 0);

    r.tray->clicked(static_cast<int>(TrayItem::Quit));
    r.settle();
    EXPECT_EQ(r.face->quits, 1);

    // After quitting nothing acts any more.
    r.tray->clicked(static_cast<int>(TrayItem::OpenPage));
    r.tray->clicked(static_cast<int>(TrayItem::Autostart));
    r.settle();
    EXPECT_EQ(r.pagesOpened, 2);
    EXPECT_EQ(r.autostartCalls.size(), 2u);
}

// The causes of a case are raised back to back, before any of them is handled, so the last two
// rows check that several pending causes still give a single quit().
TEST(TrayRuntime, StopCausesTogetherQuitOnce) {
    struct Case {
        const char* name;
        bool quitSignal;
        bool osSignal;
        bool quitClick;
    };
    const Case cases[] = {
        {"quit signal", true, false, false}, {"os signal", false, true, false},
        {"quit click", false, false, true},  {"all at once", true, true, true},
        {"signals only", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayRig r;
        r.tray->start(r.face);
        // Lets the work that start() made ready run first, so the causes meet a tray that is
        // already going.
        r.settle();
        if (c.quitClick) {
            r.tray->clicked(static_cast<int>(TrayItem::Quit));
        }
        if (c.quitSignal) {
            r.ctl->quit.raise();
        }
        if (c.osSignal) {
            r.osSignal->raise();
        }
        r.settle();
        EXPECT_EQ(r.face->quits, 1);
    }
}

TEST(TrayRuntime, RefresherFollowsTheProxyAndEndsWithTheStopCauses) {
    TrayRig r;
    r.tray->start(r.face);
    // No work guard: the thread's run returns once every tray task has ended.
    std::promise<void> ran;
    // A std::thread cannot be joined with a time limit, so the end of run() is reported through a
    // future, which can be waited on with one.
    auto done = ran.get_future();
    std::thread net([&] {
        r.ioc.run();
        ran.set_value();
    });
    EXPECT_TRUE(util::eventually(
        [&] { return r.statusText() == "Waiting for a proxy from the extension"; }, 5s));

    // An upstream set and start-on-login switched on elsewhere show at the next pass.
    r.px->SetUpstream(socks5());
    r.autostart = true;
    // A change may land just after a pass and wait a whole period for the next; the limit allows
    // two periods and a second of slack.
    EXPECT_TRUE(util::eventually([&] { return r.statusText() == "Running: SOCKS5, 0 open"; },
                                 2 * Tray::refreshPeriod + 1s));
    EXPECT_TRUE(r.marked());

    // Both signals are raised, since a task still waiting on either would keep run() from
    // returning.
    r.ctl->quit.raise();
    r.osSignal->raise();
    bool ended = done.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a tray task is still waiting";
    EXPECT_EQ(r.face->quits, 1);
    // Stopping the context makes run() return, so a stuck task shows as a failed test and not as a
    // join that hangs.
    if (!ended) {
        r.ioc.stop();
    }
    net.join();
}

}  // namespace
}  // namespace vkch::lifecycle
