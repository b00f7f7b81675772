#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

void write_file(const std::string &path, const std::string &text)
{
    GError *error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
}

void remove_tree(const std::string &path)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir != nullptr) {
        while (const char *name = g_dir_read_name(dir))
            g_remove((path + "/" + name).c_str());
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

const char BUS_CONFIG[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::string make_temp_dir()
{
    GError *error = nullptr;
    char *dir = g_dir_make_tmp("tessivo-test-XXXXXX", &error);
    if (dir == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    g_chmod(dir, 0755); // reachable for a web server that dropped its rights
    std::string path = dir;
    g_free(dir);
    return path;
}

// --- PrivateBus ---------------------------------------------------------

PrivateBus::PrivateBus() : dir_(make_temp_dir())
{
    std::string config = dir_ + "/bus.conf";
    write_file(config, replace_all(BUS_CONFIG, "@DIR@", dir_));
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        fail("pipe");
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        close(pipe_fds[0]);
        std::string config_arg = "--config-file=" + config;
        std::string fd_arg = "--print-address=" + std::to_string(pipe_fds[1]);
        execl(DBUS_DAEMON_PATH, DBUS_DAEMON_PATH, config_arg.c_str(), "--nofork", "--nopidfile",
              fd_arg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(pipe_fds[0]);
    if (line.empty())
        throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    remove_tree(dir_);
}

// --- FakeService --------------------------------------------------------

Answer Answer::value(std::string gvariant_text)
{
    Answer a;
    a.body = std::move(gvariant_text);
    return a;
}

Answer Answer::tuple(GVariant *owned_tuple)
{
    Answer a;
    a.raw = g_variant_ref_sink(owned_tuple);
    return a;
}

Answer Answer::error(std::string name, std::string message)
{
    Answer a;
    a.kind = Error;
    a.error_name = std::move(name);
    a.error_message = std::move(message);
    return a;
}

Answer Answer::silence()
{
    Answer a;
    a.kind = Silence;
    return a;
}

Answer Answer::disconnect()
{
    Answer a;
    a.kind = Disconnect;
    return a;
}

FakeService::FakeService(const std::string &bus_address) : address_(bus_address)
{
    connect();
}

FakeService::~FakeService()
{
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    for (auto &entry : answers_)
        if (entry.second.raw != nullptr)
            g_variant_unref(entry.second.raw);
}

void FakeService::connect()
{
    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake service: " + message);
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_dbus_connection_add_filter(connection_, filter, this, nullptr);
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.orvane.Tessivo1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake service: " + message);
    }
    g_variant_unref(reply);
}

void FakeService::answer(const std::string &key, Answer answer)
{
    std::lock_guard lock(mutex_);
    auto found = answers_.find(key);
    if (found != answers_.end() && found->second.raw != nullptr)
        g_variant_unref(found->second.raw);
    answers_[key] = std::move(answer);
}

void FakeService::reset()
{
    {
        std::lock_guard lock(mutex_);
        for (auto &entry : answers_)
            if (entry.second.raw != nullptr)
                g_variant_unref(entry.second.raw);
        answers_.clear();
        calls_.clear();
    }
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
        connect();
    }
}

std::vector<Call> FakeService::calls()
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeService::call_lines()
{
    std::vector<std::string> lines;
    for (const Call &call : calls())
        lines.push_back(call.interface + "." + call.member + " " + call.arguments);
    return lines;
}

GDBusMessage *FakeService::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer self)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), "/com/orvane/Tessivo1") != 0)
        return message;
    static_cast<FakeService *>(self)->handle(message);
    g_object_unref(message);
    return nullptr;
}

void FakeService::handle(GDBusMessage *message)
{
    Call call;
    call.interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
    call.member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
    GVariant *body = g_dbus_message_get_body(message);
    if (body != nullptr) {
        char *text = g_variant_print(body, TRUE);
        call.arguments = text;
        g_free(text);
    } else {
        call.arguments = "()";
    }

    std::string key = call.member;
    if (call.interface == "org.freedesktop.DBus.Properties" && call.member == "Get" && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const char *property = nullptr;
        g_variant_get(body, "(&s&s)", nullptr, &property);
        key = property;
    } else if (call.interface != "com.orvane.Tessivo1") {
        key.clear();
    }

    Answer answer;
    bool scripted = false;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        auto found = answers_.find(key);
        if (found != answers_.end()) {
            answer = found->second;
            if (answer.raw != nullptr)
                g_variant_ref(answer.raw);
            scripted = true;
        }
    }
    if (!scripted)
        answer = Answer::error("org.freedesktop.DBus.Error.UnknownMethod", "No such method " + key);

    GDBusMessage *reply = nullptr;
    switch (answer.kind) {
    case Answer::Silence:
        return;
    case Answer::Disconnect:
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        return;
    case Answer::Error:
        reply = g_dbus_message_new_method_error_literal(message, answer.error_name.c_str(),
                                                        answer.error_message.c_str());
        break;
    case Answer::Value: {
        GVariant *value = answer.raw;
        if (value == nullptr) {
            GError *error = nullptr;
            value = g_variant_parse(nullptr, answer.body.c_str(), nullptr, nullptr, &error);
            if (value == nullptr) {
                g_printerr("fake service: bad answer text %s: %s\n", answer.body.c_str(), error->message);
                g_error_free(error);
                abort();
            }
        }
        reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, value); // takes a reference of its own
        // Ours: g_variant_parse returns a full reference, as does the ref above.
        g_variant_unref(value);
        break;
    }
    }
    g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

// --- callers and the CGI child -----------------------------------------

const char *caller_name(Caller caller)
{
    switch (caller) {
    case Caller::Anonymous: return "anonymous";
    case Caller::Operator: return "operator";
    case Caller::Admin: return "admin";
    case Caller::NoAccessGroups: return "no_access_groups";
    case Caller::Supplementary: return "supplementary";
    }
    return "?";
}

namespace {

gid_t other_gid(int offset)
{
    return static_cast<gid_t>((getegid() + 1000u + static_cast<unsigned>(offset)) % 60000u + 1u);
}

struct GroupDatabase {
    std::string passwd;
    std::string group;
};

// One directory of nss_wrapper files per caller, made on first use.
const GroupDatabase &group_database(Caller caller)
{
    static std::map<Caller, GroupDatabase> made;
    static std::string dir = make_temp_dir();
    auto found = made.find(caller);
    if (found != made.end())
        return found->second;

    gid_t self = getegid();
    std::string user = "tester:x:" + std::to_string(getuid()) + ":" + std::to_string(self) +
                       ":tester:/nonexistent:/bin/sh\n";
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n" + (getuid() == 0 ? std::string() : user);
    auto line = [](const char *name, gid_t gid, const char *members = "") {
        return std::string(name) + ":x:" + std::to_string(gid) + ":" + members + "\n";
    };
    std::string group = line("root", 0) + line("users", other_gid(3));
    if (self != 0)
        group += line("tester", self);
    switch (caller) {
    case Caller::Anonymous:
        group += line("admin", other_gid(1), "root,tester") + line("operator", other_gid(2), "root,tester");
        break;
    case Caller::Operator:
        group += line("admin", other_gid(1)) + line("operator", self);
        break;
    case Caller::Admin:
        group += line("admin", self) + line("operator", other_gid(2));
        break;
    case Caller::NoAccessGroups:
        break;
    case Caller::Supplementary:
        group += line("admin", other_gid(1), "root,tester");
        break;
    }
    std::string base = dir + "/" + caller_name(caller);
    GroupDatabase database{base + ".passwd", base + ".group"};
    write_file(database.passwd, passwd);
    write_file(database.group, group);
    return made.emplace(caller, database).first->second;
}

std::vector<LogLine> read_log(int socket_fd)
{
    std::vector<LogLine> lines;
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(socket_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            break;
        std::string datagram(buffer, static_cast<std::size_t>(got));
        LogLine line{-1, "", datagram};
        if (datagram.size() > 1 && datagram[0] == '<') {
            line.priority = atoi(datagram.c_str() + 1) & 7;
            std::size_t end = datagram.find("]: ");
            std::size_t open = datagram.rfind('[', end);
            std::size_t space = datagram.rfind(' ', open);
            if (end != std::string::npos && open != std::string::npos && space != std::string::npos) {
                line.ident = datagram.substr(space + 1, open - space - 1);
                line.message = datagram.substr(end + 3);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

const char *const passed_through[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH",
                                      "G_SLICE", "VALGRIND_LIB"};

} // namespace

std::vector<std::string> log_lines(const CgiResult &result)
{
    std::vector<std::string> lines;
    for (const LogLine &line : result.log)
        lines.push_back(std::to_string(line.priority) + " " + line.message);
    return lines;
}

CgiRequest post(const std::string &body, Caller caller)
{
    CgiRequest request;
    request.environment = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},       {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", "POST"},             {"CONTENT_TYPE", "application/json"},
        {"CONTENT_LENGTH", std::to_string(body.size())}, {"SCRIPT_NAME", "/tessivo.cgi"},
        {"REMOTE_ADDR", "127.0.0.1"},
    };
    request.body = body;
    request.caller = caller;
    return request;
}

CgiResult run_cgi(const CgiRequest &request, const std::string &program)
{
    if (request.caller == Caller::Supplementary && geteuid() != 0)
        throw std::runtime_error("supplementary groups need root");
    const GroupDatabase &database = group_database(request.caller);

    static std::string log_dir = make_temp_dir();
    static int run_number = 0;
    std::string log_path = log_dir + "/log" + std::to_string(getpid()) + "-" + std::to_string(++run_number);
    int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, log_path.c_str(), sizeof address.sun_path - 1);
    if (log_fd < 0 || bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("log socket " + log_path);

    std::vector<std::string> environment;
    for (const auto &[name, value] : request.environment)
        environment.push_back(name + "=" + value);
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" +
                          (request.bus_address.empty() ? "unix:path=" + log_dir + "/no-bus"
                                                       : request.bus_address));
    environment.push_back(std::string("LD_PRELOAD=") + NSS_WRAPPER_PATH);
    environment.push_back("NSS_WRAPPER_PASSWD=" + database.passwd);
    environment.push_back("NSS_WRAPPER_GROUP=" + database.group);
    environment.push_back("OV_LOG_SOCKET=" + log_path);
    environment.push_back("G_DEBUG=fatal-criticals");
    for (const char *name : passed_through)
        if (const char *value = getenv(name))
            environment.push_back(std::string(name) + "=" + value);

    std::vector<std::string> argv;
    if (const char *wrapper = getenv("TESSIVO_TEST_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
        int count = 0;
        char **words = nullptr;
        if (g_shell_parse_argv(wrapper, &count, &words, nullptr)) {
            for (int i = 0; i < count; ++i)
                argv.emplace_back(words[i]);
            g_strfreev(words);
        }
    }
    argv.push_back(program);

    int input = memfd_create("stdin", MFD_CLOEXEC);
    if (input < 0)
        fail("memfd_create");
    for (std::size_t done = 0; done < request.body.size();) {
        ssize_t put = write(input, request.body.data() + done, request.body.size() - done);
        if (put <= 0)
            fail("write stdin");
        done += static_cast<std::size_t>(put);
    }
    lseek(input, 0, SEEK_SET);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        dup2(input, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        gid_t supplementary = other_gid(1);
        if (geteuid() == 0 && setgroups(request.caller == Caller::Supplementary ? 1 : 0, &supplementary) != 0)
            _exit(126);
        std::vector<char *> args, env;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : environment)
            env.push_back(e.data());
        env.push_back(nullptr);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);

    CgiResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, 180000) <= 0) {
            kill(child, SIGKILL); // a hung child fails the test instead of the suite
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.stdin_consumed = lseek(input, 0, SEEK_CUR);
    close(input);
    result.log = read_log(log_fd);
    close(log_fd);
    unlink(log_path.c_str());
    return result;
}

std::string json_reply(const std::string &document)
{
    return "Content-Type: application/json;charset=utf-8\n\n" + document + "\n";
}

const char UNAUTHORIZED[] = "Content-Type: application/json; charset=utf-8\r\n"
                            "Status: 401 Unauthorized\r\n"
                            "\r\n";

const char UNAUTHORIZED_WITH_BODY[] = "Content-Type: application/json; charset=utf-8\r\n"
                                      "Status: 401 Unauthorized\r\n"
                                      "\r\n"
                                      "{\n"
                                      "  \"apiVersion\": \"1.3\",\n"
                                      "  \"error\": {\n"
                                      "    \"code\": 2001,\n"
                                      "    \"message\": \"Anonymous access has been turned off. \"\n"
                                      "  }\n"
                                      "}\n";

const char FALLBACK[] = "Content-Type: application/json;charset=utf-8\n\n"
                        "{\n"
                        "  \"apiVersion\": \"1.3\",\n"
                        "  \"error\": {\n"
                        "    \"code\": 8000,\n"
                        "    \"message\": \"Fatal Internal Error: Failed to generate specific error message \"\n"
                        "  }\n"
                        "}\n";

} // namespace harness
