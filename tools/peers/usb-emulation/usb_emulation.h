// Emulated Tessellar modules on USB, for tests and demonstrations on machines without USB hardware.
// umockdev presents each module to the real libusb (sysfs record, descriptors, device node) and
// this library answers the kernel's usbdevfs requests on the node, carrying the bulk endpoints to a
// byte stream: either code in the same process, or a simulated module reached over a local socket.
// Needs umockdev's preload library in the process (linked in, or LD_PRELOAD). Never shipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usb_emulation {

struct ModuleConfig {
  std::string serial = "40F5849A";  // serial-number string descriptor
  uint16_t vendorId = 0x24FF;
  uint16_t productId = 0x0013;      // low byte: model code
  uint16_t packetSize = 512;        // bulk wMaxPacketSize: 512 high speed, 64 full speed
  bool inOnly = false;              // vendor interface without its OUT endpoint
  bool claimedElsewhere = false;    // another program holds the interface (claim fails EBUSY)
  // The module's byte stream while the host has the interface claimed: "HOST:PORT" (TCP on
  // loopback) or "unix:PATH". Empty: bytes stay in this process (SendToHost, TakeFromHost).
  std::string connect;
  // When the simulated module hangs up on its own (a restart), the device is unplugged and
  // plugged in again, with a new device number, once the module accepts connections again.
  bool replug = false;
};

// Parses "serial=40F5849A,product=0x0013,packet=64,in-only,claimed,connect=127.0.0.1:7000,replug", one
// module per ';'-separated item. Throws std::invalid_argument with the offending item.
std::vector<ModuleConfig> ParseModuleList(const std::string& text);

class Bus;

class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleConfig& config() const { return m_config; }
  const std::string& devicePath() const { return m_devicePath; }
  bool attached() const;

  // Module side of the byte stream (when no socket is connected).
  void SendToHost(const uint8_t* data, size_t length);
  void SendToHost(const std::vector<uint8_t>& data) { SendToHost(data.data(), data.size()); }
  std::vector<uint8_t> TakeFromHost();
  // Waits until at least `count` bytes from the host are held; false on time-out.
  bool WaitFromHost(size_t count, std::chrono::milliseconds timeout);
  // Replaces the buffering of host bytes: called (outside any lock) with every OUT transfer.
  void SetHostWriteHandler(std::function<void(const uint8_t*, size_t)> handler);

  // Fault switches: the next `count` bulk transfers in that direction stall (EPIPE) or fail
  // with a protocol error (EPROTO, an I/O error to libusb).
  void StallIn(int count);
  void StallOut(int count);
  void FailIn(int count);
  void FailOut(int count);
  void FailClearHalt(bool fail);
  void SetClaimedElsewhere(bool claimed);

  // Observations.
  std::vector<size_t> OutTransferSizes() const;
  void ClearOutTransferSizes();
  int ClearHaltCount() const;
  int ClaimCount() const;
  bool Claimed() const;

 private:
  friend class Bus;
  struct Urb;
  Module(Bus& bus, const ModuleConfig& config, int number);
  bool Attach(std::string& error);
  void Detach();
  static int HandleIoctl(void* base, void* client, void* self);
  bool OnIoctl(void* client);
  static void HandleClientGone(void* base, void* client, void* self);
  void OnClientGone(void* client);
  void FillPendingLocked();
  void OpenConnection();
  void CloseConnection();
  void PeerClosed();
  void DeliverToHostSide(const uint8_t* data, size_t length);

  Bus& m_bus;
  ModuleConfig m_config;
  int m_number;
  std::string m_devicePath;
  std::string m_sysfsPath;
  void* m_ioctl = nullptr;  // UMockdevIoctlBase*

  mutable std::mutex m_lock;
  bool m_attached = false;
  bool m_claimed = false;
  std::vector<std::unique_ptr<Urb>> m_pendingIn;
  std::vector<std::unique_ptr<Urb>> m_done;
  std::vector<uint8_t> m_toHost;
  std::vector<uint8_t> m_fromHost;
  std::function<void(const uint8_t*, size_t)> m_hostWriteHandler;
  int m_stallIn = 0, m_stallOut = 0, m_failIn = 0, m_failOut = 0;
  bool m_failClearHalt = false;
  std::vector<size_t> m_outSizes;
  int m_clearHalts = 0;
  int m_claims = 0;

  std::mutex m_connectionLock;  // serialises open/close of the socket and its reader
  int m_socket = -1;
  std::unique_ptr<class ConnectionReader> m_reader;
};

// One umockdev testbed: the emulated USB bus of this process. Create at most one per process.
class Bus {
 public:
  Bus();
  // Plugs modules into a testbed that another part of the process made (a UMockdevTestbed*),
  // which stays that part's to free.
  explicit Bus(void* testbed);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Plugs a module in; it gets the next device number on bus 1 (never reused, like a real
  // re-enumeration). Throws std::runtime_error when umockdev refuses the device.
  Module& Add(const ModuleConfig& config);
  // Unplugs it: it vanishes from enumeration and every further request on an open handle fails
  // with ENODEV. The object stays valid until the bus is destroyed.
  void Remove(Module& module);
  std::string RootDirectory() const;

 private:
  friend class Module;
  void RequestReplug(Module& module);
  void ReplugWorker();

  void* m_testbed;  // UMockdevTestbed*
  bool m_ownsTestbed = true;
  std::mutex m_modulesLock;
  std::vector<std::unique_ptr<Module>> m_modules;
  int m_nextNumber = 2;

  std::mutex m_replugLock;
  std::condition_variable m_replugWake;
  std::vector<Module*> m_replugQueue;
  bool m_stopping = false;
  std::thread m_replugThread;
};

}  // namespace usb_emulation
