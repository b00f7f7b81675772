#include "ovlog.h"

#include <algorithm>
#include <bit>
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

// The most bytes of a message that reach the log.
constexpr gsize MESSAGE_MAX = 1024;

// Whole UTF-8 characters only: drops a sequence cut short at the end.
void drop_cut_character(GString *text)
{
    gsize lead = text->len;
    while (lead > 0 && text->len - lead < 4 && (text->str[lead - 1] & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return;
    // A lead byte's high one bits count the bytes of its character.
    auto first = static_cast<unsigned char>(text->str[lead - 1]);
    auto size = static_cast<gsize>(std::max(std::countl_one(first), 1));
    if (text->len - (lead - 1) < size)
        g_string_truncate(text, lead - 1);
}

// The text as syslog daemons keep it: control characters as "#" and three
// octal digits ("#012" for a line feed), so that a text from elsewhere forges
// no log line and drives no terminal; at most MESSAGE_MAX bytes.
char *loggable(const char *message)
{
    GString *text = g_string_sized_new(std::min<gsize>(strlen(message), MESSAGE_MAX));
    const char *p = message;
    for (; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        bool control = byte < 0x20 || byte == 0x7F;
        if (text->len + (control ? 4 : 1) > MESSAGE_MAX)
            break;
        if (control)
            g_string_append_printf(text, "#%03o", byte);
        else
            g_string_append_c(text, *p);
    }
    if (*p != '\0')
        drop_cut_character(text);
    return g_string_free(text, FALSE);
}

const char *ident()
{
    return program_invocation_short_name;
}

// A socket of the caller's choice; -1 while none is configured.
int log_socket = -1;
bool log_connected = false;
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
    // Connected at once, as syslog(3) connects to /dev/log; while a receiver
    // is not there yet, each message is sent to the path.
    log_connected = connect(log_socket, reinterpret_cast<const struct sockaddr *>(&log_address),
                            sizeof log_address) == 0;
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
    auto send_once = [&] {
        return log_connected ? send(log_socket, line, strlen(line), 0)
                             : sendto(log_socket, line, strlen(line), 0,
                                      reinterpret_cast<const struct sockaddr *>(&log_address),
                                      sizeof log_address);
    };
    while (send_once() < 0 && errno == EINTR) {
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
    char *text = loggable(message);
    if (log_socket >= 0)
        send_datagram(priority, text);
    else
        syslog(priority, "%s", text);
    g_free(text);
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
