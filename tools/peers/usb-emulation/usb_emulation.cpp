/*
 * Emulates USB modules in a umockdev testbed: each Module answers the usbfs ioctls on its device
 * node, and Bus plugs them in and replugs them. Bulk OUT data goes to the module's socket, or
 * without one to the write handler or m_fromHost; bytes from the socket pass through
 * ConnectionReader into m_toHost and fill waiting IN URBs. Finished URBs wait in m_done to be
 * reaped. Claiming opens the socket and releasing closes it. CloseConnection must be called with
 * neither m_lock nor m_connectionLock held, since it takes both and joins a thread that needs
 * m_lock.
 */
#include "usb_emulation.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <linux/usb/ch9.h>
// clang-format on
#include <umockdev.h>

namespace usb_emulation {

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

void PutLE16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Device descriptor followed by the one configuration with the vendor interface ff/88/10.
std::vector<uint8_t> Descriptors(const ModuleConfig& config) {
  std::vector<uint8_t> d = {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64};
  PutLE16(d, config.vendorId);
  PutLE16(d, config.productId);
  PutLE16(d, 0x0100);
  // String indexes 1, 2 and 3 must match what StringDescriptor answers; the last byte is the
  // number of configurations.
  d.insert(d.end(), {1, 2, 3, 1});
  uint8_t endpoints = config.inOnly ? 1 : 2;
  // The total covers the configuration, interface and endpoint descriptors together: 32 bytes with
  // two endpoints, 25 with one.
  uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
  d.insert(d.end(), {9, USB_DT_CONFIG});
  PutLE16(d, total);
  d.insert(d.end(), {1, 1, 0, 0x80, 50});
  d.insert(d.end(), {9, USB_DT_INTERFACE, 0, 0, endpoints, 0xFF, 0x88, 0x10, 0});
  d.insert(d.end(), {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK});
  PutLE16(d, config.packetSize);
  d.push_back(0);
  if (!config.inOnly) {
    d.insert(d.end(), {7, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_BULK});
    PutLE16(d, config.packetSize);
    d.push_back(0);
  }
  return d;
}

// String descriptor `index` (0: language list) as UTF-16LE; empty when there is none.
std::vector<uint8_t> StringDescriptor(const ModuleConfig& config, uint8_t index) {
  if (index == 0) return {4, USB_DT_STRING, 0x09, 0x04};
  std::string text = index == 1 ? "Tessellar" : index == 2 ? "Simulated module"
                     : index == 3 ? config.serial : "";
  if (index > 3) return {};
  // The length field is a single byte, so 126 characters are the most that fit: 2 + 2 * 126 = 254.
  text.resize(std::min<size_t>(text.size(), 126));
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
  for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
  return d;
}

bool ParseBool(const std::string&) { return true; }

}  // namespace

// Modules are separated by semicolons and their fields by commas, so "serial=A;serial=B,packet=64"
// gives two modules. Empty items and fields are skipped, which allows a trailing separator, and
// empty text gives an empty list. One bad field throws and no list is returned.
std::vector<ModuleConfig> ParseModuleList(const std::string& text) {
  std::vector<ModuleConfig> modules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    ModuleConfig config;
    size_t at = 0;
    while (at <= item.size()) {
      size_t comma = item.find(',', at);
      if (comma == std::string::npos) comma = item.size();
      std::string field = item.substr(at, comma - at);
      at = comma + 1;
      if (field.empty()) continue;
      size_t equals = field.find('=');
      std::string key = field.substr(0, equals);
      std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
      try {
        if (key == "serial") {
          config.serial = value;
        } else if (key == "vendor") {
          // Read as hexadecimal with or without 0x, unlike the packet size, which is decimal.
          config.vendorId = static_cast<uint16_t>(std::stoul(value, nullptr, 16));
        } else if (key == "product") {
          config.productId = static_cast<uint16_t>(std::stoul(value, nullptr, 16));
        } else if (key == "packet") {
          config.packetSize = static_cast<uint16_t>(std::stoul(value));
          // These are the bulk packet sizes of full speed and high speed; Attach derives the
          // reported bus speed from the choice.
          if (config.packetSize != 64 && config.packetSize != 512)
            throw std::invalid_argument("packet");
        } else if (key == "in-only") {
          config.inOnly = ParseBool(value);
        } else if (key == "claimed") {
          config.claimedElsewhere = ParseBool(value);
        } else if (key == "connect") {
          config.connect = value;
        } else if (key == "replug") {
          config.replug = ParseBool(value);
        } else {
          throw std::invalid_argument("key");
        }
      } catch (const std::exception&) {
        // Number errors from stoul and the two throws above all end here, so the message names the
        // field that caused them.
        throw std::invalid_argument("bad emulated USB module field \"" + field + "\" in \"" +
                                    item + "\"");
      }
    }
    modules.push_back(config);
  }
  return modules;
}

// One submitted URB kept until the host reaps it. Like usbfs, only the open file that submitted
// it can reap or discard it: another thread's handle on the same device never sees it.
struct Module::Urb {
  UMockdevIoctlClient* client = nullptr;  // the open file it came through
  UMockdevIoctlData* urb = nullptr;       // the client's usbdevfs_urb
  UMockdevIoctlData* buffer = nullptr;    // its data buffer
  ~Urb() {
    if (buffer) g_object_unref(buffer);
    if (urb) g_object_unref(urb);
    if (client) g_object_unref(client);
  }
  usbdevfs_urb* get() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// Carries bytes from the simulated module's socket to the host's bulk IN side.
class ConnectionReader {
 public:
  // The thread starts in the initialiser and runs until the peer hangs up or the socket is shut
  // down.
  ConnectionReader(Module& module, int socket, std::function<void()> peerClosed)
      : m_thread([this, &module, socket, peerClosed] {
          uint8_t buffer[4096];
          for (;;) {
            ssize_t n = recv(socket, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            module.SendToHost(buffer, static_cast<size_t>(n));
          }
          bool hostEnded;
          {
            std::scoped_lock lock(m_lock);
            m_finished = true;
            hostEnded = m_hostEnding;
            m_done.notify_all();
          }
          // Called on the reader thread without the lock. The callback must not destroy this
          // reader, which would join its own thread; PeerClosed therefore only queues a replug.
          if (!hostEnded && peerClosed) peerClosed();
        }) {}
  // Blocks until recv returns, so the socket has to be shut down first unless the peer has already
  // gone.
  ~ConnectionReader() { m_thread.join(); }
  // The host is ending the session: the peer's hang-up that follows is not a restart.
  void HostEnding() {
    std::scoped_lock lock(m_lock);
    m_hostEnding = true;
  }
  // True when the peer ended the connection within the time.
  bool WaitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // The condition is tested before waiting, so a peer that finished earlier is seen at once.
    return m_done.wait_for(lock, timeout, [this] { return m_finished; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_finished = false;
  bool m_hostEnding = false;
  // Declared last so that the lock and flags exist before the thread that uses them starts.
  std::thread m_thread;
};

// The number ties node and sysfs path together: 7 gives /dev/bus/usb/001/007 and port 1-7, and
// Attach reports it as the device number.
Module::Module(Bus& bus, const ModuleConfig& config, int number)
    : m_bus(bus), m_config(config), m_number(number) {
  char path[64];
  snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", number);
  m_devicePath = path;
  snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", number);
  m_sysfsPath = path;
}

Module::~Module() {
  // The reader thread calls into this object, so it has to be joined before anything else is taken
  // apart.
  CloseConnection();
  if (m_ioctl) {
    umockdev_testbed_detach_ioctl(static_cast<UMockdevTestbed*>(m_bus.m_testbed),
                                  m_devicePath.c_str(), nullptr);
    g_object_unref(m_ioctl);
  }
}

bool Module::Attach(std::string& error) {
  auto* testbed = static_cast<UMockdevTestbed*>(m_bus.m_testbed);
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  // Stored before anything can fail, so the destructor releases the handler even after a failed
  // attach.
  m_ioctl = handler;
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Module::HandleIoctl), this);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(&Module::HandleClientGone), this);
  GError* failure = nullptr;
  // The ioctl handler goes in before the device is added, so a program that reacts to the new
  // device finds its node already answered.
  if (!umockdev_testbed_attach_ioctl(testbed, m_devicePath.c_str(), handler, &failure)) {
    error = failure ? failure->message : "attach failed";
    if (failure) g_error_free(failure);
    return false;
  }
  char record[2048];
  snprintf(record, sizeof record,
           "P: %s\nN: bus/usb/001/%03d\n"
           "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
           "E: BUSNUM=001\nE: DEVNUM=%03d\nE: DEVNAME=%s\n"
           "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=%s\\n\nA: bConfigurationValue=1\\n\n"
           "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\n"
           "H: descriptors=%s\n",
           m_sysfsPath.c_str(), m_number, m_number, m_devicePath.c_str(), m_number,
           m_config.packetSize == 64 ? "12" : "480", m_config.vendorId, m_config.productId,
           m_config.serial.c_str(), Hex(Descriptors(m_config)).c_str());
  if (!umockdev_testbed_add_from_string(testbed, record, &failure)) {
    error = failure ? failure->message : "add failed";
    if (failure) g_error_free(failure);
    return false;
  }
  std::scoped_lock lock(m_lock);
  m_attached = true;
  return true;
}

// A second call returns at once. The object itself stays usable, so files still open can reap the
// URBs completed here.
void Module::Detach() {
  std::vector<std::unique_ptr<Urb>> pending;
  {
    std::scoped_lock lock(m_lock);
    if (!m_attached) return;
    m_attached = false;
    // A real unplug completes what is in flight with ENODEV.
    for (auto& urb : m_pendingIn) {
      urb->get()->status = -ENODEV;
      urb->get()->actual_length = 0;
      m_done.push_back(std::move(urb));
    }
    m_pendingIn.clear();
  }
  // Done after m_lock is released, because the reader may be waiting for that lock in SendToHost
  // while this call joins it.
  CloseConnection();
  std::string syspath = "/sys" + m_sysfsPath;
  umockdev_testbed_remove_device(static_cast<UMockdevTestbed*>(m_bus.m_testbed),
                                 syspath.c_str());
}

bool Module::attached() const {
  std::scoped_lock lock(m_lock);
  return m_attached;
}

int Module::HandleIoctl(void*, void* client, void* self) {
  return static_cast<Module*>(self)->OnIoctl(client) ? TRUE : FALSE;
}

void Module::HandleClientGone(void*, void* client, void* self) {
  static_cast<Module*>(self)->OnClientGone(client);
}

// A closed file's URBs die with it, as the kernel kills them on close.
void Module::OnClientGone(void* client) {
  // Declared before the lock and so destroyed after it: the references are dropped once m_lock is
  // free again.
  std::vector<std::unique_ptr<Urb>> gone;
  std::scoped_lock lock(m_lock);
  for (auto* list : {&m_pendingIn, &m_done})
    for (auto it = list->begin(); it != list->end();) {
      if ((*it)->client == client) {
        gone.push_back(std::move(*it));
        it = list->erase(it);
      } else {
        ++it;
      }
    }
}

// The caller holds m_lock. The oldest URB takes the oldest bytes and completes even when it is not
// full: with 100 bytes waiting, two URBs of 64 finish with 64 and 36.
void Module::FillPendingLocked() {
  while (!m_pendingIn.empty() && !m_toHost.empty()) {
    auto& urb = m_pendingIn.front();
    usbdevfs_urb* u = urb->get();
    size_t n = std::min(m_toHost.size(), static_cast<size_t>(u->buffer_length));
    memcpy(urb->buffer->data, m_toHost.data(), n);
    m_toHost.erase(m_toHost.begin(), m_toHost.begin() + static_cast<ptrdiff_t>(n));
    u->status = 0;
    u->actual_length = static_cast<int>(n);
    m_done.push_back(std::move(urb));
    m_pendingIn.erase(m_pendingIn.begin());
  }
}

// Each handled request is completed once through the lambda below. The lock is a unique_lock
// because some branches must let go of it before they touch the socket.
bool Module::OnIoctl(void* clientPointer) {
  auto* client = static_cast<UMockdevIoctlClient*>(clientPointer);
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
  std::unique_lock lock(m_lock);
  auto complete = [&](int result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return true;
  };
  // After an unplug the host may still reap and release, which is how it collects the URBs that
  // Detach ended with ENODEV and how the reap-after-disconnect capability below is kept.
  if (!m_attached && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
      request != USBDEVFS_RELEASEINTERFACE)
    return complete(-1, ENODEV);

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(argument, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      g_object_unref(caps);
      return complete(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      if (m_config.claimedElsewhere) return complete(-1, EBUSY);
      m_claimed = true;
      ++m_claims;
      lock.unlock();
      // Connecting can block and starts the reader, hence the unlock. The claim succeeds even if
      // the module cannot be reached; that is only reported on stderr.
      OpenConnection();
      return complete(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE: {
      m_claimed = false;
      lock.unlock();
      // This can wait up to a second for the peer to hang up, so other ioctls must not be kept out
      // by m_lock meanwhile.
      CloseConnection();
      return complete(0, 0);
    }
    case USBDEVFS_CLEAR_HALT:
      ++m_clearHalts;
      return m_failClearHalt ? complete(-1, EIO) : complete(0, 0);
    // Accepted without effect: waiting URBs, injected errors and the connection stay as they are.
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      return complete(0, 0);
    case USBDEVFS_SUBMITURB: {
      auto urb = std::make_unique<Urb>();
      // The reference keeps the client pointer valid for as long as discard, reap and close
      // compare against it.
      urb->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
      urb->urb = umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr);
      usbdevfs_urb* u = urb->get();
      urb->buffer = umockdev_ioctl_data_resolve(urb->urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                static_cast<gsize>(u->buffer_length), nullptr);
      u->status = 0;
      u->actual_length = 0;
      // A control buffer starts with the 8-byte setup packet, so the answer is written behind it
      // and actual_length leaves it out. Only string descriptor reads are answered; other requests
      // end as a stall.
      if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        auto* setup = reinterpret_cast<usb_ctrlrequest*>(urb->buffer->data);
        std::vector<uint8_t> answer;
        if (setup->bRequestType == USB_DIR_IN && setup->bRequest == USB_REQ_GET_DESCRIPTOR &&
            (setup->wValue >> 8) == USB_DT_STRING)
          answer = StringDescriptor(m_config, static_cast<uint8_t>(setup->wValue & 0xFF));
        if (answer.empty()) {
          u->status = -EPIPE;
        } else {
          size_t n = std::min<size_t>({answer.size(), setup->wLength,
                                       static_cast<size_t>(u->buffer_length) - 8});
          memcpy(urb->buffer->data + 8, answer.data(), n);
          u->actual_length = static_cast<int>(n);
        }
        m_done.push_back(std::move(urb));
        return complete(0, 0);
      }
      if (u->type != USBDEVFS_URB_TYPE_BULK) return complete(-1, EINVAL);
      bool in = (u->endpoint & 0x80) != 0;
      if (!in && m_config.inOnly) return complete(-1, ENOENT);
      int& stall = in ? m_stallIn : m_stallOut;
      int& fail = in ? m_failIn : m_failOut;
      // The submit succeeds and the error shows when the URB is reaped. Each URB uses up one
      // count, stalls before failures: after StallIn(2) the next two IN transfers end with EPIPE
      // and the third is normal.
      if (stall > 0 || fail > 0) {
        u->status = stall > 0 ? -EPIPE : -EPROTO;
        (stall > 0 ? stall : fail)--;
        m_done.push_back(std::move(urb));
        return complete(0, 0);
      }
      if (in) {
        m_pendingIn.push_back(std::move(urb));
        // Bytes may have arrived before this URB, in which case it completes at once.
        FillPendingLocked();
        return complete(0, 0);
      }
      size_t n = static_cast<size_t>(u->buffer_length);
      // Copied because the URB moves to m_done and, once the lock is released, another thread may
      // reap it and free the buffer.
      std::vector<uint8_t> bytes(urb->buffer->data, urb->buffer->data + n);
      u->actual_length = u->buffer_length;
      m_outSizes.push_back(n);
      m_done.push_back(std::move(urb));
      lock.unlock();
      DeliverToHostSide(bytes.data(), bytes.size());
      return complete(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
      gulong address = *reinterpret_cast<gulong*>(argument->data);
      // Only bulk IN URBs ever wait; control and OUT ones are finished on submission, so
      // discarding those gives EINVAL.
      auto it = std::find_if(m_pendingIn.begin(), m_pendingIn.end(), [&](const auto& urb) {
        return urb->client == client && urb->urb->client_addr == address;
      });
      if (it == m_pendingIn.end()) return complete(-1, EINVAL);
      (*it)->get()->status = -ENOENT;
      // A discarded URB still has to be reaped, so it joins the finished ones.
      m_done.push_back(std::move(*it));
      m_pendingIn.erase(it);
      return complete(0, 0);
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // The first match is the one that finished earliest, so each client reaps in order of
      // completion.
      auto mine = std::find_if(m_done.begin(), m_done.end(),
                               [&](const auto& urb) { return urb->client == client; });
      if (mine == m_done.end()) return complete(-1, m_attached ? EAGAIN : ENODEV);
      std::unique_ptr<Urb> urb = std::move(*mine);
      m_done.erase(mine);
      UMockdevIoctlData* pointer =
          umockdev_ioctl_data_resolve(argument, 0, sizeof(gpointer), nullptr);
      umockdev_ioctl_data_set_ptr(pointer, 0, urb->urb);
      g_object_unref(pointer);
      return complete(0, 0);
    }
    default:
      return false;  // umockdev fails it with ENOTTY
  }
}

// The socket has priority, then the write handler, then the m_fromHost buffer. The connection lock
// is held while sending, so CloseConnection cannot take the socket away in the middle of a write.
void Module::DeliverToHostSide(const uint8_t* data, size_t length) {
  {
    std::scoped_lock connection(m_connectionLock);
    if (m_socket >= 0) {
      size_t sent = 0;
      while (sent < length) {
        // Without MSG_NOSIGNAL a peer that hung up would raise SIGPIPE, which by default ends the
        // whole program.
        ssize_t n = send(m_socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      return;
    }
  }
  std::function<void(const uint8_t*, size_t)> handler;
  {
    std::scoped_lock lock(m_lock);
    handler = m_hostWriteHandler;
    if (!handler) {
      m_fromHost.insert(m_fromHost.end(), data, data + length);
      return;
    }
  }
  // Called without m_lock, so the handler may answer directly through SendToHost.
  handler(data, length);
}

namespace {

// The socket once connected, or -1 (the socket closed, errno kept).
int ConnectSocket(int fd, const sockaddr* address, socklen_t length) {
  if (fd < 0 || connect(fd, address, length) == 0) return fd;
  // close may change errno, which OpenConnection prints.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// A connected stream socket to "HOST:PORT" (TCP) or "unix:PATH", or -1 with errno set.
int ConnectTo(const std::string& where) {
  if (where.rfind("unix:", 0) == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", where.c_str() + 5);
    return ConnectSocket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&address),
                         sizeof address);
  }
  // The part before the last colon must be a dotted IPv4 address; a host name fails with EINVAL.
  size_t colon = where.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  address.sin_port = htons(static_cast<uint16_t>(atoi(where.c_str() + colon + 1)));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ConnectSocket(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

}  // namespace

void Module::OpenConnection() {
  if (m_config.connect.empty()) return;
  std::scoped_lock connection(m_connectionLock);
  // A repeated claim keeps the connection that is already open.
  if (m_socket >= 0) return;
  int fd = ConnectTo(m_config.connect);
  if (fd < 0) {
    fprintf(stderr, "usb emulation: module %s cannot reach %s: %s\n", m_config.serial.c_str(),
            m_config.connect.c_str(), strerror(errno));
    return;
  }
  m_socket = fd;
  std::function<void()> peerClosed;
  // Without replug the callback stays empty, and a peer that hangs up merely ends the reader until
  // the host releases the interface.
  if (m_config.replug) peerClosed = [this] { PeerClosed(); };
  m_reader = std::make_unique<ConnectionReader>(*this, fd, peerClosed);
}

void Module::PeerClosed() { m_bus.RequestReplug(*this); }

void Module::CloseConnection() {
  std::unique_ptr<ConnectionReader> reader;
  int fd;
  {
    std::scoped_lock connection(m_connectionLock);
    // Socket and reader are taken over under the lock, so of two callers only one closes them and
    // the other returns below.
    fd = m_socket;
    m_socket = -1;
    reader = std::move(m_reader);
  }
  if (fd < 0) return;
  // Must come before the shutdown: the hang-up that follows would otherwise count as a module
  // restart and queue a replug.
  reader->HostEnding();
  // End the session gracefully so that the last bytes written (the force-route switch a closing
  // link sends) reach the module; a module that does not hang up in time is cut off.
  shutdown(fd, SHUT_WR);
  if (!reader->WaitFinished(std::chrono::milliseconds(1000))) shutdown(fd, SHUT_RDWR);
  reader.reset();  // joins the reader
  // Closed only after the join, because the descriptor number could be given to another file while
  // the reader still uses it.
  close(fd);
  std::scoped_lock lock(m_lock);
  m_toHost.clear();  // what the old session sent is not the next session's
}

void Module::SendToHost(const uint8_t* data, size_t length) {
  std::scoped_lock lock(m_lock);
  m_toHost.insert(m_toHost.end(), data, data + length);
  FillPendingLocked();
}

std::vector<uint8_t> Module::TakeFromHost() {
  std::scoped_lock lock(m_lock);
  std::vector<uint8_t> bytes;
  bytes.swap(m_fromHost);
  return bytes;
}

// Counts what has gathered since the last TakeFromHost. Data sent to a socket or write handler
// never gets here. The check precedes the deadline test, so a zero timeout still looks once.
bool Module::WaitFromHost(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::scoped_lock lock(m_lock);
      if (m_fromHost.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Module::SetHostWriteHandler(std::function<void(const uint8_t*, size_t)> handler) {
  std::scoped_lock lock(m_lock);
  m_hostWriteHandler = std::move(handler);
}

void Module::StallIn(int count) { std::scoped_lock lock(m_lock); m_stallIn = count; }
void Module::StallOut(int count) { std::scoped_lock lock(m_lock); m_stallOut = count; }
void Module::FailIn(int count) { std::scoped_lock lock(m_lock); m_failIn = count; }
void Module::FailOut(int count) { std::scoped_lock lock(m_lock); m_failOut = count; }
void Module::FailClearHalt(bool fail) { std::scoped_lock lock(m_lock); m_failClearHalt = fail; }
void Module::SetClaimedElsewhere(bool claimed) {
  std::scoped_lock lock(m_lock);
  m_config.claimedElsewhere = claimed;
}

std::vector<size_t> Module::OutTransferSizes() const {
  std::scoped_lock lock(m_lock);
  return m_outSizes;
}
void Module::ClearOutTransferSizes() { std::scoped_lock lock(m_lock); m_outSizes.clear(); }
int Module::ClearHaltCount() const { std::scoped_lock lock(m_lock); return m_clearHalts; }
int Module::ClaimCount() const { std::scoped_lock lock(m_lock); return m_claims; }
bool Module::Claimed() const { std::scoped_lock lock(m_lock); return m_claimed; }

Bus::Bus() : m_testbed(umockdev_testbed_new()) {
  if (!m_testbed) throw std::runtime_error("umockdev testbed cannot be created");
  m_replugThread = std::thread([this] { ReplugWorker(); });
}

// Uses a testbed that belongs to the caller, so the destructor does not release it.
Bus::Bus(void* testbed) : m_testbed(testbed), m_ownsTestbed(false) {
  if (!m_testbed) throw std::runtime_error("no umockdev testbed");
  m_replugThread = std::thread([this] { ReplugWorker(); });
}

Bus::~Bus() {
  {
    std::scoped_lock lock(m_replugLock);
    m_stopping = true;
  }
  m_replugWake.notify_all();
  // The worker adds and detaches modules, so it must be finished before the list is cleared; the
  // testbed goes last because the modules' destructors detach from it.
  m_replugThread.join();
  std::scoped_lock lock(m_modulesLock);
  m_modules.clear();
  if (m_ownsTestbed) g_object_unref(static_cast<UMockdevTestbed*>(m_testbed));
}

Module& Bus::Add(const ModuleConfig& config) {
  std::scoped_lock lock(m_modulesLock);
  // Numbers are not reused, so a replugged module comes back under a new device number and path.
  std::unique_ptr<Module> module(new Module(*this, config, m_nextNumber++));
  std::string error;
  if (!module->Attach(error))
    throw std::runtime_error("emulated USB module " + config.serial + ": " + error);
  m_modules.push_back(std::move(module));
  return *m_modules.back();
}

// The Module stays in the list, so references handed out by Add remain valid.
void Bus::Remove(Module& module) { module.Detach(); }

void Bus::RequestReplug(Module& module) {
  {
    std::scoped_lock lock(m_replugLock);
    m_replugQueue.push_back(&module);
  }
  m_replugWake.notify_all();
}

// Runs the unplug and the later plug-in off the reader thread, which the unplug joins.
void Bus::ReplugWorker() {
  std::unique_lock lock(m_replugLock);
  for (;;) {
    m_replugWake.wait(lock, [this] { return m_stopping || !m_replugQueue.empty(); });
    if (m_stopping) return;
    Module* module = m_replugQueue.front();
    m_replugQueue.erase(m_replugQueue.begin());
    // Detach can take a second and joins a reader, and other readers need this lock to queue their
    // own replug.
    lock.unlock();
    module->Detach();
    const ModuleConfig config = module->config();
    bool back = false;
    for (;;) {
      // The probe only tests whether the peer accepts connections again and is closed at once; the
      // working connection is made when the host claims the new module.
      int probe = ConnectTo(config.connect);
      if (probe >= 0) {
        close(probe);
        back = true;
        break;
      }
      lock.lock();
      // Serves as the pause between probes and ends early on stopping, so the destructor is not
      // held up by a peer that stays away.
      bool stop = m_replugWake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stopping; });
      lock.unlock();
      if (stop) break;
    }
    if (back) {
      try {
        // A fresh Module is plugged in from the copied settings; the detached one is not attached
        // again.
        Add(config);
      } catch (const std::exception& error) {
        fprintf(stderr, "usb emulation: %s\n", error.what());
      }
    }
    lock.lock();
  }
}

std::string Bus::RootDirectory() const {
  gchar* root = umockdev_testbed_get_root_dir(static_cast<UMockdevTestbed*>(m_testbed));
  std::string text = root ? root : "";
  // The returned string belongs to the caller, and g_free accepts null.
  g_free(root);
  return text;
}

}  // namespace usb_emulation
