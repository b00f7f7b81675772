/*
 * Checks program output by handing it to one child process over a socket pair and reading back a
 * one-line verdict. check_cgi_output frames the output, Checker starts the child at the first
 * question and carries the bytes, and a verdict that does not begin with "ok " becomes an
 * exception. Questions and verdicts take turns on one stream without a lock, so calls must not
 * overlap.
 */
#include "contract.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace contract {

namespace {

// tests/contract/check_reply.py, started on first use and ended at exit.
class Checker {
public:
    ~Checker()
    {
        // Closing comes first: it gives the child end of file on its input, while waiting first
        // could hang on a child that still reads.
        if (pid_ > 0) {
            close(fd_);
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string ask(const std::string &request)
    {
        if (pid_ < 0)
            start();
        // A socket rather than a pipe: a checker that died gives an error,
        // not SIGPIPE. A signal to the test process (libFuzzer's alarm) only
        // interrupts a call.
        for (std::size_t done = 0; done < request.size();) {
            ssize_t put = send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                throw std::runtime_error(std::string("contract checker: ") + strerror(errno));
            done += static_cast<std::size_t>(put);
        }
        std::string line;
        // Reads byte by byte, so nothing past the newline is taken and no buffer has to survive
        // until the next question.
        for (char c = 0;;) {
            ssize_t got = recv(fd_, &c, 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1 || c == '\n')
                break;
            line += c;
        }
        if (line.empty())
            throw std::runtime_error("contract checker ended; see its messages above");
        return line;
    }

private:
    void start()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (pid_ == 0) {
            dup2(fds[1], STDIN_FILENO);
            dup2(fds[1], STDOUT_FILENO);
            execl(CONTRACT_CHECKER, CONTRACT_CHECKER, CONTRACT_DOCUMENT, static_cast<char *>(nullptr));
            _exit(127);
        }
        // If the parent kept this end open, recv would never see the end of the stream after the
        // child's death.
        close(fds[1]);
        fd_ = fds[0];
    }

    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace

HeaderForm header_form_for(const std::string &server_software)
{
    return server_software.rfind("busybox httpd/", 0) == 0 ? HeaderForm::raw_status_first : HeaderForm::cgi;
}

void check_cgi_output(const std::string &output, HeaderForm form)
{
    static Checker checker;
    // The size marks where the output ends, as it may hold newlines itself: 120 bytes in the raw
    // form go out as "cgi 120 busybox", a newline and the 120 bytes.
    std::string request = "cgi " + std::to_string(output.size());
    if (form == HeaderForm::raw_status_first)
        request += " busybox";
    std::string verdict = checker.ask(request + "\n" + output);
    if (verdict.rfind("ok ", 0) != 0)
        throw std::runtime_error("the reply does not fit docs/openapi.yaml: " + verdict);
}

} // namespace contract
