// How long the flows wait for a module to do something only it can end: drop its link after a
// reboot command, and come back after it went away to start its loader. A module that never does
// costs the whole wait, so tests that are about such a module, and users with slow ones, set them
// through the environment (milliseconds, 1 to 600000; anything else keeps the default):
//   UPDATER_REBOOT_DROP_WAIT_MS    the link's drop after the reboot command (10 s)
//   UPDATER_MODULE_RETURN_WAIT_MS  a module's return as its loader (15 s)
#pragma once

namespace ModuleWaits {

constexpr unsigned kDefaultRebootDropMs = 10000;
constexpr unsigned kDefaultModuleReturnMs = 15000;
constexpr unsigned kLongestMs = 600000;

unsigned RebootDropMs();
unsigned ModuleReturnMs();

}  // namespace ModuleWaits
