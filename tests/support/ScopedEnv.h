// An environment variable set (or, with nullptr, unset) for a scope, the old value put back
// at its end. Header-only, so the tests of the libraries below the test support use it too.
// Only while no thread that reads the environment runs.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vanto::test {

class CScopedEnv {
  public:
    CScopedEnv(const char* pszName, const char* pszValue) : m_strName(pszName) {
        if (const char* pszOld = std::getenv(pszName)) m_oldValue = pszOld;
        if (pszValue) {
            ::setenv(pszName, pszValue, 1);
        } else {
            ::unsetenv(pszName);
        }
    }
    CScopedEnv(const char* pszName, const std::string& strValue)
        : CScopedEnv(pszName, strValue.c_str()) {}
    ~CScopedEnv() {
        if (m_oldValue) {
            ::setenv(m_strName.c_str(), m_oldValue->c_str(), 1);
        } else {
            ::unsetenv(m_strName.c_str());
        }
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

  private:
    std::string m_strName;
    std::optional<std::string> m_oldValue;
};

}  // namespace vanto::test
