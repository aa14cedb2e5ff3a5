#include "core/LetGoThreads.h"

#include <list>
#include <mutex>
#include <utility>

#include <vanto/LumoFunction.h>

#include "core/PluginContext.h"

namespace vanto {
namespace {

struct tagLetGoThreads {
    tagLetGoThreads() = default;
    // Only at exit or unload without Dll_Shutdown: a thread that may never come back from the
    // host is not joined, its handle is left to the process's end instead.
    ~tagLetGoThreads() {
        if (!listThreads.empty())
            new std::list<std::pair<platform::CThread, ELetGoKind>>(std::move(listThreads));
    }
    tagLetGoThreads(const tagLetGoThreads&) = delete;
    tagLetGoThreads& operator=(const tagLetGoThreads&) = delete;

    std::mutex mutex;
    std::list<std::pair<platform::CThread, ELetGoKind>> listThreads;  // guarded by mutex
};

tagLetGoThreads& LetGoThreads() {
    static tagLetGoThreads s_threads;
    return s_threads;
}

}  // namespace

void KeepLetGoThread(platform::CThread thread, ELetGoKind eKind) {
    tagLetGoThreads& letGo = LetGoThreads();
    std::lock_guard<std::mutex> lock(letGo.mutex);
    auto it = letGo.listThreads.begin();
    while (it != letGo.listThreads.end()) {
        if (it->first.Wait(0)) {
            it->first.Close();
            it = letGo.listThreads.erase(it);
        } else {
            ++it;
        }
    }
    letGo.listThreads.emplace_back(std::move(thread), eKind);
}

void WaitForLetGoThreads() {
    std::list<std::pair<platform::CThread, ELetGoKind>> listThreads;
    {
        tagLetGoThreads& letGo = LetGoThreads();
        std::lock_guard<std::mutex> lock(letGo.mutex);
        listThreads.swap(letGo.listThreads);
    }
    int nWorkers = 0;
    int nProbes = 0;
    for (const auto& [thread, eKind] : listThreads) {
        if (thread.Wait(0)) continue;
        ++(eKind == ELetGoKind::kLoginWorker ? nWorkers : nProbes);
    }
    if (nWorkers > 0) {
        LumoFunction::WriteLogFormat(
            AppCore(),
            u"Dll_Shutdown waits for %d login worker(s) still inside a host call to return.",
            nWorkers);
    }
    if (nProbes > 0) {
        LumoFunction::WriteLogFormat(
            AppCore(),
            u"Dll_Shutdown waits for %d probe thread(s) still inside a host call to return.",
            nProbes);
    }
    for (auto& entry : listThreads) entry.first.Close();
}

}  // namespace vanto
