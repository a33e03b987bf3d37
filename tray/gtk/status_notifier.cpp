// The icon as a StatusNotifierItem. The panel draws the icon and its menu itself, from two
// objects this process exports on the session bus: the item (title, tip, picture) and its
// menu in the dbusmenu layout. A choice in that menu comes back as a "clicked" event. Plain
// activations (left click, middle click, scroll) arrive as method calls and do nothing, as a
// left click on the XEmbed icon does nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tray/gtk/status_notifier.h"

#include "tray/gtk/icon_picture.h"

namespace {

// The watcher's object path. The watcher's bus name also serves as its interface name in the
// RegisterStatusNotifierItem call in watcher_appeared.
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/StatusNotifierItem/menu";
// Every GetLayout reply carries this number. No LayoutUpdated signal is ever emitted, so it stays
// the only revision a panel sees.
constexpr std::uint32_t kMenuRevision = 1;  // the menu never changes
// The root is told apart from the entries by this id alone: known_node and node_property test for
// it before looking at kEntries.
constexpr int kMenuRoot = 0;
// How long the watcher has to answer a registration. Past that, the call fails and registered
// treats it as a refusal unless a watcher has already accepted the item.
constexpr int kRegisterTimeoutMs = 5000;

// notifier_add parses this once and registers each of the two paths with one of its interfaces.
// GDBus only dispatches methods declared here, so every declared menu method needs a row in
// kMenuMethods, and every property needs a case in item_property or menu_property.
const char kIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// The menu's entries, in order; an entry's id in the menu is its command.
struct Entry {
    // Serves both as the dbusmenu node id and as the command handed to tray_on_command.
    int id;
    const char* label;
};
// The order here is the menu's order: layout_node adds the children in this sequence.
constexpr Entry kEntries[] = {{kCmdVersionInfo, ZV_TEXT_VERSION_INFO}, {kCmdExit, ZV_TEXT_EXIT}};

// All state of the one exported item. notifier_delete releases each non-zero or non-null field and
// then resets the whole struct, so zero or null means "not held" for every field.
struct Notifier {
    // Null while no item is shown. run_choice and refused check it, so callbacks that fire after
    // notifier_delete do nothing.
    Tray* tray;
    // Called at most once, from report_refusal, after the item has already removed itself.
    void (*on_refused)();
    // A reference of our own, taken in notifier_add. It is needed to unregister the objects and to
    // flush the bus on delete.
    GDBusConnection* bus;
    // The parsed introspection. Its interface infos are passed to both registrations and are freed
    // only in notifier_delete.
    GDBusNodeInfo* node;
    // Built once in notifier_add so that reads do not decode the PNG again. item_property hands
    // out an extra reference on each read.
    GVariant* pixmap;       // a(iiay), kept for every read
    // Replaced each time a watcher appears; the call it replaces is cancelled first.
    GCancellable* pending;  // the registration call under way
    // Registration ids of the two objects; 0 means not registered.
    guint item_object;
    guint menu_object;
    guint own;
    // Watch on the watcher's bus name, set up only on the first name_acquired.
    guint watch;
    guint refusal;  // idle source that reports a refusal
    bool accepted;  // a watcher took the item at least once
    // The item's own bus name, sent to the watcher on every registration. The interface name, the
    // pid and "-1" fit well within 64 bytes, and snprintf truncates anything longer.
    char name[64];
};

// At static start every field is zero, which is the same state notifier_delete leaves behind.
Notifier g_item;

// Linear search over the two entries; returns null for any id that is not one of their commands.
const Entry* find_entry(int id) {
    for (const Entry& entry : kEntries) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// The icon as the protocol carries it: 32-bit ARGB pixels, most significant byte first.
GVariant* make_pixmap() {
    // The array stays empty when the PNG cannot be decoded or is not 8 bits per sample, so in that
    // case panels get no picture at all.
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    GdkPixbuf* picture = icon_picture();
    // add_alpha returns a new pixbuf with four channels, so the loop can step 4 bytes even when
    // the PNG has no alpha. FALSE means no colour is made transparent.
    GdkPixbuf* rgba = picture != nullptr ? gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0) : nullptr;
    if (rgba != nullptr && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
        int width = gdk_pixbuf_get_width(rgba);
        int height = gdk_pixbuf_get_height(rgba);
        // Rows may be padded, so each row starts at y * stride rather than at y * width * 4.
        int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        // For example, a 48 x 48 picture gives 48 * 48 * 4 = 9216 bytes. The product is computed
        // in gsize rather than int.
        gsize size = static_cast<gsize>(width) * static_cast<gsize>(height) * 4;
        guchar* argb = static_cast<guchar*>(g_malloc(size));
        guchar* out = argb;
        for (int y = 0; y < height; ++y) {
            const guchar* in = pixels + static_cast<gsize>(y) * static_cast<gsize>(stride);
            for (int x = 0; x < width; ++x, in += 4, out += 4) {
                // GdkPixbuf stores R, G, B, A; the protocol wants A, R, G, B, so alpha moves to
                // the front. A pixel of 10, 20, 30, 255 becomes 255, 10, 20, 30.
                out[0] = in[3];
                out[1] = in[0];
                out[2] = in[1];
                out[3] = in[2];
            }
        }
        // The variant takes ownership of argb and frees it with g_free when the variant itself is
        // freed.
        GVariant* bytes =
            g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, size, TRUE, g_free, argb);
        // Exactly one image goes into the array, at the picture's own size.
        g_variant_builder_add(&images, "(ii@ay)", width, height, bytes);
    }
    if (rgba != nullptr) g_object_unref(rgba);
    if (picture != nullptr) g_object_unref(picture);
    // The builder's result is floating. ref_sink turns it into a real reference, which
    // notifier_delete later drops.
    return g_variant_ref_sink(g_variant_builder_end(&images));
}

// A fresh, empty a(iiay), used for the overlay and attention pixmaps and for the tool tip, none of
// which carry a picture.
GVariant* no_pixmap() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* item_property(const gchar* name) {
    if (std::strcmp(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    // Id and Title both carry the product name.
    if (std::strcmp(name, "Id") == 0 || std::strcmp(name, "Title") == 0) {
        return g_variant_new_string(kProductName);
    }
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string("Active");
    // 0: no window belongs to the item.
    if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "IconPixmap") == 0) return g_variant_ref(g_item.pixmap);
    if (std::strcmp(name, "OverlayIconPixmap") == 0 ||
        std::strcmp(name, "AttentionIconPixmap") == 0) {
        return no_pixmap();
    }
    if (std::strcmp(name, "ToolTip") == 0) {
        // ToolTip is (icon name, icon pixmap, title, text); only the title is filled in.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), kProductName, "");
    }
    // FALSE tells the panel that the item is more than a menu. Clicks then arrive as Activate
    // calls, which method_call answers with nothing.
    if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
    // Points the panel at the dbusmenu object registered at kMenuPath.
    if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
    // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the
    // picture above is the only icon.
    return g_variant_new_string("");
}

GVariant* menu_property(const gchar* name) {
    // 3 is the dbusmenu protocol version reported to panels.
    if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
    if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
    // The only other declared menu property, IconThemePath, has type as, hence an empty string
    // array.
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// Both objects share kVTable, so the interface name picks the property set. Anything that is not
// the item's interface is taken to be the menu's, which holds because only these two interfaces
// are registered.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                       const gchar* name, GError**, gpointer) {
    return std::strcmp(interface, kItemInterface) == 0 ? item_property(name) : menu_property(name);
}

// One property of a menu node, or null when the node has no such property.
GVariant* node_property(int id, const char* name) {
    // The root has only children-display, set to "submenu" to mark it as holding the entries; it
    // has no label.
    if (id == kMenuRoot) {
        return std::strcmp(name, "children-display") == 0 ? g_variant_new_string("submenu")
                                                          : nullptr;
    }
    const Entry* entry = find_entry(id);
    // An unknown id gives null. get_menu_property turns that into an error, and node_properties
    // simply skips it.
    if (entry == nullptr) return nullptr;
    if (std::strcmp(name, "label") == 0) return g_variant_new_string(entry->label);
    // Every entry is always enabled and visible.
    if (std::strcmp(name, "enabled") == 0 || std::strcmp(name, "visible") == 0) {
        return g_variant_new_boolean(TRUE);
    }
    return nullptr;
}

// A node's properties; only the named ones when names is not empty.
GVariant* node_properties(int id, const gchar* const* names) {
    // The names used when the caller asks for none. node_property drops the ones a node lacks, so
    // the root reports only children-display and each entry reports label, enabled and visible.
    static const char* const kAll[] = {"children-display", "label", "enabled", "visible", nullptr};
    // names, decoded with ^a&s, is null-terminated; a null or empty list means all properties.
    const gchar* const* wanted = names != nullptr && names[0] != nullptr ? names : kAll;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    for (const gchar* const* name = wanted; *name != nullptr; ++name) {
        GVariant* value = node_property(id, *name);
        if (value != nullptr) g_variant_builder_add(&properties, "{sv}", *name, value);
    }
    return g_variant_builder_end(&properties);
}

// Only the root has children, so the recursion goes at most one level down. GetLayout(0, -1) or
// (0, 1) gives the root with both entries, and (0, 0) gives the root alone. A depth of -1 becomes
// -2 for the entries, which is harmless because entries have no children to list.
GVariant* layout_node(int id, int depth, const gchar* const* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kMenuRoot && depth != 0) {
        for (const Entry& entry : kEntries) {
            // Each child is boxed in a variant, as the av in (ia{sv}av) requires.
            g_variant_builder_add(&children, "v", layout_node(entry.id, depth - 1, names));
        }
    }
    // Passing &children ends that builder inside g_variant_new, and @a{sv} consumes
    // node_properties' floating result.
    return g_variant_new("(i@a{sv}av)", id, node_properties(id, names), &children);
}

// The ids the menu answers for: the root and the entries.
bool known_node(int id) {
    return id == kMenuRoot || find_entry(id) != nullptr;
}

// Runs a menu choice from the main loop, after the event's reply has gone: the version box
// runs its own loop, and the panel must not wait for it.
gboolean run_choice(gpointer command) {
    // tray is null once the item has been deleted, so a choice queued before notifier_delete is
    // dropped.
    if (g_item.tray != nullptr) tray_on_command(g_item.tray, GPOINTER_TO_INT(command));
    return G_SOURCE_REMOVE;
}

void menu_event(int id, const gchar* event) {
    // Only "clicked" on an entry runs a command; any other event, or an event on the root, is
    // accepted and ignored. The command is queued, not run here.
    if (std::strcmp(event, "clicked") == 0 && find_entry(id) != nullptr) {
        g_idle_add(run_choice, GINT_TO_POINTER(id));
    }
}

void unknown_node(GDBusMethodInvocation* invocation, int id) {
    // The error for an id that is neither the root nor an entry, with the id in the message.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu entry %d", id);
}

// The menu interface's methods, one function each; parameters as the interface gives them.
void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    // Answers with the fixed revision and the layout from parent down to depth; an unknown parent
    // gets an error instead.
    gint32 parent = 0;
    gint32 depth = 0;
    const gchar** names = nullptr;
    // ^a&s gives a newly allocated array of pointers into parameters. Only the array is freed
    // below; the strings belong to the variant.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
    if (known_node(parent)) {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout_node(parent, depth, names)));
    } else {
        unknown_node(invocation, parent);
    }
    g_free(names);
}

void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    const gchar** names = nullptr;
    // ids comes back as a new iterator that must be freed, and names is handled as in get_layout.
    g_variant_get(parameters, "(ai^a&s)", &ids, &names);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the reply without raising an error.
        if (known_node(id))
            g_variant_builder_add(&found, "(i@a{sv})", id, node_properties(id, names));
    }
    g_variant_iter_free(ids);
    g_free(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
}

// Unknown ids and properties a node lacks both give the "no menu entry" error. For example,
// GetProperty(0, "label") fails because the root has no label.
void get_menu_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    // &s borrows the string from parameters, so nothing needs freeing here.
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* value = node_property(id, name);
    if (value != nullptr) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else {
        unknown_node(invocation, id);
    }
}

void event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* what = nullptr;
    // The two nullptr arguments skip the data variant and the timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &what, nullptr, nullptr);
    // The reply goes out before menu_event runs, so the panel's call has returned before the
    // command starts.
    if (known_node(id)) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        menu_event(id, what);
    } else {
        unknown_node(invocation, id);
    }
}

// Each event is handled as Event handles it. Ids that are not nodes go into idErrors instead of
// failing the whole call.
void event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* what = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &what, nullptr, nullptr)) {
        if (known_node(id)) {
            menu_event(id, what);
        } else {
            g_variant_builder_add(&errors, "i", id);
        }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
}

void about_to_show(GVariant*, GDBusMethodInvocation* invocation) {
    // The menu never changes, so no update is ever needed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

// Same answer for a group: no node needs an update, and ids that are not nodes are returned as
// errors.
void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
        if (!known_node(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
}

struct MenuMethod {
    const char* name;
    void (*handle)(GVariant* parameters, GDBusMethodInvocation* invocation);
};

// menu_call searches this table in order by method name.
constexpr MenuMethod kMenuMethods[] = {
    {"GetLayout", get_layout},
    {"GetGroupProperties", get_group_properties},
    {"GetProperty", get_menu_property},
    {"Event", event},
    {"EventGroup", event_group},
    {"AboutToShow", about_to_show},
    {"AboutToShowGroup", about_to_show_group},
};

void menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    for (const MenuMethod& m : kMenuMethods) {
        if (std::strcmp(method, m.name) == 0) {
            m.handle(parameters, invocation);
            return;
        }
    }
    // A method name with no row in kMenuMethods gets UNKNOWN_METHOD.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "%s", method);
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer) {
    // method_call receives calls for both objects; the interface name decides which set of
    // handlers runs.
    if (std::strcmp(interface, kMenuInterface) == 0) {
        menu_call(method, parameters, invocation);
        return;
    }
    // Activate, SecondaryActivate, ContextMenu and Scroll: the panel opens the menu itself
    // from the Menu property; nothing else on the icon does anything.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Shared by both objects. There is no set_property, because every declared property is read-only.
const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

gboolean report_refusal(gpointer) {
    // refusal is cleared first so that notifier_delete does not try to remove the very source that
    // is running. on_refused is saved because notifier_delete wipes g_item.
    g_item.refusal = 0;
    void (*on_refused)() = g_item.on_refused;
    notifier_delete();
    if (on_refused != nullptr) on_refused();
    return G_SOURCE_REMOVE;
}

// Only a refusal before any watcher took the item matters: later, a watcher that goes away
// takes the icon with it, and the next one to appear gets the item again.
void refused(const char* why) {
    // An accepted item, a refusal already queued, or a null tray (no item shown) makes this return
    // at once, so on_refused runs at most once per item.
    if (g_item.accepted || g_item.refusal != 0 || g_item.tray == nullptr) return;
    std::fprintf(stderr, "Tindrel: no status notifier item: %s\n", why);
    g_item.refusal = g_idle_add(report_refusal, nullptr);
}

// Completion of RegisterStatusNotifierItem. Success marks the item as accepted for good. A
// cancelled call, from a newer registration or from notifier_delete, is ignored. Any other error
// counts as a refusal.
void registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        g_item.accepted = true;
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        refused(error->message);
    }
    if (error != nullptr) g_error_free(error);
}

// Runs when the watcher's name gets an owner, including each time a new watcher takes the name. A
// registration still under way is cancelled so that only the latest one counts.
void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
    if (g_item.pending != nullptr) {
        g_cancellable_cancel(g_item.pending);
        g_object_unref(g_item.pending);
    }
    g_item.pending = g_cancellable_new();
    g_dbus_connection_call(bus, kNotifierWatcherName, kWatcherPath, kNotifierWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", g_item.name), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, g_item.pending, registered,
                           nullptr);
}

void watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    // GDBus also calls this right away when the name has no owner as the watch starts. So if no
    // watcher is running at that point, the item is refused.
    refused("the watcher is gone");
}

// Watchers check that the name they are given has an owner, so the watch (and with it the
// registration) starts once the name is ours.
void name_acquired(GDBusConnection* bus, const gchar*, gpointer) {
    // name_acquired can run again if the name is lost and then regained; the watch is set up only
    // once.
    if (g_item.watch != 0) return;
    g_item.watch =
        g_bus_watch_name_on_connection(bus, kNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       watcher_appeared, watcher_vanished, nullptr, nullptr);
}

void name_lost(GDBusConnection*, const gchar*, gpointer) {
    // Refuses only before any watcher has accepted the item; after that, refused ignores it.
    refused("the item's bus name cannot be owned");
}

}  // namespace

bool notifier_add(Tray* tray, GDBusConnection* bus, void (*on_refused)()) {
    // Clears any earlier item first, so a second call replaces the first item instead of exporting
    // two.
    notifier_delete();
    g_item.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only parsing the fixed XML can fail at this point, and nothing else has been acquired yet.
    if (g_item.node == nullptr) return false;
    g_item.tray = tray;
    g_item.on_refused = on_refused;
    g_item.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    g_item.pixmap = make_pixmap();
    g_item.item_object = g_dbus_connection_register_object(
        bus, kItemPath, g_dbus_node_info_lookup_interface(g_item.node, kItemInterface), &kVTable,
        nullptr, nullptr, nullptr);
    g_item.menu_object = g_dbus_connection_register_object(
        bus, kMenuPath, g_dbus_node_info_lookup_interface(g_item.node, kMenuInterface), &kVTable,
        nullptr, nullptr, nullptr);
    // If either object fails to register, everything is undone, so a return of false leaves
    // nothing exported.
    if (g_item.item_object == 0 || g_item.menu_object == 0) {
        notifier_delete();
        return false;
    }
    // The name panels expect of an item: the interface, the process id, a serial number.
    std::snprintf(g_item.name, sizeof g_item.name, "%s-%ld-1", kItemInterface,
                  static_cast<long>(getpid()));
    // Returns at once. name_acquired or name_lost follows from the main loop, and the registration
    // happens only after that, so the watcher finds both the name and the objects.
    g_item.own = g_bus_own_name_on_connection(bus, g_item.name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              name_acquired, name_lost, nullptr, nullptr);
    return true;
}

void notifier_delete() {
    // Undoes notifier_add: cancels the pending call, drops any queued refusal, stops watching and
    // owning the name, unregisters both objects, then flushes and releases the bus. Each step
    // checks its own field, so this works on a partly built or empty item.
    if (g_item.pending != nullptr) {
        g_cancellable_cancel(g_item.pending);
        g_object_unref(g_item.pending);
    }
    if (g_item.refusal != 0) g_source_remove(g_item.refusal);
    if (g_item.watch != 0) g_bus_unwatch_name(g_item.watch);
    if (g_item.own != 0) g_bus_unown_name(g_item.own);
    if (g_item.item_object != 0)
        g_dbus_connection_unregister_object(g_item.bus, g_item.item_object);
    if (g_item.menu_object != 0)
        g_dbus_connection_unregister_object(g_item.bus, g_item.menu_object);
    if (g_item.bus != nullptr) {
        // The release of the name must reach the bus even when the program ends right away.
        g_dbus_connection_flush_sync(g_item.bus, nullptr, nullptr);
        g_object_unref(g_item.bus);
    }
    if (g_item.pixmap != nullptr) g_variant_unref(g_item.pixmap);
    if (g_item.node != nullptr) g_dbus_node_info_unref(g_item.node);
    // Resetting everything makes tray null, which is how late callbacks and later calls see that
    // no item exists.
    g_item = Notifier{};
}
