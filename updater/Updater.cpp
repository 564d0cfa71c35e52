/*
 * Sets up the state every flow reads; the strings are copied, but the display must outlive the
 * object.
 */
#include "updater/Updater.h"

// Null becomes empty text, because constructing a std::string from a null pointer is undefined.
Updater::Updater(const char* serverUrl, const char* storageDirectory,
                 UpdaterDisplayInterface& display)
    : m_serverUrl(serverUrl ? serverUrl : ""),
      m_storageDirectory(storageDirectory ? storageDirectory : ""),
      m_display(display) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool load) { m_ueiBytesLoad = load; }
