/*
 * Exchanges typed values and raw packets with one entity of a module, addressed by module address,
 * command byte and index. The typed getters and setters funnel into getUEI and sSet, which stamp
 * that address into a uei, send it through the module's Link and wait for the matching reply.
 * SystemClass lays option numbers over those typed calls, while I2CClass builds its own packets
 * and checks a status byte in the reply. An entity must be given its module through init first,
 * since without a module or a link an exchange ends in vErrResource.
 */
#include "classes/Entity.h"

#include <cstring>
#include <vector>

namespace Morvane::Tessellar {

// The module is borrowed: it is never deleted here, so it has to outlive the entity's use of it.
// It stays null until init, and _link turns that into a null link that callers check.
struct EntityClass::impl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : m_impl(std::make_unique<impl>()) {
  m_impl->owner = this;
}

// Defined here, where impl is a complete type; std::unique_ptr could not delete it from a header
// that only declares impl.
EntityClass::~EntityClass() = default;

// Only stores the address parts and sends nothing, so calling it again simply aims the entity at
// another module, command or index.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
}

uint8_t EntityClass::getIndex() {
  return m_impl->index;
}

uint8_t EntityClass::getCommand() {
  return m_impl->command;
}

Module* EntityClass::getModule() {
  return m_impl->module;
}

// Asks the module on each call instead of keeping the pointer, so a changed link is picked up by
// the next exchange. Null covers both an entity without a module and a module without a link.
Link* EntityClass::_link() {
  return m_impl->module ? m_impl->module->getLink() : nullptr;
}

// The link test also guards the module pointer: a null module gives a null link, so
// getModuleAddress is never reached through null. The other methods here rely on the same order.
vErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

// The prefix selects which packet to take. As sI2CExchange uses it, *length goes in as the number
// of prefix bytes and comes back as the length of the reply.
vErr EntityClass::receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* buffer) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->receivePacket(m_impl->module->getModuleAddress(), prefix, length, buffer);
}

// On entry u carries the request's value: type vUEI_BYTE means value.u8 is a subindex, and the
// typed getters use vUEI_VOID for none. A value already streamed by the module is preferred, and
// only when the link has none is a request sent and its reply awaited. The same u then receives
// the answer, so the request is lost.
vErr EntityClass::getUEI(uint8_t option, uei* u) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  if (u == nullptr) return vErrParam;
  uint8_t module = m_impl->module->getModuleAddress();
  uint8_t sub = u->type == vUEI_BYTE ? u->value.u8 : 0;
  uint32_t streamed = 0;
  vErr result = link->getStreamValue(module, m_impl->command, option, m_impl->index, sub, &streamed);
  // Only vErrNotFound goes on to ask the module. Any other result ends the call here, including
  // vErrStreamStale, where the old value is still handed over along with the code.
  if (result != vErrNotFound) {
    // A streamed value is reported as a 32-bit integer whatever its width on the module; sGetInto
    // narrows it afterwards.
    u->type = vUEI_INT;
    u->value.u32 = streamed;
    return result;
  }
  u->module = module;
  u->command = m_impl->command;
  u->option = static_cast<uint8_t>(option | vUEI_OPTION_GET);
  u->index = static_cast<uint8_t>(m_impl->index | vUEI_INDEX_REQUEST);
  result = link->sendUEI(*u);
  if (result != vErrNone) return result;
  // The request flags come off again because the reply to a get is matched by the plain option and
  // index.
  u->option = option;
  u->index = m_impl->index;
  result = link->receiveUEI(module, u->command, u->option, u->index, u);
  if (result != vErrNone) return result;
  // A module reports failure in an ordinary reply: the error bit is set in the index and the
  // value's byte is the error code, which becomes the result.
  if (u->index & vUEI_INDEX_ERROR) return u->value.u8;
  return vErrNone;
}

namespace {
// Common path of both setUEI overloads. The subindex is passed beside u because u's value already
// holds the data to write. u is also the destination of the acknowledgement, so callers should not
// expect their value in it afterwards.
vErr sSet(Link* link, Module* module, uint8_t command, uint8_t index, uint8_t option, uei* u,
          bool withSub, uint8_t subindex) {
  if (link == nullptr) return vErrResource;
  if (u == nullptr) return vErrParam;
  uint8_t address = module->getModuleAddress();
  u->module = address;
  u->command = command;
  u->option = static_cast<uint8_t>(option | vUEI_OPTION_SET);
  u->index = static_cast<uint8_t>(index | vUEI_INDEX_REQUEST);
  vErr result = withSub ? link->sendUEI(*u, subindex) : link->sendUEI(*u);
  if (result != vErrNone) return result;
  // A set is answered with the ACK flag in the option, unlike a get, whose reply has the plain
  // option. Waiting for the wrong form would miss the answer.
  u->option = static_cast<uint8_t>(option | vUEI_OPTION_ACK);
  u->index = index;
  result = link->receiveUEI(address, command, u->option, index, u);
  if (result != vErrNone) return result;
  if (u->index & vUEI_INDEX_ERROR) return u->value.u8;
  return vErrNone;
}
}  // namespace

vErr EntityClass::setUEI(uint8_t option, uei* u) {
  return sSet(_link(), m_impl->module, m_impl->command, m_impl->index, option, u, false, 0);
}

vErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u) {
  return sSet(_link(), m_impl->module, m_impl->command, m_impl->index, option, u, true, subindex);
}

// Triggers an action that takes no value, such as SystemClass::save. It is a set with an empty
// value, so it waits for the acknowledgement too.
vErr EntityClass::callUEI(uint8_t option) {
  uei u{};
  u.type = vUEI_VOID;
  return setUEI(option, &u);
}

// Clears u before filling it, which sGetInto depends on because it passes an unfilled one. The
// wanted type is not part of the request: the reply's own type decides which member is read, and
// the caller's pointer type decides the final width.
vErr EntityClass::_getTyped(uint8_t option, vUEIType, bool withSub, uint8_t subindex, uei* u) {
  *u = uei{};
  if (withSub) {
    u->type = vUEI_BYTE;
    u->value.u8 = subindex;
  } else {
    u->type = vUEI_VOID;
  }
  return getUEI(option, u);
}

namespace {
// Reads the member that matches the type the module answered with, not the type the caller asked
// for. Everything other than byte and short is taken as 32 bits.
uint32_t sValueOf(const uei& u) {
  switch (u.type) {
    case vUEI_BYTE: return u.value.u8;
    case vUEI_SHORT: return u.value.u16;
    default: return u.value.u32;
  }
}

// Fetches a value with `get` and narrows it into `*out`; a stale streamed value is handed out too.
template <typename T, typename Get>
vErr sGetInto(T* out, Get get) {
  // Tested before get runs, so a null pointer costs no traffic.
  if (out == nullptr) return vErrParam;
  uei u;
  vErr result = get(&u);
  // The cast keeps the low bits without reporting a loss: 0x1234 read into a uint8_t gives 0x34.
  // On any other result *out keeps its former value.
  if (result == vErrNone || result == vErrStreamStale) *out = static_cast<T>(sValueOf(u));
  return result;
}
}  // namespace

vErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_BYTE, false, 0, u); });
}
// The subindex travels as the byte value of the request: getUEI8(5, 2, &v) asks for option 5 with
// value 2. getUEI also uses it to look up the streamed value.
vErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_BYTE, true, subindex, u); });
}
vErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_SHORT, false, 0, u); });
}
vErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_SHORT, true, subindex, u); });
}
vErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_INT, false, 0, u); });
}
vErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return sGetInto(value, [&](uei* u) { return _getTyped(option, vUEI_INT, true, subindex, u); });
}

// Fills only the member that belongs to the type, so the width sent is the one named by the
// calling setter. The subindex goes through the other setUEI overload, apart from the value.
vErr EntityClass::_setTyped(uint8_t option, vUEIType type, bool withSub, uint8_t subindex,
                            uint32_t value) {
  uei u{};
  u.type = type;
  if (type == vUEI_BYTE) u.value.u8 = static_cast<uint8_t>(value);
  if (type == vUEI_SHORT) u.value.u16 = static_cast<uint16_t>(value);
  if (type == vUEI_INT) u.value.u32 = value;
  return withSub ? setUEI(option, subindex, &u) : setUEI(option, &u);
}

vErr EntityClass::setUEI8(uint8_t option, uint8_t value) { return _setTyped(option, vUEI_BYTE, false, 0, value); }
// With three arguments the middle one is the subindex and the last the value; the 16-bit and
// 32-bit setters follow the same order.
vErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return _setTyped(option, vUEI_BYTE, true, subindex, value);
}
vErr EntityClass::setUEI16(uint8_t option, uint16_t value) { return _setTyped(option, vUEI_SHORT, false, 0, value); }
vErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return _setTyped(option, vUEI_SHORT, true, subindex, value);
}
vErr EntityClass::setUEI32(uint8_t option, uint32_t value) { return _setTyped(option, vUEI_INT, false, 0, value); }
vErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return _setTyped(option, vUEI_INT, true, subindex, value);
}

// A null pointer is accepted only for an empty value. The bytes are not copied here, so they must
// stay valid until the call returns.
vErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  if (data == nullptr && length > 0) return vErrParam;
  uei u{};
  u.type = vUEI_BYTES;
  u.value.bytes = const_cast<uint8_t*>(data);  // only read while sending
  u.length = length;
  return setUEI(option, &u);
}

// Collects a value that may arrive in several pieces. It sends its own request instead of using
// getUEI, which looks for a streamed integer and takes a single reply. A capacity of zero is
// refused.
vErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  if (buffer == nullptr || received == nullptr || capacity == 0) return vErrParam;
  *received = 0;
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  uint8_t module = m_impl->module->getModuleAddress();
  uei u{};
  u.module = module;
  u.command = m_impl->command;
  u.option = static_cast<uint8_t>(option | vUEI_OPTION_GET);
  u.index = static_cast<uint8_t>(m_impl->index | vUEI_INDEX_REQUEST);
  u.type = vUEI_VOID;
  vErr result = link->sendUEI(u);
  if (result != vErrNone) return result;
  // Running total over all pieces. The link updates it through u.received, so it is set once
  // before the loop and must not be reset between pieces.
  uint64_t count = 0;
  u.option = option;
  u.index = m_impl->index;
  // From here u stops being the request and describes what to receive: plain option and index,
  // first sequence number, and the caller's buffer with its capacity. This has to come after
  // sendUEI, which needs the flags and the void type.
  u.sequence = 0;
  u.length = capacity;
  u.value.bytes = buffer;
  u.received = &count;
  u.type = vUEI_BYTES;
  while (true) {
    result = link->receiveUEI(module, u.command, u.option, u.index, &u, Link::UEIBytesFilter);
    *received = static_cast<size_t>(count);
    // *received was updated just above, so after a failure the caller still sees how many bytes
    // had arrived.
    if (result != vErrNone) return result;
    if (u.index & vUEI_INDEX_ERROR) return u.value.u8;
    // A piece without the continue mark is the last one; until then the loop waits for the next
    // sequence number.
    if (!u.more) return vErrNone;
    // The sequence field has seven bits: long values wrap, so they can still be received.
    u.sequence = static_cast<uint8_t>((u.sequence + 1) & 0x7F);
  }
}

// Turns a byte count into an element count in place. With unit 4, 12 bytes become 3, while 10
// bytes give vErrMemory and leave *count at 10.
vErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
  if (count == nullptr || unit == 0) return vErrParam;
  if (*count % unit != 0) return vErrMemory;
  *count /= unit;
  return vErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const vPacket* packet) {
  return vUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const vPacket* packet) {
  return vUEI_getBytesContinue(packet);
}

// Waits for a value without asking for it, for answers the module sends on its own time. It
// matches the plain option and index, as getUEI does for its reply.
vErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value) {
  if (value == nullptr) return vErrParam;
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  uei u{};
  u.module = m_impl->module->getModuleAddress();
  u.command = m_impl->command;
  u.option = option;
  u.index = m_impl->index;
  vErr result = link->receiveUEI(u.module, u.command, u.option, u.index, &u);
  if (result != vErrNone) return result;
  if (u.index & vUEI_INDEX_ERROR) return u.value.u8;
  // Only a 32-bit integer is stored; *value is otherwise left as it was, so callers should give it
  // a starting value.
  if (u.type == vUEI_INT) *value = u.value.u32;
  return vErrNone;
}

// Takes the plain option and index, so it concerns the same packets that getUEI and awaitUEI32Val
// wait for, not the acknowledgements of a set.
vErr EntityClass::drainUEI(uint8_t option) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                      m_impl->index);
}

vErr EntityClass::drainPackets(const uint8_t* prefix, uint8_t length) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->dropMatchingPackets(m_impl->module->getModuleAddress(), prefix, length);
}

// Applies to the entity and not to one option: 0xFF goes where registerOptionCallback passes a
// particular option.
vErr EntityClass::setStreamEnabled(bool enable) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index, enable);
}

// The registration is held under the module address, command, option and index, not under this
// object. Destroying the entity does not undo it.
vErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* user) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option,
                                      m_impl->index, enable, callback, user);
}

vErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = _link();
  if (link == nullptr) return vErrResource;
  return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, 0xFF,
                               m_impl->index, 0xFF, entries, capacity, count);
}

// Save, reset and load are sets on the module's store entity, told apart by option 0, 1 or 2. The
// value names the entity concerned, command in the high byte and index in the low one: command 3
// with index 2 gives 0x0302. A temporary entity carries the request, so this one keeps its own
// address.
vErr EntityClass::_storeOperation(uint8_t option) {
  if (_link() == nullptr) return vErrResource;
  EntityClass store;
  store.init(m_impl->module, cmdSTORE, 0);
  return store.setUEI32(option, static_cast<uint32_t>((m_impl->command << 8) | m_impl->index));
}

vErr EntityClass::saveEntityToStore() { return _storeOperation(0); }
vErr EntityClass::resetEntityToFactoryDefaults() { return _storeOperation(1); }
vErr EntityClass::loadEntityFromStore() { return _storeOperation(2); }

// ---------------------------------------------------------------------------------------------

void SystemClass::init(Module* module, uint8_t index) {
  // The base name is required: this two-argument init hides the inherited one with three.
  EntityClass::init(module, cmdSYSTEM, index);
}

namespace {
// getUEI32 delivers unsigned bits, so signed quantities pass through raw and are cast: 0xFFFFFF38
// becomes -200. As in sGetInto, a stale streamed value is delivered together with its code.
template <typename T>
vErr sGetSigned(EntityClass& e, uint8_t option, T* value) {
  if (value == nullptr) return vErrParam;
  uint32_t raw = 0;
  vErr result = e.getUEI32(option, &raw);
  if (result == vErrNone || result == vErrStreamStale) *value = static_cast<T>(raw);
  return result;
}
}  // namespace

// In this table a getter and setter of the same quantity share one option number, and the setter's
// width is the type put on the wire. Changing either number or width changes the protocol with the
// module.
vErr SystemClass::getModule(uint8_t* address) { return getUEI8(1, address); }
vErr SystemClass::getRouter(uint8_t* address) { return getUEI8(2, address); }
vErr SystemClass::setRouter(uint8_t address) { return setUEI8(2, address); }
vErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(3, value); }
vErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(3, value); }
vErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
vErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
vErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(6, value); }
vErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(6, value); }
vErr SystemClass::getVersion(uint32_t* version) { return getUEI32(7, version); }
vErr SystemClass::getModel(uint8_t* model) { return getUEI8(8, model); }
vErr SystemClass::getSerialNumber(uint32_t* serial) { return getUEI32(9, serial); }
// An action rather than a value, so it goes through callUEI; reset, logEvents and
// resetDeviceToFactoryDefaults work the same way.
vErr SystemClass::save() { return callUEI(10); }
vErr SystemClass::reset() { return callUEI(11); }
vErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
vErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
vErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
vErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
vErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
vErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
vErr SystemClass::routeToMe(bool on) { return setUEI8(20, on ? 1 : 0); }
vErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
vErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
vErr SystemClass::getMaximumTemperature(int32_t* value) { return sGetSigned(*this, 23, value); }
vErr SystemClass::logEvents() { return callUEI(24); }
vErr SystemClass::getUnregulatedVoltage(int32_t* value) { return sGetSigned(*this, 25, value); }
vErr SystemClass::getUnregulatedCurrent(int32_t* value) { return sGetSigned(*this, 26, value); }
vErr SystemClass::getTemperature(int32_t* value) { return sGetSigned(*this, 27, value); }
vErr SystemClass::getMinimumTemperature(int32_t* value) { return sGetSigned(*this, 28, value); }
vErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
vErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
vErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }

// count is the room in words, and *n returns the number of words received. With count 4 up to 16
// bytes are accepted, and a 12-byte reply gives *n = 3.
vErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* n) {
  if (words == nullptr || n == nullptr || count == 0) return vErrParam;
  vErr result = getUEIBytes(31, reinterpret_cast<uint8_t*>(words), count * 4, n);
  if (result != vErrNone) return result;
  // The division must come first, because vUEI_ModifyIntBuffer is given a count of words. If the
  // length is not a multiple of 4, the buffer is left unconverted and *n stays in bytes.
  result = getUEIBytesCheck(n, 4);
  if (result == vErrNone) vUEI_ModifyIntBuffer(words, *n);
  return result;
}

// Builds the wire form in a separate buffer, word i at byte 4 * i, so the caller's array is not
// altered. A count of zero sends an empty value, which setUEIBytes accepts even with a null data
// pointer.
vErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  if (words == nullptr && count > 0) return vErrParam;
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) vUEI_StoreInt(bytes.data() + 4 * i, words[i]);
  return setUEIBytes(31, bytes.data(), bytes.size());
}

// No terminating zero is added here: the text is the first *n characters of the buffer, and a
// caller wanting a C string must leave room and add it.
vErr SystemClass::getName(char* buffer, size_t capacity, size_t* n) {
  vErr result = getUEIBytes(32, reinterpret_cast<uint8_t*>(buffer), capacity, n);
  if (result != vErrNone) return result;
  return getUEIBytesCheck(n, 1);
}

// The length is explicit, so the text needs no terminating zero. A null pointer passes only with
// length 0, by the check in setUEIBytes.
vErr SystemClass::setName(const char* text, size_t length) {
  return setUEIBytes(32, reinterpret_cast<const uint8_t*>(text), length);
}

vErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
vErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
vErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
vErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
vErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
vErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
vErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(38, value); }
vErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
vErr SystemClass::getErrors(uint32_t* value) { return getUEI32(41, value); }
vErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
vErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
vErr SystemClass::getBuild(uint32_t* build) { return getUEI32(43, build); }
vErr SystemClass::getProtocolFeatures(uint32_t* features) { return getUEI32(45, features); }

// ---------------------------------------------------------------------------------------------

namespace {
// One I2C exchange: the request, then the reply that begins with the bytes already in `reply`
// (`*replyLength` of them). Its fifth byte is a status: bit 7 set carries an error in the rest.
vErr sI2CExchange(EntityClass& entity, const uint8_t* request, uint8_t length, uint8_t* reply,
                  uint8_t* replyLength) {
  vErr result = entity.sendPacket(cmdI2C, length, request);
  if (result != vErrNone) return result;
  // The same array is the prefix to match and the place for the reply, so callers must fill in its
  // first bytes and give it room for a whole packet.
  result = entity.receivePacket(reply, replyLength, reply);
  if (result != vErrNone) return result;
  // The status is the fifth byte, so a shorter reply has none to read. This also guarantees read a
  // replyLength of at least 5.
  if (*replyLength <= 4) return vErrPacket;
  // For example a status of 0x85 returns error 5.
  if (reply[4] & 0x80) return reply[4] & 0x7F;
  return vErrNone;
}
}  // namespace

void I2CClass::init(Module* module, uint8_t index) {
  EntityClass::init(module, cmdI2C, index);
}

// Kept only on this object. The module learns of it with the next write or read, each of which
// carries it as the fourth request byte.
vErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > 3) return vErrParam;
  m_speed = speed;
  return vErrNone;
}

vErr I2CClass::getSpeed(uint8_t* speed) {
  if (speed == nullptr) return vErrParam;
  *speed = m_speed;
  return vErrNone;
}

// The request is four header bytes followed by the data, so 3 data bytes make a packet of 7 and
// the limit of 23 makes one of 27.
vErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > 23) return vErrSize;
  if (length > 0 && data == nullptr) return vErrParam;
  uint8_t request[vPACKET_MAX_DATA] = {getIndex(), address, length, m_speed};
  if (length > 0) std::memcpy(request + 4, data, length);
  // Four prefix bytes are matched here, with 0 in the place where the reply to a read has its byte
  // count.
  uint8_t reply[vPACKET_MAX_DATA] = {cmdI2C, getIndex(), address, 0};
  uint8_t replyLength = 4;
  return sI2CExchange(*this, request, static_cast<uint8_t>(length + 4), reply, &replyLength);
}

// The lowest address bit marks a read, so 0x50 goes out as 0x51, and the reply is matched with
// that bit set. The reply holds command, index, address, count, status and then the data.
vErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > 23) return vErrSize;
  if (buffer == nullptr && length > 0) return vErrParam;
  uint8_t request[4] = {getIndex(), static_cast<uint8_t>(address | 1), length, m_speed};
  uint8_t reply[vPACKET_MAX_DATA] = {cmdI2C, getIndex(), static_cast<uint8_t>(address | 1)};
  // Only three bytes are matched, because the fourth is the count, which is not known until the
  // reply arrives.
  uint8_t replyLength = 3;
  vErr result = sI2CExchange(*this, request, 4, reply, &replyLength);
  if (result != vErrNone) return result;
  size_t count = reply[3];
  // Never copy more than the caller asked for, nor more than the reply holds.
  if (count > length) count = length;
  // Five bytes come before the data, and sI2CExchange has ensured they are there, so the
  // difference cannot be negative. Asked for 8 bytes, with a count of 6 in a 9-byte reply, it
  // copies 4 and leaves the rest of the buffer untouched.
  if (count > static_cast<size_t>(replyLength - 5)) count = static_cast<size_t>(replyLength - 5);
  if (count > 0) std::memcpy(buffer, reply + 5, count);
  return vErrNone;
}

// Here 1 stands where write and read put the address, and the reply must repeat it. The speed is
// not sent, but the status byte is checked as for the other exchanges.
vErr I2CClass::setPullup(bool on) {
  uint8_t request[3] = {getIndex(), 1, static_cast<uint8_t>(on ? 1 : 0)};
  uint8_t reply[vPACKET_MAX_DATA] = {cmdI2C, getIndex(), 1};
  uint8_t replyLength = 3;
  return sI2CExchange(*this, request, 3, reply, &replyLength);
}

}  // namespace Morvane::Tessellar
