/*
 * Starts programs as child processes, gathers what they write and reports how they end. A Child
 * forks and runs its program with standard output and error on two pipes. first_line(),
 * wait_exit() and stop() read those pipes through pump(), which fills output_ and errors_ and sets
 * a finished pipe's entry in fds_ to -1. wait_exit() takes a pipe still open after pump() for a
 * hang, and sets pid_ to -1 once the child is reaped, so the destructor kills only a child that
 * was not waited for.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace harness {

namespace {

// How long a child may stay silent before it counts as hung.
constexpr int QUIET_MS = 20000;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

} // namespace

const std::vector<std::string> &emulator()
{
    // Parsed once, at the first call. An empty command is tested first, because g_shell_parse_argv
    // reports an error for text without words.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> parsed;
        int count = 0;
        char **list = nullptr;
        if (*TESSIVO_EMULATOR != '\0' && !g_shell_parse_argv(TESSIVO_EMULATOR, &count, &list, nullptr))
            throw std::logic_error("unreadable emulator command: " TESSIVO_EMULATOR);
        for (int i = 0; i < count; ++i)
            parsed.emplace_back(list[i]);
        g_strfreev(list);
        return parsed;
    }();
    return words;
}

std::vector<std::string> target_command(std::vector<std::string> argv)
{
    std::vector<std::string> command = emulator();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::map<int, std::string> open_descriptors(pid_t pid)
{
    std::map<int, std::string> descriptors;
    std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    GDir *entries = g_dir_open(directory.c_str(), 0, nullptr);
    if (entries == nullptr)
        return descriptors;
    while (const char *name = g_dir_read_name(entries)) {
        // Null when the descriptor was closed after the directory was read; it is then left out.
        char *target = g_file_read_link((directory + "/" + name).c_str(), nullptr);
        if (target != nullptr)
            descriptors.emplace(atoi(name), target);
        g_free(target);
    }
    g_dir_close(entries);
    return descriptors;
}

// The pointers lead into the strings themselves, so the vector must not grow or change before
// execve has used them.
std::vector<char *> exec_form(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

Child::Child(std::vector<std::string> argv, std::optional<uid_t> user)
{
    std::vector<std::string> environment;
    // The prefix LANG also takes out LANGUAGE. Inherited settings are dropped, not just
    // overridden, so that LC_ALL occurs once in the list.
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (strncmp(*entry, "LC_", 3) != 0 && strncmp(*entry, "LANG", 4) != 0)
            environment.emplace_back(*entry);
    environment.emplace_back("LC_ALL=C");
    std::vector<char *> args = exec_form(argv), env = exec_form(environment);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        fail("pipe");
    }
    // Taken before the fork: if the parent dies before prctl runs, no death signal comes, and only
    // a changed getppid() shows it.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The groups go first, since setuid gives up the right to change them.
        if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
            _exit(126);
        // After the user change, which clears it; a killed test leaves no child.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(126);
        execve(args[0], args.data(), env.data());
        // Reached only when execve failed; _exit leaves alone the exit handlers and buffered
        // output copied from the parent.
        _exit(127);
    }
    // Held open here, the write ends would keep read() from ever reporting the end of the child's
    // output.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

std::string Child::first_line()
{
    pump([this] { return output_.find('\n') != std::string::npos; });
    std::size_t end = output_.find('\n');
    return end == std::string::npos ? std::string() : output_.substr(0, end);
}

int Child::wait_exit()
{
    // Both pipes are read to their end before waitpid, as a child blocked on a full pipe would
    // never exit.
    pump([] { return false; });
    if (pid_ <= 0)
        return -1;
    int status = 0;
    if (fds_[0] >= 0 || fds_[1] >= 0)
        kill(pid_, SIGKILL); // still writing after the wait: a hang
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::stop(int signal)
{
    if (pid_ > 0)
        kill(pid_, signal);
    return wait_exit();
}

// QUIET_MS bounds each silence, not the whole run: a child that writes a byte every 19 seconds
// keeps the loop going. done is asked before each poll, so a line already gathered is found
// without waiting.
template <typename Done> void Child::pump(Done done)
{
    std::string *sinks[2] = {&output_, &errors_};
    while ((fds_[0] >= 0 || fds_[1] >= 0) && !done()) {
        pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        int ready = poll(polled, 2, QUIET_MS);
        if (ready < 0 && errno == EINTR)
            continue; // a signal of the test process (libFuzzer's alarm)
        if (ready <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds_[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
}

std::unique_ptr<Child> start_stand_in(const std::string &bus_address, const std::string &key_file,
                                      std::optional<uid_t> user, const std::string &program)
{
    return std::make_unique<Child>(target_command({program, "--address=" + bus_address, "--config=" + key_file}),
                                   user);
}

} // namespace harness
