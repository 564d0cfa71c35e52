/*
 * Answers the command packets of one simulated module. Install registers a handler per command and
 * a poller for streamed samples; a handler reads the request bytes and appends its answers to the
 * reply list. System options, streams and stores share one table-driven request parser, while
 * queries, slots, factory data, I2C and upgrades decode layouts of their own. The handlers and the
 * poller work on common state under one lock. An upgrade runs in two rounds: init and the loader's
 * blocks, then load, the firmware's blocks with a write after each, and reboot.
 */
#include "sim_entities.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/vdefs.h"
#include "sim_digest.h"

namespace tessellar_sim {

namespace {

// The first data byte of a request and of its replies. A new command needs a binding in Install
// and an entry in KnownClass, or queries will deny that it exists.
enum : uint8_t {
  kSystem = 3,
  kSlot = 4,
  kI2C = 8,
  kQuery = 73,
  kStore = 92,
  kStream = 93,
  kFactory = 94,
  kUpgrade = 95,
};

// Result codes the module answers with (same numbering as the host's).
enum : uint8_t {
  kErrMemory = 1,
  kErrParam = 2,
  kErrNotFound = 3,
  kErrIO = 6,
  kErrMode = 7,
  kErrSize = 14,
  kErrOverrun = 15,
  kErrPacket = 24,
  kErrIndexRange = 26,
  kErrInvalidEntity = 28,
  kErrInvalidOption = 29,
};

// Decides how ValueReply lays out a value: nothing, 1, 2 or 4 bytes, or a string of bytes cut into
// pieces. For a set, HandleUEI only asks whether the type is kBytes; numbers take their width from
// the packet length.
enum ValueType : uint8_t { kVoid = 0, kByte = 1, kShort = 2, kInt = 4, kBytes = 5 };

// High byte first: 0x12345678 is appended as 12 34 56 78.
void sPutInt(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The counterpart of sPutInt. It reads four bytes unchecked, so the caller must have tested the
// packet length. The widening to uint32_t before the shift keeps a top byte of 0x80 or more out of
// the sign bit of an int.
uint32_t sGetInt(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One row of an option table. HandleUEI refuses a get or set whose function is empty with
// kErrInvalidOption. The functions run with m_lock held and must not take it again.
struct OptionDef {
  ValueType type = kVoid;
  // Get: fills the value (or bytes); absent when the option cannot be read.
  std::function<void(uint8_t sub, uint32_t& value, std::vector<uint8_t>& bytes)> get;
  // Set (or call): returns 0 or an error code; absent when the option cannot be written.
  std::function<uint8_t(uint32_t value, const std::vector<uint8_t>& bytes)> set;
};

// The state of one module. Its tables and callbacks hold pointers to the object itself, so it must
// stay where it was built and outlive their use.
class Entities {
 public:
  // The identity is copied into fields of its own because an upgrade changes some of them: load
  // may replace the serial number, reboot the version. The body reads m_options, since the
  // parameter has been moved from.
  Entities(Module& module, EntityOptions options) : m_module(module), m_options(std::move(options)) {
    const ModuleIdentity& id = module.identity();
    m_address = id.address;
    m_serial = id.serialNumber;
    m_model = id.model;
    m_version = id.firmwareVersion;
    m_name.assign(id.name.begin(), id.name.end());
    // A module that is not behind a router names itself as its router.
    m_router = m_options.routerAddress != 0 ? m_options.routerAddress : id.address;
    m_started = std::chrono::steady_clock::now();
    m_inLoader = m_options.upgrade.startInLoader;
    // Twelve bytes under code 1, so that a read of factory data finds something before a first
    // write.
    m_factory[1] = std::vector<uint8_t>{'F', 'A', 'C', 'T', 'O', 'R', 'Y', '-', 'D', 'A', 'T', 'A'};
    BuildSystemTable();
  }

  // Separate from the constructor, so that callbacks are handed out only once the object is
  // complete. They capture a bare this; AttachEntities sees to the lifetime.
  void Install() {
    // Wraps a member function in a callback of the form the module takes.
    auto bind = [this](uint8_t command, void (Entities::*method)(const Packet&, std::vector<Packet>&)) {
      m_module.SetCommandHandler(command, [this, method](const Packet& request, std::vector<Packet>& replies) {
        (this->*method)(request, replies);
      });
    };
    bind(kSystem, &Entities::OnSystem);
    bind(kQuery, &Entities::OnQuery);
    bind(kStream, &Entities::OnStream);
    bind(kStore, &Entities::OnStore);
    bind(kSlot, &Entities::OnSlot);
    bind(kFactory, &Entities::OnFactory);
    bind(kUpgrade, &Entities::OnUpgrade);
    // KnownClass makes the same distinction, so a module that is no router neither handles I2C nor
    // claims to.
    if (m_options.isRouter) bind(kI2C, &Entities::OnI2C);
    m_module.SetPoller([this](std::vector<Packet>& out) { return Poll(out); });
  }

 private:
  // ------------------------------------------------------------------------------------------
  // UEI plumbing

  Packet Reply(std::vector<uint8_t> data) {
    return Packet{m_address, std::move(data)};
  }

  // The third byte holds the index in its low five bits and the error mark in bit 7, so index 0
  // becomes 0x80. The option byte goes out as given: for a refused set the caller has already
  // added 0xC0.
  Packet ErrorReply(uint8_t command, uint8_t option, uint8_t index, uint8_t code) {
    return Reply({command, option, static_cast<uint8_t>((index & 0x1F) | 0x80), code});
  }

  void ValueReply(uint8_t command, uint8_t option, uint8_t index, ValueType type, uint32_t value,
                  const std::vector<uint8_t>& bytes, std::vector<Packet>& replies) {
    std::vector<uint8_t> head{command, option, static_cast<uint8_t>(index & 0x1F)};
    switch (type) {
      case kVoid:
        replies.push_back(Reply(head));
        return;
      case kByte:
        head.push_back(static_cast<uint8_t>(value));
        replies.push_back(Reply(head));
        return;
      case kShort:
        head.push_back(static_cast<uint8_t>(value >> 8));
        head.push_back(static_cast<uint8_t>(value));
        replies.push_back(Reply(head));
        return;
      case kInt:
        sPutInt(head, value);
        replies.push_back(Reply(head));
        return;
      // Cuts the value into pieces of at most 24 bytes, each followed by a byte with the "more"
      // flag in bit 7 and a counter below it. 60 bytes go out as 24, 24 and 12 with the trailers
      // 0x80, 0x81 and 0x02. An empty value still yields one packet, with trailer 0x00, because
      // the loop tests at its end.
      case kBytes: {
        size_t offset = 0;
        uint8_t sequence = 0;
        bool more = false;
        do {
          size_t chunk = std::min<size_t>(bytes.size() - offset, 24);
          more = offset + chunk < bytes.size();
          std::vector<uint8_t> data = head;
          data.insert(data.end(), bytes.begin() + static_cast<long>(offset),
                      bytes.begin() + static_cast<long>(offset + chunk));
          // The counter has seven bits, so 127 is followed by 0 in a long value; the receiving
          // side in HandleUEI counts the same way.
          data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F)));
          replies.push_back(Reply(data));
          offset += chunk;
          ++sequence;
        } while (more);
        return;
      }
    }
  }

  // A UEI request against a table of options. Returns false when the packet is not a UEI request.
  void HandleUEI(const Packet& request, std::vector<Packet>& replies, std::map<uint8_t, OptionDef>& table) {
    const auto& d = request.data;
    // Too short to hold command, option and index; it gets no reply.
    if (d.size() < 3) return;
    uint8_t command = d[0];
    uint8_t option = d[1] & 0x3F;
    uint8_t index = d[2] & 0x1F;
    // The two top bits of the option byte tell the operation: 0x47 gets option 7, 0x8A sets option
    // 10. The other two combinations are ignored.
    bool get = (d[1] & 0xC0) == 0x40;
    bool set = (d[1] & 0xC0) == 0x80;
    if (!get && !set) return;
    // The answer to a set carries both top bits, so 0x8A is answered with 0xCA, while the answer
    // to a get carries the bare option number.
    uint8_t replyOption = get ? option : static_cast<uint8_t>(option | 0xC0);
    auto found = table.find(option);
    if (found == table.end() || (get && !found->second.get) || (set && !found->second.set)) {
      replies.push_back(ErrorReply(command, replyOption, index, kErrInvalidOption));
      return;
    }
    // These entities have a single instance, index 0.
    if (index != 0) {
      replies.push_back(ErrorReply(command, replyOption, index, kErrIndexRange));
      return;
    }
    OptionDef& def = found->second;
    if (get) {
      uint32_t value = 0;
      std::vector<uint8_t> bytes;
      // An optional fourth byte chooses a part of the value; of the options here, only the
      // identifier (39) looks at it.
      uint8_t sub = d.size() >= 4 ? d[3] : 0;
      def.get(sub, value, bytes);
      ValueReply(command, option, index, def.type, value, bytes, replies);
      return;
    }
    if (def.type == kBytes) {
      // A piece needs at least its trailing sequence byte.
      if (d.size() < 4) {
        replies.push_back(ErrorReply(command, replyOption, index, kErrPacket));
        return;
      }
      // Pieces are collected per command and option, so values for two options may arrive
      // interleaved without mixing.
      uint16_t key = static_cast<uint16_t>((command << 8) | option);
      uint8_t sequenceByte = d.back();
      uint8_t sequence = sequenceByte & 0x7F;
      auto& pending = m_pendingBytes[key];
      // Sequence 0 starts a value, unless it is the wrap of the 7-bit counter in a long one.
      if (sequence == 0 && (!pending.active || pending.expected != 0)) pending = PendingBytes{};
      if (!pending.active && sequence != 0) return;  // the rest of a value already refused
      // A gap spoils the whole value: one error goes out, and the rest is ignored until a piece
      // with sequence 0 starts anew. Expecting 2 and getting 3 is such a case.
      if (sequence != pending.expected) {
        pending.active = false;
        replies.push_back(ErrorReply(command, replyOption, index, kErrPacket));
        return;
      }
      pending.active = true;
      // The data lies between the three head bytes and the trailer; a packet of four bytes adds
      // nothing, which allows an empty value.
      pending.bytes.insert(pending.bytes.end(), d.begin() + 3, d.end() - 1);
      pending.expected = static_cast<uint8_t>((sequence + 1) & 0x7F);
      if (sequenceByte & 0x80) return;  // more to come
      // The collecting state is reset before the setter runs, so the next value starts afresh
      // whether this one is accepted or refused. Only the last piece gets an answer.
      std::vector<uint8_t> value = std::move(pending.bytes);
      pending = PendingBytes{};
      uint8_t code = def.set(0, value);
      replies.push_back(code ? ErrorReply(command, replyOption, index, code)
                             : Reply({command, replyOption, index}));
      return;
    }
    uint32_t value = 0;
    // The packet length gives the width: one, two or four bytes after the head. 0x01 0x2C becomes
    // 300. With any other length, such as a call without a value, it stays 0.
    if (d.size() == 4) value = d[3];
    if (d.size() == 5) value = static_cast<uint32_t>((d[3] << 8) | d[4]);
    if (d.size() == 7) value = sGetInt(&d[3]);
    uint8_t code = def.set(value, {});
    replies.push_back(code ? ErrorReply(command, replyOption, index, code) : Reply({command, replyOption, index}));
  }

  // ------------------------------------------------------------------------------------------
  // System entity

  OptionDef Byte(uint8_t* field, bool settable) {
    // Reads and writes the field through a pointer into this object. A set keeps the low eight
    // bits, so 300 is stored as 44.
    OptionDef def;
    def.type = kByte;
    def.get = [field](uint8_t, uint32_t& v, std::vector<uint8_t>&) { v = *field; };
    if (settable) def.set = [field](uint32_t v, const std::vector<uint8_t>&) -> uint8_t {
      *field = static_cast<uint8_t>(v);
      return 0;
    };
    return def;
  }
  // The getter runs at each request, so values that change later, such as the version, are read
  // fresh.
  OptionDef Int(std::function<uint32_t()> get) {
    OptionDef def;
    def.type = kInt;
    def.get = [get](uint8_t, uint32_t& v, std::vector<uint8_t>&) { v = get(); };
    return def;
  }
  // An option that can be triggered but not read: it leaves a line in the event log and changes no
  // state.
  OptionDef Call(const std::string& what) {
    OptionDef def;
    def.type = kVoid;
    def.set = [this, what](uint32_t, const std::vector<uint8_t>&) -> uint8_t {
      Say(what);
      return 0;
    };
    return def;
  }

  // The keys are option numbers. Numbers left out, such as 5 or 36, are answered with
  // kErrInvalidOption.
  void BuildSystemTable() {
    auto& t = m_system;
    t[1] = Byte(&m_address, false);
    t[2] = Byte(&m_router, true);
    t[3] = Byte(&m_hbInterval, true);
    t[4] = Byte(&m_led, true);
    t[6] = Byte(&m_bootSlot, true);
    t[7] = Int([this] { return m_version; });
    t[8] = Byte(&m_model, false);
    t[9] = Int([this] { return m_serial; });
    t[10] = Call("settings saved");
    t[11] = Call("reset requested");
    t[12] = Int([] { return 12000u; });
    t[13] = Byte(&m_hardwareOffset, false);
    t[14] = Byte(&m_baseAddress, false);
    t[15] = Byte(&m_softwareOffset, true);
    t[16] = Byte(&m_routerSetting, false);
    // Can be set but not read. The flag lives in the module, outside the entities' own state.
    OptionDef route;
    route.type = kByte;
    route.set = [this](uint32_t v, const std::vector<uint8_t>&) -> uint8_t {
      m_module.routeToMe = v != 0;
      Say(std::string("route to me ") + (v ? "on" : "off"));
      return 0;
    };
    t[20] = route;
    t[21] = Int([] { return 250u; });
    // Whole seconds since this object was built; a simulated reboot does not restart the count.
    t[22] = Int([this] {
      return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - m_started).count());
    });
    t[23] = Int([] { return static_cast<uint32_t>(61); });
    t[24] = Call("events logged");
    // Negative readings travel as two's complement: -5 goes out as 0xFFFFFFFB.
    t[25] = Int([] { return static_cast<uint32_t>(-5); });
    t[26] = Int([] { return static_cast<uint32_t>(-120); });
    t[27] = Int([] { return static_cast<uint32_t>(-7); });
    t[28] = Int([] { return static_cast<uint32_t>(-20); });
    t[29] = Byte(&m_powerSource, false);
    t[30] = Byte(&m_powerBehavior, true);
    OptionDef config;
    config.type = kBytes;
    config.get = [this](uint8_t, uint32_t&, std::vector<uint8_t>& b) { b = m_powerConfig; };
    config.set = [this](uint32_t, const std::vector<uint8_t>& b) -> uint8_t {
      // The value must be made of whole four-byte groups; otherwise the old one stays. An empty
      // value passes.
      if (b.size() % 4 != 0) return kErrSize;
      m_powerConfig = b;
      return 0;
    };
    t[31] = config;
    OptionDef name;
    name.type = kBytes;
    name.get = [this](uint8_t, uint32_t&, std::vector<uint8_t>& b) { b = m_name; };
    name.set = [this](uint32_t, const std::vector<uint8_t>& b) -> uint8_t {
      // A name of the full 8192 bytes reads back in 342 packets, so the sequence counter wraps
      // twice on the way.
      if (b.size() > 8192) return kErrSize;
      m_name = b;
      return 0;
    };
    t[32] = name;
    t[33] = Int([] { return 5000u; });
    OptionDef limit;
    limit.type = kInt;
    limit.get = [this](uint8_t, uint32_t& v, std::vector<uint8_t>&) { v = m_powerLimitMax; };
    limit.set = [this](uint32_t v, const std::vector<uint8_t>&) -> uint8_t {
      m_powerLimitMax = v;
      return 0;
    };
    t[34] = limit;
    t[35] = Int([] { return 0u; });
    t[37] = Call("factory defaults restored");
    t[38] = Byte(&m_linkInterface, true);
    OptionDef identifier;
    identifier.type = kInt;
    identifier.get = [this](uint8_t sub, uint32_t& v, std::vector<uint8_t>&) {
      // The sub byte chooses one of four words; 4 and above read as 0 and not as an error.
      v = sub < 4 ? m_options.identifier[sub] : 0;
    };
    t[39] = identifier;
    t[40] = Int([] { return 0x00030001u; });
    t[41] = Int([] { return 0u; });
    t[42] = Byte(&m_ledMax, true);
    // Read through this because a reboot into a new image may change the build number.
    t[43] = Int([this] { return m_options.build; });
    t[45] = Int([this] { return m_options.pooledPackets ? 0x80000001u : 0x00000001u; });
  }

  void OnSystem(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    HandleUEI(request, replies, m_system);
  }

  // ------------------------------------------------------------------------------------------
  // Queries

  bool KnownClass(uint8_t command) {
    return command == kSystem || command == kSlot || command == kQuery || command == kStore ||
           command == kStream || command == kFactory || command == kUpgrade || (command == kI2C && m_options.isRouter);
  }

  // Returns 0 when the option supports what flags asks for, else the error code. The flags use the
  // bits of the option byte, 0x40 for get and 0x80 for set, and both may be asked at once.
  uint8_t HasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    if (!KnownClass(command)) return kErrInvalidEntity;
    if (index != 0) return kErrIndexRange;
    bool wantGet = flags & 0x40, wantSet = flags & 0x80;
    // System options are looked up in the live table. The rules for the other commands are written
    // out below, since the stream and store tables stay empty until their first request; a change
    // to those tables has to be repeated here.
    if (command == kSystem) {
      auto found = m_system.find(option);
      if (found == m_system.end()) return kErrInvalidOption;
      if ((wantGet && !found->second.get) || (wantSet && !found->second.set)) return kErrInvalidOption;
      return 0;
    }
    if (command == kUpgrade) return (option == 10 && m_options.upgrade.ueiData && !wantGet) ? 0 : kErrInvalidOption;
    if (command == kStream) return (option == 1 || (option == 2 && !wantGet)) ? 0 : kErrInvalidOption;
    if (command == kStore) return (option <= 2 && !wantGet) ? 0 : kErrInvalidOption;
    return kErrInvalidOption;
  }

  void OnQuery(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    const auto& d = request.data;
    if (d.size() < 2) return;
    switch (d[1]) {
      case 0xFF: {
        std::vector<uint8_t> data{kQuery, 0xFF};
        sPutInt(data, m_options.build);
        replies.push_back(Reply(data));
        return;
      }
      case 0xFE: {  // digest of the firmware held, high word first
        // Covers the firmware written so far, not the loader and not bytes still waiting for a
        // write. With no firmware held it is kDigestSeed and the size is 0.
        uint64_t digest = FirmwareDigest();
        std::vector<uint8_t> data{kQuery, 0xFE};
        sPutInt(data, static_cast<uint32_t>(digest >> 32));
        sPutInt(data, static_cast<uint32_t>(digest));
        sPutInt(data, static_cast<uint32_t>(FirmwareSize()));
        replies.push_back(Reply(data));
        return;
      }
      case 1:
        if (d.size() < 6) return;
        // Echoes command, option and index and adds the result code, so the host can match the
        // answer to its question.
        replies.push_back(Reply({kQuery, 1, d[2], d[3], d[4], HasUEI(d[2], d[3], d[4], d[5])}));
        return;
      case 4:
        if (d.size() < 3) return;
        replies.push_back(Reply({kQuery, 4, d[2], static_cast<uint8_t>(KnownClass(d[2]) ? 1 : 0)}));
        return;
      case 5:
        if (d.size() < 4) return;
        replies.push_back(Reply({kQuery, 5, d[2], d[3], static_cast<uint8_t>(KnownClass(d[2]) && d[3] == 0 ? 1 : 0)}));
        return;
      case 6:
        if (d.size() < 4) return;
        // A known command reports its low four bits, for example 15 for kUpgrade (0x5F); an
        // unknown one reports 0.
        replies.push_back(Reply({kQuery, 6, d[2], d[3], static_cast<uint8_t>(KnownClass(d[2]) ? (d[2] & 0x0F) : 0)}));
        return;
      default:
        return;
    }
  }

  // ------------------------------------------------------------------------------------------
  // Streamed values and stored settings

  void OnStream(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    // Filled at the first request and kept; the functions capture this and work on m_streams.
    if (m_stream.empty()) {
      OptionDef enable;
      // The type shapes only the answer to a get. A set takes its width from the packet, so the
      // four-byte key arrives whole.
      enable.type = kByte;
      enable.get = [this](uint8_t, uint32_t& v, std::vector<uint8_t>&) { v = m_streams.empty() ? 0 : 1; };
      enable.set = [this](uint32_t key, const std::vector<uint8_t>&) -> uint8_t {
        // A key holds address, command, option and index from the high byte down: 0x06031600 is
        // option 22 of the system entity on module 6. A key for another module is refused.
        if (((key >> 24) & 0xFF) != m_address) return kErrParam;
        // Enabling a stream that is already on starts its sample count again.
        m_streams[key] = 0;
        Say("stream on " + Hex(key));
        return 0;
      };
      OptionDef disable;
      disable.type = kInt;
      disable.set = [this](uint32_t key, const std::vector<uint8_t>&) -> uint8_t {
        // Erasing a key that is not there does nothing, so switching off twice succeeds both
        // times.
        m_streams.erase(key);
        Say("stream off " + Hex(key));
        return 0;
      };
      m_stream[1] = enable;
      m_stream[2] = disable;
    }
    HandleUEI(request, replies, m_stream);
  }

  void OnStore(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    if (m_store.empty()) {
      // Static, because the setters built below use it long after this call has returned.
      static const char* names[3] = {"saved", "reset to factory defaults", "loaded"};
      for (uint8_t op = 0; op < 3; ++op) {
        OptionDef def;
        def.type = kInt;
        def.set = [this, op](uint32_t entity, const std::vector<uint8_t>&) -> uint8_t {
          Say("entity " + Hex(entity) + " " + names[op]);
          return 0;
        };
        m_store[op] = def;
      }
    }
    HandleUEI(request, replies, m_store);
  }

  // Appends one sample per enabled stream when the shared sample time has come, and returns how
  // long to wait until there may be work again.
  std::chrono::milliseconds Poll(std::vector<Packet>& out) {
    std::scoped_lock guard(m_lock);
    auto period = std::chrono::milliseconds(m_options.streamPeriodMs);
    if (m_streams.empty()) return std::chrono::milliseconds(200);
    auto now = std::chrono::steady_clock::now();
    if (now < m_nextSample) {
      // The cast cuts off fractions, so 4.7 ms would become 4 and the next call would come too
      // early; the added millisecond makes it 5.
      return std::chrono::duration_cast<std::chrono::milliseconds>(m_nextSample - now) + std::chrono::milliseconds(1);
    }
    // Counted from now and not from the missed time, so a late call shifts the samples and does
    // not cause a burst to catch up.
    m_nextSample = now + period;
    uint64_t stamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - m_started).count());
    for (auto& [key, count] : m_streams) {
      uint8_t command = static_cast<uint8_t>(key >> 16);
      uint8_t option = static_cast<uint8_t>(key >> 8);
      uint8_t index = static_cast<uint8_t>(key);
      // 0xFF in a key stands for no particular option or index; such a stream is sent as option
      // 22, index 0.
      if (option == 0xFF) option = 22;
      if (index == 0xFF) index = 0;
      std::vector<uint8_t> data{command, static_cast<uint8_t>(option & 0x3F), static_cast<uint8_t>(index | 0x40), 3};
      sPutInt(data, static_cast<uint32_t>(stamp >> 32));
      sPutInt(data, static_cast<uint32_t>(stamp));
      // Incremented before it is sent, so the first sample carries 1. It follows the time in
      // microseconds since the start, sent as two words, high word first.
      sPutInt(data, ++count);
      data.push_back(0);
      out.push_back(Reply(data));
    }
    return period;
  }

  // ------------------------------------------------------------------------------------------
  // Store slots: two stores of four slots, 512 bytes each

  static constexpr size_t kSlotCapacity = 512;
  // One opening of a slot, with a read position of its own, so two readers of the same slot do not
  // disturb each other.
  struct Handle {
    uint8_t store = 0, slot = 0;
    bool writing = false;
    size_t position = 0;
  };

  void OnSlot(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    const auto& d = request.data;
    if (d.size() < 3) return;
    uint8_t sub = d[1];
    // Two forms of refusal: this one echoes store and slot, the next echoes the handle. Both mark
    // the request code with 0x80.
    auto slotError = [&](uint8_t code) {
      replies.push_back(Reply({kSlot, static_cast<uint8_t>(sub | 0x80), d[2], d.size() > 3 ? d[3] : uint8_t{0}, code}));
    };
    auto handleError = [&](uint8_t code) { replies.push_back(Reply({kSlot, static_cast<uint8_t>(sub | 0x80), d[2], code})); };
    // Requests 1 to 4 name a store and a slot: capacity, current size, open for reading and open
    // for writing. The others work on a handle from an earlier open.
    if (sub >= 1 && sub <= 4) {
      if (d.size() < 4) return;
      uint8_t store = d[2], slot = d[3];
      if (store > 1 || slot > 3) return slotError(kErrIndexRange);
      // Slots are numbered through, so store 1, slot 2 is entry 6. The lookup creates an empty
      // entry, which makes an unused slot look like one of size 0.
      auto& bytes = m_slots[store * 4 + slot];
      if (sub == 1 || sub == 2) {
        size_t size = sub == 1 ? kSlotCapacity : bytes.size();
        replies.push_back(Reply({kSlot, sub, store, slot, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}));
        return;
      }
      uint8_t handle = m_nextHandle++;
      // The counter wraps after 255 and then skips 0, so 0 is not given out as a handle.
      if (m_nextHandle == 0) m_nextHandle = 1;
      m_handles[handle] = Handle{store, slot, sub == 4, 0};
      // Opening for writing empties the slot at once, not at the first write or at close.
      if (sub == 4) bytes.clear();
      replies.push_back(Reply({kSlot, sub, store, slot, handle}));
      return;
    }
    auto found = m_handles.find(d[2]);
    if (found == m_handles.end()) return handleError(kErrNotFound);
    Handle& h = found->second;
    auto& bytes = m_slots[h.store * 4 + h.slot];
    if (sub == 7) {
      if (!h.writing) return handleError(kErrMode);
      // A packet that would pass 512 bytes is refused whole: with 500 stored, 25 more leave the
      // slot at 500.
      if (bytes.size() + (d.size() - 3) > kSlotCapacity) return handleError(kErrOverrun);
      uint8_t sum = 0;
      for (size_t i = 3; i < d.size(); ++i) {
        bytes.push_back(d[i]);
        // The byte sum of this packet alone, modulo 256, for the sender to compare: 200 and 100
        // give 44.
        sum = static_cast<uint8_t>(sum + d[i]);
      }
      replies.push_back(Reply({kSlot, 7, d[2], sum}));
    } else if (sub == 6) {
      if (h.writing) return handleError(kErrMode);
      // At most 25 bytes per reply. A slot of 60 bytes is read as 25, 25 and 10, and then an empty
      // reply shows the end.
      size_t n = std::min<size_t>(25, bytes.size() - std::min(h.position, bytes.size()));
      std::vector<uint8_t> data{kSlot, 6, d[2]};
      data.insert(data.end(), bytes.begin() + static_cast<long>(h.position),
                  bytes.begin() + static_cast<long>(h.position + n));
      h.position += n;
      replies.push_back(Reply(data));
    } else if (sub == 8) {
      // Writes went straight into the slot, so closing has nothing to store. The reference h is
      // dead after the erase, which is why the reply uses the request byte.
      m_handles.erase(found);
      replies.push_back(Reply({kSlot, 8, d[2], 0}));
    }
  }

  // ------------------------------------------------------------------------------------------
  // Factory data: up to 1024 bytes per code

  void OnFactory(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    const auto& d = request.data;
    if (d.size() < 2) return;
    // The second byte holds the code in its low four bits, 0x10 for a set and 0x40 for the first
    // packet of a transfer. The exact value 0x20 ends a transfer.
    uint8_t b = d[1];
    if (b == 0x20) {
      if (d.size() < 4) return;
      size_t count = static_cast<size_t>((d[2] << 8) | d[3]);
      // The host closes a transfer with its total length, 0x01 0x2C for 300 bytes. A write
      // replaces the stored data only if this agrees with what arrived, so a broken one leaves the
      // old data in place. After a read it merely confirms the count.
      bool good = count == m_factoryCount;
      if (good && m_factoryWriting) m_factory[m_factoryCode] = m_factoryBuffer;
      if (good && m_factoryWriting) Say("factory data " + std::to_string(m_factoryCode) + " written");
      m_factoryWriting = false;
      replies.push_back(good ? Reply({kFactory, 0x20}) : Reply({kFactory, 0xA0, kErrSize}));
      return;
    }
    uint8_t code = b & 0x0F;
    if ((b & 0x30) == 0x10) {  // set
      if (b & 0x40) {
        m_factoryWriting = true;
        m_factoryCode = code;
        m_factoryBuffer.clear();
        m_factoryCount = 0;
      }
      // A packet is also refused when no first packet opened the write or when the code changes
      // midway, not just when the total would pass 1024 bytes.
      if (!m_factoryWriting || code != m_factoryCode || m_factoryBuffer.size() + d.size() - 2 > 1024) {
        replies.push_back(Reply({kFactory, static_cast<uint8_t>(code | 0x80), kErrOverrun}));
        return;
      }
      m_factoryBuffer.insert(m_factoryBuffer.end(), d.begin() + 2, d.end());
      m_factoryCount = m_factoryBuffer.size();
      replies.push_back(Reply({kFactory, code}));
      return;
    }
    // The first packet of a read rewinds and also abandons a write that was not ended.
    if (b & 0x40) {
      m_factoryWriting = false;
      m_factoryRead = 0;
      m_factoryCount = 0;
    }
    auto found = m_factory.find(code);
    if (found == m_factory.end()) {
      replies.push_back(Reply({kFactory, static_cast<uint8_t>(code | 0x80), kErrNotFound}));
      return;
    }
    const auto& bytes = found->second;
    size_t n = std::min<size_t>(26, bytes.size() - std::min(m_factoryRead, bytes.size()));
    std::vector<uint8_t> data{kFactory, code};
    data.insert(data.end(), bytes.begin() + static_cast<long>(m_factoryRead),
                bytes.begin() + static_cast<long>(m_factoryRead + n));
    // The position moves on for the next packet while the count is kept for the closing request.
    // The preset data under code 1 comes as 12 bytes in one reply, and the read is then ended with
    // count 12.
    m_factoryRead += n;
    m_factoryCount += n;
    replies.push_back(Reply(data));
  }

  // ------------------------------------------------------------------------------------------
  // I2C bus of a router

  void OnI2C(const Packet& request, std::vector<Packet>& replies) {
    std::scoped_lock guard(m_lock);
    const auto& d = request.data;
    if (d.size() < 4) return;
    uint8_t index = d[1];
    // Must be tested before the target is decoded, since a 1 there would otherwise be a read from
    // address 0.
    if (d[2] == 1 && d.size() == 4) {  // pull-ups
      replies.push_back(Reply({kI2C, index, 1, d[3], 0}));
      return;
    }
    uint8_t target = d[2];
    uint8_t length = d[3];
    // The low bit of the target is the direction and the rest the address: 0x0D is a read from
    // 0x0C.
    bool read = target & 1;
    uint8_t address = static_cast<uint8_t>(target & 0xFE);
    // The callback is tested first because calling an empty std::function throws.
    bool present = m_options.present && m_options.present(address);
    if (!read) {
      if (d.size() < 5u + length) return;
      // Data starts at byte 5. A write replaces everything remembered for that address, so after a
      // short write a longer read is filled up with zeros.
      if (present) m_i2cMemory[address].assign(d.begin() + 5, d.begin() + 5 + length);
      replies.push_back(Reply({kI2C, index, target, 0, static_cast<uint8_t>(present ? 0 : (0x80 | kErrIO))}));
      return;
    }
    if (!present) {
      replies.push_back(Reply({kI2C, index, target, 0, static_cast<uint8_t>(0x80 | kErrIO)}));
      return;
    }
    std::vector<uint8_t> data{kI2C, index, target, length, 0};
    const auto& memory = m_i2cMemory[address];
    // At most 23 bytes are returned, which with the five head bytes makes 28.
    for (uint8_t i = 0; i < length && i < 23; ++i) data.push_back(i < memory.size() ? memory[i] : 0);
    replies.push_back(Reply(data));
  }

  // ------------------------------------------------------------------------------------------
  // Firmware upgrade

  void Commit(std::map<uint32_t, std::vector<uint8_t>>& image, uint32_t at, const std::vector<uint8_t>& bytes) {
    // The image maps start addresses to segments that do not overlap. An empty block would only
    // leave an empty segment behind.
    if (bytes.empty()) return;
    // Bytes written again (a block sent once more after a failed try) replace what they cover, as
    // in flash: what an earlier try left there is cut away first.
    const uint64_t end = static_cast<uint64_t>(at) + bytes.size();
    // Cuts the new range out of the segments it touches. With 256 bytes at 0x100 and 64 new ones
    // for 0x140, pieces at 0x100 and 0x180 remain, and the new bytes are then appended to the
    // first. The end is held in 64 bits so that a block at the top of the address space does not
    // wrap.
    for (auto it = image.begin(); it != image.end();) {
      const uint64_t start = it->first;
      const uint64_t stop = start + it->second.size();
      if (stop <= at || start >= end) {
        ++it;
        continue;
      }
      // The bytes are moved out before the erase destroys them, and the erase comes before the
      // inserts because the front piece goes back under the same key.
      std::vector<uint8_t> segment = std::move(it->second);
      it = image.erase(it);
      if (start < at) image[static_cast<uint32_t>(start)] =
          std::vector<uint8_t>(segment.begin(), segment.begin() + static_cast<long>(at - start));
      if (stop > end) image[static_cast<uint32_t>(end)] =
          std::vector<uint8_t>(segment.begin() + static_cast<long>(end - start), segment.end());
    }
    // Pieces of one block arrive in order, so a new piece usually extends the previous one.
    for (auto& [start, segment] : image) {
      if (start + segment.size() == at) {
        segment.insert(segment.end(), bytes.begin(), bytes.end());
        return;
      }
    }
    image[at] = bytes;
  }
  // The map is ordered, so the bytes are hashed by address, whatever the order of arrival. Gaps
  // and the way the segments are split do not show in the result.
  static uint64_t Digest(const std::map<uint32_t, std::vector<uint8_t>>& image) {
    uint64_t digest = kDigestSeed;
    for (const auto& [start, segment] : image) digest = DigestUpdate(digest, segment.data(), segment.size());
    return digest;
  }
  static size_t Size(const std::map<uint32_t, std::vector<uint8_t>>& image) {
    size_t size = 0;
    for (const auto& [start, segment] : image) size += segment.size();
    return size;
  }
  uint64_t FirmwareDigest() { return Digest(m_firmware); }
  size_t FirmwareSize() { return Size(m_firmware); }

  static std::string DigestText(uint64_t digest) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(digest));
    return text;
  }

  // The version and build a new image names for itself (see kVersionTag), if any.
  void AdoptImageVersion() {
    // Searches segment by segment, so the tag and its numbers must lie in one. The first complete
    // match by address wins: "TESSELLAR-FIRMWARE:3.1.0:77" makes this version 3.1.0, build 77.
    // Without a match the old version and build stay.
    const std::string tag = kVersionTag;
    for (const auto& [start, segment] : m_firmware) {
      // Built from a range because an image may hold zero bytes, which would end a C string before
      // the tag.
      std::string text(segment.begin(), segment.end());
      size_t at = text.find(tag);
      if (at == std::string::npos) continue;
      unsigned major = 0, minor = 0, patch = 0, build = 0;
      if (std::sscanf(text.c_str() + at + tag.size(), "%u.%u.%u:%u", &major, &minor, &patch, &build) != 4) continue;
      m_version = vVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint8_t>(patch));
      m_options.build = build;
      Say("running firmware " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
          " build " + std::to_string(build));
      return;
    }
  }

  // Data packets and UEI block images both end up here, so the sum and write steps need not know
  // which way the bytes came.
  void Accept(const uint8_t* bytes, size_t length) {
    m_pending.insert(m_pending.end(), bytes, bytes + length);
    for (size_t i = 0; i < length; ++i) m_sum += bytes[i];
  }

  void OnUpgrade(const Packet& request, std::vector<Packet>& replies) {
    // Blocks arrive as prepare, data and sum, in both rounds; m_inLoader tells whether they belong
    // to the loader or to the firmware.
    const UpgradeOptions& u = m_options.upgrade;
    if (u.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(u.replyDelayMs));
    const auto& d = request.data;
    if (d.size() < 2) return;
    if (u.lateRequest == d[1] && m_lateReplies < u.lateCount) {
      ++m_lateReplies;
      Say("late reply to upgrade request " + std::to_string(d[1]));
      std::this_thread::sleep_for(std::chrono::milliseconds(u.lateMs));
    }
    // Taken after the waits above, so a delayed reply does not keep Poll from sending samples.
    std::scoped_lock guard(m_lock);
    // Prepare, sum and write are all answered under request code 7 with a status byte first; the
    // host has to know which request it is waiting on.
    auto status = [&](std::vector<uint8_t> tail) {
      std::vector<uint8_t> data{kUpgrade, 7};
      data.insert(data.end(), tail.begin(), tail.end());
      replies.push_back(Reply(data));
    };
    switch (d[1]) {
      case 0: {  // init
        // Drops an earlier loader but not the firmware, which the module still holds until the new
        // one begins.
        m_loader.clear();
        m_pending.clear();
        m_sum = 0;
        std::vector<uint8_t> data{kUpgrade, 0};
        sPutInt(data, u.loadBase);
        replies.push_back(Reply(data));
        Say("upgrade init");
        return;
      }
      case 3: {  // prepare
        if (d.size() < 7) return;
        if (u.refusePrepare) return status({1});
        // The block's address is in bytes 3 to 6. Clearing the pending bytes and the sum lets a
        // host repeat a failed block by preparing it again.
        m_cursor = sGetInt(&d[3]);
        m_pending.clear();
        m_sum = 0;
        // The flag limits this to the first prepare after load; without it each block would wipe
        // the ones before.
        if (m_inLoader && !m_firmwareStarted) {
          m_firmware.clear();  // a new firmware replaces the old one
          m_firmwareStarted = true;
        }
        return status({0, static_cast<uint8_t>(u.blockSize >> 8), static_cast<uint8_t>(u.blockSize)});
      }
      case 1: {  // data
        uint8_t count = static_cast<uint8_t>(d.size() - 2);
        // The bytes of a miscounted packet are not taken in, so pending data and sum stay as they
        // were and the host can send the packet again.
        if (u.wrongCount || (u.wrongCountOnce && !m_wrongCountDone)) {
          m_wrongCountDone = true;
          replies.push_back(Reply({kUpgrade, 1, static_cast<uint8_t>(count - 1)}));
          return;
        }
        Accept(d.data() + 2, count);
        replies.push_back(Reply({kUpgrade, 1, count}));
        return;
      }
      case 4: {  // sum
        bool wrong = u.badSum;
        // Counted only while the loader runs, so the loader itself gets through and the failures
        // fall on firmware blocks.
        if (m_inLoader && m_sumFailures < u.sumFailures) {
          ++m_sumFailures;
          wrong = true;
        }
        uint32_t sum = wrong ? m_sum + 1 : m_sum;
        std::vector<uint8_t> tail{0};
        sPutInt(tail, sum);
        status(tail);
        if (!m_inLoader) {  // loader blocks are kept as they arrive: no write step for them
          Commit(m_loader, m_cursor, m_pending);
          // Lets a further block without a prepare of its own continue right behind this one.
          m_cursor += static_cast<uint32_t>(m_pending.size());
          m_pending.clear();
        }
        // The sum starts over for the next block, but in the loader the pending bytes stay for the
        // write request.
        m_sum = 0;
        return;
      }
      case 5: {  // write
        if (d.size() < 4) return;
        size_t count = static_cast<size_t>((d[2] << 8) | d[3]);
        if (u.refuseWrite || !m_inLoader) return status({1});
        // The host states how many bytes it wants written; if that differs from what is pending,
        // nothing is written and the bytes stay.
        if (count != m_pending.size()) return status({2});
        Commit(m_firmware, m_cursor, m_pending);
        m_cursor += static_cast<uint32_t>(count);
        m_pending.clear();
        return status({0});
      }
      case 2: {  // load: start the loader
        m_inLoader = true;
        // Makes the next prepare discard the old firmware.
        m_firmwareStarted = false;
        m_pending.clear();
        m_sum = 0;
        Say("loader started digest " + DigestText(Digest(m_loader)) + " size " + std::to_string(Size(m_loader)));
        if (u.loadDrop) {
          if (u.loadSerial != 0) m_serial = u.loadSerial;
          // The answer to load is left as a greeting and not sent as a reply, since the link is
          // about to go. It is set before the drop is requested, so it is in place when the host
          // returns.
          m_module.SetGreeting(Reply({kUpgrade, 2}));
          m_module.RequestLinkDrop(u.loadReturnMs);
          Say("link dropped for the loader");
          return;
        }
        replies.push_back(Reply({kUpgrade, 2}));
        return;
      }
      case 6: {  // reboot into the new firmware
        m_inLoader = false;
        m_firmwareStarted = false;
        Say("firmware digest " + DigestText(FirmwareDigest()) + " size " + std::to_string(FirmwareSize()));
        // Comes before the link drop, so a host that reconnects at once already reads the new
        // version. The reboot request itself gets no reply.
        AdoptImageVersion();
        if (!u.rebootKeepsLink) m_module.RequestLinkDrop(u.rebootDownMs);
        return;
      }
      case 0x8A: {  // a block image as a UEI bytes value on option 10
        if (d.size() < 4) return;
        uint8_t index = d[2] & 0x1F;
        uint8_t sequenceByte = d.back();
        uint8_t sequence = sequenceByte & 0x7F;
        if (!u.ueiData) {
          // Only a piece with sequence 0 brings the refusal, so the pieces behind it do not each
          // cause another error. 0xCA is option 10 with the marks of a set reply.
          if (sequence == 0) replies.push_back(ErrorReply(kUpgrade, 0xCA, index, kErrInvalidOption));
          return;
        }
        // The same rule as in HandleUEI: 0 starts a value unless the counter has just wrapped.
        if (sequence == 0 && (!m_ueiActive || m_ueiExpected != 0)) {
          m_ueiActive = true;
          m_ueiExpected = 0;
          m_ueiBuffer.clear();
        }
        if (!m_ueiActive) return;
        if (sequence != m_ueiExpected) {
          m_ueiActive = false;
          replies.push_back(ErrorReply(kUpgrade, 0xCA, index, kErrPacket));
          return;
        }
        m_ueiBuffer.insert(m_ueiBuffer.end(), d.begin() + 3, d.end() - 1);
        m_ueiExpected = static_cast<uint8_t>((sequence + 1) & 0x7F);
        if (sequenceByte & 0x80) return;
        m_ueiActive = false;
        // Handed on only when complete, so a value broken off midway adds nothing to the pending
        // bytes or the sum.
        Accept(m_ueiBuffer.data(), m_ueiBuffer.size());
        m_ueiBuffer.clear();
        replies.push_back(Reply({kUpgrade, 0xCA, index}));
        return;
      }
      default:
        return;
    }
  }

  // ------------------------------------------------------------------------------------------

  void Say(const std::string& line) {
    // The address in front tells the router's lines from those of the modules behind it, which
    // share one sink. The sink is mostly called with m_lock held, so it must not call back into
    // the handlers.
    if (m_options.event) {
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "[0x%02X] ", m_address);
      m_options.event(prefix + line);
    }
  }
  static std::string Hex(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
  }

  // A plain reference, because the module owns this object and not the other way round.
  Module& m_module;
  EntityOptions m_options;
  // Held by the handlers and the poller while they use the state below; std::mutex is not
  // recursive, so helpers called from them must not lock it.
  std::mutex m_lock;

  uint8_t m_address, m_model, m_router;
  uint32_t m_serial, m_version;
  int m_sumFailures = 0;
  uint8_t m_hbInterval = 1, m_led = 0, m_bootSlot = 0, m_hardwareOffset = 0, m_baseAddress = 2,
          m_softwareOffset = 0, m_routerSetting = 0, m_powerSource = 1, m_powerBehavior = 0,
          m_linkInterface = 0, m_ledMax = 100;
  uint32_t m_powerLimitMax = 10000;
  std::vector<uint8_t> m_name;
  std::vector<uint8_t> m_powerConfig{0, 0, 0, 1, 0, 0, 0, 2};
  std::chrono::steady_clock::time_point m_started;
  std::map<uint8_t, OptionDef> m_system, m_stream, m_store;

  // A bytes value still arriving in pieces; expected is the sequence number the next piece must
  // carry.
  struct PendingBytes {
    bool active = false;
    uint8_t expected = 0;
    std::vector<uint8_t> bytes;
  };
  std::map<uint16_t, PendingBytes> m_pendingBytes;

  std::map<uint32_t, uint32_t> m_streams;  // key -> samples sent
  // Starts at the clock's epoch, so the first poll after a stream is enabled sends a sample at
  // once.
  std::chrono::steady_clock::time_point m_nextSample{};

  // Keyed by store * 4 + slot, which gives 0 to 7.
  std::map<int, std::vector<uint8_t>> m_slots;
  std::map<uint8_t, Handle> m_handles;
  uint8_t m_nextHandle = 1;

  std::map<uint8_t, std::vector<uint8_t>> m_factory;
  std::vector<uint8_t> m_factoryBuffer;
  bool m_factoryWriting = false;
  uint8_t m_factoryCode = 0;
  // Where the next read packet continues, while m_factoryCount is the total the closing request
  // must name, for reads and writes alike.
  size_t m_factoryRead = 0;
  size_t m_factoryCount = 0;

  std::map<uint8_t, std::vector<uint8_t>> m_i2cMemory;

  bool m_inLoader = false;
  bool m_firmwareStarted = false;
  bool m_wrongCountDone = false;
  int m_lateReplies = 0;  // the session thread's alone
  // The address at which the first of the pending bytes will be stored.
  uint32_t m_cursor = 0;
  uint32_t m_sum = 0;
  std::vector<uint8_t> m_pending;
  std::map<uint32_t, std::vector<uint8_t>> m_loader, m_firmware;
  bool m_ueiActive = false;
  uint8_t m_ueiExpected = 0;
  std::vector<uint8_t> m_ueiBuffer;
};

}  // namespace

// The callbacks hold only a bare pointer to the entities, so the module must adopt them: the local
// shared pointer ends with this call, and without the adoption the object would go with it. The
// options are copied, so the caller may change its own afterwards.
void AttachEntities(Module& module, const EntityOptions& options) {
  auto entities = std::make_shared<Entities>(module, options);
  entities->Install();
  module.Adopt(entities);
}

}  // namespace tessellar_sim
