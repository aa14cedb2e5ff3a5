// The C face (<vanto/vanto_c.h>) over the library's C++ functions. Each function catches
// everything at its boundary; texts go out through one copy rule (CopyOut).
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vanto/LumoFunction.h>
#include <vanto/vanto_c.h>
#include <vanto/vanto_outcome.h>

#include "Log.h"
#include "SinkRegistry.h"
#include "Utf8.h"
#include "platform/TextConv.h"

namespace {

template <typename TChar>
int CopyOut(std::basic_string_view<TChar> text, TChar* pszBuffer, size_t nBufferSize,
            size_t* pnNeeded) {
    if (!pszBuffer && nBufferSize != 0) return VANTO_E_INVALID_ARGUMENT;
    const size_t nNeeded = text.size() + 1;
    if (pnNeeded) *pnNeeded = nNeeded;
    if (nBufferSize < nNeeded) {
        // Never a cut text: a host that ignores the result sees nothing rather than a wrong
        // server or path.
        if (nBufferSize > 0) pszBuffer[0] = TChar{};
        return VANTO_E_BUFFER_TOO_SMALL;
    }
    text.copy(pszBuffer, text.size());
    pszBuffer[text.size()] = TChar{};
    return VANTO_OK;
}

// The list's element type as the plug-in builds it: INetwork::SetP2PServers' argument.
const std::vector<std::string>* AsList(const VantoP2PList* pList) {
    return reinterpret_cast<const std::vector<std::string>*>(pList);
}

// Entry nIndex decoded from the calling thread's 8-bit code set; an error result otherwise.
int P2PEntry(const VantoP2PList* pList, size_t nIndex, std::u16string& strEntry) {
    const std::vector<std::string>* pVector = AsList(pList);
    if (!pVector || nIndex >= pVector->size()) return VANTO_E_INVALID_ARGUMENT;
    const std::string& strBytes = (*pVector)[nIndex];
    if (strBytes.find('\0') != std::string::npos) return VANTO_E_NOT_A_TEXT;
    strEntry = vanto::platform::Utf16FromAnsi(strBytes);
    return VANTO_OK;
}

template <typename TChar>
int EmptyOnError(int nResult, TChar* pszBuffer, size_t nBufferSize) {
    if (nResult != VANTO_OK && pszBuffer && nBufferSize > 0) pszBuffer[0] = TChar{};
    return nResult;
}

// A UTF-16 text in the caller's form.
template <typename TChar>
std::basic_string<TChar> InForm(const std::u16string& strText);
template <>
std::string InForm<char>(const std::u16string& strText) {
    return vanto::common::Utf8FromUtf16(strText);
}
template <>
std::u16string InForm<char16_t>(const std::u16string& strText) {
    return strText;
}

// fnText fills a UTF-16 text and returns VANTO_OK, or an error, which the caller gets with an
// empty buffer. The text goes out by the copy rule.
template <typename TChar, typename TFunction>
int GiveText(TFunction fnText, TChar* pszBuffer, size_t nBufferSize, size_t* pnNeeded) {
    try {
        if (!pszBuffer && nBufferSize != 0) return VANTO_E_INVALID_ARGUMENT;
        std::u16string strText;
        if (const int n = fnText(strText); n != VANTO_OK)
            return EmptyOnError(n, pszBuffer, nBufferSize);
        return CopyOut<TChar>(InForm<TChar>(strText), pszBuffer, nBufferSize, pnNeeded);
    } catch (...) {
        return EmptyOnError(VANTO_E_FAILED, pszBuffer, nBufferSize);
    }
}

int SettingsPath(std::u16string& strPath) {
    const std::string strUtf8 = LumoFunction::SettingsFilePath();
    if (strUtf8.empty()) return VANTO_E_NOT_FOUND;
    strPath = vanto::common::Utf16FromUtf8(strUtf8);
    return VANTO_OK;
}

// The settings file's verdict, with its reason (empty for a valid file) by the copy rule. The
// verdict comes first: a reason that doesn't fit still leaves the file invalid.
template <typename TChar>
int GiveVerdict(TChar* pszError, size_t nErrorSize, size_t* pnNeeded) {
    try {
        if (!pszError && nErrorSize != 0) return VANTO_E_INVALID_ARGUMENT;
        std::string strError;
        const int nResult =
            LumoFunction::CheckSettingsFile(strError) ? VANTO_OK : VANTO_E_INVALID_SETTINGS;
        CopyOut<TChar>(InForm<TChar>(vanto::common::Utf16FromUtf8(strError)), pszError, nErrorSize,
                       pnNeeded);
        return nResult;
    } catch (...) {
        return EmptyOnError(VANTO_E_FAILED, pszError, nErrorSize);
    }
}

template <typename TChar, typename TSink>
int AddSink(TSink pfnSink, void* pUser) {
    if (!pfnSink) return VANTO_E_INVALID_ARGUMENT;
    try {
        const int nId = LumoFunction::AddLogSink([pfnSink, pUser](std::u16string_view strLine) {
            // A terminated copy: the writer's view need not be.
            const std::basic_string<TChar> strText = InForm<TChar>(std::u16string(strLine));
            pfnSink(pUser, strText.c_str(), strText.size());
        });
        return nId > 0 ? nId : VANTO_E_FAILED;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

}  // namespace

extern "C" {

int VantoP2PServerCount(const VantoP2PList* pList) {
    const std::vector<std::string>* pVector = AsList(pList);
    if (!pVector) return VANTO_E_INVALID_ARGUMENT;
    // A list longer than an int can count is no list a directory answer makes.
    return pVector->size() > static_cast<size_t>(INT_MAX) ? VANTO_E_FAILED
                                                          : static_cast<int>(pVector->size());
}

int VantoP2PServerUtf8(const VantoP2PList* pList, size_t nIndex, char* pszBuffer,
                       size_t nBufferSize, size_t* pnNeeded) {
    return GiveText([&](std::u16string& strEntry) { return P2PEntry(pList, nIndex, strEntry); },
                    pszBuffer, nBufferSize, pnNeeded);
}

int VantoP2PServerUtf16(const VantoP2PList* pList, size_t nIndex, char16_t* pszBuffer,
                        size_t nBufferSize, size_t* pnNeeded) {
    return GiveText([&](std::u16string& strEntry) { return P2PEntry(pList, nIndex, strEntry); },
                    pszBuffer, nBufferSize, pnNeeded);
}

int VantoAddLogSinkUtf8(VantoLogSinkUtf8 pfnSink, void* pUser) {
    return AddSink<char>(pfnSink, pUser);
}

int VantoAddLogSinkUtf16(VantoLogSinkUtf16 pfnSink, void* pUser) {
    return AddSink<char16_t>(pfnSink, pUser);
}

int VantoRemoveLogSink(int nSinkId) {
    try {
        return vanto::common::RemoveLogSinkById(nSinkId) ? VANTO_OK : VANTO_E_NOT_FOUND;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoWriteLogUtf8(const char* pszText) {
    if (!pszText) return VANTO_E_INVALID_ARGUMENT;
    try {
        const std::u16string strText = vanto::common::Utf16FromUtf8(pszText);
        vanto::common::EmitLogLine(strText);
        return VANTO_OK;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoWriteLogUtf16(const char16_t* pszText) {
    if (!pszText) return VANTO_E_INVALID_ARGUMENT;
    // EmitLogLine catches everything itself.
    vanto::common::EmitLogLine(pszText);
    return VANTO_OK;
}

int VantoSettingsPathUtf8(char* pszBuffer, size_t nBufferSize, size_t* pnNeeded) {
    return GiveText(SettingsPath, pszBuffer, nBufferSize, pnNeeded);
}

int VantoSettingsPathUtf16(char16_t* pszBuffer, size_t nBufferSize, size_t* pnNeeded) {
    return GiveText(SettingsPath, pszBuffer, nBufferSize, pnNeeded);
}

int VantoCheckSettingsFileUtf8(char* pszError, size_t nErrorSize, size_t* pnNeeded) {
    return GiveVerdict(pszError, nErrorSize, pnNeeded);
}

int VantoCheckSettingsFileUtf16(char16_t* pszError, size_t nErrorSize, size_t* pnNeeded) {
    return GiveVerdict(pszError, nErrorSize, pnNeeded);
}

}  // extern "C"

// ---- The log-in's last outcome record (vanto_outcome.h)

namespace {

struct tagPublishedOutcome {
    std::mutex mutex;
    VantoLoginOutcome outcome{};
};

tagPublishedOutcome& PublishedOutcome() {
    static tagPublishedOutcome* pPublished = [] {
        auto* p = new tagPublishedOutcome;  // outlives every static destructor that publishes
        p->outcome.nSize = sizeof(VantoLoginOutcome);
        return p;
    }();
    return *pPublished;
}

}  // namespace

int VantoLoginLastOutcome(VantoLoginOutcome* pOutcome) {
    if (!pOutcome || pOutcome->nSize != sizeof(VantoLoginOutcome)) return VANTO_E_INVALID_ARGUMENT;
    try {
        tagPublishedOutcome& published = PublishedOutcome();
        std::lock_guard<std::mutex> lock(published.mutex);
        *pOutcome = published.outcome;
        return VANTO_OK;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoLoginPublishOutcome(const VantoLoginOutcome* pOutcome) {
    if (!pOutcome || pOutcome->nSize != sizeof(VantoLoginOutcome)) return VANTO_E_INVALID_ARGUMENT;
    try {
        tagPublishedOutcome& published = PublishedOutcome();
        std::lock_guard<std::mutex> lock(published.mutex);
        published.outcome = *pOutcome;
        return VANTO_OK;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

// ---- Step sinks (vanto_outcome.h)

namespace {

using StepSink = std::function<void(int, const VantoLoginOutcome&)>;

vanto::common::CSinkRegistry<StepSink>& StepSinks() {
    // Outlives every static destructor that publishes.
    static auto* pRegistry = new vanto::common::CSinkRegistry<StepSink>;
    return *pRegistry;
}

}  // namespace

int VantoAddLoginStepSink(VantoLoginStepSink pfnSink, void* pUser) {
    if (!pfnSink) return VANTO_E_INVALID_ARGUMENT;
    try {
        return StepSinks().Add([pfnSink, pUser](int nPhase, const VantoLoginOutcome& outcome) {
            pfnSink(pUser, nPhase, &outcome);
        });
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoRemoveLoginStepSink(int nSinkId) {
    try {
        return StepSinks().Remove(nSinkId) ? VANTO_OK : VANTO_E_NOT_FOUND;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoLoginPublishStep(int nPhase, const VantoLoginOutcome* pOutcome) {
    if ((nPhase != VANTO_STEP_BEGUN && nPhase != VANTO_STEP_ENDED) || !pOutcome ||
        pOutcome->nSize != sizeof(VantoLoginOutcome))
        return VANTO_E_INVALID_ARGUMENT;
    try {
        StepSinks().Deliver(nPhase, *pOutcome);
        return VANTO_OK;
    } catch (...) {
        return VANTO_E_FAILED;
    }
}

int VantoLoginStepSinkAdded(void) { return StepSinks().Any() ? 1 : 0; }
