/* A plain log router, as a device's library might be: every GLib message
 * but a library's debug output goes to syslog(3) as it is. */
#define _GNU_SOURCE
#include "ovlog.h"

#include <errno.h>
#include <glib.h>
#include <syslog.h>

/* Sends GLib's log output to syslog: ov_log_syslog installs write_to_syslog as the writer, which
   picks the text out of each message's fields and has priority_of turn its level into a syslog
   priority. */
static int priority_of(GLogLevelFlags level)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    if (level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    /* A level with none of GLib's own bits ends here, such as the application-defined 1 << 8 =
       256. */
    return LOG_ERR;
}

static GLogWriterOutput write_to_syslog(GLogLevelFlags level, const GLogField *fields,
                                        gsize n_fields, gpointer unused)
{
    (void)unused;
    const char *domain = NULL;
    const char *message = "";
    for (gsize i = 0; i < n_fields; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = fields[i].value;
        else if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = fields[i].value;
    }
    /* Without a GLIB_DOMAIN field domain stays null, so debug messages logged with no domain still
       go out. */
    if (domain != NULL && (level & G_LOG_LEVEL_DEBUG))
        return G_LOG_WRITER_HANDLED;
    syslog(priority_of(level), "%s", message);
    return G_LOG_WRITER_HANDLED;
}

int ov_log_syslog(void)
{
    openlog(program_invocation_short_name, LOG_PID, LOG_USER);
    /* GLib allows one writer function per process, so call this once. */
    g_log_set_writer_func(write_to_syslog, NULL, NULL);
    return 0;
}
