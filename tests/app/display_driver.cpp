// Drives the terminal console through one scenario, so a test can see what it writes when its
// standard output is a terminal and when it is a file.
#include <cstdio>
#include <cstring>

#include "app/CLI_Display.h"

namespace {

// Issues the progress calls on one console in a fixed order: half, full, a labelled quarter, then
// show and clear. The value falls from 1.0 back to 0.25, so state kept between calls takes part in
// what is written.
void Progress(CLI_Display& display) {
  display.update_progress(0.5, nullptr);
  display.update_progress(1.0, nullptr);
  display.update_progress(0.25, "Loading");
  display.display_progress(true);
  display.display_progress(false);
}

// Makes `frames` active calls and then one inactive call with the same label, so frames = 3 gives
// four calls. The "spinner" scenario in main leaves that last call out and ends with the spinner
// still active.
void Spinner(CLI_Display& display, int frames, const char* label) {
  for (int i = 0; i < frames; ++i) display.update_spinner(true, label);
  display.update_spinner(false, label);
}

}  // namespace

// Status 2 means a missing or unknown scenario name and 0 means the scenario ran, whatever it
// wrote.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* scenario = argv[1];
  CLI_Display display;
  if (!strcmp(scenario, "progress-half")) {
    display.update_progress(0.5, nullptr);
  } else if (!strcmp(scenario, "progress-full")) {
    display.update_progress(1.0, nullptr);
  } else if (!strcmp(scenario, "progress-empty")) {
    display.update_progress(0.0, nullptr);
  } else if (!strcmp(scenario, "progress-label")) {
    display.update_progress(0.25, "Loading");
  } else if (!strcmp(scenario, "progress-show")) {
    display.display_progress(true);
  } else if (!strcmp(scenario, "progress-clear")) {
    display.display_progress(false);
  } else if (!strcmp(scenario, "spinner")) {
    for (int i = 0; i < 9; ++i) display.update_spinner(true, nullptr);
  } else if (!strcmp(scenario, "spinner-label")) {
    Spinner(display, 2, "Downloading");
  } else if (!strcmp(scenario, "spinner-shared")) {
    // The frame counter belongs to the program, not to one console.
    CLI_Display second;
    // The consoles take turns, so a shared counter moves on at each call, while one kept per
    // console would repeat its first frame at the second call.
    display.update_spinner(true, nullptr);
    second.update_spinner(true, nullptr);
    display.update_spinner(true, nullptr);
  } else if (!strcmp(scenario, "messages")) {
    display.message(UpdaterDisplayInterface::Info, "info %d", 1);
    display.message(UpdaterDisplayInterface::Error, "error %s", "x");
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::Info, "hidden info");
    display.message(UpdaterDisplayInterface::Error, "hidden error");
    display.update_progress(0.5, nullptr);
    display.update_spinner(true, nullptr);
    display.mute_messages(false);
    display.message(UpdaterDisplayInterface::Info, "back");
  } else if (!strcmp(scenario, "everything")) {
    display.message(UpdaterDisplayInterface::Info, "start");
    Progress(display);
    Spinner(display, 3, nullptr);
    Spinner(display, 3, "Downloading");
    display.message(UpdaterDisplayInterface::Error, "problem");
    display.message(UpdaterDisplayInterface::Info, "end");
  } else if (!strcmp(scenario, "long-message")) {
    char text[3000];
    // Fills 2999 of the 3000 bytes, leaving room for the terminator that "%s" needs.
    memset(text, 'a', sizeof text - 1);
    text[sizeof text - 1] = '\0';
    display.message(UpdaterDisplayInterface::Info, "%s", text);
  } else {
    return 2;
  }
  return 0;
}
