/*
 * Tries a non-blocking TCP connect, sends no data and closes the socket again. The result starts
 * as Refused, so failures not singled out below read as that.
 */
#include "common/share/vconnect_probe_internal.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ConnectProbe vProbeConnect(uint32_t address, uint16_t port, int waitMs) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return ConnectProbe::Refused;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  ConnectProbe found = ConnectProbe::Refused;
  if (connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    found = ConnectProbe::Accepted;
  } else if (errno == EINPROGRESS) {
    pollfd wait{probe, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A failed handshake also wakes the poll, so SO_ERROR must decide the outcome. A poll error
    // counts as Pending, like a timeout.
    if (poll(&wait, 1, waitMs) != 1) {
      found = ConnectProbe::Pending;
    } else if (getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      found = ConnectProbe::Accepted;
    }
  }
  close(probe);
  return found;
}
