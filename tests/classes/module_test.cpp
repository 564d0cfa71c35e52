// Module and entity classes against the simulated module: connect forms, automatic networking,
// system options, UEI bytes values both ways, queries, I2C through a router and route-to-me,
// store slots and factory data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/Entity.h"
#include "classes/Module.h"
#include "common/vdefs.h"
#include "common/vlink.h"
#include "support/sim_peer.h"

using namespace Morvane::Tessellar;
using testing_support::SimPeer;

namespace {

// Clears both switches, and every module in these tests receives this through setConfig before it
// calls connectFromSpec.
vEtherConfig EtherOff() {
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  return config;
}

// A simulator, a module connected to it and a system entity bound to that module. An ASSERT cannot
// return from a constructor, so the connect outcome is kept in result and each test must check it
// before using the rest. The module starts at address 2 and takes over the simulator's own address
// while connecting.
struct Target {
  explicit Target(std::vector<std::string> args = {}, uint8_t address = 2)
      : sim(std::move(args)), module(address, 0) {
    module.setConfig(EtherOff());
    result = module.connectFromSpec(sim.TcpSpec());
    system.init(&module, 0);
  }
  // Members are destroyed in reverse order, so the module goes before the simulator it talks to.
  // Keep sim declared first.
  SimPeer sim;
  Module module;
  SystemClass system;
  vErr result = vErrUnknown;
};

// The two-argument constructor leaves automatic networking on: the module starts at 2, the
// simulator answers as 6, and the module ends up at 6. A second connect on a connected module is
// refused as busy.
TEST(ModuleConnect, AutomaticNetworkingAdoptsTheModulesAddress) {
  SimPeer sim({"--address", "6"});
  Module networked(2, 0);
  networked.setConfig(EtherOff());
  ASSERT_EQ(networked.connectFromSpec(sim.TcpSpec()), vErrNone);
  EXPECT_EQ(networked.getModuleAddress(), 6);
  EXPECT_EQ(networked.connectFromSpec(sim.TcpSpec()), vErrBusy);
  networked.disconnect();

  // With false as the second argument the address stays as given. The connect still succeeds
  // although the simulator sits at 6, so success here does not show that anything answers at
  // address 2.
  Module fixed(2, false, 0);
  fixed.setConfig(EtherOff());
  ASSERT_EQ(fixed.connectFromSpec(sim.TcpSpec()), vErrNone);
  EXPECT_EQ(fixed.getModuleAddress(), 2);
}

TEST(ModuleConnect, ModuleThatNeverAnswersTheAddressQueryIsNotReady) {
  // Automatic networking needs the module's own answer to learn its address. With replies dropped,
  // the connect as a whole must fail as not ready, even though the simulator is there to connect
  // to.
  SimPeer sim({"--drop-replies", "-1"});
  Module module(2, 0);
  module.setConfig(EtherOff());
  EXPECT_EQ(module.connectFromSpec(sim.TcpSpec()), vErrNotReady);
}

TEST(ModuleConnect, ConnectFormsAndTheirErrors) {
  Module module(2, 0);
  // A serial number of 0 is a parameter error for connect, while discoverAndConnect below accepts
  // 0 and merely finds nothing.
  EXPECT_EQ(module.connect(USB, 0), vErrParam);
  // getLink must return a usable object even before any connection; an id of 0 then means that no
  // link is open.
  EXPECT_EQ(module.getLink()->getLinkId(), 0u);
  module.setConfig(EtherOff());
  EXPECT_EQ(module.connect(USB, 0x12345678), vErrNotFound);
  EXPECT_EQ(module.discoverAndConnect(USB, 0), vErrNotFound);
  EXPECT_EQ(module.reconnect(), vErrConfiguration);  // nothing stored yet
  EXPECT_EQ(module.getStatus(), static_cast<uint32_t>(kLinkStatusPacketError));
  linkSpec spec{};
  EXPECT_EQ(module.getLinkSpecifier(&spec), vErrNotFound);
  EXPECT_EQ(module.getConfig(nullptr), vErrParam);
  EXPECT_EQ(module.enablePacketLog("/tmp/x"), vErrConfiguration);
  uint32_t build = 0;
  // The two getBuild calls fix the order of checks: a valid pointer gets as far as the missing
  // connection, while a null pointer is reported first.
  EXPECT_EQ(module.getBuild(&build), vErrConnection);
  EXPECT_EQ(module.getBuild(nullptr), vErrParam);
}

TEST(ModuleConnect, ReconnectUsesTheStoredSpecifier) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  // Disconnecting must keep the specifier from the first connect, since reconnect is given no
  // arguments.
  t.module.disconnect();
  EXPECT_FALSE(t.module.isConnected());
  ASSERT_EQ(t.module.reconnect(), vErrNone);
  uint32_t serial = 0;
  // A real exchange shows that the link works again. The entity was not bound a second time, so
  // its binding to the module has to survive the disconnect.
  EXPECT_EQ(t.system.getSerialNumber(&serial), vErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);
}

TEST(ModuleConnect, SerialPortModule) {
  SimPeer sim({"--serial"});
  Module module(2, 0);
  module.setConfig(EtherOff());
  ASSERT_EQ(module.connectFromSpec(sim.SerialSpec()), vErrNone);
  SystemClass system;
  system.init(&module, 0);
  std::vector<char> name(200);
  size_t n = 0;
  // 150 characters take seven chunks of up to 24 bytes (6 * 24 = 144, then 6 more), so the serial
  // line is tested with values split over several packets in both directions.
  std::string longName(150, 'n');
  ASSERT_EQ(system.setName(longName.data(), longName.size()), vErrNone);
  ASSERT_EQ(system.getName(name.data(), name.size(), &n), vErrNone);
  EXPECT_EQ(std::string(name.data(), n), longName);
}

TEST(SystemEntity, ReadsWhatTheApplicationUses) {
  Target t({"--model", "15", "--firmware", "2.15.3", "--build", "4242", "--name", "Bench unit"});
  ASSERT_EQ(t.result, vErrNone);
  uint8_t byte = 0;
  uint32_t word = 0;
  EXPECT_EQ(t.system.getModule(&byte), vErrNone);
  // The test passes no address to the simulator, so 6 is its default, and it is the same value the
  // module adopted while connecting.
  EXPECT_EQ(byte, 6);
  EXPECT_EQ(t.system.getRouter(&byte), vErrNone);
  EXPECT_EQ(byte, 6);
  EXPECT_EQ(t.system.getModel(&byte), vErrNone);
  EXPECT_EQ(byte, 15);
  EXPECT_EQ(t.system.getVersion(&word), vErrNone);
  EXPECT_EQ(word, vVersion_Pack(2, 15, 3));
  EXPECT_EQ(t.system.getSerialNumber(&word), vErrNone);
  EXPECT_EQ(word, 0x40F5849Au);
  EXPECT_EQ(t.system.getBuild(&word), vErrNone);
  EXPECT_EQ(word, 4242u);
  EXPECT_EQ(t.module.getBuild(&word), vErrNone);
  EXPECT_EQ(word, 4242u);
  EXPECT_EQ(t.system.getProtocolFeatures(&word), vErrNone);
  // The top bit is clear in a fresh module; the setter test below sees it set after
  // routeToMe(true).
  EXPECT_EQ(word & 0x80000000u, 0u);
  char name[32];
  size_t n = 0;
  EXPECT_EQ(t.system.getName(name, sizeof name, &n), vErrNone);
  EXPECT_EQ(std::string(name, n), "Bench unit");
  int32_t temperature = 0;
  EXPECT_EQ(t.system.getTemperature(&temperature), vErrNone);
  // A negative reading shows that the sign survives the trip through a 32-bit value.
  EXPECT_EQ(temperature, -7);
  // Option 39 with a parameter: the identifier words of a recovery loader.
  uint32_t words[4] = {};
  // The loop index goes out as the option's parameter and selects the word. All four reads must
  // succeed, but only the first and last words are compared.
  for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(t.system.getUEI32(39, i, &words[i]), vErrNone);
  EXPECT_EQ(words[0], 0x0A0B0C0Du);
  EXPECT_EQ(words[3], 0x99AABBCCu);
}

TEST(SystemEntity, SettersCallsAndErrorReplies) {
  Target t({"--pooled"});
  ASSERT_EQ(t.result, vErrNone);
  // Each row pairs a setter with its getter through member pointers, so a new byte option needs
  // only one more line. Use a value other than 0, because the read-back variable starts at 0 and a
  // getter that wrote nothing would otherwise pass.
  struct ByteOption {
    vErr (SystemClass::*set)(uint8_t);
    vErr (SystemClass::*get)(uint8_t*);
    uint8_t value;
  } bytes[] = {
      {&SystemClass::setLED, &SystemClass::getLED, 2},
      {&SystemClass::setRouter, &SystemClass::getRouter, 8},
      {&SystemClass::setHBInterval, &SystemClass::getHBInterval, 5},
      {&SystemClass::setBootSlot, &SystemClass::getBootSlot, 1},
      {&SystemClass::setModuleSoftwareOffset, &SystemClass::getModuleSoftwareOffset, 4},
      {&SystemClass::setInputPowerBehavior, &SystemClass::getInputPowerBehavior, 3},
      {&SystemClass::setLinkInterface, &SystemClass::getLinkInterface, 1},
      {&SystemClass::setLEDMaxBrightness, &SystemClass::getLEDMaxBrightness, 55},
  };
  for (const ByteOption& o : bytes) {
    ASSERT_EQ((t.system.*o.set)(o.value), vErrNone);
    uint8_t back = 0;
    ASSERT_EQ((t.system.*o.get)(&back), vErrNone);
    EXPECT_EQ(back, o.value);
  }
  EXPECT_EQ(t.system.setPowerLimitMax(777), vErrNone);
  uint32_t limit = 0;
  EXPECT_EQ(t.system.getPowerLimitMax(&limit), vErrNone);
  EXPECT_EQ(limit, 777u);
  EXPECT_EQ(t.system.save(), vErrNone);
  EXPECT_EQ(t.system.logEvents(), vErrNone);
  EXPECT_EQ(t.system.routeToMe(true), vErrNone);
  uint32_t features = 0;
  EXPECT_EQ(t.system.getProtocolFeatures(&features), vErrNone);
  // The earlier routeToMe(true) shows up as the top bit of the protocol features.
  EXPECT_EQ(features & 0x80000000u, 0x80000000u);

  // Unknown or read-only options answer with an error reply whose code is the result.
  uint32_t untouched = 0x5A5A5A5A;
  EXPECT_EQ(t.system.getUEI32(63, &untouched), vErrInvalidOption);
  // A failed get must leave the caller's variable alone, which the fill pattern makes visible.
  EXPECT_EQ(untouched, 0x5A5A5A5Au);
  EXPECT_EQ(t.system.setUEI32(9, 1u), vErrInvalidOption);  // the serial number is read-only
  EXPECT_EQ(t.system.callUEI(44), vErrInvalidOption);

  uint32_t config[4] = {};
  size_t n = 0;
  const uint32_t wanted[3] = {0x01020304, 0xA0B0C0D0, 7};
  // Lengths here count 32-bit words, not bytes: three are written, the read offers room for four,
  // and n must come back as 3. The bytes within the first two words all differ, so a swapped byte
  // order would show.
  ASSERT_EQ(t.system.setInputPowerBehaviorConfig(wanted, 3), vErrNone);
  ASSERT_EQ(t.system.getInputPowerBehaviorConfig(config, 4, &n), vErrNone);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(config[0], 0x01020304u);
  EXPECT_EQ(config[1], 0xA0B0C0D0u);
  EXPECT_EQ(config[2], 7u);
}

TEST(SystemEntity, BytesValuesBothWays) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  // Sizes around the 24-byte chunk, several hundred, and one past 128 packets (sequence wraps).
  for (size_t size : {0u, 1u, 24u, 25u, 48u, 49u, 300u, 999u, 3100u, 4000u}) {
    std::string name(size, '\0');
    // The letters repeat every 26 bytes but a chunk holds 24, so the second chunk starts with 'Y'
    // instead of 'A'. Swapped or repeated neighbouring chunks therefore change the text.
    for (size_t i = 0; i < size; ++i) name[i] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(t.system.setName(name.data(), name.size()), vErrNone) << size;
    // The ten spare bytes keep the capacity above zero for the empty name; a capacity of 0 is a
    // parameter error.
    std::vector<char> buffer(size + 10);
    // Starting from an odd value proves that the empty name really writes a length of 0.
    size_t n = 12345;
    ASSERT_EQ(t.system.getName(buffer.data(), buffer.size(), &n), vErrNone) << size;
    EXPECT_EQ(n, size);
    EXPECT_EQ(std::string(buffer.data(), n), name) << size;
  }
}

TEST(SystemEntity, NameBufferLimits) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  char buffer[32];
  size_t n = 0;
  std::string name33(33, 'x');
  ASSERT_EQ(t.system.setName(name33.data(), name33.size()), vErrNone);
  // 33 characters do not fit into 32 bytes, and this is an error, not a silently shortened name.
  EXPECT_EQ(t.system.getName(buffer, sizeof buffer, &n), vErrMemory);
  std::string name30(30, 'y');
  ASSERT_EQ(t.system.setName(name30.data(), name30.size()), vErrNone);
  EXPECT_EQ(t.system.getName(buffer, sizeof buffer, &n), vErrNone);
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(t.system.getName(nullptr, 32, &n), vErrParam);
  EXPECT_EQ(t.system.getName(buffer, 0, &n), vErrParam);
  // The check turns a byte count into an element count in place: 12 bytes of 4-byte elements
  // become 3, while 10 is not a multiple of 4 and is refused.
  size_t count = 10;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), vErrMemory);
  count = 12;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), vErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), vErrParam);
}

// An entity on which init was never called has no module to send through, so its operations must
// return vErrResource instead of following an empty binding.
TEST(Entity, UnboundEntityHasNoResource) {
  SystemClass system;
  uint8_t value = 0;
  EXPECT_EQ(system.getModule(&value), vErrResource);
  EXPECT_EQ(system.callUEI(10), vErrResource);
  EXPECT_EQ(system.sendPacket(3, 0, nullptr), vErrResource);
  // The null output pointer is reported ahead of the missing module.
  EXPECT_EQ(system.getUEI8(1, nullptr), vErrParam);
  I2CClass i2c;
  EXPECT_EQ(i2c.write(4, 1, &value), vErrResource);
}

TEST(Entity, StoreOperationsAndDrainAndAwait) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  I2CClass i2c;
  i2c.init(&t.module, 1);
  EXPECT_EQ(i2c.saveEntityToStore(), vErrNone);
  // The simulator's log line shows the entity in hex, class then index: I2C is class 8 with index
  // 1, giving 0801. The system entity is class 3 with index 0, giving 0300.
  EXPECT_FALSE(t.sim.WaitForLine("entity 00000801 saved").empty());
  EXPECT_EQ(t.system.resetEntityToFactoryDefaults(), vErrNone);
  EXPECT_FALSE(t.sim.WaitForLine("entity 00000300 reset to factory defaults").empty());
  EXPECT_EQ(t.system.loadEntityFromStore(), vErrNone);
  EXPECT_FALSE(t.sim.WaitForLine("entity 00000300 loaded").empty());

  // awaitUEI32Val takes an answer that is already on its way, without asking.
  uei u{};
  // The request is built by hand and sent through the link, because the normal getters would also
  // wait for the answer and leave nothing for awaitUEI32Val.
  u.module = t.module.getModuleAddress();
  u.command = cmdSYSTEM;
  u.option = 9 | vUEI_OPTION_GET;
  u.index = vUEI_INDEX_REQUEST;
  ASSERT_EQ(t.module.getLink()->sendUEI(u), vErrNone);
  uint32_t serial = 0;
  EXPECT_EQ(t.system.awaitUEI32Val(9, &serial), vErrNone);
  EXPECT_EQ(serial, 0x40F5849Au);
  // The first await consumed the only answer, and awaiting sends no request, so a second one can
  // only time out.
  EXPECT_EQ(t.system.awaitUEI32Val(9, &serial), vErrTimeout);
  EXPECT_EQ(t.system.awaitUEI32Val(9, nullptr), vErrParam);

  ASSERT_EQ(t.module.getLink()->sendUEI(u), vErrNone);
  // The answer must already have arrived when drainUEI runs. Without the pause it could come in
  // after the drain and satisfy the await that is expected to time out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.system.drainUEI(9), vErrNone);
  EXPECT_EQ(t.system.awaitUEI32Val(9, &serial), vErrTimeout);
}

TEST(ModuleQueries, BuildCapabilitiesAndClassCounts) {
  Target t({"--uei-data", "--build", "77"});
  ASSERT_EQ(t.result, vErrNone);
  uint32_t build = 0;
  EXPECT_EQ(t.module.getBuild(&build), vErrNone);
  EXPECT_EQ(build, 77u);
  // Each row is one hasUEI query with its expected result. For the read-only option 9 of class 3,
  // flag 0x40 is accepted and 0x80 refused. Setting both bits, or 0x01 alone, is a parameter
  // error. Option 9 exists at index 0 only, and an unknown class has its own error.
  struct Case {
    uint8_t command, option, index, flags;
    vErr expected;
  } cases[] = {
      {95, 10, 0, 0x80, vErrNone},
      {95, 10, 0, 0xC0, vErrParam},
      {95, 10, 0, 0x01, vErrParam},
      {3, 9, 0, 0x40, vErrNone},
      {3, 9, 0, 0x80, vErrInvalidOption},
      {3, 63, 0, 0x40, vErrInvalidOption},
      {3, 9, 1, 0x40, vErrIndexRange},
      {200, 1, 0, 0x40, vErrInvalidEntity},
  };
  for (const Case& c : cases) {
    // The casts make the failure message print numbers, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(t.module.hasUEI(c.command, c.option, c.index, c.flags), c.expected)
        << int(c.command) << "/" << int(c.option) << "/" << int(c.flags);
  }
  // Starts at a value no query here returns, so an answer that was not stored would be noticed.
  uint8_t count = 9;
  EXPECT_EQ(t.module.classQuantity(3, &count), vErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(t.module.classQuantity(8, &count), vErrNone);  // no I2C bus: not a router
  EXPECT_EQ(count, 0);
  EXPECT_EQ(t.module.subClassQuantity(3, 0, &count), vErrNone);
  EXPECT_EQ(count, 1);
  uint8_t group = 0;
  EXPECT_EQ(t.module.entityGroup(95, 0, &group), vErrNone);
  // The simulator reports the low four bits of the class as its group: 95 is 0x5F, so the group is
  // 15.
  EXPECT_EQ(group, 95 & 0x0F);
  const uint8_t echo[5] = {9, 8, 7, 6, 5};
  EXPECT_EQ(t.module.debug(echo, 5), vErrNone);
  EXPECT_EQ(t.module.debug(echo, 0), vErrNone);
}

TEST(ModuleQueries, WithoutUEIDataTheUpgradeOptionIsRefused) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  // The same query as the first row of the table above, which succeeds there only because the
  // simulator was started with --uei-data.
  EXPECT_EQ(t.module.hasUEI(95, 10, 0, 0x80), vErrInvalidOption);
}

TEST(Router, I2CProbeAndRoutedModules) {
  SimPeer sim({"--address", "2", "--behind", "4:11111111:15", "--behind", "8:22222222"});
  // Held by pointer so that the router can be destroyed halfway through, while the routed module
  // is still in use.
  auto router = std::make_unique<Module>(2, 0);
  router->setConfig(EtherOff());
  ASSERT_EQ(router->connectFromSpec(sim.TcpSpec()), vErrNone);
  I2CClass i2c;
  i2c.init(router.get(), 0);
  EXPECT_EQ(i2c.setSpeed(4), vErrParam);
  uint8_t speed = 9;
  EXPECT_EQ(i2c.getSpeed(&speed), vErrNone);
  // The refused speed 4 must not have changed anything, so the bus still reports 0. Speed 3 is
  // accepted next.
  EXPECT_EQ(speed, 0);
  ASSERT_EQ(i2c.setSpeed(3), vErrNone);
  const uint8_t zeros[2] = {0, 0};
  uint8_t big[24] = {};
  // Refused for its length alone: address 4 is occupied and takes the short write that follows.
  EXPECT_EQ(i2c.write(4, 24, big), vErrSize);
  // A short write doubles as a probe: it succeeds at 4 and 8, where the simulator has modules
  // behind the router, and fails with an I/O error at an empty address.
  EXPECT_EQ(i2c.write(4, 2, zeros), vErrNone);
  EXPECT_EQ(i2c.write(8, 2, zeros), vErrNone);
  EXPECT_EQ(i2c.write(6, 2, zeros), vErrIO);  // nobody at 6
  const uint8_t pattern[3] = {0xDE, 0xAD, 0x01};
  ASSERT_EQ(i2c.write(8, 3, pattern), vErrNone);
  uint8_t back[3] = {};
  ASSERT_EQ(i2c.read(8, 3, back), vErrNone);
  EXPECT_EQ(0, std::memcmp(back, pattern, 3));
  EXPECT_EQ(i2c.read(10, 3, back), vErrIO);
  EXPECT_EQ(i2c.setPullup(true), vErrNone);

  // A module behind the router, reached through the router's link.
  Module behind(4, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(router.get()), vErrNone);
  EXPECT_EQ(behind.getLink()->getLinkId(), router->getLink()->getLinkId());
  EXPECT_EQ(behind.connectThroughLinkModule(router.get()), vErrNone);  // already connected: nothing
  // The id is copied first, because the router cannot be asked for it after the reset.
  uint32_t linkId = router->getLink()->getLinkId();
  router.reset();  // the routed module keeps the shared link
  // Router and routed module each held one use of the link; destroying the router must give back
  // only its own.
  EXPECT_EQ(vLink_GetUseCount(linkId), 1);
  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
  // The --behind argument 4:11111111:15 supplies the address, the serial number in hex and the
  // model that are read back here.
  EXPECT_EQ(serial, 0x11111111u);
  uint8_t value = 0;
  EXPECT_EQ(system.getModel(&value), vErrNone);
  EXPECT_EQ(value, 15);
  EXPECT_EQ(system.getRouter(&value), vErrNone);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(system.getModule(&value), vErrNone);
  EXPECT_EQ(value, 4);
  behind.disconnect();
  // The last user has let go, so the link itself is closed and its id no longer valid.
  EXPECT_EQ(vLink_GetStatus(linkId), static_cast<uint32_t>(kLinkStatusInvalid));
}

TEST(Router, RouteToMeOpensTheNetwork) {
  SimPeer sim({"--address", "2", "--behind", "6:33333333", "--route-needs-route-to-me"});
  Module router(2, 0);
  router.setConfig(EtherOff());
  ASSERT_EQ(router.connectFromSpec(sim.TcpSpec()), vErrNone);
  Module behind(6, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), vErrNone);
  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  // Nothing reports the missing route: the request stays unanswered and the caller sees a timeout,
  // not a routing error.
  EXPECT_EQ(system.getSerialNumber(&serial), vErrTimeout);  // the router does not forward yet
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  ASSERT_EQ(routerSystem.routeToMe(true), vErrNone);
  ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
  EXPECT_EQ(serial, 0x33333333u);
  // Forwarding has to stop again as well, so the routed module falls silent although its own
  // connection was never touched.
  ASSERT_EQ(routerSystem.routeToMe(false), vErrNone);
  EXPECT_EQ(system.getSerialNumber(&serial), vErrTimeout);
}

TEST(Peripherals, StoreSlots) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  // Store calls go straight to the link, so every call has to name the module address itself.
  Link* link = t.module.getLink();
  uint8_t m = t.module.getModuleAddress();
  uint16_t size = 0;
  ASSERT_EQ(link->storeSlotCapacity(m, 0, 1, &size), vErrNone);
  EXPECT_EQ(size, 512);
  // Capacity is the room in the slot, size is what is stored: an empty slot reports 512 and 0.
  ASSERT_EQ(link->storeSlotSize(m, 0, 1, &size), vErrNone);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(link->storeSlotSize(m, 5, 1, &size), vErrIndexRange);
  std::vector<uint8_t> data(130);
  // The cast keeps the low byte, so the values wrap: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(link->loadStoreSlot(m, 0, 1, data.data(), data.size()), vErrNone);
  ASSERT_EQ(link->storeSlotSize(m, 0, 1, &size), vErrNone);
  EXPECT_EQ(size, 130);
  std::vector<uint8_t> back(200);
  size_t n = 0;
  ASSERT_EQ(link->unloadStoreSlot(m, 0, 1, back.data(), back.size(), &n), vErrNone);
  ASSERT_EQ(n, 130u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  // With room for 100 of the 130 bytes, the read reports an overrun and n tells how much of the
  // buffer was filled.
  EXPECT_EQ(link->unloadStoreSlot(m, 0, 1, back.data(), 100, &n), vErrOverrun);
  EXPECT_EQ(n, 100u);
  std::vector<uint8_t> tooBig(600, 1);
  // 600 bytes exceed the 512-byte capacity, so the load must fail instead of storing a shortened
  // copy.
  EXPECT_EQ(link->loadStoreSlot(m, 0, 2, tooBig.data(), tooBig.size()), vErrOverrun);
}

TEST(Peripherals, FactoryData) {
  Target t;
  ASSERT_EQ(t.result, vErrNone);
  Link* link = t.module.getLink();
  uint8_t m = t.module.getModuleAddress();
  uint8_t buffer[256];
  size_t n = 0;
  ASSERT_EQ(link->getFactoryData(m, 1, buffer, sizeof buffer, &n), vErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "FACTORY-DATA");
  EXPECT_EQ(link->getFactoryData(m, 2, buffer, sizeof buffer, &n), vErrNotFound);
  // 26 and 52 are exact multiples of 26 and 27 is one past, which covers data ending on a packet
  // boundary and just beyond it.
  for (size_t size : {1u, 26u, 27u, 52u, 100u}) {
    std::vector<uint8_t> data(size);
    // The first byte equals the size, so each round writes different content and data left over
    // from the previous round cannot pass.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(size + i);
    ASSERT_EQ(link->setFactoryData(m, 3, data.data(), data.size()), vErrNone) << size;
    ASSERT_EQ(link->getFactoryData(m, 3, buffer, sizeof buffer, &n), vErrNone) << size;
    ASSERT_EQ(n, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer)) << size;
  }
  // The loop's last write left 100 bytes under this item, twice what the buffer length of 50
  // allows.
  EXPECT_EQ(link->getFactoryData(m, 3, buffer, 50, &n), vErrOverrun);
}

}  // namespace
