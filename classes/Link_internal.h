// The private part of Link, shared by its implementation files: Link.cpp (connection and
// exchanges), LinkStreams.cpp (streamed values and their callback thread) and LinkServices.cpp
// (store slots, factory data and the packet log). Not for other folders.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "classes/Link.h"
#include "classes/LocklessQueue_internal.h"
#include "common/vlink.h"

namespace Morvane::Tessellar {

// How long an exchange waits for its reply unless it names another time-out.
inline constexpr uint64_t kReplyTimeoutMs = 1000;
inline constexpr uint16_t kAsyncSlots = 500;

struct StreamEntry {
  uint64_t key = 0;
  uint8_t fresh = 0;
  StreamCallback callback = nullptr;
  void* user = nullptr;
  uint32_t value = 0;
};

struct asyncPacket {
  StreamCallback callback = nullptr;
  void* user = nullptr;
  vPacket* packet = nullptr;  // owned copy
};

struct Link::impl {
  Link* owner = nullptr;
  uint32_t linkId = 0;
  vLogger* packetLogger = nullptr;
  vEtherConfig config{};
  std::map<uint64_t, StreamEntry> streams;
  std::unique_ptr<std::thread> asyncThread;
  LocklessQueue_SPSC<asyncPacket, kAsyncSlots> asyncQueue;
  std::promise<void> stopSignal;
  std::mutex streamMutex;
  std::string name;
  std::unique_ptr<linkSpec> spec;
  // The specifier of the sharing server this link made, if any.
  std::unique_ptr<linkSpec> shared;
  // Which link the stream filter was installed on (0 = not installed).
  uint32_t filterLinkId = 0;

  vErr createLink();
  vErr connectHelper();
  vErr waitForLink(int rounds);
  vErr findAndConnect(linkType type, unsigned serial, uint8_t model);
  void installStreamFilter(bool install);
  void startAsync();
  void stopAsync();
  void asyncLoop(std::shared_future<void> stop);
  bool onStreamPacket(const vPacket* packet);
  vErr slotExchange(uint8_t module, const uint8_t* request, uint8_t length, uint8_t matchLength,
                    uint8_t* reply, uint8_t* replyLength, uint64_t timeoutMs);
  vErr factoryExchange(uint8_t module, const uint8_t* request, uint8_t length, uint8_t* reply,
                       uint8_t* replyLength);
};

}  // namespace Morvane::Tessellar
