#include "DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace vanto::host {

void* OpenLibrary(const std::string& strPath, std::string& strError) {
    // The loader opens the file with a blocking read: a FIFO named as the plug-in would hold
    // it (and the program) until a writer came. A path that names something (it has a "/";
    // a bare name is searched for) must name a regular file.
    struct stat st {};
    if (strPath.find('/') != std::string::npos && ::stat(strPath.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
        strError = strPath + ": not a regular file";
        return nullptr;
    }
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
