// A private HOME directory for one test, removed afterwards; HOME is restored.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Creates a fresh directory under /tmp and points the process-wide HOME at it until destruction,
// so objects that use HOME must be created within its lifetime. If creation fails, the path stays
// empty and nothing is deleted.
class TempHome {
public:
  TempHome() {
    char tmpl[] = "/tmp/ndnsec-test-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    m_path = dir ? dir : "";
    const char* old = std::getenv("HOME");
    // Tells an unset HOME from an empty one, so the destructor restores the right state.
    m_hadHome = old != nullptr;
    if (old)
      m_oldHome = old;
    ::setenv("HOME", m_path.c_str(), 1);
  }
  ~TempHome() {
    if (m_hadHome)
      ::setenv("HOME", m_oldHome.c_str(), 1);
    else
      ::unsetenv("HOME");
    if (!m_path.empty())
      std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }

private:
  std::string m_path, m_oldHome;
  bool m_hadHome = false;
};
