// Owning handles over the GLib objects that the daemon uses.
#ifndef TESSIVO_DEVICEINFO_HANDLES_H
#define TESSIVO_DEVICEINFO_HANDLES_H

#include <gio/gio.h>
#include <memory>

namespace deviceinfo {

// Makes a deleter out of a GLib release function. The function is part of the type, so a handle
// needs no deleter argument when it is made. T is deduced, which lets functions that take a
// gpointer, such as g_free, serve too. unique_ptr skips the deleter for null.
template <auto F> struct Release {
    template <typename T> void operator()(T *p) const { F(p); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, Release<g_key_file_unref>>;
using ErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using TextPtr = std::unique_ptr<char, Release<g_free>>;
using TextListPtr = std::unique_ptr<char *, Release<g_strfreev>>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, Release<g_object_unref>>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, Release<g_dbus_node_info_unref>>;
using VariantIterPtr = std::unique_ptr<GVariantIter, Release<g_variant_iter_free>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, Release<g_main_loop_unref>>;
using OptionContextPtr = std::unique_ptr<GOptionContext, Release<g_option_context_free>>;

} // namespace deviceinfo

#endif
