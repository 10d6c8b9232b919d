#pragma once

#include <memory>

#include <glib-object.h>

namespace tolvane::gtk {

// Owns one reference of a GObject: adopts the reference it is given and drops it at the end.
template <typename T>
struct GObjectUnref {
    void operator()(T* object) const
    {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Owns memory from g_malloc (strings from GLib), freed with g_free.
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GString_ptr = std::unique_ptr<char, GFree>;

// Owns a GError.
struct GErrorFree {
    void operator()(GError* error) const
    {
        if (error) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace tolvane::gtk
