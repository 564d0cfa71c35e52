// The link record shared by the link table and the link's reader and writer threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/vlink.h"

#define vLINK_CHECK 0xCEED

struct vLink {
  uint16_t tag = 0;
  uint32_t id = 0;
  std::atomic<uint8_t> running{0};
  // Written by the API and the reader, polled by everyone.
  std::atomic<uint32_t> status{kLinkStatusInvalid};
  std::atomic<uint64_t> inbound{0};
  vPacket* assembly = nullptr;  // the reader's alone while it runs
  std::atomic<uint64_t> outbound{0};
  std::thread reader;
  std::thread writer;
  std::atomic<uint8_t> readerStarted{0};
  std::atomic<uint8_t> writerStarted{0};
  vStream* stream = nullptr;
  std::atomic<uint32_t> heartbeatState{0};
  std::atomic<uint32_t> syncState{kSyncStateSynced};
  std::atomic<uint8_t> syncAddress{0};
  std::mutex packetLogLock;  // guards packetLog, packetLogSize, packetLogEnabled
  vPacketLog* packetLog = nullptr;
  uint32_t packetLogSize = 0;
  bool packetLogEnabled = false;
  std::mutex filterLock;  // guards userFilter and filterReference
  vPacketFilter userFilter = nullptr;
  void* filterReference = nullptr;
  std::atomic<uint8_t> pooled{0};
};

// The reader and writer thread procedures.
void sInPipeProcess(vLink* link);
void sOutPipeProcess(vLink* link);
// Records wire bytes in the link's packet log when it has an enabled one.
void sLinkLogPacket(vLink* link, uint8_t direction, const vPacket* packet);
