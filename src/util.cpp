#include "util.h"

void free_ws_request(WsRequest *request)
{
    if (request == nullptr)
        return;
    if (request->arguments != nullptr)
        g_variant_unref(g_variant_ref_sink(request->arguments));
    g_free(request->context);
    g_free(request);
}

void log_message(int level, const char *text)
{
    g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s%s", "", text);
}

MatchInfoPtr match_pattern(const char *pattern, const char *text)
{
    RegexPtr regex{g_regex_new(pattern, GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr)};
    if (!regex)
        return nullptr;
    GMatchInfo *match_info = nullptr;
    bool matched = g_regex_match(regex.get(), text, GRegexMatchFlags(0), &match_info);
    MatchInfoPtr owned{match_info};
    if (!matched)
        return nullptr;
    return owned;
}

namespace {

bool bus_kept;
ConnectionPtr kept_bus;

// A connection of its own rather than GIO's shared one, which ends the
// process when the bus closes it. The same steps as g_bus_get_sync, so that
// a failure reads the same.
ConnectionPtr connect_system_bus(GError **error)
{
    TextPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
    if (!address)
        return nullptr;
    return ConnectionPtr{g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error)};
}

ConnectionPtr kept_system_bus(GError **error)
{
    if (kept_bus && g_dbus_connection_is_closed(kept_bus.get()))
        kept_bus.reset();
    if (!kept_bus)
        kept_bus = connect_system_bus(error);
    if (!kept_bus)
        return nullptr;
    return ConnectionPtr{G_DBUS_CONNECTION(g_object_ref(kept_bus.get()))};
}

} // namespace

void keep_system_bus()
{
    bus_kept = true;
}

ConnectionPtr get_system_bus(GError **error)
{
    ConnectionPtr connection =
        bus_kept ? kept_system_bus(error)
                 : ConnectionPtr{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
    if (!connection)
        log_message(LOG_LEVEL_FAILURE, "Failed to get connection");
    return connection;
}
