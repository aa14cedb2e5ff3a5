// The calling thread under a single-byte code set for a scope, in each system's own way: a
// POSIX locale of that code set (TestLocale.h: the machine's, else one compiled for the test),
// a Win32 thread locale whose ANSI page it is. For the contract tests of the text conversions
// and of the thread, which are one file for both systems.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "TestLocale.h"
#endif

#include <memory>

namespace vanto::test {

enum class ECodeSet {
    kWestern,   // a Latin-1 page: ISO-8859-1 (POSIX), CP1252 (Windows)
    kCyrillic,  // CP1251
};

class CThreadCodeSet {
  public:
    explicit CThreadCodeSet(ECodeSet eCodeSet) : m_eCodeSet(eCodeSet) {
#ifdef _WIN32
        const LANGID nLanguage = eCodeSet == ECodeSet::kWestern
                                     ? MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
                                     : MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA);
        m_bValid = ::SetThreadLocale(MAKELCID(nLanguage, SORT_DEFAULT)) != 0;
#else
        m_pLocale =
            eCodeSet == ECodeSet::kWestern
                ? std::make_unique<CCodeSetLocale>(
                      std::initializer_list<const char*>{"en_US.ISO-8859-1", "en_US.iso88591",
                                                         "de_DE.ISO-8859-1", "C.ISO-8859-1"},
                      "en_US", "ISO-8859-1")
                : std::make_unique<CCodeSetLocale>(
                      std::initializer_list<const char*>{"ru_RU.CP1251", "ru_RU.cp1251"}, "ru_RU",
                      "CP1251");
        m_bValid = m_pLocale->Valid();
#endif
    }
    ~CThreadCodeSet() {
#ifdef _WIN32
        ::SetThreadLocale(m_oldLocale);
#endif
    }
    CThreadCodeSet(const CThreadCodeSet&) = delete;
    CThreadCodeSet& operator=(const CThreadCodeSet&) = delete;

    // false when the machine has no such locale and none could be made.
    bool Valid() const { return m_bValid; }
    // The name the text conversions give the code set (CurrentCodeSet).
    const char* Name() const {
#ifdef _WIN32
        return m_eCodeSet == ECodeSet::kWestern ? "CP1252" : "CP1251";
#else
        return m_eCodeSet == ECodeSet::kWestern ? "ISO-8859-1" : "CP1251";
#endif
    }

  private:
    ECodeSet m_eCodeSet;
    bool m_bValid = false;
#ifdef _WIN32
    LCID m_oldLocale = ::GetThreadLocale();
#else
    std::unique_ptr<CCodeSetLocale> m_pLocale;
#endif
};

}  // namespace vanto::test
