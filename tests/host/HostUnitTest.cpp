// The pieces of vanto-host that decide on their own: the command line, the XMPP address, and the
// output lines (their JSON form, and what they must never show).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "Progress.h"
#include "SettingsCheck.h"
#include "TerminalText.h"
#include "XmppAddress.h"

namespace {

using vanto::hostapp::ECommand;
using vanto::hostapp::ENetwork;
using vanto::hostapp::ParseHostOptions;
using vanto::hostapp::tagHostOptions;

// Each row holds a command line and the complete set of options it must yield, so the rows pin the
// defaults as well as the parsing. A field the arguments leave out is still compared: with no
// --network the network is kXmpp, with no --timeout it is 90 seconds, with no --param it is 0, and
// both flags are false. A changed default therefore fails here even when parsing still works.
TEST(HostOptionsTest, AcceptsTheContractsCommandLines) {
    struct tagCase {
        std::vector<std::string> args;
        ECommand eCommand;
        ENetwork eNetwork;
        std::string strUser, strCompany, strSettings;
        int nParam;
        double dTimeout;
        bool bJson, bStdin;
    };
    // Together the rows show what order and spelling may vary. Options may stand before or after
    // the command, and a value may follow its option as the next argument or after an equals sign
    // ("--network", "record" and "--network=xmpp"). The value "-3" after --param is taken as a
    // number although it begins with a dash, and "a@b" comes through as the user unchanged.
    const tagCase cases[] = {
        {{"login", "--user", "alice"},
         ECommand::kLogin,
         ENetwork::kXmpp,
         "alice",
         "",
         "",
         0,
         90,
         false,
         false},
        {{"--settings", "s.json", "--network", "record", "--json", "login", "--user", "bob",
          "--param", "-3", "--timeout", "2.5"},
         ECommand::kLogin,
         ENetwork::kRecord,
         "bob",
         "",
         "s.json",
         -3,
         2.5,
         true,
         false},
        {{"props", "--user=alice", "--password-stdin"},
         ECommand::kProps,
         ENetwork::kXmpp,
         "alice",
         "",
         "",
         0,
         90,
         false,
         true},
        {{"bind", "--user", "alice", "--company", "ACME-KEY", "--network=xmpp"},
         ECommand::kBind,
         ENetwork::kXmpp,
         "alice",
         "ACME-KEY",
         "",
         0,
         90,
         false,
         false},
        {{"--json", "unbind", "--company", "K", "--user", "a@b"},
         ECommand::kUnbind,
         ENetwork::kXmpp,
         "a@b",
         "K",
         "",
         0,
         90,
         true,
         false},
    };
    for (const tagCase& c : cases) {
        // The arguments are joined into one line for the trace, so that a failing check in this
        // shared loop names the command line it belongs to.
        std::string strJoined;
        for (const auto& a : c.args) strJoined += a + " ";
        SCOPED_TRACE(strJoined);
        // A fresh options object for each row keeps a value parsed for one row from hiding a
        // missing default in the next.
        tagHostOptions options;
        std::string strError;
        // A refused row ends the whole test here, with the parser's reason in the message, because
        // comparing the fields after a failed parse would add nothing but noise.
        ASSERT_TRUE(ParseHostOptions(c.args, &options, &strError)) << strError;
        EXPECT_EQ(options.eCommand, c.eCommand);
        EXPECT_EQ(options.eNetwork, c.eNetwork);
        EXPECT_EQ(options.strUser, c.strUser);
        EXPECT_EQ(options.strCompany, c.strCompany);
        EXPECT_EQ(options.strSettings, c.strSettings);
        EXPECT_EQ(options.nParam, c.nParam);
        EXPECT_DOUBLE_EQ(options.dTimeoutSeconds, c.dTimeout);
        EXPECT_EQ(options.bJson, c.bJson);
        EXPECT_EQ(options.bPasswordStdin, c.bStdin);
    }
}

TEST(HostOptionsTest, RefusesWhatItCantRunWithAReason) {
    struct tagCase {
        std::vector<std::string> args;
        // Part of the expected message, not all of it: the check is a substring search, so the
        // wording around it may change without touching the table.
        const char* pszReason;
    };
    // Each row is refused for the one reason beside it. The numeric rows mark the limits of a
    // value: "1x" has a digit but also a trailing letter, 99999999999 is beyond a 32-bit int (at
    // most 2147483647), a timeout of 0 is refused, and "nan" is refused although the standard
    // conversions to double accept it. The password option is refused in both spellings, and
    // --json refuses a value where other options need one.
    const tagCase cases[] = {
        {{}, "no command"},
        {{"logon", "--user", "a"}, "unknown command \"logon\""},
        {{"login"}, "login needs --user"},
        {{"bind", "--user", "a"}, "bind needs --company"},
        {{"login", "--user", "a", "--company", "K"}, "--company belongs to bind and unbind"},
        {{"login", "--user", "a", "--password", "secret"}, "no password on the command line"},
        {{"login", "--user", "a", "--password=secret"}, "no password on the command line"},
        {{"login", "--user"}, "--user needs a value"},
        {{"login", "--user", "a", "--network", "tcp"}, "--network is \"record\" or \"xmpp\""},
        {{"login", "--user", "a", "--param", "1x"}, "--param needs an integer"},
        {{"login", "--user", "a", "--param", "99999999999"}, "--param needs an integer"},
        {{"login", "--user", "a", "--timeout", "0"}, "--timeout needs a number of seconds"},
        {{"login", "--user", "a", "--timeout", "nan"}, "--timeout needs a number of seconds"},
        {{"login", "--user", "a", "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"login", "--user", "a", "props"}, "unexpected argument \"props\""},
        {{"login", "--json=1", "--user", "a"}, "--json takes no value"},
    };
    for (const tagCase& c : cases) {
        std::string strJoined;
        for (const auto& a : c.args) strJoined += a + " ";
        SCOPED_TRACE(strJoined);
        tagHostOptions options;
        std::string strError;
        EXPECT_FALSE(ParseHostOptions(c.args, &options, &strError));
        EXPECT_NE(strError.find(c.pszReason), std::string::npos) << strError;
        // Checked on all rows, though just the two --password rows contain the word. An error that
        // quotes the offending argument, as the unknown option and unknown command errors do,
        // would fail here if it did the same with a password.
        EXPECT_EQ(strError.find("secret"), std::string::npos) << "an error repeats the password";
    }
    // Help is the exception to the "no command" rule of the first row: --help alone parses
    // successfully and sets bHelp, so a caller has to look at bHelp before it acts on the command.
    tagHostOptions options;
    std::string strError;
    ASSERT_TRUE(ParseHostOptions({"--help"}, &options, &strError));
    EXPECT_TRUE(options.bHelp);
}

TEST(XmppAddressTest, BuildsTheAddressOrSaysWhyNot) {
    struct tagCase {
        const char* pszUser;
        const char* pszDomain;
        const char* pszResource;
        const char* pszAddress;  // null: refused
        // Looked for in the error when the row is refused; the accepted rows leave it empty and it
        // isn't read.
        const char* pszReason;
    };
    const tagCase cases[] = {
        {"alice", "example.org", "res", "alice@example.org/res", ""},
        {"alice", "example.org", "", "alice@example.org", ""},
        {"alice@other.org", "example.org", "r", "alice@other.org/r", ""},
        {"al.ice-1", "127.0.0.1", "vanto-1", "al.ice-1@127.0.0.1/vanto-1", ""},
        {"", "example.org", "r", nullptr, "empty"},
        {"alice", "", "r", nullptr, "no XMPP domain"},
        {"alice/admin", "example.org", "r", nullptr, "can't hold"},
        {"alice@example.org/admin", "x", "r", nullptr, "not a valid domain"},
        {"al ice", "example.org", "r", nullptr, "space or a control character"},
        {"alice\n", "example.org", "r", nullptr, "space or a control character"},
        {"@example.org", "x", "r", nullptr, "nothing before"},
        {"alice@", "x", "r", nullptr, "nothing after"},
        {"a@b@c", "x", "r", nullptr, "not a valid domain"},
        {"a<b", "example.org", "r", nullptr, "can't hold"},
        {"alice", "exa mple", "r", nullptr, "not a valid domain"},
        {"alice", "example.org", "r\x01", nullptr, "control character"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszUser) + " | " + c.pszDomain + " | " + c.pszResource);
        vanto::host::tagXmppAddress address;
        std::string strError;
        const bool bBuilt = vanto::host::BuildXmppAddress(c.pszUser, c.pszDomain, c.pszResource,
                                                          &address, &strError);
        // The null address selects the branch. An accepted row must stop at a failed build before
        // the address is compared, while a refused row needs both the false result and the right
        // reason, so that a refusal for some other cause doesn't pass.
        if (c.pszAddress) {
            ASSERT_TRUE(bBuilt) << strError;
            EXPECT_EQ(address.strFullJid, c.pszAddress);
        } else {
            EXPECT_FALSE(bBuilt);
            EXPECT_NE(strError.find(c.pszReason), std::string::npos) << strError;
        }
    }
}

// Output written to a temporary file, read back line by line.
class CCapturedOutput {
  public:
    // tmpfile opens the file for both writing and reading, which lets Lines() read back through
    // the same stream, and the file is removed when it is closed. The tests declare the capture
    // before the CProgress that gets File(), so the stream is closed after that object is
    // destroyed.
    CCapturedOutput() : m_pFile(std::tmpfile()) {}
    ~CCapturedOutput() {
        if (m_pFile) std::fclose(m_pFile);
    }
    std::FILE* File() { return m_pFile; }
    // Call this once the writing is done: it moves the shared stream position to the start and
    // leaves it at the end of the file. The flush comes first because a stream opened for update
    // needs a flush or a reposition between writing and reading.
    std::vector<std::string> Lines() {
        std::fflush(m_pFile);
        std::rewind(m_pFile);
        std::vector<std::string> lines;
        // fgets takes at most 8191 characters at a time, so a longer line would come back as
        // several entries and upset the tests that count or parse lines.
        char szLine[8192];
        while (std::fgets(szLine, sizeof szLine, m_pFile)) {
            std::string s(szLine);
            // The newline is dropped when there is one; a last line without it is kept whole, and
            // a blank line becomes an empty string instead of disappearing.
            if (!s.empty() && s.back() == '\n') s.pop_back();
            lines.push_back(s);
        }
        return lines;
    }

  private:
    // Owned by this object; null when no temporary file could be made, which is why the destructor
    // tests it before closing.
    std::FILE* m_pFile;
};

// Walks the text one sequence at a time, taking the length from the lead byte and then requiring
// that many continuation bytes. It looks at the structure of the sequences, not at the code point
// they make. Empty text counts as UTF-8.
bool IsUtf8(const std::string& strText) {
    for (std::size_t i = 0; i < strText.size();) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte such as 0x80
        // matches none of these (its shifts give 4, 8 and 16) and gets 0.
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        // Both tests must come before the inner loop: a length of 0 would leave i where it is
        // forever, and a sequence cut off by the end of the text would be read past its end.
        if (n == 0 || i + n > strText.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            // A continuation byte has 10 as its top two bits, whatever the other six are.
            if ((static_cast<unsigned char>(strText[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// A step's record as the plug-in's step sink hands it over.
VantoLoginOutcome StepRecord(int32_t eStep, int32_t eKind, const char* pszWhere) {
    // Zeroed first, so a field that a test doesn't set reads as 0 or as empty text, and callers
    // need to fill in just what their case is about.
    VantoLoginOutcome outcome{};
    outcome.nSize = sizeof outcome;
    outcome.eStep = eStep;
    outcome.eKind = eKind;
    // snprintf cuts a text that is too long for the array and still ends it with a zero byte.
    std::snprintf(outcome.szWhere, sizeof outcome.szWhere, "%s", pszWhere);
    return outcome;
}

// The record of a directory request that the HTTP client could not make: connection refused.
VantoLoginOutcome RefusedDirectoryRequest(const char* pszBase, const char* pszHttpWhere) {
    // The record names the address twice: szWhere holds the directory's base as configured, while
    // http.szWhere holds what the HTTP client reports. They are separate parameters because they
    // can differ: one test passes a base with a user name and a path, another an empty HTTP
    // address.
    VantoLoginOutcome outcome =
        StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_HTTP_FAILED, pszBase);
    outcome.bHttp = 1;
    outcome.http.eKind = VANTO_HTTP_REFUSED;
    std::snprintf(outcome.http.szWhere, sizeof outcome.http.szWhere, "%s", pszHttpWhere);
    std::snprintf(outcome.http.szDetail, sizeof outcome.http.szDetail, "connection refused");
    return outcome;
}

// Everything the output can be given, with secrets planted where a careless writer would
// repeat them.
void FeedEverything(vanto::hostapp::CProgress& progress) {
    // The order of these calls is part of the tests. The three events come first, which puts the
    // SetServerInfo call on the fourth line, and the JSON test reads it as lines[3]. The events
    // also cover the three states of the optional text: absent, present but empty, and holding
    // quotes and a newline that must not break a record in two.
    progress.Event(108, 0, std::nullopt);
    progress.Event(108, 103, std::u16string());
    progress.Event(109, 152, std::u16string(u"text \"quoted\"\n"));
    vanto::host::tagNetCall info;
    info.strName = "SetServerInfo";
    info.info.bUseProxy = 1;
    std::strcpy(info.info.szSrvHost, "127.0.0.1");
    info.info.nSrvPort = 5222;
    info.info.nProxyType = 1;
    std::strcpy(info.info.szProxyHost, "127.0.0.1");
    info.info.nProxyPort = 3128;
    std::strcpy(info.info.szProxyUser, "proxyuser");
    // The first planted secret. The proxy user beside it may be shown, so the writer has to leave
    // out this one field and not the whole proxy.
    std::strcpy(info.info.szProxyPassword, "ProxySecret1");
    progress.Net(info);
    vanto::host::tagNetCall login;
    login.strName = "StartLogin";
    login.strUser = u"alice";
    login.strPassword = u"LoginSecret1";
    login.strResource = u"res";
    progress.Net(login);
    // A call with nothing but its name, to cover the case where there are no arguments to print.
    vanto::host::tagNetCall state;
    state.strName = "GetState";
    progress.Net(state);
    vanto::host::tagNetCall p2p;
    p2p.strName = "SetP2PServers";
    // A list entry that isn't UTF-8 (the directory's texts are bytes).
    p2p.vecP2p = {"127.0.0.1:3478", "bad\xff\xc3(utf-8"};
    // In the second entry 0xFF can't begin a UTF-8 sequence, and 0xC3 calls for a continuation
    // byte but is followed by "(". The writer must replace such bytes, or the IsUtf8 check on the
    // JSON lines fails.
    progress.Net(p2p);
    progress.Prop(u"alice", u"{\"role\":0,\"acl\":{\"is_lan\":1}}");
    // JsonCpp keeps comments it reads and would write them back on lines of their own.
    progress.Prop(u"alice", u"{\"role\":0, // the role\n \"level\": /* none */ 0}");
    // From here on, log texts are mixed with the step records of the same events, roughly as they
    // arrive in a real run. The addresses in both agree here; the test of the step lines below
    // makes them differ on purpose.
    progress.Log(u"HttpClient: http://127.0.0.1:1/nas: connection refused");
    progress.Step(VANTO_STEP_ENDED,
                  RefusedDirectoryRequest("http://127.0.0.1:1", "http://127.0.0.1:1"));
    progress.Warning("a warning");
    // A property text that doesn't parse as JSON must still give a valid record in JSON mode, with
    // its quotes escaped.
    progress.Prop(u"alice", u"not json \"at all\"");
    progress.Log(u"Go get NAS: http://127.0.0.1:1/nas?v=1.0.0&t=e");
    progress.Step(VANTO_STEP_BEGUN,
                  StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_NONE, "http://127.0.0.1:1"));
    progress.Log(u"Do Bind Company: http://127.0.0.1:2/sub?v=1.0.0&t=e&data=EncipheredSecret");
    progress.Step(VANTO_STEP_BEGUN,
                  StepRecord(VANTO_STEP_BIND, VANTO_STEP_KIND_NONE, "http://127.0.0.1:2"));
    // The same secret in a line with an unfamiliar beginning: hiding the request data must not
    // depend on recognising "Do Bind Company".
    progress.Log(u"Something else: data=EncipheredSecret");
    progress.Log(u"PingXMPPSrvThread \"127.0.0.1:5222\" Elaspe:3 ");
    VantoLoginOutcome probe =
        StepRecord(VANTO_STEP_TCP_PROBE, VANTO_STEP_KIND_ACCEPTED, "127.0.0.1:5222");
    probe.nElapsedMs = 3;
    progress.Step(VANTO_STEP_ENDED, probe);
    progress.State("online", "event 101/4");
    progress.Result("bind", 2);
    progress.Network("XMPP: logged in");
    progress.Note("a note");
    progress.Error("it failed", 103);
    // Kept last, since the JSON test expects the final record to be of the kind "exit".
    progress.Exit(1);
}

TEST(ProgressTest, JsonLinesParseOneByOneAndHoldNoSecret) {
    CCapturedOutput out;
    vanto::hostapp::CProgress progress(true, out.File());
    FeedEverything(progress);
    const std::vector<std::string> lines = out.Lines();
    // A lower bound, not an exact count, so new calls can be added to FeedEverything. It also
    // guarantees that lines[3], front() and back() exist below.
    ASSERT_GE(lines.size(), 15u);
    Json::CharReaderBuilder builder;
    // What every JSON parser reads: no comments, nothing after the object.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::vector<std::string> kinds;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(IsUtf8(line));
        Json::Value value;
        std::string strErrors;
        // Each line is parsed by itself, so a record spread over two lines fails even if the
        // output as a whole would be valid JSON.
        std::istringstream in(line);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &value, &strErrors)) << strErrors;
        ASSERT_TRUE(value.isObject());
        // A missing "t" reads as a JSON null, which is neither a double nor an integer, so this
        // also checks that the member is there.
        EXPECT_TRUE(value["t"].isDouble() || value["t"].isIntegral());
        kinds.push_back(value["kind"].asString());
        // The raw line is searched, not chosen members, so a secret is found wherever it turns up.
        // "data=" is in the list to catch the request parameter even if its value were shortened
        // or changed.
        for (const char* pszSecret : {"ProxySecret1", "LoginSecret1", "EncipheredSecret", "data="})
            EXPECT_EQ(line.find(pszSecret), std::string::npos);
    }
    EXPECT_EQ(kinds.front(), "event");
    EXPECT_EQ(kinds.back(), "exit");
    // The members the contract names, with their values.
    Json::Value server;
    // Index 3 is the SetServerInfo call, after the three events of FeedEverything. A call added
    // before it there means a new index here.
    std::istringstream in(lines[3]);
    std::string strErrors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &server, &strErrors));
    EXPECT_EQ(server["call"], "SetServerInfo");
    EXPECT_EQ(server["use_proxy"], 1);
    EXPECT_EQ(server["host"], "127.0.0.1");
    EXPECT_EQ(server["port"], 5222);
    EXPECT_EQ(server["proxy_type"], 1);
    EXPECT_EQ(server["proxy_host"], "127.0.0.1");
    EXPECT_EQ(server["proxy_port"], 3128);
    EXPECT_EQ(server["proxy_user"], "proxyuser");
    // The member must be absent altogether; an empty or masked password would fail as well.
    EXPECT_FALSE(server.isMember("proxy_password"));
}

TEST(ProgressTest, ReadableLinesNameTheStageAndHoldNoSecret) {
    CCapturedOutput out;
    // No error stream is given here, so diagnostics share the one stream with the rest. That is
    // why "warning: a warning" can be looked for in the same text as the stages.
    vanto::hostapp::CProgress progress(false, out.File());
    FeedEverything(progress);
    std::string strAll;
    for (const std::string& line : out.Lines()) {
        // Each line begins with the seconds since start.
        EXPECT_NE(line.find("s  "), std::string::npos) << line;
        // Joined into one text because the stages below are looked for anywhere in the output, not
        // at a fixed line or in a fixed order.
        strAll += line + "\n";
    }
    for (const char* pszSecret : {"ProxySecret1", "LoginSecret1", "EncipheredSecret", "data="})
        EXPECT_EQ(strAll.find(pszSecret), std::string::npos) << pszSecret;
    for (const char* pszStage :
         {"asking a directory server", "error 103: no XMPP server answered",
          "asking http://127.0.0.1:1/nas", "network module: SetServerInfo: 127.0.0.1:5222",
          "XMPP server 127.0.0.1:5222 answered the probe after 3 ms",
          "bind result 2: unknown company key",
          "asking http://127.0.0.1:2/sub (request data not shown)",
          "no usable answer from http://127.0.0.1:1/nas: connection refused", "warning: a warning"})
        EXPECT_NE(strAll.find(pszStage), std::string::npos) << pszStage << "\n" << strAll;
}

TEST(TerminalTextTest, EscapesWhatCouldSteerTheTerminalAndNothingElse) {
    struct tagCase {
        // A std::string and not a C string, because one row holds a zero byte in the middle.
        std::string strIn;
        std::string strOut;
    };
    const tagCase cases[] = {
        {"plain http://127.0.0.1:80/nas", "plain http://127.0.0.1:80/nas"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"\x1b[2J", "\\e[2J"},
        {"a\rb\nc\td", "a\\rb\\nc\\td"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},  // C1 CSI
        {"\xe2\x80\xae"
         "evil",
         "\\u202eevil"},                      // right-to-left override
        {"\xe2\x80\xa8", "\\u2028"},          // line separator
        {"\xff\xfe", "\\xff\\xfe"},           // not UTF-8
        {"\xc3", "\\xc3"},                    // cut
        {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
    };
    for (const tagCase& c : cases) {
        // The trace shows the expected text because it is printable, whereas the input could
        // itself disturb the terminal that shows a failure.
        SCOPED_TRACE(c.strOut);
        EXPECT_EQ(vanto::hostapp::EscapeForTerminal(c.strIn), c.strOut);
    }
}

// A --json record keeps its meaning: only what would reorder or split a line is escaped, as
// JSON escapes it, and bytes that are no UTF-8 become U+FFFD.
TEST(TerminalTextTest, JsonRecordsEscapeWhatWouldReorderOrSplitALine) {
    struct tagCase {
        std::string strIn;
        std::string strOut;
    };
    const tagCase cases[] = {
        {R"({"a":"plain é €"})", R"({"a":"plain é €"})"},
        {"{\"a\":\"x\u202Ey\"}", R"({"a":"x\u202ey"})"},
        {"{\"a\":\"\u2066\u2069\u200F\u061C\"}", R"({"a":"\u2066\u2069\u200f\u061c"})"},
        {"{\"a\":\"\u2028\u2029\u0085\"}", R"({"a":"\u2028\u2029\u0085"})"},
        {"{\"a\":\"\x7F\"}", R"({"a":"\u007f"})"},
        {"{\"a\":\"\xFF\xC3\"}", R"({"a":"\ufffd\ufffd"})"},
        {"{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\xF0\x9F\x98\x80\"}"},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.strOut);
        const std::string strOut = vanto::hostapp::EscapeForJsonRecord(c.strIn);
        EXPECT_EQ(strOut, c.strOut);
        auto parse = [](const std::string& strText, Json::Value* pValue) {
            std::istringstream in(strText);
            std::string strErrors;
            return Json::parseFromStream(Json::CharReaderBuilder(), in, pValue, &strErrors);
        };
        Json::Value in;
        Json::Value out;
        // The escaped record must parse in all rows, including the one whose input held invalid
        // bytes.
        ASSERT_TRUE(parse(strOut, &out));
        // The same texts, escaped or not (an invalid byte has no text to compare).
        if (c.strIn.find('\xFF') == std::string::npos) {
            ASSERT_TRUE(parse(c.strIn, &in));
            EXPECT_EQ(out, in);
        }
    }
}

TEST(HostOptionsTest, SuggestsTheNearestCommandOrOption) {
    using vanto::hostapp::NearestWord;
    // "login" is reached from a missing letter ("logn") and from two swapped ones ("lgoin"). An
    // empty result means nothing is near enough, as for "x" and "frobnicate"; without such a limit
    // any typo would bring up some unrelated command. The word of 1000 letters checks that length
    // alone causes no trouble.
    const std::vector<std::string> commands = {"login", "props", "bind", "unbind", "check"};
    EXPECT_EQ(NearestWord("logn", commands), "login");
    EXPECT_EQ(NearestWord("lgoin", commands), "login");
    EXPECT_EQ(NearestWord("chek", commands), "check");
    EXPECT_EQ(NearestWord("unbnd", commands), "unbind");
    EXPECT_EQ(NearestWord("x", commands), "");
    EXPECT_EQ(NearestWord("frobnicate", commands), "");
    EXPECT_EQ(NearestWord(std::string(1000, 'l'), commands), "");
    // The same options and error objects go through all the parses below without being cleared by
    // the test, so each check looks at what its own call is meant to set.
    tagHostOptions options;
    std::string strError;
    EXPECT_FALSE(ParseHostOptions({"--jsno", "login", "--user", "a"}, &options, &strError));
    EXPECT_NE(strError.find("(did you mean --json?)"), std::string::npos) << strError;
    // Just the refusal is checked here, not the absence of a suggestion.
    EXPECT_FALSE(ParseHostOptions({"-x", "login", "--user", "a"}, &options, &strError));
    EXPECT_NE(strError.find("unknown option \"-x\""), std::string::npos) << strError;
    // Asking for help lifts the other requirements: "login" without --user is refused above, but
    // with -h it is accepted.
    ASSERT_TRUE(ParseHostOptions({"login", "-h"}, &options, &strError)) << strError;
    EXPECT_TRUE(options.bHelp);
    ASSERT_TRUE(ParseHostOptions({"--json", "check"}, &options, &strError)) << strError;
    EXPECT_EQ(options.eCommand, ECommand::kCheck);
    // For check a user is optional but is still stored when given, while --company is refused with
    // a reason that fits this command.
    EXPECT_TRUE(ParseHostOptions({"check", "--user", "a"}, &options, &strError)) << strError;
    EXPECT_EQ(options.strUser, "a");
    EXPECT_FALSE(ParseHostOptions({"check", "--company", "K"}, &options, &strError));
    EXPECT_NE(strError.find("check logs nobody in"), std::string::npos) << strError;
    // "logn" is a command the parser refuses, yet WantsJson still finds the flag. The output
    // format can thus be known even when the command line as a whole can't be parsed.
    EXPECT_TRUE(vanto::hostapp::WantsJson({"--json", "logn"}));
}

// The NASAddr warning's suggestion passes its own check.
TEST(SettingsCheckTest, TheSuggestedNasEntryNeedsNoFurtherFix) {
    using vanto::hostapp::SuggestedNasEntry;
    struct tagCase {
        const char* pszEntry;
        // Empty when the entry is fine as it is and there is nothing to suggest.
        const char* pszFixed;
    };
    for (const tagCase& c : {tagCase{"127.0.0.1:8080", "http://127.0.0.1:8080"},
                             tagCase{"127.0.0.1:8080/", "http://127.0.0.1:8080"},
                             tagCase{"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
                             tagCase{"ftp://127.0.0.1:21", "http://127.0.0.1:21"},
                             tagCase{"https://127.0.0.1:443/", "https://127.0.0.1:443"},
                             tagCase{"http://127.0.0.1:8080", ""}}) {
        SCOPED_TRACE(c.pszEntry);
        EXPECT_EQ(SuggestedNasEntry(c.pszEntry), c.pszFixed);
        if (*c.pszFixed) {
            // Feeding the suggestion back must give nothing more to suggest; otherwise a user who
            // followed the warning would get another one. The row with no suggestion has nothing
            // to feed back.
            EXPECT_EQ(SuggestedNasEntry(c.pszFixed), "");
        }
    }
}

// Readable diagnostics go to the error stream, the story to the output stream; with --json
// every record stays on the output stream, in order.
TEST(ProgressTest, DiagnosticsGoToTheErrorStreamUnlessJson) {
    for (const bool bJson : {false, true}) {
        SCOPED_TRACE(bJson);
        CCapturedOutput out;
        CCapturedOutput err;
        vanto::hostapp::CProgress progress(bJson, out.File(), err.File());
        FeedEverything(progress);
        const std::vector<std::string> outLines = out.Lines();
        const std::vector<std::string> errLines = err.Lines();
        if (bJson) {
            // In JSON mode the stream split must not apply at all. The checks further down look
            // for the readable wording, so they are passed over for this mode.
            EXPECT_TRUE(errLines.empty());
            continue;
        }
        auto has = [](const std::vector<std::string>& lines, const std::string& strPart) {
            for (const std::string& line : lines) {
                if (line.find(strPart) != std::string::npos) return true;
            }
            return false;
        };
        // Each diagnostic must be on the error stream and missing from the output stream, so
        // printing it to both fails too. The list covers a warning, an error and a failed step,
        // which reach CProgress through three different methods.
        for (const char* pszDiagnostic :
             {"warning: a warning", "error: it failed",
              "no usable answer from http://127.0.0.1:1/nas: connection refused"}) {
            EXPECT_TRUE(has(errLines, pszDiagnostic)) << pszDiagnostic;
            EXPECT_FALSE(has(outLines, pszDiagnostic)) << pszDiagnostic;
        }
        for (const char* pszStory : {"asking a directory server", "bind result 2", "exit 1"}) {
            EXPECT_TRUE(has(outLines, pszStory)) << pszStory;
            EXPECT_FALSE(has(errLines, pszStory)) << pszStory;
        }
    }
}

// The story's lines of the plug-in's steps are made from the steps' records: fed the same
// records, the output is the same whatever the log lines say, and no log line alone makes a
// line of the story.
TEST(ProgressTest, StepLinesComeFromTheRecordsNotTheLogsWording) {
    struct tagCase {
        const char* pszName;
        // Whether the step has begun or ended. The same step gives different lines for the two: a
        // directory step that begins is "asking", one that ends tells the outcome.
        int nPhase;
        VantoLoginOutcome outcome;
        std::string strLine;  // the readable line, without the seconds
        // Selects the stream the line is expected on: true for the error stream, false for the
        // output stream.
        bool bDiagnostic;
    };
    // Takes the record by value, lets the function change that copy and returns it, so a row can
    // set extra fields within a single expression.
    auto with = [](VantoLoginOutcome outcome, auto fnChange) {
        fnChange(outcome);
        return outcome;
    };
    const std::string strLong(1100, 'a');
    const tagCase cases[] = {
        {"directory asked", VANTO_STEP_BEGUN,
         StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_NONE, "http://127.0.0.1:7"),
         "  asking http://127.0.0.1:7/nas", false},
        {"URL too long", VANTO_STEP_BEGUN,
         with(StepRecord(VANTO_STEP_ACCOUNT, VANTO_STEP_KIND_NONE, "http://127.0.0.1:7"),
              [](VantoLoginOutcome& o) { o.nUrlBytes = 1100; }),
         "  the request to http://127.0.0.1:7/acl was not sent: its URL is 1100 bytes long, "
         "over the 1023 a request can carry",
         true},
        {"entry skipped", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_SKIPPED, "a b"),
         "  not asked: the cache file's entry \"a b\", which is not a host with an optional port",
         false},
        {"entry refused under TlsOnly", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_NOT_HTTPS, "http://127.0.0.1:7"),
         "  not asked: \"http://127.0.0.1:7\", which is not an https:// URL, and TlsOnly is true",
         false},
        {"directory request failed", VANTO_STEP_ENDED,
         RefusedDirectoryRequest("http://u@127.0.0.1:7/dir", "http://127.0.0.1:7"),
         "  no usable answer from http://127.0.0.1:7/dir/nas: connection refused", true},
        {"directory URL refused", VANTO_STEP_ENDED, RefusedDirectoryRequest("127.0.0.1:7", ""),
         "  no usable answer from 127.0.0.1:7/nas: connection refused", true},
        {"directory answered", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_ACCEPTED, "http://127.0.0.1:7"),
              [](VantoLoginOutcome& o) { o.nAnswerBytes = 48; }),
         "  the directory server answered (48 characters of cipher text)", false},
        {"directory answer refused", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_DIRECTORY, VANTO_STEP_KIND_NOT_JSON_OBJECT,
                         "http://127.0.0.1:7"),
              [](VantoLoginOutcome& o) { o.nAnswerBytes = 16; }),
         "  its answer was refused: it deciphers, but not into a JSON object", true},
        {"lookup found nothing", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_LOOKUP, VANTO_STEP_KIND_NOT_FOUND, ""),
         "  no directory server answered, and the cache files did not help", false},
        {"account answered", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_ACCOUNT, VANTO_STEP_KIND_ACCEPTED, "http://127.0.0.1:7"),
              [](VantoLoginOutcome& o) { o.nAnswerBytes = 64; }),
         "  the account service answered", false},
        {"account refused", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_ACCOUNT, VANTO_STEP_KIND_REFUSED, "http://127.0.0.1:7"),
              [](VantoLoginOutcome& o) {
                  o.nAnswerBytes = 64;
                  // The return code appears in the expected line as "RetCode 2", so this value and
                  // the text have to change together.
                  o.nRetCode = 2;
              }),
         "  the account service refused the account (RetCode 2); the default properties are "
         "used",
         true},
        {"bind asked", VANTO_STEP_BEGUN,
         StepRecord(VANTO_STEP_BIND, VANTO_STEP_KIND_NONE, "http://127.0.0.1:7"),
         "  asking http://127.0.0.1:7/sub (request data not shown)", false},
        {"probe reached", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_TCP_PROBE, VANTO_STEP_KIND_ACCEPTED, "127.0.0.1:5222"),
              [](VantoLoginOutcome& o) { o.nElapsedMs = 12; }),
         "  XMPP server 127.0.0.1:5222 answered the probe after 12 ms", false},
        {"probe refused", VANTO_STEP_ENDED,
         with(StepRecord(VANTO_STEP_TCP_PROBE, VANTO_STEP_KIND_CONNECT_FAILED, "127.0.0.1:1"),
              [](VantoLoginOutcome& o) { o.nSystemError = ECONNREFUSED; }),
         std::string("  XMPP server 127.0.0.1:1: ") + std::strerror(ECONNREFUSED), false},
        {"probe failed", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_HTTP_PROBE, VANTO_STEP_KIND_HTTP_FAILED, "127.0.0.1:1"),
         "  XMPP server 127.0.0.1:1 did not answer", false},
        {"probe cancelled", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_TCP_PROBE, VANTO_STEP_KIND_CANCELLED, "127.0.0.1:1"),
         "  XMPP server 127.0.0.1:1: probe cancelled", false},
        {"server chosen", VANTO_STEP_ENDED,
         StepRecord(VANTO_STEP_CHOICE, VANTO_STEP_KIND_ACCEPTED, "127.0.0.1:5222"),
         "  XMPP server 127.0.0.1:5222 chosen", false},
    };
    // Log lines as the plug-in writes them today, and in other words: neither changes the story.
    const std::u16string kLogLines[] = {
        u"Go get NAS: http://127.0.0.1:7/nas?v=1",
        u"Got NAS Data: 0123456789abcdef",
        u"Get nas failed. No valid server.",
        u"PingXMPPSrvThread \"127.0.0.1:5222\" Elaspe:99 ",
        u"Get valid xmpp server: 127.0.0.1:9",
        u"HttpClient: http://127.0.0.1:8/nas: timed out",
        u"Fetching the directory from http://127.0.0.1:8/nas",
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case runs without and then with the log lines against the same expectations, which
        // is what shows that the logs have no influence.
        for (const bool bWithLogLines : {false, true}) {
            CCapturedOutput out;
            CCapturedOutput err;
            vanto::hostapp::CProgress progress(false, out.File(), err.File());
            if (bWithLogLines) {
                // Written before the step, and with details that contradict the records: 99 ms
                // against the probe's 12, and port 9 against the chosen server's 5222. A story
                // line built from a log text would show the wrong value or raise the line count.
                for (const std::u16string& strLine : kLogLines) progress.Log(strLine);
            }
            progress.Step(c.nPhase, c.outcome);
            // The expected stream and the other one are read separately: the first must end with
            // the case's line, and both count towards the total below.
            const std::vector<std::string> lines = (c.bDiagnostic ? err : out).Lines();
            const std::vector<std::string> others = (c.bDiagnostic ? out : err).Lines();
            ASSERT_FALSE(lines.empty());
            // "  0.000s" and the line: the seconds' width is the clock's.
            const std::string& strLast = lines.back();
            // Needed before the subtraction below: the sizes are unsigned, so a shorter line would
            // wrap round to a huge position and substr would throw instead of reporting a failure.
            ASSERT_GE(strLast.size(), c.strLine.size());
            EXPECT_EQ(strLast.substr(strLast.size() - c.strLine.size()), c.strLine);
            // One line each, but a refusal follows the line of what it refuses.
            const bool bFollows = c.strLine.find("was not sent") != std::string::npos ||
                                  c.strLine.find("its answer was refused") != std::string::npos;
            // The lines of both streams are added up because the line that comes before a refusal
            // needn't be on the same stream as the refusal. The sum also catches a stray line on
            // the stream where nothing was expected.
            EXPECT_EQ(lines.size() + others.size(), bFollows ? 2u : 1u);
        }
    }
}

}  // namespace
