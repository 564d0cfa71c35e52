/*
 * Reaches one module over a Link it owns and turns the replies to query and echo commands into
 * plain values. The ways to connect differ in how the link learns its target; those that don't go
 * through a router finish in _autoNetwork, which may replace m_address with the address the link
 * reports. Requests go out to m_address, so a connect call has to succeed first. The queries share
 * _query, which sends one request and waits for a reply with a given start; each caller then
 * checks the reply's shape before using its data.
 */
#include "classes/Module.h"

#include <cstring>

#include "common/vplatform.h"

namespace Morvane::Tessellar {

namespace {
constexpr int kAddressTries = 4;
constexpr int kAddressPauseMs = 5;
}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networking, uint8_t model)
    : m_link(std::make_unique<Link>("Link")), m_address(address), m_networking(networking), m_model(model) {}

Module::~Module() = default;

vErr Module::_autoNetwork() {
  if (!m_networking) return vErrNone;
  if (!m_link) return vErrInitialization;
  uint8_t address = 0;
  vErr result = vErrNotReady;
  // Only vErrNotReady is worth asking again: up to four tries with a 5 ms pause after each, so at
  // most 20 ms of pauses. Any other result, good or bad, ends the loop at once.
  for (int i = 0; i < kAddressTries; ++i) {
    result = m_link->getModuleAddress(&address);
    if (result != vErrNotReady) break;
    vTime_MSSleep(kAddressPauseMs);
  }
  // Address 0 is not taken over, and after a failure the old address stays. The failure is still
  // returned, so a connect call can report an error although its link is already up.
  if (result == vErrNone && address != 0 && address != m_address) m_address = address;
  return result;
}

vErr Module::connect(linkType type, unsigned serial) {
  // Serial 0 is refused here, while discoverAndConnect hands it on to the link.
  if (serial == 0) return vErrParam;
  return discoverAndConnect(type, serial);
}

vErr Module::discoverAndConnect(linkType type, unsigned serial) {
  if (!m_link) return vErrInitialization;
  vErr result = m_link->discoverAndConnect(type, serial, m_model);
  if (result != vErrNone) return result;
  return _autoNetwork();
}

vErr Module::connectFromSpec(linkSpec spec) {
  if (!m_link) return vErrInitialization;
  // A connected link is refused before its specifier is touched. connectThroughLinkModule differs:
  // there an existing connection counts as success, even with a null router.
  if (m_link->isConnected()) return vErrBusy;
  vErr result = m_link->setLinkSpecifier(spec);
  if (result != vErrNone) return result;
  result = m_link->connect();
  if (result != vErrNone) return result;
  return _autoNetwork();
}

vErr Module::connectThroughLinkModule(Module* router) {
  if (!m_link) return vErrInitialization;
  if (m_link->isConnected()) return vErrNone;
  if (router == nullptr) return vErrParam;
  linkSpec spec{};
  if (router->getLinkSpecifier(&spec) != vErrNone) return vErrNotFound;
  Link* other = router->getLink();
  if (other == nullptr) return vErrInitialization;
  vEtherConfig config{};
  other->getConfig(&config);
  vErr result = m_link->setConfig(config);
  if (result != vErrNone) return result;
  // With an enabled network configuration the router's own specifier is overridden, so this link
  // goes to the configured address and port over TCP. Otherwise the router's specifier is used as
  // it stands.
  if (config.enabled) {
    spec.type = VETHER;
    spec.tcpip.ipAddress = config.address;
    spec.tcpip.ipPort = config.port;
  }
  result = m_link->setLinkSpecifier(spec);
  if (result != vErrNone) return result;
  result = m_link->connectThroughLinkModule(*other);
  if (result != vErrNone) return result;
  // From now on _autoNetwork returns at once, so a later reconnect() keeps m_address instead of
  // replacing it with the address the link reports.
  m_networking = false;
  return vErrNone;
}

vErr Module::reconnect() {
  if (!m_link) return vErrInitialization;
  vErr result = m_link->connect();
  if (result != vErrNone) return result;
  return _autoNetwork();
}

bool Module::isConnected() {
  return m_link && m_link->isConnected();
}

uint32_t Module::getStatus() {
  return m_link ? m_link->getStatus() : 8;
}

vErr Module::disconnect() {
  if (!m_link) return vErrInitialization;
  return m_link->disconnect();
}

uint8_t Module::getModuleAddress() {
  return m_address;
}

void Module::setModuleAddress(uint8_t address) {
  m_address = address;
}

vErr Module::getLinkSpecifier(linkSpec* spec) {
  if (!m_link) return vErrNotReady;
  return m_link->getLinkSpecifier(spec);
}

vErr Module::getConfig(vEtherConfig* config) {
  if (!m_link) return vErrNotReady;
  if (config == nullptr) return vErrParam;
  return m_link->getConfig(config);
}

vErr Module::setConfig(vEtherConfig config) {
  if (!m_link) return vErrNotReady;
  return m_link->setConfig(config);
}

Link* Module::getLink() {
  return m_link.get();
}

void Module::setNetworkingMode(bool networking) {
  m_networking = networking;
}

// replyLength works both ways: it goes into receivePacket as the number of prefix bytes to match
// and comes back as the length of the whole reply. The prefix stays at the front of the reply, so
// data offsets count from the command byte.
vErr Module::_query(const uint8_t* request, uint8_t length, const uint8_t* prefix,
                    uint8_t prefixLength, uint8_t* reply, uint8_t* replyLength) {
  if (!m_link) return vErrInitialization;
  if (!m_link->isConnected()) return vErrConnection;
  vErr result = m_link->sendPacket(m_address, cmdQUERY, length, request);
  if (result != vErrNone) return result;
  *replyLength = prefixLength;
  return m_link->receivePacket(m_address, prefix, replyLength, reply);
}

vErr Module::getBuild(uint32_t* build) {
  if (!m_link) return vErrInitialization;
  if (build == nullptr) return vErrParam;
  *build = 0;
  const uint8_t request[1] = {0xFF};
  const uint8_t prefix[2] = {cmdQUERY, 0xFF};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = _query(request, 1, prefix, 2, reply, &length);
  if (result != vErrNone) return result;
  // Two prefix bytes and a four-byte build number make 6; the number starts at offset 2.
  if (length != 6) return vErrSize;
  *build = vUEI_RetrieveInt(reply + 2);
  return vErrNone;
}

vErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // The low six bits must be clear and the top two may not both be set, which leaves 0x00, 0x40
  // and 0x80.
  if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return vErrParam;
  const uint8_t request[5] = {1, command, option, index, flags};
  const uint8_t prefix[1] = {cmdQUERY};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = _query(request, 5, prefix, 1, reply, &length);
  if (result != vErrNone) return result;
  if (length != 6 || reply[1] != 1) return vErrUnknown;
  // The module's own verdict becomes the return value, so a caller sees it in the same place as a
  // transport error.
  return reply[5];
}

vErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  if (count == nullptr) return vErrParam;
  *count = 0;
  const uint8_t request[2] = {4, entityClass};
  const uint8_t prefix[1] = {cmdQUERY};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = _query(request, 2, prefix, 1, reply, &length);
  if (result != vErrNone) return result;
  // The reply must repeat the query code and the class, so an answer to some other query is not
  // taken for this count. The count is the fourth and last byte.
  if (length != 4 || reply[1] != 4 || reply[2] != entityClass) return vErrUnknown;
  *count = reply[3];
  return vErrNone;
}

vErr Module::subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count) {
  return _subclassQuery(5, entityClass, subclass, count);
}

vErr Module::entityGroup(uint8_t entityClass, uint8_t subclass, uint8_t* group) {
  return _subclassQuery(6, entityClass, subclass, group);
}

// Queries 5 and 6 ask about one subclass of an entity class and answer one byte.
vErr Module::_subclassQuery(uint8_t code, uint8_t entityClass, uint8_t subclass, uint8_t* answer) {
  if (answer == nullptr) return vErrParam;
  *answer = 0;
  const uint8_t request[3] = {code, entityClass, subclass};
  const uint8_t prefix[1] = {cmdQUERY};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = _query(request, 3, prefix, 1, reply, &length);
  if (result != vErrNone) return result;
  // For code 5 the reply is cmdQUERY, 5, class, subclass, answer: five bytes, with the answer at
  // offset 4. On a mismatch the caller's answer stays 0.
  if (length != 5 || reply[1] != code || reply[2] != entityClass || reply[3] != subclass) return vErrUnknown;
  *answer = reply[4];
  return vErrNone;
}

vErr Module::debug(const uint8_t* data, uint8_t length) {
  if (!m_link) return vErrInitialization;
  if (length > 0 && data == nullptr) return vErrParam;
  vErr result = m_link->sendPacket(m_address, cmdDEBUG, length, data);
  if (result != vErrNone) return result;
  const uint8_t prefix[1] = {cmdDEBUG};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 1;
  result = m_link->receivePacket(m_address, prefix, &replyLength, reply);
  if (result != vErrNone) return result;
  // The echo is one byte longer than the data because the command byte comes first: 3 bytes sent
  // must come back as 4. With length 0 data may be null, so the comparison is skipped.
  if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0)) return vErrIO;
  return vErrNone;
}

vErr Module::enablePacketLog(const char* path) {
  if (!m_link) return vErrConfiguration;
  return m_link->enablePacketLog(path);
}

vErr Module::disablePacketLog() {
  if (!m_link) return vErrConfiguration;
  return m_link->disablePacketLog();
}

}  // namespace Morvane::Tessellar
