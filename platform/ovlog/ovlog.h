/* Log routing of the device platform.
 *
 * ov_log_syslog() sends the process's GLib log messages to the system log,
 * ident the program's name, with LOG_PID and facility LOG_USER. Messages
 * without a log domain always pass; messages of a library's domain follow
 * GLib's rule (g_log_writer_default_would_drop, so G_MESSAGES_DEBUG). Levels:
 * ERROR, CRITICAL -> LOG_CRIT; WARNING -> LOG_WARNING; MESSAGE -> LOG_NOTICE;
 * INFO -> LOG_INFO; DEBUG -> LOG_DEBUG; application levels -> LOG_ERR.
 *
 * A message is logged with each control character (below 0x20, and 0x7F)
 * written as "#" and three octal digits, as syslog daemons write them
 * ("#012" for a line feed), and cut to at most 1024 bytes, at a UTF-8
 * character's start.
 *
 * The messages go through syslog(3) to /dev/log. When OV_LOG_SOCKET names a
 * Unix datagram socket, they go there instead, in the same wire format.
 * Nothing is ever written to standard output or standard error. */
#ifndef OVLOG_H
#define OVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the routing; returns 0. */
int ov_log_syslog(void);

#ifdef __cplusplus
}
#endif

#endif
