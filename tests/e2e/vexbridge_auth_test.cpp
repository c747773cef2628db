// vexbridge's credentials and TLS against a real broker: a password file
// others can read is refused before anything starts, a wrong password is
// said and retried, the right one from the file or the environment gets in,
// and a broker's certificate is checked against the CA given.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/retained_snapshot.h"
#include "tests/e2e/vexbridge_process.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using mqtt::test::broker_config;
using mqtt::test::mosquitto_broker;

// The one account with_users() puts in the broker. Cases that leave it out connect as nobody,
// which that broker refuses too.
const std::string user = "site-bridge";
// Has a space inside, so the bridge must take the whole line and not just its first word. The
// refusal test also searches the bridge's output for this text to see that the secret is not
// shown, so keep it unlike any word of an ordinary message.
const std::string password = "c0rrect horse";

// Gives each test its own temporary directory for password files, credential directories and the
// events log. Brokers and bridges are locals of the test bodies, so they are gone before
// TearDown() removes the directory under them.
class vexbridge_auth : public ::testing::Test {
protected:
    void SetUp() override { dir = e2e::make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes the text byte for byte, with no newline added, so a case decides itself how its file
    // ends. The files of one test are all made while its case table is built, before the first
    // bridge starts: two with the same name would leave one file with one content and mode for
    // both cases.
    std::string secret_file(const std::string& text, ::mode_t mode, const std::string& name = "secret") {
        const std::string path = dir + "/" + name;
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the mode changes. The mode is set by chmod afterwards because the umask could
        // take bits such as those of 0620 away at creation, and a file already 0400 could not be
        // opened for writing by an ordinary user.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A directory as systemd's LoadCredential=mqtt-password:FILE makes it:
    // the file mode 0400, or with an access ACL granting the service's user
    // read (where the file system has ACLs; its mode then shows 0440).
    std::string credentials(const std::string& name, const std::string& text, ::mode_t mode, bool acl = false) {
        const std::string d = dir + "/" + name;
        std::filesystem::create_directory(d);
        const std::string file = d + "/mqtt-password";
        std::ofstream(file, std::ios::binary) << text;
        ::chmod(file.c_str(), mode);
        // Must come after the chmod: once an ACL has a mask, the mode's group bits show the mask,
        // and a later chmod would change it. With the read mask below, 0400 becomes 0440 and 0404
        // becomes 0444, the modes the tests reckon with.
        if (acl) {
            // The kernel's xattr form: version 2, then (tag, perm, id) entries.
            std::vector<unsigned char> bytes = {2, 0, 0, 0};
            // Appends one entry of 8 bytes, low byte first whatever the host's byte order.
            // entry(0x02, 4, 65534) gives 02 00 04 00 fe ff 00 00; the five entries and the
            // version make 44 bytes.
            auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
                for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<unsigned char>(tag >> (8 * i)));
                for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<unsigned char>(perm >> (8 * i)));
                for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(id >> (8 * i)));
            };
            // The id of entries that name no particular user or group; only the named user's entry
            // below carries a real one.
            const std::uint32_t none = 0xffffffff;
            // The kernel wants the entries in this order of tags, and wants a mask as soon as a
            // user is named. Moving one or leaving out the mask makes setxattr fail with EINVAL.
            entry(0x01, 4, none);                          // the owner: r
            entry(0x02, 4, 65534);                         // the service's user: r
            entry(0x04, 0, none);                          // the owning group: nothing
            entry(0x10, 4, none);                          // the mask: r
            // Carries the mode's read bit for others into the ACL, which would otherwise overwrite
            // it: 0404 keeps others reading, 0400 keeps them out.
            entry(0x20, (mode & S_IROTH) ? 4 : 0, none);   // others
            // EXPECT and not ASSERT, because ASSERT returns without a value and this method
            // returns a string. On a file system without ACLs the test fails here with the reason,
            // and the directory is still returned.
            EXPECT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
                << std::strerror(errno);
        }
        return d;
    }

    // With anonymous clients off, a bridge that gives no user is refused like one with a wrong
    // password. Tests that read topics from such a broker must log in as well.
    static broker_config with_users() {
        broker_config c;
        c.anonymous = false;
        c.users = {{user, password}};
        return c;
    }

    // Set in SetUp(), so it is empty until then; the helpers may be called from a test body but
    // not from a constructor.
    std::string dir;
};

TEST_F(vexbridge_auth, a_password_file_others_may_read_or_that_cannot_be_read_is_refused_with_exit_1) {
    mosquitto_broker broker(with_users());
    // Mode 0700 keeps others out, so the refusal must come from its being a directory and not from
    // its permissions. The fifo below has 0600 for the same reason.
    std::filesystem::create_directory(dir + "/folder");
    ::chmod((dir + "/folder").c_str(), 0700);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: an open that waits never ends
    // Each case pairs a file with a part of the message it must bring. 0620 lets nobody else read,
    // yet is refused, so the check covers more than the read bits. The 0644 case asks for the
    // command that would mend the mode, and the missing file for the path and the system's reason.
    const struct {
        std::string file;
        std::string says;
    } cases[] = {
        {secret_file(password, 0640, "group-read"), "can be read by others (mode 0640); make it the owner's alone"},
        {secret_file(password, 0604, "other-read"), "(mode 0604)"},
        {secret_file(password, 0620, "group-write"), "(mode 0620)"},
        {secret_file(password, 0644, "world-read"), "chmod 600 " + dir + "/world-read"},
        {dir + "/missing", "cannot read the MQTT password file '" + dir + "/missing': No such file"},
        {dir + "/folder", "is not a regular file"},
        {dir + "/fifo", "'" + dir + "/fifo' is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // User and broker address are good, so the password file is the one thing left to refuse.
        e2e::vexbridge_process bridge({"--site", "refused", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                       "--mqtt-user", user, "--mqtt-password-file", c.file, "--events",
                                       dir + "/events.log", "/dev/null"});
        // Waiting for the exit first makes the checks below final: the process can neither write
        // more to its error output nor create the events log afterwards.
        ASSERT_EQ(bridge.wait_exit(), 1);
        EXPECT_NE(bridge.err().find(c.says), std::string::npos) << bridge.err();
        EXPECT_EQ(bridge.err().find(password), std::string::npos) << "the secret itself shown";
        // A missing log shows that the refusal comes before the events file is opened, not just
        // before the connection.
        EXPECT_FALSE(std::filesystem::exists(dir + "/events.log"));
    }
    // One look after the loop is enough, since the log gathers the connections of every case.
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << "it connected all the same";
}

TEST_F(vexbridge_auth, a_credential_others_may_read_is_refused_with_exit_1) {
    mosquitto_broker broker(with_users());
    // The struct's dir is the credential directory of a case; the plain dir in the loop is still
    // the fixture's. The ACL case starts as 0404 and is reported as 0444, its group bits being the
    // mask; it is refused for the others' read bit, as an ACL alone is accepted in the test of
    // right passwords.
    const struct {
        std::string dir;
        std::string says;
    } cases[] = {
        // Group read without an ACL is a group's, not the ACL's mask.
        {credentials("group", password, 0440), "(mode 0440)"},
        {credentials("others-acl", password, 0404, true), "(mode 0444)"},
        {credentials("world", password, 0644), "(mode 0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
        // Neither a password file nor VEXBRIDGE_MQTT_PASSWORD is given, as either would win over
        // the credential and this file would not be the one judged.
        e2e::vexbridge_process bridge(
            {"--site", "refused", "--mqtt", url, "--mqtt-user", user, "--events", dir + "/events.log", "/dev/null"},
            {{"CREDENTIALS_DIRECTORY", c.dir}});
        ASSERT_EQ(bridge.wait_exit(), 1);
        const std::string says =
            "the MQTT password credential '" + c.dir + "/mqtt-password' can be read by others " + c.says;
        EXPECT_NE(bridge.err().find(says), std::string::npos) << bridge.err();
        EXPECT_FALSE(std::filesystem::exists(dir + "/events.log"));
    }
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << "it connected all the same";
}

TEST_F(vexbridge_auth, credentials_the_broker_refuses_are_said_once_and_retried_without_an_exit) {
    mosquitto_broker broker(with_users());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    // Two cases bring a wrong password and three lack a password or a user. All must end alike:
    // the broker refuses, and the bridge stays up and tries again.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"wrong password", {"--mqtt-user", user, "--mqtt-password-file", secret_file("wrong horse\n", 0600)}, {}},
        {"wrong password in the environment", {"--mqtt-user", user}, {{"VEXBRIDGE_MQTT_PASSWORD", "wrong"}}},
        {"no password", {"--mqtt-user", user}, {}},
        {"no user", {}, {}},
        // The unit's other credentials do not make a password.
        {"a credential directory without mqtt-password",
         {"--mqtt-user", user},
         {{"CREDENTIALS_DIRECTORY", [&] {
               // This lambda runs at once while the table is built, so the directory and its
               // unrelated file exist before the first bridge starts.
               const std::string d = dir + "/other-credentials";
               std::filesystem::create_directory(d);
               std::ofstream(d + "/api-token") << "x";
               return d;
           }()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--site", "wrong", "--mqtt", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/dev/null");
        // Counts the refusals in the broker's log as it stands at the call, fetching it anew each
        // time so that it can be polled. The ++at moves past the start of a hit; without it the
        // same one would be found for ever.
        auto refusals = [&] {
            const std::string log = broker.log();
            std::size_t n = 0;
            for (std::size_t at = 0; (at = log.find("not authorised", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        // The broker and its log are shared by all cases, so the count starts from what earlier
        // ones left. If they left 3 refusals, this case waits for 5.
        const std::size_t before = refusals();
        e2e::vexbridge_process bridge(args, c.env);
        ASSERT_TRUE(bridge.wait_err("refused the connection: not authorised")) << bridge.err();
        // The backoff makes more attempts meanwhile, each refused alike.
        ASSERT_TRUE(e2e::eventually([&] { return refusals() >= before + 2; })) << broker.log();
        // Still running after a second refusal, so the bridge retries by itself and not by being
        // started again.
        EXPECT_TRUE(bridge.running());
        const std::string err = bridge.err();
        // The first and the last place of the text are the same only if it occurs once. That it
        // occurs at all was made sure by wait_err() above, as two failed searches would also
        // compare equal.
        EXPECT_EQ(err.find("not authorised"), err.rfind("not authorised")) << "said once: " << err;
        // Read with the right account, because this broker would turn an anonymous reader away.
        EXPECT_EQ(e2e::retained_value(broker.port(), "vexmon/wrong/availability", user, password), "");
        // The bridge is still between attempts here and has not once been let in, yet a stop must
        // end it with 0.
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    }
}

TEST_F(vexbridge_auth, the_right_password_from_the_file_or_the_environment_gets_in) {
    mosquitto_broker broker(with_users());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    // Where a case gives two sources, the one that should lose holds "wrong", so getting in shows
    // which was used: file before environment before credential. The line ending does not belong
    // to the password, and with "\r\nnext\n" after it just the first line counts.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"file", {"--mqtt-password-file", secret_file(password + "\n", 0600, "plain")}, {}},
        {"file with CRLF and more lines", {"--mqtt-password-file", secret_file(password + "\r\nnext\n", 0400, "crlf")}, {}},
        {"environment", {}, {{"VEXBRIDGE_MQTT_PASSWORD", password}}},
        // The file wins over the environment.
        {"file over environment",
         {"--mqtt-password-file", secret_file(password, 0600, "bare")},
         {{"VEXBRIDGE_MQTT_PASSWORD", "wrong"}}},
        // No password option: systemd's credential, as the unit's drop-in gives it.
        {"systemd credential owned by the service's user",
         {},
         {{"CREDENTIALS_DIRECTORY", credentials("owned", password + "\n", 0400)}}},
        {"systemd credential with an ACL", {}, {{"CREDENTIALS_DIRECTORY", credentials("acl", password, 0400, true)}}},
        {"environment over credential",
         {},
         {{"VEXBRIDGE_MQTT_PASSWORD", password}, {"CREDENTIALS_DIRECTORY", credentials("wrong1", "wrong", 0400)}}},
        {"file over credential",
         {"--mqtt-password-file", secret_file(password, 0600, "over-credential")},
         {{"CREDENTIALS_DIRECTORY", credentials("wrong2", "wrong", 0400)}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each case, right1, right2 and so on, because they share a broker that
        // keeps retained messages: one topic for all could show an earlier case's "online".
        const std::string site = "right" + std::to_string(++n);
        std::vector<std::string> args = {"--site", site, "--mqtt", url, "--mqtt-user", user};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/dev/null");
        e2e::vexbridge_process bridge(args, c.env);
        // Asks the broker and not the bridge, so a password counts as right once a message
        // published with it has been stored.
        EXPECT_TRUE(e2e::eventually([&] {
            return e2e::retained_value(broker.port(), "vexmon/" + site + "/availability", user, password) == "online";
        })) << bridge.err();
        EXPECT_TRUE(bridge.wait_err("connected to the MQTT broker")) << bridge.err();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
    }
}

TEST_F(vexbridge_auth, tls_gets_in_with_the_brokers_ca_and_says_why_without_it) {
    broker_config config;
    config.tls = true;
    mosquitto_broker broker(config);
    const std::string tls_port = std::to_string(broker.tls_port());
    // Tried by address and by name, since a certificate lists the two kinds of host in different
    // ways and a client checks the one it was given.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Makes tls_address and tls_name, so the "offline" left by the first round is not on the
        // topic the second one reads.
        const std::string site = std::string("tls_") + (host[0] == 'l' ? "name" : "address");
        e2e::vexbridge_process bridge({"--site", site, "--mqtt", std::string("mqtts://") + host + ":" + tls_port,
                                       "--mqtt-ca", broker.ca_file(), "/dev/null"});
        // The bridge publishes through the TLS port while this reads through the plain one; both
        // belong to the same broker, so the value must have come in over TLS.
        EXPECT_TRUE(e2e::eventually([&] {
            return e2e::retained_value(broker.port(), "vexmon/" + site + "/availability") == "online";
        })) << bridge.err() << broker.log();
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        // Read once without polling: the process has exited, so its "offline" must already be with
        // the broker.
        EXPECT_EQ(e2e::retained_value(broker.port(), "vexmon/" + site + "/availability"), "offline");
    }
    // The system's store does not know the test's CA.
    e2e::vexbridge_process untrusted({"--site", "tls_untrusted", "--mqtt", "mqtts://127.0.0.1:" + tls_port, "/dev/null"});
    EXPECT_TRUE(untrusted.wait_err("TLS: certificate verify failed")) << untrusted.err();
    // A certificate that fails the check is treated like a refused login: reported and tried
    // again, with no exit.
    EXPECT_TRUE(untrusted.running());
    EXPECT_EQ(e2e::retained_value(broker.port(), "vexmon/tls_untrusted/availability"), "");
    // Plain MQTT on the TLS port gets nowhere either, and says so.
    e2e::vexbridge_process plain({"--site", "tls_plain", "--mqtt", "mqtt://127.0.0.1:" + tls_port, "/dev/null"});
    // Only the address is asked for, as the reason that follows it is left open.
    EXPECT_TRUE(plain.wait_err("MQTT: 127.0.0.1:" + tls_port)) << plain.err();
    EXPECT_TRUE(plain.running());
}

}  // namespace

// The shipped ACL in force: the real bridge of a site does everything it
// does (availability and its will, lamps, line, panel, discovery, Home
// Assistant's status read) without one refusal, and the site's displays
// follow it; the same bridge named for another site gets nothing published.
TEST_F(vexbridge_auth, under_the_shipped_acl_a_sites_bridge_publishes_all_it_does_and_no_other_site) {
    broker_config config;
    config.anonymous = false;
    config.users = {{"bridge-hilltop", "pw-hilltop"}, {"homeassistant", "pw-ha"}, {"viewer", "pw-viewer"}};
    // Taken from the source tree, so the test follows the file users are given; the account names
    // above must fit the rules in it.
    config.acl_file = std::string(VEXMON_SOURCE_DIR) + "/examples/mosquitto/acl";
    mosquitto_broker broker(config);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    // Both subscribers are there before the bridge, so they see its messages as they are
    // published. Each has its own account, so the ACL is tried for readers as well as for the
    // bridge.
    mqtt::test::mqtt_subscriber ha(broker.port(), "homeassistant/#", "homeassistant", "pw-ha");
    mqtt::test::mqtt_subscriber display(broker.port(), "vexmon/#", "viewer", "pw-viewer");
    // Used by both bridges below: the account stays the same and only the site changes.
    const std::map<std::string, std::string> env = {{"VEXBRIDGE_MQTT_PASSWORD", "pw-hilltop"}};
    {
        e2e::vexbridge_process bridge({"--site", "hilltop", "--mqtt", url, "--mqtt-user", "bridge-hilltop", "/dev/null"},
                                      env);
        EXPECT_TRUE(display.wait_for("vexmon/hilltop/availability", "online", std::chrono::seconds(10))) << bridge.err();
        EXPECT_TRUE(display.wait_for([](const mqtt::test::received& r) { return r.topic == "vexmon/hilltop/line"; }));
        EXPECT_TRUE(ha.wait_for([](const mqtt::test::received& r) {
            return r.topic.rfind("homeassistant/binary_sensor/vexmon_hilltop/", 0) == 0;
        })) << bridge.err();
        // Home Assistant starting again makes the bridge publish discovery again.
        const std::size_t before = ha.messages().size();
        ASSERT_TRUE(ha.publish_acknowledged("homeassistant/status", "online"));
        EXPECT_TRUE(e2e::eventually([&] { return ha.messages().size() > before + 1; }));
        bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait_exit(), 0) << bridge.err();
        EXPECT_TRUE(display.wait_for("vexmon/hilltop/availability", "offline"));
    }
    // Must be checked before the next bridge starts, which is meant to fill the same log with
    // denials.
    EXPECT_EQ(broker.log().find("Denied"), std::string::npos) << broker.log();

    e2e::vexbridge_process stranger({"--site", "valley", "--mqtt", url, "--mqtt-user", "bridge-hilltop", "/dev/null"},
                                    env);
    // Waiting for a denial shows that the bridge did try to publish; without it the two loops
    // below would also pass for a bridge that had sent nothing yet.
    EXPECT_TRUE(e2e::eventually([&] { return broker.log().find("Denied PUBLISH") != std::string::npos; }))
        << broker.log();
    stranger.signal(SIGTERM);
    // A broker that denies its publishes does not count as a failure of the bridge: stopped, it
    // still ends with 0.
    EXPECT_EQ(stranger.wait_exit(), 0) << stranger.err();
    // rfind from position 0 gives 0 just when the topic begins with the prefix. The subscribers
    // cover both trees, so neither state nor discovery of valley may have passed.
    for (const auto& r : display.messages()) EXPECT_NE(r.topic.rfind("vexmon/valley/", 0), 0u) << r.topic;
    for (const auto& r : ha.messages()) EXPECT_EQ(r.topic.find("vexmon_valley"), std::string::npos) << r.topic;
}
