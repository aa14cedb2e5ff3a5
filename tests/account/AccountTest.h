// What the account tests share: the reference service on loopback, a settings file that
// points the plug-in's directory lookup at it, and the real plug-in loaded by the reference
// host core. A log-in run to the hand-over sets the service address that "/acl" and "/sub"
// requests go to.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <vanto/ILumoLogin.h>

#include "ReferenceService.h"
#include "TestSupport.h"

namespace vanto::test {

class CAccountTest : public ::testing::Test {
  protected:
    // The service's config; a fixture may give accounts of its own.
    virtual Json::Value ServiceConfig() { return DefaultServiceConfig(); }

    void SetUp() override {
        m_pService = std::make_unique<service::CReferenceService>(ServiceConfig());
        std::string strError;
        ASSERT_TRUE(m_pService->Start("127.0.0.1", 0, &strError)) << strError;
        m_settings.Values()["NASAddr"] = m_pService->BaseUrl();
        m_settings.Apply();
        m_pHost = std::make_unique<CPluginHost>();
        ASSERT_TRUE(m_pHost->Loaded()) << m_pHost->Error();
        m_pLogin = m_pHost->Login();
        ASSERT_NE(m_pLogin, nullptr);
    }

    void TearDown() override {
        if (m_pHost) m_pHost->Unload();
        m_pHost.reset();
        if (m_pService) m_pService->Stop();
    }

    // A log-in run to the hand-over: the worker's own fetch has published its document and
    // the service address is set. The stores and the log start empty afterwards.
    void LogIn(const char16_t* pszUser, const char16_t* pszPassword) {
        Core().RecordingNetwork().ClearCalls();
        ASSERT_EQ(m_pLogin->Login(pszUser, pszPassword, 0), 0);
        ASSERT_TRUE(Core().RecordingNetwork().WaitForCall("StartLogin", std::chrono::seconds(10)));
        Core().Properties().Clear();
        m_pService->ClearRequests();
        m_log.Clear();
    }

    void SetMode(int nMode) {
        m_settings.Values()["Mode"] = nMode;
        m_settings.Apply();
    }

    // Answers "path" with this body from now on (a null body clears the fault).
    void SetRawAnswer(const std::string& strPath, const std::string& strBody) {
        Json::Value fault(Json::objectValue);
        fault["raw"] = strBody;
        ASSERT_TRUE(m_pService->SetFault(strPath, fault));
    }

    host::CReferenceHostCore& Core() { return m_pHost->Core(); }

    std::u16string Document(const std::u16string& strUser) {
        return Core().Properties().Document(strUser).value_or(u"(none)");
    }

    // Null when the text is not JSON.
    static Json::Value ParseJson(const std::string& strText) {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string strErrors;
        std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
        if (!pReader->parse(strText.data(), strText.data() + strText.size(), &root, &strErrors))
            return Json::Value();
        return root;
    }
    static Json::Value ParseDocument(const std::u16string& strDocument) {
        return ParseJson(Utf8(strDocument));
    }

    // The log lines that hold strText.
    std::vector<std::string> LogLinesWith(const std::string& strText) const {
        std::vector<std::string> lines;
        for (const std::string& strLine : m_log.Lines())
            if (strLine.find(strText) != std::string::npos) lines.push_back(strLine);
        return lines;
    }

    // Declared in the order they must come up: settings before any thread, the plug-in last.
    CTestSettings m_settings;
    CLogCapture m_log;
    std::unique_ptr<service::CReferenceService> m_pService;
    std::unique_ptr<CPluginHost> m_pHost;
    ILumoLogin* m_pLogin = nullptr;
};

// The default document for the user "alice": role 1 in mode 0, 0 in every other mode.
inline constexpr char16_t kDefaultAliceMode0[] =
    u"{\"acl\":{\"contact_size\":25,\"file_max_size\":1073741824,\"foldershare_size\":1,"
    u"\"interval_time\":86400,\"is_lan\":0,\"vnc_max_destination\":2,\"vnc_max_session_in\":1,"
    u"\"vnc_max_session_out\":1,\"vnc_timelimit\":300},\"level\":0,\"role\":1,\"uid\":\"alice\"}\n";
inline constexpr char16_t kDefaultAliceOtherModes[] =
    u"{\"acl\":{\"contact_size\":25,\"file_max_size\":1073741824,\"foldershare_size\":1,"
    u"\"interval_time\":86400,\"is_lan\":0,\"vnc_max_destination\":2,\"vnc_max_session_in\":1,"
    u"\"vnc_max_session_out\":1,\"vnc_timelimit\":300},\"level\":0,\"role\":0,\"uid\":\"alice\"}\n";

}  // namespace vanto::test
