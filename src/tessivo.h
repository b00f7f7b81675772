// The CGI entry: log set-up, the caller's access level and the request intake.
#ifndef TESSIVO_TESSIVO_H
#define TESSIVO_TESSIVO_H

// 1 while the caller is restricted, 0 for the admin and operator levels.
extern int restricted_user;

#endif
