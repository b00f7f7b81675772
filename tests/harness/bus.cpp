#include "bus.h"

#include <csignal>
#include <stdexcept>

namespace harness {

namespace {

// The configuration is the tree's one template, which scripts/lib/bus.sh
// fills as well: a bus open to everyone. Put in its placeholder, later in
// the file and so winning, the defaults of a system bus close it again, and
// the policy file opens what it opens.
const char CLOSED_POLICY[] = R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <include>@FILE@</include>
)";

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string start(const TempDir &dir, std::unique_ptr<Child> &daemon, const std::string &policy)
{
    std::string text = replace_all(read_file(BUS_CONFIG_TEMPLATE), "@POLICY@", policy);
    std::string config = dir.write("bus.conf", replace_all(text, "@SOCKET@", dir / "system_bus_socket"));
    daemon = std::make_unique<Child>(std::vector<std::string>{
        DBUS_DAEMON_PATH, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
    std::string address = daemon->first_line();
    if (address.empty())
        throw std::runtime_error("dbus-daemon did not start: " + daemon->errors());
    return address;
}

} // namespace

PrivateBus::PrivateBus() : address_(start(dir_, daemon_, policy_)) {}

PrivateBus::PrivateBus(const std::string &policy_file)
    : policy_(replace_all(CLOSED_POLICY, "@FILE@", policy_file)), address_(start(dir_, daemon_, policy_))
{
}

PrivateBus::~PrivateBus()
{
    if (daemon_)
        daemon_->stop(SIGTERM);
}

std::string PrivateBus::path_address() const
{
    return address_.substr(0, address_.find(','));
}

void PrivateBus::stop()
{
    if (daemon_)
        daemon_->stop(SIGTERM);
    daemon_.reset();
}

void PrivateBus::start_again()
{
    stop();
    address_ = start(dir_, daemon_, policy_);
}

} // namespace harness
