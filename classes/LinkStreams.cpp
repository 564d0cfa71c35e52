// Link: streamed values, kept per stream key and handed to callbacks on the link's own callback
// thread.
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "classes/Link.h"
#include "classes/Link_internal.h"
#include "common/vlink.h"

namespace Morvane::Tessellar {

// The subindex lies above the low 32 bits, so those alone name module, command, option and index.
// Module 2, command 0x0B, option 3, index 1 and subindex 0xFF give 0xFF020B0301.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return (static_cast<uint64_t>(subindex) << 32) | (static_cast<uint64_t>(module) << 24) |
         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
  switch (element) {
    case 0: return static_cast<uint8_t>(key >> 24);
    case 1: return static_cast<uint8_t>(key >> 16);
    case 2: return static_cast<uint8_t>(key >> 8);
    case 3: return static_cast<uint8_t>(key);
    case 4: return static_cast<uint8_t>(key >> 32);
    default: return 0;
  }
}

bool Link::isStreamPacket(const vPacket* packet) {
  return vVALIDPACKET(packet) && vUEI_isStreamPacket(packet);
}

// Returns 0 for anything that is no stream packet or is too short to hold both the type in byte 3
// and a separate last byte.
uint8_t Link::getStreamPacketType(const vPacket* packet) {
  if (!isStreamPacket(packet) || packet->length < 5) return 0;
  uint8_t last = packet->data[packet->length - 1];
  if (last != 0) return 4;  // a sequence or continue flag: a bytes sample
  return packet->data[3];
}

// Types 5 to 7 are types 1 to 3 with a subindex byte before the timestamp.
bool Link::isSubindexType(uint8_t type) {
  return type >= 5 && type <= 7;
}

// Type 2 has 4 header bytes, 8 of timestamp, 2 of value and 1 trailing byte, so 15; type 6 adds a
// subindex, so 16. Types above 7 are refused before they can index past the table. Bytes samples
// have no fixed length.
bool Link::isStreamSample(const vPacket* packet) {
  uint8_t type = getStreamPacketType(packet);
  static const uint8_t lengths[8] = {0, 14, 15, 17, 0, 15, 16, 18};
  if (type == 4) return true;
  if (type == 0 || type > 7) return false;
  return packet->length == lengths[type];
}

// Outputs stay untouched on an error, and null ones are skipped. In type 6 the subindex is at byte
// 4, the timestamp at 5 to 12 and the value at 13. Samples without a subindex report 0.
vErr Link::getStreamSample(const vPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  if (!isStreamSample(packet)) return vErrPacket;
  uint8_t type = getStreamPacketType(packet);
  if (type == 4) return vErrSize;
  size_t at = 4;
  uint8_t sub = 0;
  if (isSubindexType(type)) {
    sub = packet->data[at++];
    type = static_cast<uint8_t>(type - 4);
  }
  uint64_t stamp = (static_cast<uint64_t>(vUEI_RetrieveInt(packet->data + at)) << 32) |
                   vUEI_RetrieveInt(packet->data + at + 4);
  at += 8;
  uint32_t v = 0;
  if (type == 1) v = packet->data[at];
  if (type == 2) v = vUEI_RetrieveShort(packet->data + at);
  if (type == 3) v = vUEI_RetrieveInt(packet->data + at);
  if (timestamp) *timestamp = stamp;
  if (value) *value = v;
  if (subindex) *subindex = sub;
  return vErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low) *low = static_cast<uint32_t>(timestamp);
}

namespace {
// Runs on the link's reader thread, with the link's filter lock held.
bool linkStreamFilter(const vPacket* packet, void* reference) {
  return static_cast<Link::impl*>(reference)->onStreamPacket(packet);
}
}  // namespace

// Looks the sample up under its exact key and under keys with fields replaced by 0xFF, queues a
// copy for each callback found and keeps the value under the exact key, where getStreamValue reads
// it.
bool Link::impl::onStreamPacket(const vPacket* packet) {
  if (!Link::isStreamSample(packet)) return false;
  uint32_t value = 0;
  uint8_t sub = 0;
  // Fails for a bytes sample: its callbacks still get the packet, but the stored value stays as it
  // was.
  bool decoded = Link::getStreamSample(packet, nullptr, &value, &sub) == vErrNone;
  uint8_t fields[4] = {static_cast<uint8_t>(packet->data[2] & vUEI_INDEX_MASK),
                       static_cast<uint8_t>(packet->data[1] & vUEI_OPTION_MASK), packet->data[0], sub};
  uint8_t module = packet->address;
  auto keyOf = [&](unsigned wild) {
    uint8_t f[4];
    for (int i = 0; i < 4; ++i) f[i] = (wild & (1u << i)) ? 0xFF : fields[i];
    return Link::createStreamKey(module, f[2], f[1], f[0], f[3]);
  };
  auto queue = [&](const StreamEntry& entry) {
    if (entry.callback == nullptr) return;
    vPacket* copy = vPacket_Copy(packet);
    if (copy == nullptr) return;
    if (!asyncQueue.push(asyncPacket{entry.callback, entry.user, copy})) {
      vPacket_Destroy(&copy);  // ring full: this callback is dropped
    }
  };
  vLockGuard guard(streamMutex);
  bool matched = false;
  // Each bit of wild turns one field into 0xFF: 1 index, 2 option, 4 command, 8 subindex. Entries
  // made by registerStreamCallback have subindex 0xFF and are found with wild 8; module is never
  // replaced.
  for (unsigned wild = 1; wild < 16; ++wild) {
    auto found = streams.find(keyOf(wild));
    if (found == streams.end()) continue;
    matched = true;
    queue(found->second);
  }
  uint64_t exact = keyOf(0);
  auto found = streams.find(exact);
  if (found != streams.end()) {
    matched = true;
    queue(found->second);
  } else if (matched) {
    // The first sample under a wildcard gets its own entry, without a callback, so values of
    // different subindexes are kept apart.
    found = streams.emplace(exact, StreamEntry{exact, 0, nullptr, nullptr, 0}).first;
  }
  if (!matched) return false;  // nobody asked for it: it goes to the inbound queue
  if (decoded) {
    found->second.value = value;
    found->second.fresh = 1;
  }
  return true;
}

// Callbacks run here without the stream mutex, so they may call getStreamValue. A stop is noticed
// only between drains of the queue.
void Link::impl::asyncLoop(std::shared_future<void> stop) {
  while (true) {
    if (stop.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    asyncPacket item;
    while (asyncQueue.pop(item)) {
      item.callback(item.packet, item.user);
      vPacket_Destroy(&item.packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Link::impl::startAsync() {
  if (asyncThread) return;
  // A promise can be set only once, so each start needs a new one.
  stopSignal = std::promise<void>();
  std::shared_future<void> stop = stopSignal.get_future().share();
  asyncThread = std::make_unique<std::thread>(&impl::asyncLoop, this, stop);
}

// Must not run on the callback thread, which it joins. After the join nothing else pops, and
// leftover packets are destroyed without running their callbacks.
void Link::impl::stopAsync() {
  if (!asyncThread) return;
  stopSignal.set_value();
  asyncThread->join();
  asyncThread.reset();
  asyncPacket item;
  while (asyncQueue.pop(item)) vPacket_Destroy(&item.packet);
}

// Called with the stream mutex held. The subindex is not compared, so the 0xFF registration goes
// together with the value entries its samples created.
void Link::impl::forgetStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  for (auto it = streams.begin(); it != streams.end();) {
    uint64_t k = it->first;
    bool same = getStreamKeyElement(k, 0) == module && getStreamKeyElement(k, 1) == command &&
                getStreamKeyElement(k, 2) == option && getStreamKeyElement(k, 3) == index;
    it = same ? streams.erase(it) : std::next(it);
  }
}

// Never called with the stream mutex held: the reader takes the filter lock, then that mutex.
void Link::impl::installStreamFilter(bool install) {
  if (install) {
    if (filterLinkId == linkId && filterLinkId != 0) return;
    if (linkId == 0) return;
    if (vLink_InstallUserPacketFilter(linkId, linkStreamFilter, this) == vErrNone) {
      filterLinkId = linkId;
      startAsync();
    }
    return;
  }
  if (filterLinkId != 0) {
    // filterLinkId names the link that holds the filter, even if linkId has changed since. The
    // filter goes first, to cut off new packets before stopAsync empties the queue.
    vLink_InstallUserPacketFilter(filterLinkId, nullptr, nullptr);
    filterLinkId = 0;
  }
  stopAsync();
}

// Updates the local entries, then tells the module and waits for its answer. The filter is
// installed before the request, so the first samples already find it.
vErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* user) {
  if (module & 1) return vErrParam;
  if (!isConnected()) return vErrConnection;
  uint64_t key = createStreamKey(module, command, option, index, 0xFF);
  bool remain = false;
  {
    vLockGuard guard(m_impl->streamMutex);
    if (enable) {
      StreamEntry& entry = m_impl->streams[key];
      entry.key = key;
      entry.callback = callback;
      entry.user = user;
    } else {
      m_impl->forgetStreams(module, command, option, index);
    }
    // Filter and callback thread go only when the last stream does.
    remain = !m_impl->streams.empty();
  }
  m_impl->installStreamFilter(remain);

  uei u{};
  u.module = module;
  u.command = cmdSTREAM;
  u.option = static_cast<uint8_t>((enable ? 1 : 2) | vUEI_OPTION_SET);
  u.index = vUEI_INDEX_REQUEST;
  u.type = vUEI_INT;
  // The cast drops the subindex and leaves four fields, such as 0x020B0301.
  u.value.u32 = static_cast<uint32_t>(key);
  vErr result = sendUEI(u);
  if (result == vErrNone) {
    u.option = static_cast<uint8_t>((enable ? 1 : 2) | vUEI_OPTION_ACK);
    u.index = 0;
    result = receiveUEI(module, cmdSTREAM, u.option, 0, &u);
    if (result == vErrNone && (u.index & vUEI_INDEX_ERROR)) result = u.value.u8;
  }
  // A failed request takes the entries out again, also those of an earlier registration for the
  // same value.
  if (result != vErrNone) {
    {
      vLockGuard guard(m_impl->streamMutex);
      m_impl->forgetStreams(module, command, option, index);
      remain = !m_impl->streams.empty();
    }
    m_impl->installStreamFilter(remain);
  }
  return result;
}

// With a null callback nothing is queued; values are only kept for getStreamValue.
vErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

vErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (state == nullptr) return vErrParam;
  uei u{};
  u.module = module;
  u.command = cmdSTREAM;
  u.option = 1 | vUEI_OPTION_GET;
  u.index = vUEI_INDEX_REQUEST;
  u.type = vUEI_VOID;
  vErr result = sendUEI(u);
  if (result != vErrNone) return result;
  u.option = 1;
  u.index = 0;
  result = receiveUEI(module, cmdSTREAM, 1, 0, &u);
  if (result != vErrNone) return result;
  if (u.index & vUEI_INDEX_ERROR) return u.value.u8;
  *state = u.value.u8;
  return vErrNone;
}

// Before the first sample there is no entry and the result is vErrNotFound; samples that carry no
// subindex are kept under 0. Each sample is fresh for one call: a second call still sets *value
// but returns vErrStreamStale.
vErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  if (value == nullptr) return vErrParam;
  vLockGuard guard(m_impl->streamMutex);
  auto found = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (found == m_impl->streams.end()) return vErrNotFound;
  *value = found->second.value;
  if (!found->second.fresh) return vErrStreamStale;
  found->second.fresh = 0;
  return vErrNone;
}

// The lock is taken only when asked (a caller that already holds the stream mutex passes false),
// which the lock annotations cannot follow: this one function goes unchecked.
size_t Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex, bool lock, uint64_t* keys, size_t capacity)
    NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock guard(m_impl->streamMutex, std::defer_lock);
  if (lock) guard.lock();
  const uint8_t want[5] = {module, command, option, index, subindex};
  size_t count = 0;
  // 0xFF on either side matches anything, so registrations are found as well as value entries.
  // With room for 2 keys and 5 matches, two are written and 5 is returned.
  for (const auto& [key, entry] : m_impl->streams) {
    bool match = true;
    for (int i = 0; i < 5 && match; ++i) {
      match = want[i] == 0xFF || getStreamKeyElement(key, i) == 0xFF ||
              getStreamKeyElement(key, i) == want[i];
    }
    if (!match) continue;
    if (keys != nullptr && count < capacity) keys[count] = key;
    ++count;
  }
  return count;
}

// Keys with a 0xFF field are left out, so registrations do not show up, only received streams. If
// entries is too small it is filled, *count equals capacity and the result is vErrSize. Values
// stay fresh for getStreamValue.
vErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
  if (!isConnected()) return vErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return vErrParam;
  *count = 0;
  vLockGuard guard(m_impl->streamMutex);
  const uint8_t want[5] = {module, command, option, index, subindex};
  for (const auto& [key, entry] : m_impl->streams) {
    bool match = true;
    for (int i = 0; i < 5 && match; ++i) {
      uint8_t field = getStreamKeyElement(key, i);
      match = field != 0xFF && (want[i] == 0xFF || field == want[i]);
    }
    if (!match) continue;
    if (*count >= capacity) return vErrSize;
    entries[(*count)++] = StreamStatusEntry{key, entry.value};
  }
  return vErrNone;
}

}  // namespace Morvane::Tessellar
