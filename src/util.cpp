#include "util.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

void free_ws_request(WsRequest *request)
{
    if (request == nullptr)
        return;
    if (request->arguments != nullptr)
        g_variant_unref(g_variant_take_ref(request->arguments)); // floating or not
    g_free(request->context);
    g_free(request);
}

namespace {

// Characters that would break, drive or reorder what a log reader shows,
// by code point: the C0 controls and DEL, the C1 controls, the line and
// paragraph separators with the direction embeddings and overrides, and the
// direction isolates.
struct CodeRange {
    gunichar first;
    gunichar last;
};

constexpr CodeRange escaped_characters[] = {
    {0x00, 0x1F},
    {0x7F, 0x9F},
    {0x2028, 0x202E},
    {0x2066, 0x2069},
};

bool is_escaped(gunichar character)
{
    return std::ranges::any_of(escaped_characters, [character](const CodeRange &range) {
        return character >= range.first && character <= range.last;
    });
}

} // namespace

char *loggable_text(const char *text)
{
    std::size_t length = strlen(text);
    GString *logged = g_string_sized_new(MIN(length, LOG_MESSAGE_MAX));
    for (const char *p = text; *p != '\0';) {
        // A byte that starts no valid character stands alone, as it is.
        gunichar character = g_utf8_get_char_validated(p, -1);
        bool valid =
            character != static_cast<gunichar>(-1) && character != static_cast<gunichar>(-2);
        std::size_t size = valid ? static_cast<std::size_t>(g_utf8_next_char(p) - p) : 1;
        bool escaped = valid && is_escaped(character);
        if (logged->len + (escaped ? 4 * size : size) > LOG_MESSAGE_MAX)
            break;
        for (std::size_t i = 0; i < size; ++i) {
            auto byte = static_cast<unsigned char>(p[i]);
            if (escaped)
                g_string_append_printf(logged, "#%03o", byte);
            else
                g_string_append_c(logged, static_cast<char>(byte));
        }
        p += size;
    }
    return g_string_free(logged, FALSE);
}

long long decimal_of(const char *text)
{
    if (text == nullptr || *text == '\0' || strspn(text, "0123456789") != strlen(text) ||
        strlen(text) > 9)
        return -1;
    return strtoll(text, nullptr, 10);
}

void log_message(int level, const char *text)
{
    TextPtr logged{loggable_text(text)};
    g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s%s", "", logged.get());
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

ConnectionPtr get_system_bus_unlogged(GError **error)
{
    return bus_kept ? kept_system_bus(error)
                    : ConnectionPtr{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
}

ConnectionPtr get_system_bus(GError **error)
{
    ConnectionPtr connection = get_system_bus_unlogged(error);
    if (!connection)
        log_message(LOG_LEVEL_FAILURE, MSG_NO_CONNECTION);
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

namespace {

void close_if_pipe(int fd)
{
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
        close(fd);
}

// The most descriptors looked at without /proc: the kernel's default ceiling.
constexpr rlim_t DESCRIPTORS_MAX = 1024UL * 1024UL;

// Without /proc (a minimal device, a chroot), every descriptor up to the
// soft limit is asked for, a block at a time: poll marks those not open.
void close_pipes_up_to_limit()
{
    rlimit limit{};
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    end = MIN(end, DESCRIPTORS_MAX);
    static pollfd block[1024];
    constexpr rlim_t block_size = G_N_ELEMENTS(block);
    for (rlim_t first = STDERR_FILENO + 1; first < end; first += block_size) {
        rlim_t count = MIN(end - first, block_size);
        for (rlim_t i = 0; i < count; ++i)
            block[i] = pollfd{static_cast<int>(first + i), 0, 0};
        if (poll(block, count, 0) < 0)
            return;
        for (rlim_t i = 0; i < count; ++i)
            if ((block[i].revents & POLLNVAL) == 0)
                close_if_pipe(block[i].fd);
    }
}

} // namespace

void close_leaked_pipes()
{
    DirectoryPtr fds{opendir("/proc/self/fd")};
    if (!fds) {
        close_pipes_up_to_limit();
        return;
    }
    int own = dirfd(fds.get());
    while (const dirent *entry = readdir(fds.get())) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == own)
            continue;
        close_if_pipe(static_cast<int>(fd));
    }
}
