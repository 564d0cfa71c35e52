/* Preloaded into clients of the USB form of imx-sdp-sim, next to libumockdev-preload.
 * umockdev forwards read(), write() and ioctl() on the emulated hidraw node to the simulator but
 * not poll(), so a read with a time-out would never see a report. The simulator puts one byte on
 * the terminal behind the node for every report it queues; this poll() waits for that byte and
 * takes it, and the read() that follows fetches the report itself through umockdev. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int is_emulated_node(int fd) {
  const char* root = getenv("UMOCKDEV_DIR");
  if (!root || fd < 0) return 0;
  char marker[PATH_MAX];
  snprintf(marker, sizeof marker, "%s/imx-sdp-sim.pts", root);
  FILE* file = fopen(marker, "r");
  if (!file) return 0;
  char pts[128] = "";
  if (!fgets(pts, sizeof pts, file)) pts[0] = '\0';
  fclose(file);
  pts[strcspn(pts, "\n")] = '\0';
  char link[128] = "", path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  return pts[0] && strcmp(link, pts) == 0;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static int (*real_poll)(struct pollfd*, nfds_t, int);
  if (!real_poll) real_poll = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  if (count != 1 || !(fds[0].events & POLLIN) || !is_emulated_node(fds[0].fd))
    return real_poll(fds, count, timeout);
  int ready = real_poll(fds, 1, timeout);
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    unsigned char bell;
    /* Straight to the kernel: umockdev's read() would hand this to the simulator. */
    if (syscall(SYS_read, fds[0].fd, &bell, 1) != 1) fds[0].revents &= ~POLLIN;
    ready = (fds[0].revents & POLLIN) ? 1 : 0;
  }
  return ready;
}
