// Collects what Log::log writes for some packages while the object lives.
#pragma once

#include <cstdio>
#include <string>

#include "base/Log.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(uint32_t packages) : m_packages(packages), m_file(tmpfile()) {
    // Read before activating, so the destructor can tell which packages were already on.
    m_before = Log::Packages();
    Log::ActivatePackage(packages);
    Log::SetOutput(m_file);
  }
  ~LogCapture() {
    // Detached before fclose, so the log isn't left holding a closed file.
    Log::SetOutput(nullptr);
    // Turns off only what this object turned on: packages 6 with 2 on before gives 6 & ~2 = 4.
    Log::DeactivatePackage(m_packages & ~m_before);
    if (m_file) fclose(m_file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    // tmpfile can fail and return null.
    if (!m_file) return {};
    fflush(m_file);
    std::string text;
    long position = ftell(m_file);
    rewind(m_file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, got);
    // C requires a reposition between reading and writing one stream; this also lets later output
    // append.
    fseek(m_file, position, SEEK_SET);
    return text;
  }

 private:
  uint32_t m_packages;
  uint32_t m_before = 0;
  FILE* m_file;
};

}  // namespace testing_support
