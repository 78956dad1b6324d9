// The settings portal client: which bus it uses, how it reads the replies of
// both portal generations, and how it behaves against a real (private) bus
// with a fake portal that answers, refuses, or never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "private_bus.h"
#include "temp_tree.h"
#include "theme/portal.h"

namespace {

TEST(PortalBusAddress, Choice) {
  TempTree t;
  // A real socket named "bus" in one runtime directory, a plain file in another.
  std::string with_socket = t.root + "/run one";
  mkdir(with_socket.c_str(), 0700);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = with_socket + "/bus";
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  socket_path.copy(addr.sun_path, socket_path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string with_file = t.root + "/run-two";
  t.write("run-two/bus", "not a socket");

  struct Case {
    const char* env_address;
    std::string runtime_dir;
    std::string address;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", with_socket, "unix:path=/run/user/1000/bus"},
      {"unix:abstract=/tmp/dbus-x,guid=1", "", "unix:abstract=/tmp/dbus-x,guid=1"},
      {"", with_socket, "unix:path=" + t.root + "/run%20one/bus"},  // escaped
      {nullptr, with_socket, "unix:path=" + t.root + "/run%20one/bus"},
      {nullptr, with_file, ""},
      {nullptr, t.root + "/missing", ""},
      {nullptr, "", ""},
      {"autolaunch:", with_socket, ""},
  };
  for (const Case& c : cases) {
    const char* runtime = c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str();
    EXPECT_EQ(session_bus_address(c.env_address, runtime), c.address)
        << (c.env_address ? c.env_address : "(unset)") << " / " << c.runtime_dir;
  }
  EXPECT_EQ(session_bus_address(nullptr, nullptr), "");
  close(fd);
}

TEST(PortalReply, ColorScheme) {
  struct Case {
    const char* reply;  // GVariant text
    ColorScheme scheme;
  };
  const Case cases[] = {
      {"(<uint32 1>,)", ColorScheme::kPreferDark},         // ReadOne
      {"(<<uint32 1>>,)", ColorScheme::kPreferDark},       // Read
      {"(<<uint32 2>>,)", ColorScheme::kPreferLight},
      {"(<uint32 0>,)", ColorScheme::kNoPreference},
      {"(<uint32 7>,)", ColorScheme::kNoPreference},       // a number from the future
      {"(<<<uint32 1>>>,)", ColorScheme::kNoPreference},   // no portal wraps it three times
      {"(<int32 1>,)", ColorScheme::kNoPreference},
      {"(<'prefer-dark'>,)", ColorScheme::kNoPreference},
      {"(<@au [1]>,)", ColorScheme::kNoPreference},
      {"(uint32 1,)", ColorScheme::kNoPreference},         // not a variant
      {"<uint32 1>", ColorScheme::kNoPreference},          // not a tuple
  };
  for (const Case& c : cases) {
    GVariant* reply = g_variant_ref_sink(g_variant_new_parsed(c.reply));
    EXPECT_EQ(int(color_scheme_from_reply(reply)), int(c.scheme)) << c.reply;
    g_variant_unref(reply);
  }
  EXPECT_EQ(int(color_scheme_from_reply(nullptr)), int(ColorScheme::kNoPreference));
}

// Long enough for a real round trip on a loaded machine; a passing case
// returns as soon as the answer is in.
const int kSettleMs = 5000;

TEST(PortalClient, NoBusMeansNoQuestion) {
  SettingsPortal portal("");
  portal.ask();
  EXPECT_FALSE(portal.busy());
  EXPECT_EQ(int(portal.color_scheme()), int(ColorScheme::kNoPreference));
}

TEST(PortalClient, UnreachableBusIsNoPreference) {
  TempTree t;
  SettingsPortal portal("unix:path=" + t.root + "/nobody-listens");
  portal.ask();
  portal.settle(kSettleMs);
  EXPECT_FALSE(portal.busy());
  EXPECT_FALSE(portal.take_answers());
  EXPECT_EQ(int(portal.color_scheme()), int(ColorScheme::kNoPreference));
}

class PortalOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon did not start";
  }
  // Asks once and waits for the answer.
  ColorScheme ask(SettingsPortal& portal) {
    portal.ask();
    portal.settle(kSettleMs);
    EXPECT_FALSE(portal.busy());
    return portal.color_scheme();
  }
  PrivateBus bus;
};

TEST_F(PortalOnBus, BothPortalGenerationsAndChanges) {
  for (const char* mode : {"current", "legacy"}) {
    PrivateBus own_bus;
    ASSERT_FALSE(own_bus.address.empty());
    own_bus.set_value(1);
    ASSERT_TRUE(own_bus.start_portal(mode)) << mode;
    SettingsPortal portal(own_bus.address);
    EXPECT_EQ(int(ask(portal)), int(ColorScheme::kPreferDark)) << mode;
    EXPECT_TRUE(portal.take_answers()) << mode;  // changed from "none"
    // The same answer again is no change...
    EXPECT_EQ(int(ask(portal)), int(ColorScheme::kPreferDark)) << mode;
    EXPECT_FALSE(portal.take_answers()) << mode;
    // ...a new one is.
    own_bus.set_value(0);
    EXPECT_EQ(int(ask(portal)), int(ColorScheme::kNoPreference)) << mode;
    EXPECT_TRUE(portal.take_answers()) << mode;
  }
}

TEST_F(PortalOnBus, NoPortalOrNoSettingIsNoPreference) {
  SettingsPortal without(bus.address);
  EXPECT_EQ(int(ask(without)), int(ColorScheme::kNoPreference));
  ASSERT_TRUE(bus.start_portal("notfound"));
  SettingsPortal refusing(bus.address);
  EXPECT_EQ(int(ask(refusing)), int(ColorScheme::kNoPreference));
}

TEST_F(PortalOnBus, SilentPortalNeverBlocksAndKeepsTheLastAnswer) {
  // This portal answers the first call and none after it.
  bus.set_value(1);
  ASSERT_TRUE(bus.start_portal("once"));
  SettingsPortal portal(bus.address);
  EXPECT_EQ(int(ask(portal)), int(ColorScheme::kPreferDark));
  portal.ask();
  // ask() and take_answers() return at once with the query still open.
  EXPECT_TRUE(portal.busy());
  portal.take_answers();
  EXPECT_TRUE(portal.busy());
  portal.ask();  // no second query while one is open
  // GDBus gives up after the call's time-out; a slow portal is no reason to
  // forget what it said before.
  portal.settle(SettingsPortal::kCallTimeoutMs + kSettleMs);
  EXPECT_FALSE(portal.busy());
  EXPECT_EQ(int(portal.color_scheme()), int(ColorScheme::kPreferDark));
}

TEST_F(PortalOnBus, BusGoingAwayIsSurvived) {
  auto bus2 = std::make_unique<PrivateBus>();
  ASSERT_FALSE(bus2->address.empty());
  bus2->set_value(1);
  ASSERT_TRUE(bus2->start_portal("current"));
  SettingsPortal portal(bus2->address);
  EXPECT_EQ(int(ask(portal)), int(ColorScheme::kPreferDark));
  bus2.reset();  // the desktop session ends under us
  EXPECT_EQ(int(ask(portal)), int(ColorScheme::kNoPreference));
  EXPECT_EQ(int(ask(portal)), int(ColorScheme::kNoPreference));  // and reconnecting fails quietly
}

TEST(PortalActivation, OnlyTheFirstQueryMayStartThePortal) {
  // A portal service the bus can start on demand, but that fails to come
  // up: each start attempt leaves a line in a file and exits with 1, which
  // the bus reports to the caller at once.
  TempTree t;
  std::string attempts = t.root + "/attempts";
  t.write("services/portal.service",
          "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
          "Exec=/bin/sh -c 'echo attempt >> " + attempts + "; exit 1'\n");
  PrivateBus bus(t.root + "/services");
  ASSERT_FALSE(bus.address.empty());
  SettingsPortal portal(bus.address);
  for (int i = 0; i < 3; ++i) {
    portal.ask();
    portal.settle(kSettleMs);
    EXPECT_FALSE(portal.busy());
  }
  EXPECT_EQ(int(portal.color_scheme()), int(ColorScheme::kNoPreference));
  EXPECT_EQ(TempTree::read(attempts), "attempt\n");
}

}  // namespace
