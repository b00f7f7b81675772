/* Log routing of the device platform.
 *
 * ov_log_syslog() sends the process's GLib log messages to the system log,
 * ident the program's name, with LOG_PID and facility LOG_USER. Messages
 * without a log domain always pass; messages of a library's domain follow
 * GLib's rule (g_log_writer_default_would_drop, so G_MESSAGES_DEBUG). Levels:
 * ERROR, CRITICAL -> LOG_CRIT; WARNING -> LOG_WARNING; MESSAGE -> LOG_NOTICE;
 * INFO -> LOG_INFO; DEBUG -> LOG_DEBUG; application levels -> LOG_ERR.
 *
 * A message is logged with each control character written as "#" and three
 * octal digits per byte, as syslog daemons write them ("#012" for a line
 * feed): the C0 controls (below 0x20) and DEL; the C1 controls U+0080-U+009F
 * ("#302#205" for U+0085); and U+2028, U+2029 (line and paragraph
 * separators), U+202A-U+202E and U+2066-U+2069 (direction embeddings,
 * overrides and isolates), which break or reorder what a log viewer shows.
 * It is cut to at most 1024 bytes, between characters: no UTF-8 character
 * and no escape is ever split. Other bytes pass as they are.
 *
 * The messages go through syslog(3) to /dev/log. When OV_LOG_SOCKET names a
 * Unix datagram socket, they go there instead, in the same wire format.
 * Nothing is ever written to standard output or standard error: text given
 * to g_print() is logged at LOG_INFO, to g_printerr() at LOG_ERR, each call
 * one message without its final line feed.
 *
 * ov_log_syslog() is called once, before any thread logs; from then on any
 * thread may log. */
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
