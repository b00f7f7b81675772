// The FastCGI responder: one process answering request after request.
#ifndef TESSIVO_FASTCGI_H
#define TESSIVO_FASTCGI_H

// Whether standard input is a listening socket: the FastCGI convention for a
// server that starts its responders itself.
bool fastcgi_listening();

// Accepts requests on standard input and answers each with answer, which
// reads the request through the CGI reader and replies through the writer,
// until SIGTERM or the socket fails; returns the exit status.
int serve_fastcgi(int (*answer)());

#endif
