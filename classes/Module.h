// One Tessellar module: its link, its address on the module network, and the ways to reach it
// (by transport and serial number, from a link specifier, or through a router's link).
#pragma once

#include <cstdint>
#include <memory>

#include "classes/Link.h"

namespace Morvane::Tessellar {

class Module {
 public:
  Module(uint8_t address, uint8_t model);
  Module(uint8_t address, bool networking, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  vErr connect(linkType type, unsigned serial);
  vErr discoverAndConnect(linkType type, unsigned serial);
  vErr connectFromSpec(linkSpec spec);
  vErr connectThroughLinkModule(Module* router);
  vErr reconnect();
  bool isConnected();
  uint32_t getStatus();
  vErr disconnect();

  uint8_t getModuleAddress();
  void setModuleAddress(uint8_t address);
  vErr getLinkSpecifier(linkSpec* spec);
  vErr getConfig(vEtherConfig* config);
  vErr setConfig(vEtherConfig config);
  Link* getLink();
  void setNetworkingMode(bool networking);

  // Queries on command 73.
  vErr getBuild(uint32_t* build);
  vErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  vErr classQuantity(uint8_t entityClass, uint8_t* count);
  vErr subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count);
  vErr entityGroup(uint8_t entityClass, uint8_t subclass, uint8_t* group);

  // Echo test on command 23.
  vErr debug(const uint8_t* data, uint8_t length);

  vErr enablePacketLog(const char* path);
  vErr disablePacketLog();

 private:
  vErr _autoNetwork();
  vErr _subclassQuery(uint8_t code, uint8_t entityClass, uint8_t subclass, uint8_t* answer);
  vErr _query(const uint8_t* request, uint8_t length, const uint8_t* prefix, uint8_t prefixLength,
              uint8_t* reply, uint8_t* replyLength);

  std::unique_ptr<Link> m_link;
  uint8_t m_address;
  bool m_networking;
  uint8_t m_model;
};

}  // namespace Morvane::Tessellar
