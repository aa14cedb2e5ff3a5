/*
 * Wraps dlopen, dlsym and dlclose, turning a failed load into a readable reason.
 */
#include "DynamicLibrary.h"

#include <dlfcn.h>

namespace vanto::host {

void* OpenLibrary(const std::string& strPath, std::string& strError) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    void* hLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!hLibrary) {
        const char* psz = dlerror();
        strError = psz ? psz : "unknown dynamic loader error";
    }
    return hLibrary;
}

void* LibrarySymbol(void* hLibrary, const char* pszName) { return dlsym(hLibrary, pszName); }

void CloseLibrary(void* hLibrary) { dlclose(hLibrary); }

}  // namespace vanto::host
