/*
 * Decodes the embedded PNG through a pixbuf loader. The caller gets its own reference to the
 * picture, because the loader's pixbuf is released together with the loader.
 */
#include "tray/gtk/icon_picture.h"

GdkPixbuf* icon_picture() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, kTrayIconPng, kTrayIconPngSize, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        picture = gdk_pixbuf_loader_get_pixbuf(loader);
        if (picture != nullptr) g_object_ref(picture);
    }
    g_object_unref(loader);
    return picture;
}
