// The FastCGI responder: one process answering many connections at once.
#ifndef TESSIVO_FASTCGI_H
#define TESSIVO_FASTCGI_H

// Whether standard input is a listening socket: the FastCGI convention for a
// server that starts its responders itself.
bool fastcgi_listening();

// Accepts connections on standard input and answers each request: read by
// the intake's own rules, answered on the loop thread up to its first stage
// that waits on the bus, and that stage on a worker thread. Runs until
// SIGTERM, once the requests in hand are answered, or until the socket
// fails; returns the exit status.
int serve_fastcgi();

#endif
