// The FastCGI responder: one process answering many connections at once.
#ifndef TESSIVO_FASTCGI_H
#define TESSIVO_FASTCGI_H

// Whether standard input is a listening socket: the FastCGI convention for a
// server that starts its responders itself.
bool fastcgi_listening();

// Accepts connections on standard input and answers each request with
// answer, which reads the request through the CGI reader and replies through
// the writer, on a worker thread; descriptors_suffice tells it whether the free
// descriptors suffice. Runs until SIGTERM, once the requests in hand are
// answered, or until the socket fails; returns the exit status.
int serve_fastcgi(int (*answer)(bool descriptors_suffice));

#endif
