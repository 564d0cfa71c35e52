// The host side of the firmware-upgrade protocol on command 95: announce, prepare, transfer in
// data packets or as one UEI bytes value, check the byte sum, write, start the loader, reboot.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "classes/Entity.h"

enum : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,
  val_UPGRADE_DATA_UEI = 10,
};

// Where an upgrade stands, for whoever shows it: the entity itself draws nothing.
struct UpgradeProgress {
  enum class Phase : uint8_t {
    Firmware,  // one firmware block: done and total are bytes of the block, address included
    Reboot,    // waiting for the link to drop: done is the milliseconds waited, total 0
  };
  enum class Stage : uint8_t { Begin, Step, End };
  Phase phase;
  Stage stage;
  uint64_t done;
  uint64_t total;
};
using UpgradeProgressCallback = std::function<void(const UpgradeProgress&)>;

class UpdaterEntity : public Morvane::Tessellar::EntityClass {
 public:
  // How often one data chunk goes out while the module keeps confirming another count.
  static constexpr int kMaxChunkSends = 10;

  UpdaterEntity() = default;
  ~UpdaterEntity() override = default;

  void init(Morvane::Tessellar::Module* module, uint8_t index, bool validate, bool throughRouter);
  vErr LoaderInit();
  vErr TransferPrepare(const uint8_t* block, unsigned length, uint8_t flags, uint16_t& blockSize);
  vErr LoaderTransfer(const uint8_t* block, unsigned length);
  vErr LoaderStart();
  vErr CheckUEIDataSupport();
  vErr CheckPooledPacketsSupport();
  vErr FirmwareTransfer(const uint8_t* block, unsigned length, uint16_t blockSize);
  vErr FirmwareWrite(unsigned count);
  // Waits for the link to drop (not through a router), at most ModuleWaits::RebootDropMs().
  vErr LoaderReboot();

  // Told of the firmware transfer and the reboot wait as they go; none by default.
  void setProgress(UpgradeProgressCallback progress) { m_progress = std::move(progress); }
  // Asked between the pieces of a transfer and during the waits: true ends the step with
  // vErrCancel at the next piece, never inside one. None by default.
  void setCancel(std::function<bool()> cancel) { m_cancel = std::move(cancel); }

  bool usesUEIData() const { return useUEIData; }
  // Pause between reconnection attempts when LoaderStart loses the module.
  void setReconnectDelay(unsigned delayMs) { m_reconnectDelayMs = delayMs; }

 private:
  using EntityClass::init;
  vErr _block_transfer(const uint8_t* image, unsigned size, unsigned& blocks);
  vErr _block_transfer_uei_helper(const uint8_t* image, unsigned size, unsigned& blocks, unsigned& sum);
  vErr _reconnect(unsigned delayMs);
  vErr _request(uint8_t sub, const uint8_t* extra, uint8_t extraLength);
  vErr _reply(uint8_t sub, uint8_t* reply, uint8_t* length);
  // A request and its reply (`replySub` is the answer's kind). `sent` tells a request that did
  // not go out (logged under `name`) from a reply that did not come.
  struct Exchange {
    vErr result = vErrNone;
    bool sent = false;
  };
  Exchange _exchange(const char* name, uint8_t sub, const uint8_t* extra, uint8_t extraLength, uint8_t replySub,
                     uint8_t* reply, uint8_t* length);
  vErr _dropStaleReplies();
  void _report(UpgradeProgress::Phase phase, UpgradeProgress::Stage stage, uint64_t done, uint64_t total) const;

  Morvane::Tessellar::Module* module = nullptr;
  bool validate = true;
  bool throughRouter = false;
  bool useUEIData = false;
  unsigned m_reconnectDelayMs = 500;
  // A reply that did not come in time may still come, and would be taken for the answer to the
  // next request; the next request first waits for the module to catch up (_dropStaleReplies),
  // and is not sent while it has not.
  bool m_replyMissed = false;
  uint8_t m_markerCount = 0;
  UpgradeProgressCallback m_progress;
  std::function<bool()> m_cancel;
  bool _cancelled() const { return m_cancel && m_cancel(); }
};
