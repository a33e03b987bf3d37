// The older icon form: the XEmbed icon (GtkStatusIcon), a window of ours embedded in an X11
// tray. It lives in its own file because GtkStatusIcon is deprecated and only that file is
// built with the warning off.
#pragma once

#include <gtk/gtk.h>

#include "tray/supervisor.h"

// Shows the XEmbed icon (title and tip "Zelvanor"); its mouse events go to tray_on_icon
// through on_event, with the raw GDK event kept in *last_press while a press is handled, so
// the menu can be tied to it.
GtkStatusIcon* status_icon_add(Tray* tray, GdkEvent** last_press);
// True once a tray has taken the icon in.
bool status_icon_embedded(GtkStatusIcon* icon);
void status_icon_delete(GtkStatusIcon* icon);
