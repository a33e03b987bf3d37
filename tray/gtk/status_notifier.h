// The icon as a StatusNotifierItem, drawn by the desktop's panel from what it reads over the
// session bus.
#pragma once

#include <gio/gio.h>

#include "tray/supervisor.h"

// The bus name under which panels look for the item's watcher.
inline constexpr char kNotifierWatcherName[] = "org.kde.StatusNotifierWatcher";

// Offers the icon to the watcher on bus: exports the item and its menu, and registers them
// again whenever a watcher (re)appears. Choices in the menu go to tray_on_command. If the first
// registration fails, or the watcher is gone before it, the item removes itself and
// on_refused runs once from the main loop. False if nothing could be exported.
bool notifier_add(Tray* tray, GDBusConnection* bus, void (*on_refused)());
// Withdraws the item: the watcher sees its bus name go. Safe to call when none is shown.
void notifier_delete();
