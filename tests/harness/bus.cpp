#include "bus.h"

#include <csignal>
#include <stdexcept>

namespace harness {

namespace {

const char BUS_CONFIG[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
@POLICY@</busconfig>
)";

const char OPEN_POLICY[] = R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
)";

// The defaults of a system bus; the policy file opens what it opens.
const char SYSTEM_POLICY[] = R"(  <policy context="default">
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
    std::string config = dir.write("bus.conf", replace_all(replace_all(BUS_CONFIG, "@POLICY@", policy), "@DIR@",
                                                           dir.path()));
    daemon = std::make_unique<Child>(std::vector<std::string>{
        DBUS_DAEMON_PATH, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
    std::string address = daemon->first_line();
    if (address.empty())
        throw std::runtime_error("dbus-daemon did not start: " + daemon->errors());
    return address;
}

} // namespace

PrivateBus::PrivateBus() : address_(start(dir_, daemon_, OPEN_POLICY)) {}

PrivateBus::PrivateBus(const std::string &policy_file)
    : address_(start(dir_, daemon_, replace_all(SYSTEM_POLICY, "@FILE@", policy_file)))
{
}

PrivateBus::~PrivateBus()
{
    daemon_->stop(SIGTERM);
}

} // namespace harness
