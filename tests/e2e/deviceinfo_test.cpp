// The stand-in device-information service, run for real on a private bus:
// asked through the program, asked directly, fed broken key files, and
// held to its system bus policy.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace harness;

namespace {

// How long the direct call may wait for its answer, in milliseconds.
constexpr int WAIT_MS = 20000;
// The usual uid of nobody on Linux, used wherever a test needs a user without rights. Switching to
// it takes root, so those tests are skipped otherwise.
constexpr uid_t NOBODY = 65534;
// There is no socket at this path, so connecting to it fails.
constexpr char NOT_SERVED_ADDRESS[] = "unix:path=/nonexistent/tessivo-no-bus";

// A copy of a program that another user can run wherever the build is.
std::string copy_program(const TempDir &dir, const std::string &program)
{
    // Mode 0755 lets a user other than the owner read and run the copy.
    return dir.write("program", read_file(program), 0755);
}

// --- requests and replies -----------------------------------------------

const std::string GET_ALL = request_of("getAllProperties");
const std::string GET_UNRESTRICTED = request_of("getAllUnrestrictedProperties");

// These two strings repeat the shipped sample key file in its own order, so a change to the sample
// has to be made here as well.
const std::string SAMPLE_UNRESTRICTED =
    R"("Brand": "Quillon", "BuildDate": "2024-03-18T09:41:07Z", "HardwareID": "7A3F", )"
    R"("ProdFullName": "Quillon QX-210 Sensor Hub", "ProdNbr": "QX-210", "ProdShortName": "QX-210", )"
    R"("ProdType": "Sensor Hub", "ProdVariant": "Standard", "SerialNumber": "QX210A0001234", )"
    R"("Version": "4.2.1", "WebURL": "http://www.quillon.example/")";
// In the sample the restricted names come after all the others. Cutting off the tail would thus
// look like filtering, which is why MIXED puts restricted names in between.
const std::string SAMPLE_ALL = SAMPLE_UNRESTRICTED +
                               R"(, "MacAddress": "02:00:5E:10:00:01", "BootloaderVersion": "1.7.0", )"
                               R"("ManufacturingDate": "2023-11-02")";

// Restricted and unrestricted names alternate, beginning with a restricted one. Filtering must
// leave Brand and SerialNumber, in that order.
const char MIXED[] = "[Service]\nAllowAnonymous=true\n[Properties]\n"
                     "MacAddress=02:00:5E:10:00:09\nBrand=Tessa\nBootloaderVersion=0.9\nSerialNumber=T-1\n";
// Anonymous access is off here, and a restricted name stands between two unrestricted ones.
const char CLOSED[] = "[Service]\nAllowAnonymous=false\n[Properties]\n"
                      "Brand=Tessa\nMacAddress=02:00:5E:10:00:09\nVersion=1.0\n";

// --- asked through the program ------------------------------------------

struct ServiceCase {
    const char *name;
    const char *config; // key file text; null: the shipped sample
    Caller caller;
    std::string body;
    // Compared with the whole output of the program, not just with the JSON body.
    std::string expected;
};

void PrintTo(const ServiceCase &c, std::ostream *os)
{
    *os << c.name;
}

// Duplicate names are answered once here, although the service itself answers them each time (see
// get_keeps_duplicates_in_order_asked), so it is the program that drops them. In
// values_taken_as_written, blanks before a value go and blanks after it stay, and a backslash in
// the file is an ordinary character, which the JSON reply then has to escape.
const ServiceCase service_cases[] = {
    {"sample_all_properties_in_file_order", nullptr, Caller::Operator, GET_ALL, properties_reply(SAMPLE_ALL)},
    {"sample_unrestricted_for_anonymous", nullptr, Caller::Anonymous, GET_UNRESTRICTED,
     properties_reply(SAMPLE_UNRESTRICTED)},
    {"named_properties_in_order_asked", nullptr, Caller::Admin,
     request_of("getProperties", R"({"propertyList":["WebURL","MacAddress","Brand"]})"),
     properties_reply(R"("WebURL": "http://www.quillon.example/", "MacAddress": "02:00:5E:10:00:01", )"
                      R"("Brand": "Quillon")")},
    {"duplicate_names_answered_once_at_first_place", nullptr, Caller::Operator,
     request_of("getProperties", R"({"propertyList":["Version","Brand","Version"]})"),
     properties_reply(R"("Version": "4.2.1", "Brand": "Quillon")")},
    {"unknown_name_refused_with_its_name", nullptr, Caller::Operator,
     request_of("getProperties", R"({"propertyList":["Brand","Colour","Depth"]})"),
     error_reply(1000, "Unknown property 'Colour'")},
    {"names_are_case_sensitive", nullptr, Caller::Admin,
     request_of("getProperties", R"({"propertyList":["brand"]})"), error_reply(1000, "Unknown property 'brand'")},
    {"restricted_names_filtered_between_unrestricted", MIXED, Caller::Anonymous, GET_UNRESTRICTED,
     properties_reply(R"("Brand": "Tessa", "SerialNumber": "T-1")")},
    {"restricted_names_filtered_for_operator_too", MIXED, Caller::Operator, GET_UNRESTRICTED,
     properties_reply(R"("Brand": "Tessa", "SerialNumber": "T-1")")},
    {"anonymous_off_refuses_anonymous", CLOSED, Caller::Anonymous, GET_UNRESTRICTED, UNAUTHORIZED_WITH_BODY},
    {"anonymous_off_answers_admin", CLOSED, Caller::Admin, GET_UNRESTRICTED,
     properties_reply(R"("Brand": "Tessa", "Version": "1.0")")},
    {"anonymous_off_leaves_operator_everything", CLOSED, Caller::Operator, GET_ALL,
     properties_reply(R"("Brand": "Tessa", "MacAddress": "02:00:5E:10:00:09", "Version": "1.0")")},
    {"blanks_around_allow_anonymous_accepted", "[Service]\nAllowAnonymous =  false \t\n[Properties]\nBrand=T\n",
     Caller::Anonymous, GET_UNRESTRICTED, UNAUTHORIZED_WITH_BODY},
    {"empty_properties_group_lists_nothing", "[Service]\nAllowAnonymous=true\n[Properties]\n", Caller::Anonymous,
     GET_UNRESTRICTED, properties_reply("")},
    {"values_taken_as_written",
     "[Service]\nAllowAnonymous=true\n[Properties]\n"
     "Path=C:\\new\\path\nLead=   lead\nTrail=trail  \nEmpty=\nEquals=a=b\nHash=#x\nText=Z\xc3\xbcrich \xe2\x9c\x93\n"
     "# Commented=out\n",
     Caller::Operator, GET_ALL,
     properties_reply(R"("Path": "C:\\new\\path", "Lead": "lead", "Trail": "trail  ", "Empty": "", )"
                      R"("Equals": "a=b", "Hash": "#x", "Text": "Z)"
                      "\xc3\xbc"
                      R"(rich )"
                      "\xe2\x9c\x93"
                      R"(")")},
};

// Each test has its own bus and daemon. The daemon is the last member and so is destroyed first,
// while its bus and key file still exist.
class DeviceInfoThroughProgram : public testing::TestWithParam<ServiceCase> {
protected:
    // Runs after a failed ASSERT as well. The daemon has to be stopped while the bus is up,
    // because losing the bus makes it end with 1 and an error message (see
    // LostBusEndsWithFailure).
    void TearDown() override
    {
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0);
            EXPECT_EQ(daemon_->errors(), "");
        }
    }
    PrivateBus bus_;
    TempDir files_;
    std::unique_ptr<Child> daemon_;
};

TEST_P(DeviceInfoThroughProgram, AnswersFromItsKeyFile)
{
    const ServiceCase &c = GetParam();
    // A null config means the sample file itself, read from where it is; any other text is written
    // to a file of the test's own.
    std::string config = c.config ? files_.write("deviceinfo.conf", c.config) : TESSIVO_DEVICEINFO_SAMPLE;
    daemon_ = start_stand_in(bus_.address(), config);
    // The program must not ask before the daemon owns its name, or the case would fail for a
    // reason that has nothing to do with the key file.
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->output() << daemon_->errors();

    CgiRequest request = post(c.body, c.caller);
    request.bus_address = bus_.address();
    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
    // The message is built only when the check fails, and then the log has at least one entry for
    // front() to return.
    EXPECT_TRUE(result.log.empty()) << result.log.front().message;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceInfoThroughProgram, testing::ValuesIn(service_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- asked directly -----------------------------------------------------

struct DirectCase {
    const char *name;
    const char *interface;
    const char *method;
    // Must be a tuple, as for any D-Bus call. An empty array has no element to take its type from,
    // so it is written '@as []'.
    const char *arguments; // GVariant text
    const char *expected;  // GVariant text of the answer, or "error <name>: <message>"
};

void PrintTo(const DirectCase &c, std::ostream *os)
{
    *os << c.name;
}

// Calls the program would not make, or whose answers it would change. In the last text the string
// is split after \x9c because a hex escape takes in every hex digit that follows, and the A of
// AllowAnonymous is one.
const DirectCase direct_cases[] = {
    {"get_keeps_duplicates_in_order_asked", "com.orvane.Tessivo1", "Get", "(['Version', 'Brand', 'Version'],)",
     "({'Version': '4.2.1', 'Brand': 'Quillon', 'Version': '4.2.1'},)"},
    {"get_of_no_names_is_empty", "com.orvane.Tessivo1", "Get", "(@as [],)", "(@a{ss} {},)"},
    {"get_refuses_the_empty_name", "com.orvane.Tessivo1", "Get", "(['Brand', ''],)",
     "error com.orvane.Tessivo1.Error.InvalidPropertyName: Unknown property ''"},
    {"get_refuses_the_first_unknown_name", "com.orvane.Tessivo1", "Get", "(['Depth', 'Brand', 'Colour'],)",
     "error com.orvane.Tessivo1.Error.InvalidPropertyName: Unknown property 'Depth'"},
    {"allow_anonymous_read_as_boolean", "org.freedesktop.DBus.Properties", "Get",
     "('com.orvane.Tessivo1', 'AllowAnonymous')", "(<true>,)"},
    {"standard_get_all_lists_allow_anonymous", "org.freedesktop.DBus.Properties", "GetAll",
     "('com.orvane.Tessivo1',)", "({'AllowAnonymous': <true>},)"},
    {"allow_anonymous_is_read_only", "org.freedesktop.DBus.Properties", "Set",
     "('com.orvane.Tessivo1', 'AllowAnonymous', <false>)",
     "error org.freedesktop.DBus.Error.InvalidArgs: Property \xe2\x80\x9c" "AllowAnonymous\xe2\x80\x9d is not writable"},
};

// Like the fixture above, but the test talks to the daemon over a D-Bus connection of its own,
// with no program in between.
class DeviceInfoDirect : public testing::TestWithParam<DirectCase> {
protected:
    void TearDown() override
    {
        // g_object_unref() does not accept null, and connection_ stays null when the test stops
        // before connecting.
        if (connection_ != nullptr)
            g_object_unref(connection_);
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0);
        }
    }
    PrivateBus bus_;
    std::unique_ptr<Child> daemon_;
    // Kept in the fixture and not in the test, so that TearDown releases it even when an ASSERT
    // leaves the test early.
    GDBusConnection *connection_ = nullptr;
};

// Turns the outcome of a call into the form used by DirectCase::expected. It takes over whichever
// of the two arguments is set and releases it, so the caller must not use either afterwards.
std::string answer_text(GVariant *answer, GError *error)
{
    std::string text;
    if (answer != nullptr) {
        // TRUE asks for type annotations. Without them an empty answer would be printed without
        // its type and would not match '(@a{ss} {},)'.
        char *printed = g_variant_print(answer, TRUE);
        text = printed;
        g_free(printed);
        g_variant_unref(answer);
    } else {
        // The name has to be read before the strip, which removes it from the message.
        // 'GDBus.Error:NAME: Unknown property' gives NAME first and then leaves 'Unknown
        // property'. An error that didn't come over the bus, such as a timeout, has no such name
        // and gets '?'.
        char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        text = std::string("error ") + (name ? name : "?") + ": " + error->message;
        g_free(name);
        g_error_free(error);
    }
    return text;
}

TEST_P(DeviceInfoDirect, AnswersTheBusAsDeclared)
{
    const DirectCase &c = GetParam();
    daemon_ = start_stand_in(bus_.address(), TESSIVO_DEVICEINFO_SAMPLE);
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->errors();
    GError *error = nullptr;
    // A private connection to the test's bus, not the shared one of g_bus_get_sync(). The message
    // bus flag makes GIO say Hello and get a unique name, without which the bus would not pass the
    // call on.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection_, nullptr) << error->message;
    // No type is given, so it is taken from the text; null means that the text in the table is
    // malformed.
    GVariant *arguments = g_variant_parse(nullptr, c.arguments, nullptr, nullptr, nullptr);
    ASSERT_NE(arguments, nullptr) << c.arguments;
    // No reply type is given either, so an answer of the wrong type comes back as an answer and
    // shows up in the text comparison.
    GVariant *answer = g_dbus_connection_call_sync(connection_, "com.orvane.Tessivo1", "/com/orvane/Tessivo1",
                                                   c.interface, c.method, arguments, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, WAIT_MS, nullptr, &error);
    g_variant_unref(arguments); // parsed values are not floating: the call took a reference of its own
    EXPECT_EQ(answer_text(answer, error), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceInfoDirect, testing::ValuesIn(direct_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- broken key files ---------------------------------------------------

struct BrokenCase {
    // One key file the daemon must refuse, with the message it must give.
    const char *name;
    std::optional<std::string> config; // absent: no such file
    std::string problem;               // after "tessivo-deviceinfo: FILE: "
    bool problem_is_prefix;            // the rest is GLib's own wording
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

// A correct [Service] group, put in front so that the rest of the file holds the only fault.
const std::string SERVICE = "[Service]\nAllowAnonymous=true\n";
const std::string LOAD_FAILED = "cannot load the key file: ";
// Starts with the quote that closes the property name, so a case adds just the name in front of
// it.
const std::string BAD_NAME_TAIL = "' has characters other than A-Z, a-z, 0-9 and _";

// GLib refuses the files marked as prefix cases when loading them. It accepts a repeated key or
// group without complaint, so the two 'listed twice' cases expect a message of the daemon's own.
// An empty file lacks both groups, and [Service] is the one reported. The string with \x9f is
// split because the e after it would be read as part of the escape.
const BrokenCase broken_cases[] = {
    {"missing_file", std::nullopt, LOAD_FAILED + "No such file or directory", false},
    {"not_a_key_file", "Brand: Tessa\n", LOAD_FAILED, true},
    {"key_before_any_group", "Brand=Tessa\n" + SERVICE + "[Properties]\n", LOAD_FAILED, true},
    {"unclosed_group", SERVICE + "[Properties\nBrand=Tessa\n", LOAD_FAILED, true},
    {"empty_name", SERVICE + "[Properties]\n=Tessa\n", LOAD_FAILED, true},
    {"empty_file", "", "missing group [Service]", false},
    {"no_service_group", "[Properties]\nBrand=Tessa\n", "missing group [Service]", false},
    {"no_properties_group", SERVICE, "missing group [Properties]", false},
    {"unknown_group", SERVICE + "[Properties]\n[Extra]\nBrand=Tessa\n", "unknown group [Extra]", false},
    {"no_allow_anonymous", "[Service]\n[Properties]\n", "missing key AllowAnonymous in group [Service]", false},
    {"misspelt_service_key", "[Service]\nAllowAnonymus=true\n[Properties]\n",
     "unknown key 'AllowAnonymus' in group [Service]", false},
    {"allow_anonymous_yes", "[Service]\nAllowAnonymous=yes\n[Properties]\n",
     "AllowAnonymous is 'yes', not true or false", false},
    {"allow_anonymous_digit", "[Service]\nAllowAnonymous=1\n[Properties]\n",
     "AllowAnonymous is '1', not true or false", false},
    {"allow_anonymous_capitalised", "[Service]\nAllowAnonymous=True\n[Properties]\n",
     "AllowAnonymous is 'True', not true or false", false},
    {"allow_anonymous_empty", "[Service]\nAllowAnonymous=\n[Properties]\n",
     "AllowAnonymous is '', not true or false", false},
    {"name_with_hyphen", SERVICE + "[Properties]\nSerial-Number=1\n", "property name 'Serial-Number" + BAD_NAME_TAIL,
     false},
    {"name_with_blank", SERVICE + "[Properties]\nSerial Number=1\n", "property name 'Serial Number" + BAD_NAME_TAIL,
     false},
    {"name_with_dot", SERVICE + "[Properties]\nProd.Type=1\n", "property name 'Prod.Type" + BAD_NAME_TAIL, false},
    {"localised_name", SERVICE + "[Properties]\nBrand[de]=Tessa\n", "property name 'Brand[de]" + BAD_NAME_TAIL,
     false},
    {"name_not_ascii", SERVICE + "[Properties]\nGr\xc3\xb6\xc3\x9f" "e=1\n",
     "property name 'Gr\xc3\xb6\xc3\x9f" "e" + BAD_NAME_TAIL, false},
    {"name_listed_twice", SERVICE + "[Properties]\nBrand=A\nVersion=1\nBrand=B\n", "property 'Brand' is listed twice",
     false},
    {"name_twice_in_repeated_group", SERVICE + "[Properties]\nBrand=A\n[Service]\n[Properties]\nBrand=B\n",
     "property 'Brand' is listed twice", false},
    {"value_not_utf8", SERVICE + "[Properties]\nBrand=T\xff\n", "value of property 'Brand' is not valid UTF-8",
     false},
};

class DeviceInfoBrokenKeyFile : public testing::TestWithParam<BrokenCase> {};

TEST_P(DeviceInfoBrokenKeyFile, StopsWithTheFileAndTheProblemBeforeTheBus)
{
    const BrokenCase &c = GetParam();
    TempDir files;
    // Nothing has been written to the new directory in the second case, so the path names a file
    // that does not exist.
    std::string path = c.config ? files.write("deviceinfo.conf", *c.config) : files / "absent.conf";
    // A bus that nobody serves: a daemon that went on would say it cannot connect.
    Child daemon(
        target_command({TESSIVO_DEVICEINFO_PATH, std::string("--address=") + NOT_SERVED_ADDRESS, "--config=" + path}));
    EXPECT_EQ(daemon.wait_exit(), 1);
    // Standard output must stay empty: the daemon has not become ready.
    EXPECT_EQ(daemon.output(), "");
    std::string expected = "tessivo-deviceinfo: " + path + ": " + c.problem;
    if (c.problem_is_prefix) {
        // Three checks stand in for the unknown wording: the line starts as expected, at least one
        // more character follows besides the final LF, and the first LF is also the last
        // character, so there is just one line.
        EXPECT_EQ(daemon.errors().rfind(expected, 0), 0u) << daemon.errors();
        EXPECT_GT(daemon.errors().size(), expected.size() + 1) << daemon.errors();
        EXPECT_EQ(daemon.errors().find('\n'), daemon.errors().size() - 1) << daemon.errors();
    } else {
        EXPECT_EQ(daemon.errors(), expected + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceInfoBrokenKeyFile, testing::ValuesIn(broken_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- life on the bus ----------------------------------------------------

TEST(DeviceInfoLifetime, InterruptEndsCleanly)
{
    PrivateBus bus;
    std::unique_ptr<Child> daemon = start_stand_in(bus.address(), TESSIVO_DEVICEINFO_SAMPLE);
    ASSERT_TRUE(daemon->wait_ready()) << daemon->errors();
    // The fixtures above stop their daemons with SIGTERM; this covers the other signal, which must
    // end it just as quietly.
    EXPECT_EQ(daemon->stop(SIGINT), 0);
    EXPECT_EQ(daemon->errors(), "");
}

TEST(DeviceInfoLifetime, LostBusEndsWithFailure)
{
    // Held by pointer so that the bus can be ended in the middle of the test, while the daemon is
    // still connected.
    auto bus = std::make_unique<PrivateBus>();
    std::unique_ptr<Child> daemon = start_stand_in(bus->address(), TESSIVO_DEVICEINFO_SAMPLE);
    ASSERT_TRUE(daemon->wait_ready()) << daemon->errors();
    bus.reset();
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_EQ(daemon->errors(), "tessivo-deviceinfo: lost the connection to the bus\n");
}

TEST(DeviceInfoLifetime, NameOwnedByAnotherEndsWithFailure)
{
    PrivateBus bus;
    // The fake takes the name on this bus before the daemon asks for it, so the order of these two
    // lines matters.
    FakeService other(bus.address());
    std::unique_ptr<Child> daemon = start_stand_in(bus.address(), TESSIVO_DEVICEINFO_SAMPLE);
    // There is no wait_ready() here, since a daemon without its name never gets ready; the test
    // waits for its end instead.
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_EQ(daemon->output(), "");
    EXPECT_EQ(daemon->errors(), "tessivo-deviceinfo: cannot own the name com.orvane.Tessivo1 "
                                "(owned by another or not allowed by the bus)\n");
}

TEST(DeviceInfoLifetime, UnreachableBusEndsWithFailure)
{
    std::unique_ptr<Child> daemon = start_stand_in(NOT_SERVED_ADDRESS, TESSIVO_DEVICEINFO_SAMPLE);
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_EQ(daemon->output(), "");
    // Only the start is compared, because the reason after it is worded by GLib.
    EXPECT_EQ(daemon->errors().rfind("tessivo-deviceinfo: cannot connect to the bus: ", 0), 0u) << daemon->errors();
}

// --- the system bus policy ----------------------------------------------

struct PolicyCase {
    // One gdbus call made as nobody, with what it must print and how it must end.
    const char *name;
    std::vector<std::string> call; // --method and its arguments, for gdbus
    std::string output;            // whole, or its start when output_is_prefix
    bool output_is_prefix;
    // Empty for a call that must succeed. It also decides the exit status: 0 when empty, 1
    // otherwise.
    std::string errors_prefix;
};

void PrintTo(const PolicyCase &c, std::ostream *os)
{
    *os << c.name;
}

// The bus adds its own explanation after this, so it serves only as a prefix.
const std::string ACCESS_DENIED = "Error: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ";

// Setting the property fails with AccessDenied here, while the direct test gets InvalidArgs from
// the service side: under the policy the bus stops the call before it arrives. In
// refusal_reaches_the_caller the service does get the call, and its error must find the way back
// to an unprivileged user.
const PolicyCase policy_cases[] = {
    {"get_all_open", {"com.orvane.Tessivo1.GetAll"}, "({'Brand': 'Tessa', 'MacAddress': '02:00:5E:10:00:09'},)\n",
     false, ""},
    {"get_open", {"com.orvane.Tessivo1.Get", "['MacAddress']"}, "({'MacAddress': '02:00:5E:10:00:09'},)\n", false,
     ""},
    {"refusal_reaches_the_caller", {"com.orvane.Tessivo1.Get", "['Colour']"}, "", false,
     "Error: GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyName: Unknown property 'Colour'\n"},
    {"property_get_open", {"org.freedesktop.DBus.Properties.Get", "com.orvane.Tessivo1", "AllowAnonymous"},
     "(<false>,)\n", false, ""},
    {"property_get_all_open", {"org.freedesktop.DBus.Properties.GetAll", "com.orvane.Tessivo1"},
     "({'AllowAnonymous': <false>},)\n", false, ""},
    {"introspection_open", {"org.freedesktop.DBus.Introspectable.Introspect"}, "('<!DOCTYPE node", true, ""},
    {"property_set_denied",
     {"org.freedesktop.DBus.Properties.Set", "com.orvane.Tessivo1", "AllowAnonymous", "<true>"}, "", false,
     ACCESS_DENIED},
    {"other_interfaces_denied", {"org.freedesktop.DBus.Peer.Ping"}, "", false, ACCESS_DENIED},
};

// Runs the daemon on a bus that has the system bus policy loaded and calls it as another user.
class DeviceInfoPolicy : public testing::TestWithParam<PolicyCase> {
protected:
    void SetUp() override
    {
        // Skipping or failing in SetUp keeps the test body from running, so the body can count on
        // gdbus_, bus_ and daemon_ being set. TearDown still runs and so has to check daemon_.
        if (geteuid() != 0)
            GTEST_SKIP() << "calling as another user needs root";
        gdbus_.reset(g_find_program_in_path("gdbus"));
        ASSERT_TRUE(gdbus_) << "gdbus (libglib2.0-bin) is needed";
        // Made here and not as a plain member, so that no bus is started for a test that is
        // skipped.
        bus_ = std::make_unique<PrivateBus>(TESSIVO_DEVICEINFO_POLICY);
        daemon_ = start_stand_in(bus_->address(), files_.write("deviceinfo.conf", POLICY_CONFIG));
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->errors();
    }
    void TearDown() override
    {
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(SIGTERM), 0);
        }
    }
    // gdbus as an unprivileged user: exec'd, so no GLib state crosses the fork.
    std::unique_ptr<Child> call_as_nobody(const std::vector<std::string> &call)
    {
        std::vector<std::string> argv = {gdbus_.get(), "call", "--address", bus_->address(), "--dest",
                                         "com.orvane.Tessivo1", "--object-path", "/com/orvane/Tessivo1",
                                         "--method"};
        // These have to come last: the first element of call is the value of --method, and the
        // rest are the arguments of that method in GVariant text.
        argv.insert(argv.end(), call.begin(), call.end());
        return std::make_unique<Child>(argv, NOBODY);
    }

    static constexpr char POLICY_CONFIG[] =
        "[Service]\nAllowAnonymous=false\n[Properties]\nBrand=Tessa\nMacAddress=02:00:5E:10:00:09\n";
    // g_find_program_in_path() returns a string the caller must release with g_free, or null when
    // the program isn't found.
    std::unique_ptr<char, decltype(&g_free)> gdbus_{nullptr, g_free};
    TempDir files_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> daemon_;
};

// A call the policy lets through must print the service's answer and exit with 0; one that is
// refused must print nothing on standard output, name the error and exit with 1.
TEST_P(DeviceInfoPolicy, OpensReadingToAnyoneAndNothingElse)
{
    const PolicyCase &c = GetParam();
    std::unique_ptr<Child> client = call_as_nobody(c.call);
    int status = client->wait_exit();
    // Used for the introspection XML, of which only the beginning is fixed here.
    if (c.output_is_prefix) {
        EXPECT_EQ(client->output().rfind(c.output, 0), 0u) << client->output();
    } else {
        EXPECT_EQ(client->output(), c.output);
    }
    EXPECT_EQ(client->errors().rfind(c.errors_prefix, 0), 0u) << client->errors();
    EXPECT_EQ(status, c.errors_prefix.empty() ? 0 : 1) << client->errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceInfoPolicy, testing::ValuesIn(policy_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the calls above: the policy must also keep an ordinary user from taking the
// name and answering in the service's place. The key file is valid and the bus is up, so the
// refused name is what ends the daemon.
TEST(DeviceInfoPolicyOwner, OnlyRootMayOwnTheName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    PrivateBus bus(TESSIVO_DEVICEINFO_POLICY);
    TempDir files; // readable for nobody wherever the sources are
    // Both the key file and the program are in the test's directory, because nobody may have no
    // access to the build tree.
    std::unique_ptr<Child> daemon = start_stand_in(
        bus.address(), files.write("deviceinfo.conf", "[Service]\nAllowAnonymous=true\n[Properties]\n"), NOBODY,
        copy_program(files, TESSIVO_DEVICEINFO_PATH));
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_EQ(daemon->output(), "");
    EXPECT_EQ(daemon->errors(), "tessivo-deviceinfo: cannot own the name com.orvane.Tessivo1 "
                                "(owned by another or not allowed by the bus)\n");
}

} // namespace
