// Owning handles over the C libraries' objects, for the program and the
// stand-in service alike: one deleter template, one alias per type.
#ifndef TESSIVO_HANDLES_H
#define TESSIVO_HANDLES_H

#include <dirent.h>
#include <gio/gio.h>
#include <jansson.h>
#include <memory>

// Calls the library's own release function.
template <auto F> struct Free {
    // F is part of the type, so the deleter holds no state and a handle needs no function pointer
    // at run time. T is deduced at the call: for TextListPtr the element is char *, so p is a char
    // **, as g_strfreev takes, and g_object_unref gets its GDBusConnection through the implicit
    // conversion to gpointer. A result such as closedir's int is dropped. unique_ptr skips the
    // deleter for null, so F is not called on an empty handle. For counted objects this gives up
    // one reference: wrap only a pointer whose reference is owned, and use release() when a callee
    // takes it over, or it is dropped twice.
    template <typename T> void operator()(T *p) const { F(p); }
};
using JsonPtr = std::unique_ptr<json_t, Free<json_decref>>;
using VariantPtr = std::unique_ptr<GVariant, Free<g_variant_unref>>;
using VariantBuilderPtr = std::unique_ptr<GVariantBuilder, Free<g_variant_builder_unref>>;
using VariantIterPtr = std::unique_ptr<GVariantIter, Free<g_variant_iter_free>>;
using ErrorPtr = std::unique_ptr<GError, Free<g_error_free>>;
using RegexPtr = std::unique_ptr<GRegex, Free<g_regex_unref>>;
using MatchInfoPtr = std::unique_ptr<GMatchInfo, Free<g_match_info_free>>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, Free<g_object_unref>>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, Free<g_dbus_node_info_unref>>;
using KeyFilePtr = std::unique_ptr<GKeyFile, Free<g_key_file_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, Free<g_main_loop_unref>>;
using OptionContextPtr = std::unique_ptr<GOptionContext, Free<g_option_context_free>>;
using ByteArrayPtr = std::unique_ptr<GByteArray, Free<g_byte_array_unref>>;
using AsyncQueuePtr = std::unique_ptr<GAsyncQueue, Free<g_async_queue_unref>>;
using TextPtr = std::unique_ptr<char, Free<g_free>>;
using TextListPtr = std::unique_ptr<char *, Free<g_strfreev>>;
using DirectoryPtr = std::unique_ptr<DIR, Free<closedir>>;

// GLib's g_assert_nonnull, worded as in C: its C++ form says "nullptr".
#define assert_nonnull(expr)                                                                       \
    G_STMT_START                                                                                   \
    {                                                                                              \
        if (G_UNLIKELY((expr) == nullptr))                                                         \
            g_assertion_message(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,                       \
                                "'" #expr "' should not be NULL");                                 \
    }                                                                                              \
    G_STMT_END

#endif
