/* A device's log library, as the program may count on it: after the call,
 * what the process logs through GLib reaches the system log. */
#ifndef OVLOG_H
#define OVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

int ov_log_syslog(void);

#ifdef __cplusplus
}
#endif

#endif
