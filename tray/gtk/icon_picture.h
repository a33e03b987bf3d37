// The icon's picture, shared by both icon forms (the StatusNotifierItem and the XEmbed icon).
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

// The 48 px PNG of the icon group, embedded at build time.
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

// The picture decoded (a new reference), or null if it cannot be read.
GdkPixbuf* icon_picture();
