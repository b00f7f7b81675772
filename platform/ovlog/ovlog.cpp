#include "ovlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LevelPriority {
    unsigned int level;
    int priority;
};

constexpr LevelPriority level_priorities[] = {
    {G_LOG_LEVEL_ERROR, LOG_CRIT},      {G_LOG_LEVEL_CRITICAL, LOG_CRIT},
    {G_LOG_LEVEL_WARNING, LOG_WARNING}, {G_LOG_LEVEL_MESSAGE, LOG_NOTICE},
    {G_LOG_LEVEL_INFO, LOG_INFO},       {G_LOG_LEVEL_DEBUG, LOG_DEBUG},
};

// Application levels such as 256 lie outside the enumeration's values, so the
// level is read as plain bits rather than as a GLogLevelFlags value.
unsigned int level_bits(const GLogLevelFlags &level)
{
    unsigned int bits;
    memcpy(&bits, &level, sizeof bits);
    return bits;
}

int priority_of(unsigned int level)
{
    for (const LevelPriority &entry : level_priorities)
        if (level & entry.level)
            return entry.priority;
    return LOG_ERR;
}

const char *ident()
{
    return program_invocation_short_name;
}

// A socket of the caller's choice; -1 while none is configured.
int log_socket = -1;
struct sockaddr_un log_address;

void open_log_socket()
{
    const char *path = getenv("OV_LOG_SOCKET");
    if (path == nullptr || *path == '\0' || strlen(path) >= sizeof log_address.sun_path)
        return;
    log_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_socket < 0)
        return;
    log_address.sun_family = AF_UNIX;
    strcpy(log_address.sun_path, path);
    // Connected at once, as syslog(3) connects to /dev/log: a receiver that
    // is not there yet still gets each message by its address.
    connect(log_socket, reinterpret_cast<const struct sockaddr *>(&log_address), sizeof log_address);
}

// The same bytes that syslog(3) sends: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
void send_datagram(int priority, const char *text)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%h %e %T", &local);
    char *line = g_strdup_printf("<%d>%s %s[%d]: %s", LOG_USER | priority, stamp, ident(),
                                 static_cast<int>(getpid()), text);
    while (sendto(log_socket, line, strlen(line), 0,
                  reinterpret_cast<const struct sockaddr *>(&log_address),
                  sizeof log_address) < 0 &&
           errno == EINTR) {
    }
    g_free(line);
}

GLogWriterOutput write_to_syslog(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                 gpointer)
{
    const char *domain = nullptr;
    const char *message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (fields[i].length >= 0)
            continue; // binary fields are not for the log
        if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char *>(fields[i].value);
        else if (strcmp(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char *>(fields[i].value);
    }
    if (domain != nullptr && g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;
    if (message == nullptr)
        message = "";

    int priority = priority_of(level_bits(level));
    if (log_socket >= 0)
        send_datagram(priority, message);
    else
        syslog(priority, "%s", message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

extern "C" int ov_log_syslog(void)
{
    open_log_socket();
    if (log_socket < 0)
        openlog(ident(), LOG_PID, LOG_USER);
    g_log_set_writer_func(write_to_syslog, nullptr, nullptr);
    return 0;
}
