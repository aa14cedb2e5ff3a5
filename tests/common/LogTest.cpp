// The log: the file's line form, formatting, one line per call however the text looks,
// many writers at once, and sinks that may be removed while lines are being written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vanto/LumoFunction.h>

#include "CommonTestUtil.h"
#include "platform/Sync.h"

namespace {

using vanto::commontest::CLogLines;
using vanto::commontest::CSettingsFile;
using vanto::commontest::ReadFile;

// A file that is missing or empty gives no lines, so a test's line count fails cleanly when
// nothing was written. A last line without a line end would be counted too, which is why the first
// test checks the final character itself.
std::vector<std::string> FileLines(const std::string& strPath) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(strPath));
    for (std::string strLine; std::getline(in, strLine);) lines.push_back(strLine);
    return lines;
}

// Groups 1 to 6 are the date and time, 7 the milliseconds, 8 the thread id and 9 the text. The dot
// matches neither a line feed nor a carriage return, so a control character left unescaped breaks
// the match.
const std::regex kLineForm(
    R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(\d+)\] (.*)$)");

class LogTest : public ::testing::Test {
  protected:
    // Made anew for each test, so the log starts without lines and the counts below are exact.
    CSettingsFile m_file;
};

TEST_F(LogTest, EachCallIsOneStampedLineInTheFile) {
    LumoFunction::WriteLog(u"first line");
    LumoFunction::WriteLog(u"caf\u00e9 \u4e2d \U0001F600 and a lone \xD800 surrogate");
    LumoFunction::WriteLog(u"two\nlines\r\tand \x01 control");
    LumoFunction::WriteLog(nullptr);
    LumoFunction::WriteLog(u"del \x7F, esc \x1B, \u0080 and a lone \xDC00 at the end\xD83D");
    const std::string strText = ReadFile(m_file.LogPath());
    ASSERT_FALSE(strText.empty());
    EXPECT_EQ('\n', strText.back());
    const auto lines = FileLines(m_file.LogPath());
    ASSERT_EQ(5u, lines.size()) << strText;
    const std::string kExpected[] = {
        "first line",
        "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 and a lone \xEF\xBF\xBD surrogate",
        "two\\nlines\\r\\tand \\x01 control",
        "(null)",
        "del \\x7F, esc \\x1B, \xC2\x80 and a lone \xEF\xBF\xBD at the end\xEF\xBF\xBD",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLineForm));
        EXPECT_EQ(std::to_string(::gettid()), m[8].str());
        EXPECT_EQ(kExpected[i], m[9].str());
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_file.LogPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u) << "the log may hold user names: the owner's only";
}

TEST_F(LogTest, TheStampIsTheLocalTimeOfTheWrite) {
    const auto before = std::chrono::system_clock::now();
    LumoFunction::WriteLog(u"stamped");
    const auto after = std::chrono::system_clock::now();
    const auto lines = FileLines(m_file.LogPath());
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLineForm)) << lines[0];
    tm local{};
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    local.tm_year = std::stoi(m[1].str()) - 1900;
    local.tm_mon = std::stoi(m[2].str()) - 1;
    local.tm_mday = std::stoi(m[3].str());
    local.tm_hour = std::stoi(m[4].str());
    local.tm_min = std::stoi(m[5].str());
    local.tm_sec = std::stoi(m[6].str());
    // -1 lets mktime find out from the time zone whether summer time applied; a fixed 0 would
    // shift the stamp by an hour for part of the year.
    local.tm_isdst = -1;
    const auto stamp = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                       std::chrono::milliseconds(std::stoi(m[7].str()));
    using std::chrono::floor;
    using std::chrono::milliseconds;
    // The stamp holds whole milliseconds, so the bounds are cut to the same grain. A write at
    // 5.1238 s is stamped 5.123, which would lie before an uncut start of 5.1236.
    EXPECT_LE(floor<milliseconds>(before), stamp);
    EXPECT_LE(stamp, floor<milliseconds>(after));
    EXPECT_EQ("stamped", m[9].str());
}

TEST_F(LogTest, SinksGetTheTextAloneUnescaped) {
    CLogLines log;
    LumoFunction::WriteLog(u"two\nlines");
    LumoFunction::WriteLog(u"caf\u00e9");
    const auto raw = log.Raw();
    ASSERT_EQ(2u, raw.size());
    EXPECT_EQ(u"two\nlines", raw[0]);
    EXPECT_EQ(u"caf\u00e9", raw[1]);
}

TEST_F(LogTest, FormatsTextsIntegersAndPercents) {
    CLogLines log;
    const char16_t* pszNull = nullptr;
    const std::u16string strOwned = u"owned";
    LumoFunction::WriteLogFormat(u"plain");
    LumoFunction::WriteLogFormat(u"%s=%d", u"code", 108);
    // The largest signed 64-bit value shows that %d isn't cut to the width of an int.
    LumoFunction::WriteLogFormat(u"%d%% of %d", -5, 9223372036854775807LL);
    LumoFunction::WriteLogFormat(u"[%s][%s]", pszNull, strOwned);
    LumoFunction::WriteLogFormat(u"%s", std::u16string_view(u"view"));
    // 4294967295u has to stay positive, where a pass through a 32-bit int would print -1; the
    // short has to keep its sign.
    LumoFunction::WriteLogFormat(u"%d %d", 4294967295u, static_cast<short>(-3));
    LumoFunction::WriteLogFormat(nullptr, u"core %s", u"absent");
    // Called directly, as a host without the template would: what doesn't pair stays as written.
    const LumoFunction::tagLogArg arrOne[] = {{true, u"only", 0}};
    // One value for two places: the first %s takes it, while the second %s, the unknown %x and the
    // lone % at the end stay in the text.
    LumoFunction::WriteLogFormatArgs(nullptr, u"%s %s %x 100%", arrOne, 1);
    const LumoFunction::tagLogArg arrNumber[] = {{false, {}, 7}};
    // The value's own kind decides, not the letter in the format, so a number under %s is printed
    // as 7.
    LumoFunction::WriteLogFormatArgs(nullptr, u"text for a number: %s", arrNumber, 1);
    LumoFunction::WriteLogFormatArgs(nullptr, nullptr, nullptr, 0);
    // A null array counts as no values even though the count says 3, so the array must not be read
    // and %d stays.
    LumoFunction::WriteLogFormatArgs(nullptr, u"no values %d", nullptr, 3);
    const std::vector<std::string> kExpected = {
        "plain",
        "code=108",
        "-5% of 9223372036854775807",
        "[(null)][owned]",
        "view",
        "4294967295 -3",
        "core absent",
        "only %s %x 100%",
        "text for a number: 7",
        "(null)",
        "no values %d",
    };
    EXPECT_EQ(kExpected, log.Lines());
}

TEST_F(LogTest, MissingDirectoriesAreMadeAndAnUnopenableLogLosesOnlyTheLine) {
    // None of a, a/b and a/b/c exists yet, so the write has to make the whole chain, each closed
    // to other users as the mode check on a/b shows.
    const std::string strDeep = m_file.Tree().File("a/b/c/vanto.log");
    m_file.Write("\"LogFile\": \"" + strDeep + "\"");
    LumoFunction::WriteLog(u"deep");
    ASSERT_EQ(1u, FileLines(strDeep).size());
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_file.Tree().File("a/b").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);

    // A directory where the file should be: nothing can be written, the caller goes on and
    // the sinks still hear it.
    m_file.Write("\"LogFile\": \"" + m_file.Tree().File("a") + "\"");
    // Added after "deep" was written, so the sink counts start with "lost".
    CLogLines log;
    LumoFunction::WriteLog(u"lost");
    EXPECT_EQ(std::vector<std::string>{"lost"}, log.Lines());

    // A FIFO that nobody reads: the writer doesn't wait for a reader.
    ASSERT_EQ(0, ::mkfifo(m_file.Tree().File("fifo").c_str(), 0600));
    // Opening a FIFO for writing normally blocks until a reader comes. None ever does here, so a
    // blocking open would hang the test.
    m_file.Write("\"LogFile\": \"" + m_file.Tree().File("fifo") + "\"");
    LumoFunction::WriteLog(u"into a pipe");
    EXPECT_EQ(2u, log.Lines().size());

    // No log named and no XDG state place: the home's, created on first use.
    vanto::commontest::CEnvVar state("XDG_STATE_HOME", nullptr);
    vanto::commontest::CEnvVar home("HOME", m_file.Tree().File("home").c_str());
    // LogFile is spelled out because Write puts a LogFile of its own into a text that names none,
    // and the fall-back place would then never be used.
    m_file.Write("\"LogFile\": \"\"");
    LumoFunction::WriteLog(u"at home");
    EXPECT_EQ(1u, FileLines(m_file.Tree().File("home/.local/state/vanto/vanto.log")).size());
}

// The file is kept open between lines; a rotation or a removal must not lose what follows.
TEST_F(LogTest, LinesFollowTheFileWhenItIsMovedAwayRemovedOrRenamed) {
    const std::string strPath = m_file.LogPath();
    LumoFunction::WriteLog(u"before the move");
    const std::string strMoved = m_file.Tree().File("vanto.log.1");
    ASSERT_EQ(0, ::rename(strPath.c_str(), strMoved.c_str()));
    // The library looks at the file's place only at intervals. Without the wait the next line
    // could still go to the moved file.
    vanto::commontest::WaitPastFileRecheck();
    LumoFunction::WriteLog(u"after the move");
    // This deletes the file that holds "after the move", so that line is missing from kExpected,
    // and the file made anew at the same path holds only the line after it.
    ASSERT_EQ(0, ::unlink(strPath.c_str()));
    vanto::commontest::WaitPastFileRecheck();
    LumoFunction::WriteLog(u"after the removal");
    const std::string strOther = m_file.Tree().File("other.log");
    // No separate wait is needed here, as Write waits itself.
    m_file.Write("\"LogFile\": \"" + strOther + "\"");
    LumoFunction::WriteLog(u"in another file");

    const struct {
        std::string strPath;
        const char* pszLine;
    } kExpected[] = {{strMoved, "before the move"},
                     {strPath, "after the removal"},
                     {strOther, "in another file"}};
    for (const auto& expected : kExpected) {
        SCOPED_TRACE(expected.strPath);
        const auto lines = FileLines(expected.strPath);
        ASSERT_EQ(1u, lines.size());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kLineForm));
        EXPECT_EQ(expected.pszLine, m[9].str());
    }
}

TEST_F(LogTest, ConcurrentWritersEachGetWholeLinesInTheirOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    CLogLines log;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the threads run.
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LumoFunction::WriteLogFormat(u"writer %d line %d", t, i);
        });
    }
    for (auto& writer : writers) writer.join();
    const auto lines = FileLines(m_file.LogPath());
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kLines), lines.size());
    // The next line number due from each writer. Lines of different writers may mix freely, but
    // those of one writer must run 0, 1, 2 and so on without a gap or a repeat.
    std::vector<int> arrNext(kThreads, 0);
    for (const auto& strLine : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(strLine, m, kLineForm)) << strLine;
        int t = -1;
        int i = -1;
        ASSERT_EQ(2, std::sscanf(m[9].str().c_str(), "writer %d line %d", &t, &i)) << strLine;
        // Checked before t is used as an index below.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(arrNext[t]++, i);
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), log.Lines().size());
}

// RemoveLogSink returns only once a call running in the sink on another thread has ended.
TEST_F(LogTest, RemoveWaitsForARunningCall) {
    // entered tells the test that the writer is inside the sink, and release keeps it there until
    // the test lets it go.
    vanto::platform::CManualResetEvent entered;
    vanto::platform::CManualResetEvent release;
    std::atomic<int> nCalls{0};
    // The lambda holds references to the locals above, so they must live until the sink is
    // removed. The 10 s limit on the wait keeps a failing test from hanging for good.
    const int nId = LumoFunction::AddLogSink([&](std::u16string_view) {
        ++nCalls;
        entered.Set();
        release.Wait(10000);
    });
    ASSERT_NE(0, nId);
    std::thread writer([] { LumoFunction::WriteLog(u"held in the sink"); });
    ASSERT_TRUE(entered.Wait(10000));
    std::atomic<bool> bRemoved{false};
    // RemoveLogSink is expected to block, so it runs on its own thread and leaves this one free to
    // look at bRemoved and then set release.
    std::thread remover([&] {
        LumoFunction::RemoveLogSink(nId);
        bRemoved = true;
    });
    // Not done just before the call ends...
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 100 ms give a removal that doesn't wait the time to finish and be caught. A remover that
    // starts late can hide such a fault but never fails good code.
    EXPECT_FALSE(bRemoved.load());
    release.Set();
    // ...done just after.
    remover.join();
    writer.join();
    EXPECT_TRUE(bRemoved.load());
    LumoFunction::WriteLog(u"after removal");
    // The one call is the held one; the line written after the removal didn't reach the sink.
    EXPECT_EQ(1, nCalls.load());
    LumoFunction::RemoveLogSink(nId);    // twice: nothing
    LumoFunction::RemoveLogSink(12345);  // unknown: nothing
}

// A sink may remove itself, and what it logs goes to the file without coming back to it.
TEST_F(LogTest, SinkMayRemoveItselfAndLogWithoutRecursion) {
    std::atomic<int> nCalls{0};
    std::atomic<int> nId{0};
    nId = LumoFunction::AddLogSink([&](std::u16string_view strLine) {
        ++nCalls;
        // If this line came back to the sink, the calls would nest without end.
        LumoFunction::WriteLog(u"from inside the sink");
        if (strLine == u"remove") LumoFunction::RemoveLogSink(nId.load());
    });
    LumoFunction::WriteLog(u"keep");
    LumoFunction::WriteLog(u"remove");
    LumoFunction::WriteLog(u"gone");
    // "keep" and "remove" reach the sink, "gone" no longer does. The file gets those three lines
    // and one more from inside each of the two calls, five in all.
    EXPECT_EQ(2, nCalls.load());
    EXPECT_EQ(5u, FileLines(m_file.LogPath()).size());
    // An empty function is refused with 0, so 0 is never the id of a working sink.
    EXPECT_EQ(0, LumoFunction::AddLogSink(nullptr));
}

// Sinks added and removed over and over while other threads write: a removed sink's capture
// is destroyed at once, so a late call into it would be a use after free (the sanitizers'
// business) or a call into a dead record (counted here).
TEST_F(LogTest, SinksComeAndGoWhileLinesAreWritten) {
    struct tagCapture {
        std::atomic<bool> bAlive{true};
        std::atomic<int> nLines{0};
    };
    std::atomic<int> nDeadCalls{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            while (!bStop.load()) LumoFunction::WriteLog(u"busy");
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto pCapture = std::make_unique<tagCapture>();
        tagCapture* p = pCapture.get();
        const int nId = LumoFunction::AddLogSink([p, &nDeadCalls](std::u16string_view) {
            // Catches a late call that arrives between the clearing of bAlive and the release of
            // the record, while the memory can still be read.
            if (!p->bAlive.load()) ++nDeadCalls;
            ++p->nLines;
        });
        // Gives the writers a chance to be inside the sink at the moment it is removed.
        std::this_thread::yield();
        // The removal has to come first: only once it has returned can no writer be using the
        // record, and only then may it be marked dead and freed.
        LumoFunction::RemoveLogSink(nId);
        p->bAlive = false;
        pCapture.reset();
    }
    bStop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(0, nDeadCalls.load());
}

}  // namespace
