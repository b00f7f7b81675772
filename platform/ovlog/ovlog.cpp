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

// Characters written as escapes besides the C0 controls and DEL, by their
// UTF-8 bytes: those but the last, and the range of the last.
struct EscapedRange {
    const char *leading;
    unsigned char last_from;
    unsigned char last_to;
};

constexpr EscapedRange escaped_ranges[] = {
    {"\xC2", 0x80, 0x9F},     // U+0080-U+009F, the C1 controls
    {"\xE2\x80", 0xA8, 0xAE}, // U+2028, U+2029 line and paragraph separators, U+202A-U+202E
    {"\xE2\x81", 0xA6, 0xA9}, // U+2066-U+2069, the direction isolates
};

// The bytes of the character at text: a lead byte and the continuation bytes
// it announces, as many as follow it; any other byte alone.
gsize character_size(const unsigned char *text)
{
    // A lead byte's high one bits count the bytes of its character.
    int announced = std::countl_one(text[0]);
    gsize size = announced >= 2 && announced <= 4 ? static_cast<gsize>(announced) : 1;
    gsize found = 1;
    while (found < size && (text[found] & 0xC0) == 0x80)
        ++found;
    return found;
}

bool is_escaped(const unsigned char *character, gsize size)
{
    if (size == 1)
        return character[0] < 0x20 || character[0] == 0x7F;
    unsigned char last = character[size - 1];
    return std::ranges::any_of(escaped_ranges, [&](const EscapedRange &range) {
        gsize leading = strlen(range.leading);
        return size == leading + 1 && memcmp(character, range.leading, leading) == 0 &&
               last >= range.last_from && last <= range.last_to;
    });
}

// The text as syslog daemons keep it: control characters as "#" and three
// octal digits per byte ("#012" for a line feed), so that a text from
// elsewhere forges no log line, drives no terminal and reorders nothing a
// log viewer shows; at most MESSAGE_MAX bytes, cut between characters.
char *loggable(const char *message)
{
    GString *text = g_string_sized_new(std::min<gsize>(strlen(message), MESSAGE_MAX));
    const auto *p = reinterpret_cast<const unsigned char *>(message);
    while (*p != '\0') {
        gsize size = character_size(p);
        bool escaped = is_escaped(p, size);
        if (text->len + (escaped ? 4 * size : size) > MESSAGE_MAX)
            break;
        for (gsize i = 0; i < size; ++i)
            if (escaped)
                g_string_append_printf(text, "#%03o", p[i]);
            else
                g_string_append_c(text, static_cast<char>(p[i]));
        p += size;
    }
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

void log_text(int priority, const char *message)
{
    char *text = loggable(message);
    if (log_socket >= 0)
        send_datagram(priority, text);
    else
        syslog(priority, "%s", text);
    g_free(text);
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
    log_text(priority_of(level_bits(level)), message != nullptr ? message : "");
    return G_LOG_WRITER_HANDLED;
}

// What a library prints is logged as well: standard output carries the CGI
// reply, and standard error reaches nobody from a FastCGI responder. One
// printed text is one message, without its final line end.
void log_printed(int priority, const char *printed)
{
    gsize size = strlen(printed);
    if (size > 0 && printed[size - 1] == '\n')
        --size;
    char *text = g_strndup(printed, size);
    log_text(priority, text);
    g_free(text);
}

void log_print(const char *printed)
{
    log_printed(LOG_INFO, printed);
}

void log_printerr(const char *printed)
{
    log_printed(LOG_ERR, printed);
}

} // namespace

extern "C" int ov_log_syslog(void)
{
    open_log_socket();
    if (log_socket < 0)
        openlog(ident(), LOG_PID, LOG_USER);
    g_log_set_writer_func(write_to_syslog, nullptr, nullptr);
    g_set_print_handler(log_print);
    g_set_printerr_handler(log_printerr);
    return 0;
}
