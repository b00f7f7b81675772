#include "util.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>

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

namespace {

// The program's few patterns, each compiled once: a responder matches them
// on every request. A pattern that does not compile is kept as null.
struct CompiledPattern {
    const char *pattern;
    GRegex *regex;
};
constexpr int COMPILED_MAX = 8;
CompiledPattern compiled[COMPILED_MAX];
int compiled_count;
// A POSIX mutex rather than GLib's: ThreadSanitizer sees it.
pthread_mutex_t compiled_lock = PTHREAD_MUTEX_INITIALIZER;

RegexPtr compile(const char *pattern)
{
    return RegexPtr{g_regex_new(pattern, GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr)};
}

RegexPtr compiled_regex(const char *pattern)
{
    pthread_mutex_lock(&compiled_lock);
    int i = 0;
    while (i < compiled_count && strcmp(compiled[i].pattern, pattern) != 0)
        ++i;
    if (i == compiled_count && compiled_count < COMPILED_MAX)
        compiled[compiled_count++] = {pattern, compile(pattern).release()};
    RegexPtr regex{i < compiled_count && compiled[i].regex != nullptr
                       ? g_regex_ref(compiled[i].regex)
                       : nullptr};
    bool kept = i < compiled_count;
    pthread_mutex_unlock(&compiled_lock);
    return kept ? std::move(regex) : compile(pattern);
}

} // namespace

MatchInfoPtr match_pattern(const char *pattern, const char *text)
{
    RegexPtr regex = compiled_regex(pattern);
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
// Requests on several threads share the connection.
pthread_mutex_t kept_bus_lock = PTHREAD_MUTEX_INITIALIZER;

// A connection of its own rather than GIO's shared one, which ends the
// process when the bus closes it. The same steps as g_bus_get_sync, so that
// a failure reads the same.
ConnectionPtr connect_system_bus(GError **error)
{
    TextPtr address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
    if (!address)
        return nullptr;
    // GDBus starts its worker thread here, with the mask of this one: all
    // signals blocked, so that SIGTERM reaches the thread that accepts.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    ConnectionPtr connection{g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error)};
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return connection;
}

ConnectionPtr shared_reference(const ConnectionPtr &connection)
{
    return ConnectionPtr{G_DBUS_CONNECTION(g_object_ref(connection.get()))};
}

// Connecting happens outside the lock, so that a bus slow to let a request
// in holds up no other; of two requests that connect at once, the first to
// finish leaves its connection for the rest.
ConnectionPtr kept_system_bus(GError **error)
{
    ConnectionPtr held;
    pthread_mutex_lock(&kept_bus_lock);
    if (kept_bus && g_dbus_connection_is_closed(kept_bus.get()))
        kept_bus.reset();
    if (kept_bus)
        held = shared_reference(kept_bus);
    pthread_mutex_unlock(&kept_bus_lock);
    if (held)
        return held;
    ConnectionPtr fresh = connect_system_bus(error);
    if (!fresh)
        return nullptr;
    pthread_mutex_lock(&kept_bus_lock);
    if (!kept_bus)
        kept_bus = shared_reference(fresh);
    pthread_mutex_unlock(&kept_bus_lock);
    return fresh;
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

bool descriptors_to_spare()
{
    int held[DESCRIPTORS_NEEDED];
    int count = 0;
    while (count < DESCRIPTORS_NEEDED &&
           (held[count] = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0)
        ++count;
    for (int i = 0; i < count; ++i)
        close(held[i]);
    return count == DESCRIPTORS_NEEDED;
}
