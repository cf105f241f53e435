// The tray on Linux desktops: a StatusNotifierItem with a com.canonical.dbusmenu menu on
// the session bus, which KDE, XFCE, Cinnamon and GNOME's AppIndicator extension show.
// Without a session bus the helper runs without one; without a StatusNotifierWatcher it
// keeps the bus and shows the item when a watcher starts.
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "lifecycle/tray.hpp"
#include "lifecycle/ui.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::lifecycle {
namespace {

// The watcher's bus name is also the name of its interface, so registerItem passes this constant
// for both.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
// Registration sends just a bus name, so hosts look for the item at this conventional path; it
// cannot be changed freely.
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* menuPath = "/MenuBar";
// Five seconds, in the microseconds that sd-bus counts in.
constexpr std::uint64_t registerTimeoutUsec = 5'000'000;
// The menu's entries never change, only their properties, so its layout keeps one revision.
// Hosts reload the whole menu when a LayoutUpdated names a revision above the one they
// fetched, and that closes a menu the user has open.
constexpr std::uint32_t layoutRevision = 1;

// One decoded icon size. argb holds width * height * 4 bytes with no padding between rows, so 16
// by 16 takes 1024.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::string argb;  ///< ARGB32 in network byte order, as the item's icon wants it
};

// Decodes through libpng's simplified interface: begin reads the header and fills in the size,
// finish writes the pixels. Either step returns 0 on failure, and then there is no image.
std::optional<Pixmap> decodePng(std::string_view bytes) {
    png_image img{};
    // libpng checks this field, so it has to be set before the first call.
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) {
        return std::nullopt;
    }
    // The format must be chosen before PNG_IMAGE_SIZE is used, because the size follows from it.
    // This one stores the bytes as A, R, G, B in memory, which is network order whatever the
    // machine's own byte order.
    img.format = PNG_FORMAT_ARGB;
    Pixmap p{static_cast<int>(img.width), static_cast<int>(img.height),
             std::string(PNG_IMAGE_SIZE(img), '\0')};
    // A row stride of 0 means tightly packed rows, and no background is given because the alpha
    // channel is kept.
    if (png_image_finish_read(&img, nullptr, p.argb.data(), 0, nullptr) == 0) {
        png_image_free(&img);
        return std::nullopt;
    }
    return p;
}

// Offers each size in the embedded icon that decodes and leaves out one that does not; if none
// does, the item simply has an empty pixmap list.
std::vector<Pixmap> trayPixmaps() {
    std::vector<Pixmap> out;
    for (const auto& img : icoImages(resources::trayIcon)) {
        if (auto p = decodePng(img.bytes)) {
            out.push_back(std::move(*p));
        }
    }
    return out;
}

// dbusmenu reads "_" as the mnemonic mark; a literal one is doubled.
std::string menuLabel(std::string_view title) {
    std::string out;
    // Going byte by byte works for UTF-8 as well, since no byte of a multi-byte character equals
    // '_'. "a_b" becomes "a__b".
    for (char ch : title) {
        out += ch;
        if (ch == '_') {
            out += '_';
        }
    }
    return out;
}

// The face's calls come from the network thread; an eventfd wakes the bus loop for them.
class BusFace : public TrayFace {
public:
    // Non-blocking, so that draining an empty counter returns at once and cannot stall the loop. A
    // failure leaves a negative descriptor, which runUI checks before it opens the bus.
    BusFace() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void changed() override {
        // The flag is set before the wake-up. The other way round, the loop could wake, drain the
        // counter, find no flag and go back to sleep with the change unannounced.
        dirty = true;
        poke();
    }
    void quit() override {
        // Never cleared again; the loop looks at it between steps, and the poke ends a step that
        // is asleep.
        quitting = true;
        poke();
    }
    void poke() const {
        // An eventfd takes exactly eight bytes and adds them to its counter, so several pokes
        // before the loop looks merge into one wake-up. The write can be ignored when it fails on
        // a full counter, since that is readable already.
        std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
    void drain() const {
        // One read returns the sum and resets the counter: after three pokes it gives 3 and leaves
        // 0.
        std::uint64_t n = 0;
        (void)!read(wake, &n, sizeof n);
    }

    const int wake;
    std::atomic<bool> dirty{false};
    std::atomic<bool> quitting{false};
};

// Everything the bus callbacks see; touched only on the main thread.
struct StatusItem {
    // Null while no connection is open.
    sd_bus* bus = nullptr;
    control::Control* ctl = nullptr;
    Tray* tray = nullptr;
    // The bus name this process owns, kept because each new watcher has to be told it again.
    std::string name;
    std::vector<Pixmap> icons;
    std::vector<MenuEntry> sent;  ///< the menu as last announced
    bool waitedForHost = false;   ///< the log said that no host took the icon
};

// The cast holds because both vtables, the match and the registration call are given a StatusItem
// as userdata; a new callback that uses this must be registered the same way.
StatusItem* self(void* userdata) { return static_cast<StatusItem*>(userdata); }

// Writes a container around what body appends; like every sd-bus call, negative on error.
template <class Body>
int inContainer(sd_bus_message* m, char type, const char* contents, Body body) {
    // After an error the container is left open and the message is unfit to send, so callers pass
    // the error up and the message is dropped.
    int r = sd_bus_message_open_container(m, type, contents);
    if (r >= 0) {
        r = body();
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Writes "a(iiay)", the form shared by the icon properties and the tooltip. An empty list still
// writes a valid empty array, which a reply of this type needs.
int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& icons) {
    return inContainer(m, 'a', "(iiay)", [&] {
        int r = 0;
        for (const auto& p : icons) {
            // Once something has failed, the remaining pixmaps are skipped so that the first error
            // is the one returned.
            if (r >= 0) {
                r = inContainer(m, 'r', "iiay", [&] {
                    int q = sd_bus_message_append(m, "ii", p.width, p.height);
                    return q < 0
                               ? q
                               : sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
                });
            }
        }
        return r;
    });
}

// The getter behind each property in itemVtable. What it appends must match the signature declared
// there, and a name without a branch gets an empty string, so a new property of another type needs
// a branch of its own.
int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
    std::string_view p = property;
    auto* it = self(userdata);
    if (p == "Category") {
        return sd_bus_message_append(reply, "s", "ApplicationStatus");
    }
    if (p == "Id") {
        return sd_bus_message_append(reply, "s", "VarnockConnectHelper");
    }
    if (p == "Title") {
        // The copy supplies the terminating NUL that sd-bus needs and lives until the call is
        // over.
        return sd_bus_message_append(reply, "s", std::string(displayName).c_str());
    }
    if (p == "Status") {
        return sd_bus_message_append(reply, "s", "Active");
    }
    // Zero says that no window belongs to the item.
    if (p == "WindowId") {
        return sd_bus_message_append(reply, "i", 0);
    }
    if (p == "ItemIsMenu") {
        // False: a left click activates (opens the page); the menu is for the right button.
        return sd_bus_message_append(reply, "b", 0);
    }
    // Must be the path at which openItem publishes menuVtable, since hosts follow it to find the
    // menu.
    if (p == "Menu") {
        return sd_bus_message_append(reply, "o", menuPath);
    }
    if (p == "IconPixmap") {
        return appendPixmaps(reply, it->icons);
    }
    // These are arrays, so they cannot fall through to the empty string at the end.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
        return appendPixmaps(reply, {});
    }
    if (p == "ToolTip") {
        // The struct holds an icon name, icon pixmaps, a title and a body text, in that order. The
        // tooltip goes in as the title and the other parts are sent empty, because the signature
        // requires them.
        return inContainer(reply, 'r', "sa(iiay)ss", [&] {
            int r = sd_bus_message_append(reply, "s", "");
            if (r >= 0) {
                r = appendPixmaps(reply, {});
            }
            return r < 0 ? r : sd_bus_message_append(reply, "ss", trayTooltip().c_str(), "");
        });
    }
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath.
    return sd_bus_message_append(reply, "s", "");
}

// The call also carries screen coordinates, which are left unread because opening the page does
// not depend on them.
int itemActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    self(userdata)->tray->iconClicked();
    return sd_bus_reply_method_return(m, "");
}

// Answers calls that have no effect here, so that a host gets a normal reply and not an
// unknown-method error.
int itemIgnore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

// The table has to outlive the connection, as sd-bus keeps using it. The properties have an offset
// of 0, so itemProperty gets the registered StatusItem pointer itself. The CONST flag tells
// clients that the values do not change while the item exists; a property that starts to vary must
// lose it.
const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", itemActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// ---- the menu (com.canonical.dbusmenu) ----

// Which properties a caller asked for; an empty list means all of them.
struct Wanted {
    // Property names as the caller sent them. With "label" alone in the list, "label" is wanted
    // and "enabled" is not; with no names, both are.
    std::vector<std::string> names;
    bool operator()(std::string_view n) const {
        return names.empty() || std::find(names.begin(), names.end(), n) != names.end();
    }
};

// Reads the property list that ends a call; before is the result of reading the arguments
// ahead of it, and an error there is passed on.
int readWanted(sd_bus_message* m, int before, Wanted& w) {
    // The arguments of a message must be read in order. Callers write the leading read as the
    // argument of this call, so it has run by now, and the list is not touched if it failed.
    if (before < 0) {
        return before;
    }
    // sd-bus hands over a newly allocated array of allocated strings, so both levels are freed
    // here. An empty list can leave the pointer null, which the loop condition allows for.
    char** strv = nullptr;
    int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0) {
        return r;
    }
    for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
        w.names.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return 0;
}

// One property of a menu entry, as dbusmenu names it: a string, a boolean or an integer.
struct MenuProp {
    const char* key;
    char type;  // 's', 'b' or 'i'
    std::string text;
    // Carries booleans too, as 0 or 1, because sd-bus takes an int for 'b'.
    int number = 0;
};

// The one place that maps a menu entry to protocol properties; layouts, property queries and
// change signals all go through it. A separator gives its type alone, and other entries give no
// type, since the protocol's default is an ordinary item.
std::vector<MenuProp> entryProps(const MenuEntry& e) {
    if (e.kind == MenuKind::Separator) {
        return {{"type", 's', "separator"}};
    }
    std::vector<MenuProp> props{{"label", 's', menuLabel(e.title)},
                                {"enabled", 'b', "", e.enabled ? 1 : 0}};
    if (!e.tooltip.empty()) {
        // The menu protocol has no tooltips; the description is what it offers.
        props.push_back({"accessible-desc", 's', e.tooltip});
    }
    if (e.kind == MenuKind::Check) {
        props.push_back({"toggle-type", 's', "checkmark"});
        props.push_back({"toggle-state", 'i', "", e.checked ? 1 : 0});
    }
    return props;
}

// The property's value as a variant.
int appendValue(sd_bus_message* m, const MenuProp& p) {
    // A variant is appended as its signature followed by the value, so the one-character type
    // becomes a string. The two calls stay separate because a variadic argument must really have
    // the type the signature names: a pointer for 's', an int for 'b' and 'i'. A checked mark goes
    // out as "i", 1.
    const char sig[2] = {p.type, '\0'};
    return p.type == 's' ? sd_bus_message_append(m, "v", sig, p.text.c_str())
                         : sd_bus_message_append(m, "v", sig, p.number);
}

// One entry's properties, "a{sv}".
int appendEntryProps(sd_bus_message* m, const MenuEntry& e, const Wanted& want) {
    return inContainer(m, 'a', "{sv}", [&] {
        int r = 0;
        for (const auto& p : entryProps(e)) {
            // The filter works here, entry by entry, so a request for names an entry lacks gives
            // an empty dictionary, not an error.
            if (r >= 0 && want(p.key)) {
                r = inContainer(m, 'e', "sv", [&] {
                    int q = sd_bus_message_append(m, "s", p.key);
                    return q < 0 ? q : appendValue(m, p);
                });
            }
        }
        return r;
    });
}

// "(ia{sv})": an entry's id and properties, as property listings and updates carry them.
int appendEntryProperties(sd_bus_message* m, const MenuEntry& e, const Wanted& want) {
    return inContainer(m, 'r', "ia{sv}", [&] {
        int r = sd_bus_message_append(m, "i", static_cast<int>(e.item));
        return r < 0 ? r : appendEntryProps(m, e, want);
    });
}

// Needed ahead of its definition because a node writes its children with this function, which in
// turn writes a node. The recursion stops after one level, since an entry is given no children.
int appendEntryLayout(sd_bus_message* m, const MenuEntry& e, const Wanted& want);

// "(ia{sv}av)": a layout node with its properties and children (only the root has any).
int appendNode(sd_bus_message* m, int id, const std::function<int()>& props,
               const std::vector<MenuEntry>& children, const Wanted& want) {
    // The parts must follow the signature: id, properties, children. The properties come from a
    // callback because the root has no MenuEntry to take them from.
    return inContainer(m, 'r', "ia{sv}av", [&] {
        int r = sd_bus_message_append(m, "i", id);
        if (r >= 0) {
            r = props();
        }
        return r < 0 ? r : inContainer(m, 'a', "v", [&] {
            int q = 0;
            for (const auto& e : children) {
                if (q >= 0) {
                    // The children array is typed "av", so each child node is wrapped in a variant
                    // of its own.
                    q = inContainer(m, 'v', "(ia{sv}av)",
                                    [&] { return appendEntryLayout(m, e, want); });
                }
            }
            return q;
        });
    });
}

int appendEntryLayout(sd_bus_message* m, const MenuEntry& e, const Wanted& want) {
    return appendNode(
        m, static_cast<int>(e.item), [&] { return appendEntryProps(m, e, want); }, {}, want);
}

// The root stands for the menu itself under id 0. With children false it is written without
// entries, for a caller that asked for no depth.
int appendRootLayout(sd_bus_message* m, const std::vector<MenuEntry>& menu, bool children,
                     const Wanted& want) {
    auto props = [&] {
        return inContainer(m, 'a', "{sv}", [&] {
            // Returning 0 without appending leaves an empty dictionary, which is still a valid
            // value.
            if (!want("children-display")) {
                return 0;
            }
            return inContainer(m, 'e', "sv", [&] {
                return sd_bus_message_append(m, "sv", "children-display", "s", "submenu");
            });
        });
    };
    return appendNode(m, 0, props, children ? menu : std::vector<MenuEntry>{}, want);
}

// The result points into the vector passed in, so callers keep the menu in a local variable for as
// long as they use it. Id 0 finds nothing because no entry has it; callers that accept the root
// test for it themselves.
const MenuEntry* findEntry(const std::vector<MenuEntry>& menu, int id) {
    for (const auto& e : menu) {
        if (static_cast<int>(e.item) == id) {
            return &e;
        }
    }
    return nullptr;
}

// Takes over the reply: it is released whether or not it was sent. If building it failed, nothing
// is sent, and the negative result goes back to sd-bus, which answers the caller with an error.
// The null bus makes sd-bus use the connection the message belongs to.
int sendReply(sd_bus_message* reply, int r) {
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int menuGetLayout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* it = self(userdata);
    int parent = 0;
    int depth = 0;
    Wanted want;
    int r = readWanted(m, sd_bus_message_read(m, "ii", &parent, &depth), want);
    if (r < 0) {
        return r;
    }
    auto menu = it->tray->menu();
    // Parent 0 asks for the whole menu, another id for one entry, and an id that matches neither
    // is an error.
    const MenuEntry* entry = parent == 0 ? nullptr : findEntry(menu, parent);
    if (parent != 0 && entry == nullptr) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "no such item");
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) {
        return r;
    }
    // The revision comes first in the reply's "u(ia{sv}av)" signature.
    r = sd_bus_message_append(reply, "u", layoutRevision);
    if (r >= 0) {
        // Depth matters just as zero or not, and just for the root: the menu has a single level,
        // so a depth of 1 and the unlimited -1 give the same layout.
        r = entry != nullptr ? appendEntryLayout(reply, *entry, want)
                             : appendRootLayout(reply, menu, depth != 0, want);
    }
    return sendReply(reply, r);
}

int menuGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* it = self(userdata);
    const void* ids = nullptr;
    std::size_t idBytes = 0;
    Wanted want;
    int r = readWanted(m, sd_bus_message_read_array(m, 'i', &ids, &idBytes), want);
    if (r < 0) {
        return r;
    }
    // sd-bus reports the array's size in bytes, so 12 bytes are 3 ids. They are copied into a
    // vector that can be searched.
    std::vector<int> asked(idBytes / sizeof(int));
    std::memcpy(asked.data(), ids, asked.size() * sizeof(int));
    auto menu = it->tray->menu();
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) {
        r = inContainer(reply, 'a', "(ia{sv})", [&] {
            int q = 0;
            for (const auto& e : menu) {
                auto id = static_cast<int>(e.item);
                // An empty list asks for every entry. Ids that match no entry are left out of the
                // reply without an error.
                bool listed =
                    asked.empty() || std::find(asked.begin(), asked.end(), id) != asked.end();
                if (q >= 0 && listed) {
                    q = appendEntryProperties(reply, e, want);
                }
            }
            return q;
        });
    }
    return sendReply(reply, r);
}

// The item id and name that GetProperty and Event start with.
template <class Handle>
int withIdAndName(sd_bus_message* m, Handle handle) {
    int id = 0;
    const char* text = nullptr;
    // Reads just the leading two arguments; for Event, the data and timestamp after them stay
    // unread. The text points into the message, so the handler must not keep it past the call.
    int r = sd_bus_message_read(m, "is", &id, &text);
    return r < 0 ? r : handle(id, std::string_view(text != nullptr ? text : ""));
}

int menuGetProperty(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return withIdAndName(m, [&](int id, std::string_view name) {
        auto menu = self(userdata)->tray->menu();
        const MenuEntry* e = findEntry(menu, id);
        // An unknown id yields an empty list, so it ends in the same error as a known entry
        // without the property asked for.
        for (const auto& p : e != nullptr ? entryProps(*e) : std::vector<MenuProp>{}) {
            if (p.key == name) {
                sd_bus_message* reply = nullptr;
                int r = sd_bus_message_new_method_return(m, &reply);
                return r < 0 ? r : sendReply(reply, appendValue(reply, p));
            }
        }
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "no such property");
    });
}

// Hosts also report hovering, opening and closing, which are ignored. The id goes on unchecked
// because the tray itself gives no event to ids that are not actions.
void menuEvent(StatusItem* it, int id, std::string_view event) {
    if (event == "clicked") {
        it->tray->clicked(id);
    }
}

int menuEventCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return withIdAndName(m, [&](int id, std::string_view event) {
        menuEvent(self(userdata), id, event);
        return sd_bus_reply_method_return(m, "");
    });
}

int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* it = self(userdata);
    auto menu = it->tray->menu();
    std::vector<int> unknown;
    // Entering a container gives a positive result, zero at the end of the array and a negative
    // one on error, and the loop below is steered by those three.
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r > 0) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        // Zero here is the normal end after the last event; an error leaves by the same break and
        // is returned after the loop.
        if (r <= 0) {
            break;
        }
        int id = 0;
        const char* event = nullptr;
        r = sd_bus_message_read(m, "is", &id, &event);
        if (r >= 0) {
            // The event's data and timestamp are not used but have to be consumed, because sd-bus
            // refuses to leave a container that still has unread members.
            r = sd_bus_message_skip(m, "vu");
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(m);
        }
        if (r < 0) {
            return r;
        }
        // The root is a valid target though it is not in the list, so an event for it is not
        // reported back as unknown.
        if (findEntry(menu, id) == nullptr && id != 0) {
            unknown.push_back(id);
        } else {
            menuEvent(it, id, event);
        }
        // Keeps the loop going whatever the last calls returned; the end of the array is found by
        // the next attempt to enter a struct.
        r = 1;
    }
    if (r < 0) {
        return r;
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) {
        // The length is in bytes: two unknown ids are 8. With none, the reply carries an empty
        // array.
        r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int));
    }
    return sendReply(reply, r);
}

// Answers that the menu needs no reload before it opens, since changes are pushed by
// announceChanges as they happen.
int menuAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
}

int menuAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // The two zeros are the element counts of two empty arrays: entries that need an update, and
    // ids not found.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void*, sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") {
        // Unsigned because sd-bus takes the value through variadic arguments, where the type must
        // match "u".
        return sd_bus_message_append(reply, "u", 3U);
    }
    if (p == "TextDirection") {
        return sd_bus_message_append(reply, "s", "ltr");
    }
    if (p == "Status") {
        return sd_bus_message_append(reply, "s", "normal");
    }
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

// The argument and result signatures here are the contract for the handlers: each reads and
// appends in just this order, so a change on one side needs the same change on the other.
const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEventCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// Tells hosts which entries changed since the last announcement, as property updates that
// they apply in place; the layout stays as it is.
void announceChanges(StatusItem& it) {
    auto menu = it.tray->menu();
    std::vector<const MenuEntry*> changed;
    for (const auto& e : menu) {
        const MenuEntry* was = findEntry(it.sent, static_cast<int>(e.item));
        // Compares the title and the mark, the two things that vary in a running menu. If another
        // field starts to change, it has to be added here and to the property names sent below, or
        // hosts keep the old value.
        if (was == nullptr || was->title != e.title || was->checked != e.checked) {
            changed.push_back(&e);
        }
    }
    // A refresh that altered nothing visible sends no signal.
    if (changed.empty()) {
        return;
    }
    sd_bus_message* sig = nullptr;
    int r =
        sd_bus_message_new_signal(it.bus, &sig, menuPath, menuInterface, "ItemsPropertiesUpdated");
    if (r >= 0) {
        r = inContainer(sig, 'a', "(ia{sv})", [&] {
            int q = 0;
            for (const auto* e : changed) {
                if (q >= 0) {
                    // An entry without a check mark has no "toggle-state", so it sends its label
                    // alone; start-on-login sends both.
                    q = appendEntryProperties(sig, *e, Wanted{{"label", "toggle-state"}});
                }
            }
            return q;
        });
    }
    if (r >= 0) {
        // The signal's second array lists properties that were removed. There are none, but the
        // signature requires the array.
        r = sd_bus_message_append(sig, "a(ias)", 0);
    }
    if (r >= 0) {
        sd_bus_send(it.bus, sig, nullptr);
    }
    sd_bus_message_unref(sig);
    it.sent = std::move(menu);
}

// Gets the watcher's answer from the bus loop. A missing watcher or a timeout arrives here as
// well, as an error message, so both outcomes are settled in one place.
int registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* it = self(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) == 0) {
        it->ctl->trayShown = true;
        if (it->waitedForHost) {
            util::logLine("tray: a status-item host started; the icon is shown");
        }
        // Cleared on success; while it is set, repeated failures add no further line to the log.
        it->waitedForHost = false;
    } else if (!it->waitedForHost && !it->ctl->trayShown) {
        // A panel that starts after the helper (usual at log-in) brings its watcher then.
        util::logLine("tray: no status-item host yet; the icon appears when one starts");
        it->waitedForHost = true;
    }
    return 0;
}

// Asynchronous, so that a slow or absent watcher does not hold up the loop; the answer is
// delivered to registered by a later sd_bus_process. With no slot requested, the pending call
// belongs to the connection.
int registerItem(StatusItem& it) {
    return sd_bus_call_method_async(it.bus, nullptr, watcherName, watcherPath, watcherName,
                                    "RegisterStatusNotifierItem", registered, &it, "s",
                                    it.name.c_str());
}

// A watcher that starts (the panel started or restarted) knows no items yet: register.
int watcherChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* it = self(userdata);
    const char* name = nullptr;
    const char* from = nullptr;
    const char* to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) {
        return 0;
    }
    // The arguments are the name, its old owner and its new owner. An empty old owner with ":1.42"
    // as the new one means that a watcher appeared; an empty new owner means that it left, and the
    // icon with it.
    if (to != nullptr && *to != '\0') {
        registerItem(*it);
    } else {
        it->ctl->trayShown = false;
    }
    return 0;
}

// Turns the bus's next deadline, an absolute monotonic time in microseconds, into the milliseconds
// poll takes; -1 means to sleep without a limit.
int pollTimeout(sd_bus* bus) {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
               static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
    // A deadline already reached must not go on to the subtraction below, which is unsigned and
    // would wrap to a huge wait.
    if (until <= now) {
        return 0;
    }
    // Rounds up, so 1500 microseconds become 2 milliseconds; rounding down would turn the last
    // fraction into 0 and spin until the deadline. The cap of a minute keeps the value within an
    // int, and waking early just costs one more pass.
    return static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
}

// Handles one thing the bus has, or sleeps until the bus or the face has more; callers
// look at their state between steps. False when the connection is gone.
bool step(sd_bus* bus, const BusFace& face) {
    // Comes before sleeping because sd-bus may hold messages it has already read, for which the
    // descriptor would not wake poll. A positive result means one piece of work was done and there
    // may be more.
    int r = sd_bus_process(bus, nullptr);
    if (r != 0) {
        return r > 0;
    }
    // The events are asked for each time, since sd-bus wants to write just while it has output
    // queued.
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {face.wake, POLLIN, 0}};
    // An interrupted or timed-out poll needs no handling: the step ends normally and the next one
    // processes the bus again.
    if (poll(fds, 2, pollTimeout(bus)) > 0 && (fds[1].revents & POLLIN) != 0) {
        face.drain();
    }
    return true;
}

// Publishes the item and asks the watcher to show it; the answer comes in the loop. False,
// with nothing left open, when the session has no bus.
bool openItem(StatusItem& it) {
    if (sd_bus_open_user(&it.bus) < 0) {
        it.bus = nullptr;
        return false;
    }
    // The process id keeps the name distinct from those of other running programs, and the final 1
    // numbers the item within this process.
    it.name = "org.kde.StatusNotifierItem-" + std::to_string(util::processId()) + "-1";
    // Sets the limit for calls that name none of their own, as registerItem does not.
    sd_bus_set_method_call_timeout(it.bus, registerTimeoutUsec);
    // The match comes before the first registration, so that a watcher that starts between
    // the two is not missed.
    bool ok =
        sd_bus_request_name(it.bus, it.name.c_str(), 0) >= 0 &&
        sd_bus_add_object_vtable(it.bus, nullptr, itemPath, itemInterface, itemVtable, &it) >= 0 &&
        sd_bus_add_object_vtable(it.bus, nullptr, menuPath, menuInterface, menuVtable, &it) >= 0 &&
        sd_bus_add_match(it.bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',"
                         "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                         watcherChanged, &it) >= 0 &&
        registerItem(it) >= 0;
    // The chain stops at its first failure. Registration is its last link, so a host that reacts
    // to it finds the name and both objects already in place; closing the connection withdraws
    // whatever was published before a failure.
    if (!ok) {
        it.bus = sd_bus_flush_close_unref(it.bus);
    }
    return ok;
}

}  // namespace

void runUI(control::Control& c, boost::asio::any_io_executor ex, util::OneShot& osSignal,
           const std::function<void()>& shutdown) {
    // Wrapped so that each way out below can end with it and shutdown still runs a single time.
    auto finish = runOnce(shutdown);

    // Both live as long as the process: the tray's tasks may run after this returns.
    auto face = std::make_shared<BusFace>();
    auto* it = new StatusItem();
    it->ctl = &c;
    it->tray = new Tray(c, ex, osSignal);
    // Decoded once, before the item is published, since itemProperty serves the icons from here.
    it->icons = trayPixmaps();
    // Without a wake-up descriptor or a bus the tray is never started, and waitLoop takes over
    // with the same finish.
    if (face->wake < 0 || !openItem(*it)) {
        waitLoop(c, osSignal, finish);
        return;
    }
    // The starting menu is the baseline for announceChanges. Taken before start(), it lets the
    // first refresh show up as a difference that hosts are told about.
    it->sent = it->tray->menu();
    it->tray->start(face);

    bool connected = true;
    while (!face->quitting) {
        // The flag is cleared before the menu is read, so a change that lands during the
        // announcement sets it again and gets another pass.
        if (face->dirty.exchange(false)) {
            announceChanges(*it);
        }
        if (!step(it->bus, *face)) {
            connected = false;
            break;
        }
    }
    // Closing the connection drops the name, and with it the icon.
    it->bus = sd_bus_flush_close_unref(it->bus);
    // Nothing resets this once the connection is closed, because watcherChanged gets no more
    // signals.
    c.trayShown = false;
    if (!connected) {
        util::logLine("tray: the session bus went away; running without a tray");
        // Losing the bus is no reason to stop the helper; it goes on without an icon until
        // waitLoop ends.
        waitLoop(c, osSignal, finish);
        return;
    }
    finish();
}

void tellStartFailure(const std::string&) {}

}  // namespace vkch::lifecycle
