/* For the tests of a build on a device's own libraries: syslog(3), which a
 * device's log library calls, sends each message to the datagram socket
 * that OV_LOG_SOCKET names instead of /dev/log, in the same wire format, so
 * that the tests read the log as they read our own library's. Preloaded
 * beside nss_wrapper; a process without OV_LOG_SOCKET logs nothing. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static char capture_ident[64] = "";
static int capture_option;
static int capture_facility = LOG_USER;

void openlog(const char *ident, int option, int facility)
{
    snprintf(capture_ident, sizeof capture_ident, "%s", ident != NULL ? ident : "");
    capture_option = option;
    capture_facility = facility != 0 ? facility : LOG_USER;
}

void closelog(void) {}

void vsyslog(int priority, const char *format, va_list arguments)
{
    const char *path = getenv("OV_LOG_SOCKET");
    if (path == NULL)
        return;
    char message[8192];
    vsnprintf(message, sizeof message, format, arguments);
    char stamp[32];
    time_t now = time(NULL);
    struct tm local;
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", localtime_r(&now, &local));
    char datagram[8400];
    int size;
    if (capture_option & LOG_PID)
        size = snprintf(datagram, sizeof datagram, "<%d>%s %s[%d]: %s",
                        (priority & LOG_PRIMASK) | capture_facility, stamp, capture_ident,
                        (int)getpid(), message);
    else
        size = snprintf(datagram, sizeof datagram, "<%d>%s %s: %s",
                        (priority & LOG_PRIMASK) | capture_facility, stamp, capture_ident, message);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    size_t length = size < (int)sizeof datagram ? (size_t)size : sizeof datagram - 1;
    sendto(fd, datagram, length, 0, (const struct sockaddr *)&address, sizeof address);
    close(fd);
}

void syslog(int priority, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list arguments)
{
    (void)flag;
    vsyslog(priority, format, arguments);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}
