// The CGI entry: log set-up, the caller's access level and the request intake.
#ifndef TESSIVO_TESSIVO_H
#define TESSIVO_TESSIVO_H

// 1 while the caller is restricted, 0 for the admin and operator levels.
// Only the entry writes it. Defined here, not beside main, so that the other
// modules link without the entry (the tests and fuzzers do).
inline int restricted_user = 1;

#endif
