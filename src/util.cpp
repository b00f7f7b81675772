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

ConnectionPtr get_system_bus(GError **error)
{
    ConnectionPtr connection{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
    if (!connection)
        log_message(LOG_LEVEL_FAILURE, "Failed to get connection");
    return connection;
}
