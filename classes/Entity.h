// Entities inside a module: a command code (the entity's class) and an index, bound to a Module,
// turning named operations into UEI or raw packet exchanges on the module's link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "classes/Link.h"
#include "classes/Module.h"

namespace Morvane::Tessellar {

// Gives a command code and index on a Module a set of typed calls, so that a subclass only has to
// name its operations. The option calls take neither module nor index, so init, which supplies
// them, has to run first. Access widens in steps: whole packets, then a uei passed by pointer,
// then 8, 16 and 32-bit values with an overload for a subindex, then byte arrays. SystemClass and
// I2CClass build on this, each with an init that leaves out the command code.
class EntityClass {
 public:
  struct impl;

  EntityClass();
  // Virtual because other entity classes derive from this one and may be destroyed through an
  // EntityClass pointer. The body has to be defined where impl is complete, since the unique_ptr
  // deletes it there.
  virtual ~EntityClass();
  // Declaring the copy operations also suppresses the implicit moves, so neither an entity nor a
  // class derived from it can be copied or moved. Hold entities in place and pass them by pointer
  // or reference.
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex();
  uint8_t getCommand();
  Module* getModule();

  vErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  vErr receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* buffer);

  vErr getUEI(uint8_t option, uei* u);
  vErr setUEI(uint8_t option, uei* u);
  vErr setUEI(uint8_t option, uint8_t subindex, uei* u);
  vErr callUEI(uint8_t option);

  vErr getUEI8(uint8_t option, uint8_t* value);
  vErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  vErr getUEI16(uint8_t option, uint16_t* value);
  vErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  vErr getUEI32(uint8_t option, uint32_t* value);
  vErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  vErr setUEI8(uint8_t option, uint8_t value);
  vErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  vErr setUEI16(uint8_t option, uint16_t value);
  vErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  vErr setUEI32(uint8_t option, uint32_t value);
  vErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  vErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
  vErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
  static vErr getUEIBytesCheck(size_t* count, size_t unit);
  // Static because the packet alone is enough: Link::sendUEI puts the counter in the low seven
  // bits of the last data byte and the continue flag in the top bit of that same byte.
  static uint8_t getUEIBytesSequence(const vPacket* packet);
  static uint8_t getUEIBytesContinue(const vPacket* packet);

  vErr awaitUEI32Val(uint8_t option, uint32_t* value);
  vErr drainUEI(uint8_t option);
  // Removes queued packets from this entity's module that begin with the prefix bytes.
  vErr drainPackets(const uint8_t* prefix, uint8_t length);

  vErr setStreamEnabled(bool enable);
  vErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* user);
  vErr getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count);

  vErr saveEntityToStore();
  vErr resetEntityToFactoryDefaults();
  vErr loadEntityFromStore();

 protected:
  Link* _link();

 private:
  // The separate withSub flag is needed because every uint8_t, 0 included, can be a real subindex,
  // which leaves no spare value for "none".
  vErr _getTyped(uint8_t option, vUEIType type, bool withSub, uint8_t subindex, uei* u);
  vErr _setTyped(uint8_t option, vUEIType type, bool withSub, uint8_t subindex, uint32_t value);
  vErr _storeOperation(uint8_t option);

  std::unique_ptr<impl> m_impl;
};

// The private using-declaration at the end keeps callers from passing another command code through
// a SystemClass. Results come back through pointers because the return value is taken by the error
// code.
class SystemClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);

  // This name hides EntityClass::getModule(), so code holding a SystemClass must write
  // EntityClass::getModule() to get the Module pointer.
  vErr getModule(uint8_t* address);
  vErr getRouter(uint8_t* address);
  vErr setRouter(uint8_t address);
  vErr getHBInterval(uint8_t* value);
  vErr setHBInterval(uint8_t value);
  vErr getLED(uint8_t* value);
  vErr setLED(uint8_t value);
  vErr getBootSlot(uint8_t* value);
  vErr setBootSlot(uint8_t value);
  vErr getVersion(uint32_t* version);
  vErr getModel(uint8_t* model);
  vErr getSerialNumber(uint32_t* serial);
  vErr save();
  vErr reset();
  vErr getInputVoltage(uint32_t* value);
  vErr getModuleHardwareOffset(uint8_t* value);
  vErr getModuleBaseAddress(uint8_t* value);
  vErr getModuleSoftwareOffset(uint8_t* value);
  vErr setModuleSoftwareOffset(uint8_t value);
  vErr getRouterAddressSetting(uint8_t* value);
  vErr routeToMe(bool on);
  vErr getInputCurrent(uint32_t* value);
  vErr getUptime(uint32_t* value);
  vErr getMaximumTemperature(int32_t* value);
  vErr logEvents();
  vErr getUnregulatedVoltage(int32_t* value);
  vErr getUnregulatedCurrent(int32_t* value);
  vErr getTemperature(int32_t* value);
  vErr getMinimumTemperature(int32_t* value);
  vErr getInputPowerSource(uint8_t* value);
  vErr getInputPowerBehavior(uint8_t* value);
  vErr setInputPowerBehavior(uint8_t value);
  vErr getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* n);
  vErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  vErr getName(char* buffer, size_t capacity, size_t* n);
  vErr setName(const char* text, size_t length);
  vErr getPowerLimit(uint32_t* value);
  vErr getPowerLimitMax(uint32_t* value);
  vErr setPowerLimitMax(uint32_t value);
  vErr getPowerLimitState(uint32_t* value);
  vErr resetDeviceToFactoryDefaults();
  vErr getLinkInterface(uint8_t* value);
  vErr setLinkInterface(uint8_t value);
  vErr getHardwareVersion(uint32_t* value);
  vErr getErrors(uint32_t* value);
  vErr getLEDMaxBrightness(uint8_t* value);
  vErr setLEDMaxBrightness(uint8_t value);
  vErr getBuild(uint32_t* build);
  vErr getProtocolFeatures(uint32_t* features);

 private:
  using EntityClass::init;
};

// Transfer lengths are uint8_t, so one read or write call can name at most 255 bytes.
class I2CClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);
  vErr setSpeed(uint8_t speed);
  vErr getSpeed(uint8_t* speed);
  vErr write(uint8_t address, uint8_t length, const uint8_t* data);
  vErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  vErr setPullup(bool on);

 private:
  using EntityClass::init;
  uint8_t m_speed = 0;
};

}  // namespace Morvane::Tessellar
