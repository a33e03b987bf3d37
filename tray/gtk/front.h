// Shared between the files of the Linux front. The icon takes one of two forms: a
// StatusNotifierItem, drawn by the desktop's panel from what it reads over the session bus,
// or the older XEmbed icon (GtkStatusIcon), a window of ours embedded in an X11 tray. The
// XEmbed icon lives in its own file because GtkStatusIcon is deprecated and only that file is
// built with the warning off.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstddef>

#include "tray/supervisor.h"

// The icon's picture: the 48 px PNG of the icon group, embedded at build time.
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

// The picture decoded (a new reference), or null if it cannot be read.
GdkPixbuf* icon_picture();

// Shows the XEmbed icon (title and tip "Zelvanor"); its mouse events go to tray_on_icon
// through on_event, with the raw GDK event kept in *last_press while a press is handled, so
// the menu can be tied to it.
GtkStatusIcon* status_icon_add(Tray* tray, GdkEvent** last_press);
// True once a tray has taken the icon in.
bool status_icon_embedded(GtkStatusIcon* icon);
void status_icon_delete(GtkStatusIcon* icon);

// The bus name under which panels look for the item's watcher.
inline constexpr char kNotifierWatcherName[] = "org.kde.StatusNotifierWatcher";

// Offers the icon to the watcher on bus: exports the item and its menu, and registers them
// again whenever a watcher (re)appears. Choices in the menu go to tray_on_command. If the first
// registration fails, or the watcher is gone before it, the item removes itself and
// on_refused runs once from the main loop. False if nothing could be exported.
bool notifier_add(Tray* tray, GDBusConnection* bus, void (*on_refused)());
// Withdraws the item: the watcher sees its bus name go. Safe to call when none is shown.
void notifier_delete();
