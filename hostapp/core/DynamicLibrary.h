// Loading a library at run time: dlopen (DynamicLibrary.cpp) or LoadLibraryW
// (DynamicLibrary_win32.cpp) behind the same calls.
#pragma once

#include <string>

namespace vanto::host {

// The loaded library, or null with the loader's reason in strError. strPath is UTF-8.
void* OpenLibrary(const std::string& strPath, std::string& strError);
// The address of an exported name, or null.
void* LibrarySymbol(void* hLibrary, const char* pszName);
void CloseLibrary(void* hLibrary);

}  // namespace vanto::host
