// The secret type's promises: every buffer it gives back is wiped first (on growth, Clear,
// assignment, move-assignment and destruction), nothing is lost on the way, and a secret can
// be assigned or appended from a part of itself. Built for both systems from this file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Secret.h"

namespace {

using vanto::platform::CSecret;
using vanto::platform::CSecret16;
using vanto::platform::CWipeOnExit;
using vanto::platform::TSecret;
using vanto::platform::WipeMemory;

// A heap that looks at every buffer as it is given back: whether any byte was left non-zero.
struct tagCheckingHeap {
    // Static because TSecret takes the heap as a type, so all checked secrets share these counts.
    // The first two cover the time since Reset; s_nLive runs on across tests.
    static inline int s_nFreed = 0;
    static inline int s_nFreedUnwiped = 0;
    static inline int s_nLive = 0;
    // The value-initialised array starts as zeros, so characters that were never written cannot
    // count as unwiped when the buffer comes back.
    template <typename CharT>
    static CharT* Allocate(std::size_t n) {
        ++s_nLive;
        return new CharT[n]();
    }
    // The look at the buffer has to come before delete[], and n must be the count that was
    // allocated, since all n characters are read.
    template <typename CharT>
    static void Free(CharT* p, std::size_t n) {
        ++s_nFreed;
        --s_nLive;
        if (!std::all_of(p, p + n, [](CharT c) { return c == CharT(); })) ++s_nFreedUnwiped;
        delete[] p;
    }
    // Leaves s_nLive alone: it counts buffers still out, and zeroing it while one was alive would
    // send it negative at the next Free.
    static void Reset() { s_nFreed = s_nFreedUnwiped = 0; }
};
using CChecked = TSecret<char, tagCheckingHeap>;

class SecretTest : public ::testing::Test {
  protected:
    void SetUp() override { tagCheckingHeap::Reset(); }
    // Runs after the test body has destroyed its locals, so a live count other than 0 is a leak.
    void TearDown() override {
        EXPECT_EQ(tagCheckingHeap::s_nFreedUnwiped, 0) << "a buffer was freed with a secret in it";
        EXPECT_EQ(tagCheckingHeap::s_nLive, 0);
    }
};

TEST_F(SecretTest, EveryWayOfLettingABufferGoWipesItFirst) {
    // Each case keeps its secrets local to a captureless lambda, so they are destroyed before the
    // call returns and their buffers are already counted.
    struct tagCase {
        const char* pszHow;
        void (*pfnDo)();
    };
    const tagCase cases[] = {
        {"destruction", [] { CChecked secret(std::string_view("hunter2")); }},
        {"growth",
         [] {
             CChecked secret(std::string_view("hunter2"));
             for (int i = 0; i < 100; ++i) secret.PushBack('x');
             EXPECT_EQ(secret.Size(), 107u);
         }},
        {"Reserve",
         [] {
             CChecked secret(std::string_view("hunter2"));
             secret.Reserve(1000);
             EXPECT_EQ(secret.View(), "hunter2");
         }},
        {"move-assignment",
         [] {
             CChecked target(std::string_view("the old one"));
             CChecked source(std::string_view("the new one"));
             target = std::move(source);
             EXPECT_EQ(target.View(), "the new one");
             EXPECT_TRUE(source.Empty());  // NOLINT(bugprone-use-after-move): it is defined
         }},
        {"copy-assignment of a longer one",
         [] {
             CChecked target(std::string_view("short"));
             // 200 characters against 5, so that the target has to take a larger buffer and give
             // back the one holding "short".
             const CChecked source(std::string(200, 's'));
             target = source;
             EXPECT_EQ(target.View(), source.View());
         }},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszHow);
        const int nBefore = tagCheckingHeap::s_nFreed;
        c.pfnDo();
        // Without this a case that freed nothing would pass unnoticed, as the unwiped count would
        // stay 0 too. The difference is taken because the counts run on from case to case.
        EXPECT_GT(tagCheckingHeap::s_nFreed, nBefore) << "no buffer was given back";
    }
}

TEST_F(SecretTest, ClearAndAssignWipeTheKeptBuffer) {
    CChecked secret(std::string_view("hunter2hunter2"));
    // Read again after Clear, which is valid only as long as Clear keeps the buffer.
    const char* p = secret.CStr();
    const std::size_t nCapacity = secret.Capacity();
    secret.Clear();
    EXPECT_TRUE(secret.Empty());
    EXPECT_EQ(secret.CStr(), p) << "the buffer is kept for reuse";
    // One more than the capacity, to take in the terminator's place.
    EXPECT_TRUE(std::all_of(p, p + nCapacity + 1, [](char c) { return c == 0; }));

    secret.Assign("hunter2hunter2");
    // 14 characters give way to 3, so places 3 to 13 held old text and must now be zero.
    secret.Assign("abc");
    EXPECT_EQ(secret.View(), "abc");
    EXPECT_TRUE(std::all_of(secret.CStr() + 3, secret.CStr() + nCapacity + 1, [](char c) {
        return c == 0;
    })) << "no tail of the longer secret stays behind";

    secret.Assign("xy");
    secret.PopBack();
    EXPECT_EQ(secret.View(), "x");
    EXPECT_EQ(secret.CStr()[1], '\0');
}

TEST_F(SecretTest, AssignsAndAppendsFromAPartOfItself) {
    CChecked secret(std::string_view("0123456789"));
    secret.Append(secret.View());  // grows while the source lies in the old buffer
    EXPECT_EQ(secret.View(), "01234567890123456789");
    // The source, places 5 to 8, lies in the buffer being overwritten; wiping before copying would
    // lose it.
    secret.Assign(secret.View().substr(5, 4));
    EXPECT_EQ(secret.View(), "5678");
    secret.Append(secret.View().substr(0, 2));  // within the capacity
    EXPECT_EQ(secret.View(), "567856");
    EXPECT_EQ(secret.CStr()[secret.Size()], '\0');
}

TEST_F(SecretTest, CopiesAndMovesKeepTheText) {
    CChecked a(std::string_view("pässword"));
    CChecked b(a);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.CStr(), b.CStr()) << "a copy has a buffer of its own";
    CChecked c(std::move(a));
    EXPECT_EQ(c.View(), "pässword");
    EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move)
    // A moved-from secret still gives an empty string and not a null pointer, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(a.CStr(), "");
    CChecked empty;
    EXPECT_STREQ(empty.CStr(), "");
    EXPECT_TRUE(empty.View().empty());
}

TEST(SecretGrowthTest, ACharacterAtATimeTakesFewBuffers) {
    // No fixture here, so the test resets the counts itself, and the inner scope ends the secret
    // before they are read.
    tagCheckingHeap::Reset();
    {
        CChecked secret;
        for (int i = 0; i < 4096; ++i) secret.PushBack(static_cast<char>('a' + i % 26));
        EXPECT_EQ(secret.Size(), 4096u);
    }
    // Doubling from a single character, for example, reaches 4096 with 13 buffers, while one per
    // character would free thousands.
    EXPECT_LT(tagCheckingHeap::s_nFreed, 16) << "geometric growth, not one buffer per character";
    EXPECT_EQ(tagCheckingHeap::s_nFreedUnwiped, 0);
}

TEST(SecretTextTest, ConvertsBetweenUtf8AndUtf16) {
    // 10 bytes become 7 units: the two-byte letter takes one, the four-byte symbol a surrogate
    // pair.
    const CSecret16 wide = vanto::platform::Utf16SecretFromUtf8("p\xC3\xA4ss \xF0\x9F\x94\x91");
    EXPECT_EQ(wide.View(), u"p\u00E4ss \U0001F511");
    const CSecret narrow = vanto::platform::Utf8SecretFromUtf16(wide.View());
    EXPECT_EQ(narrow.View(), "p\xC3\xA4ss \xF0\x9F\x94\x91");
    // Malformed input becomes U+FFFD, as the text conversions make it.
    EXPECT_EQ(vanto::platform::Utf16SecretFromUtf8("a\xFF").View(), u"a\uFFFD");
    // A high surrogate with only the terminator after it, so it has no partner.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(vanto::platform::Utf8SecretFromUtf16(lone).View(), "a\xEF\xBF\xBD");
}

TEST(WipeMemoryTest, WipesARecordAndAScope) {
    char szRecord[16] = "secret";
    WipeMemory(szRecord, sizeof szRecord);
    EXPECT_TRUE(
        std::all_of(std::begin(szRecord), std::end(szRecord), [](char c) { return c == 0; }));
    // Declared outside the wipe's scope so that it can still be read once the wipe has run; all 8
    // units are checked, two bytes each.
    char16_t szWide[8] = u"secret";
    { const CWipeOnExit wipe(szWide); }
    EXPECT_TRUE(
        std::all_of(std::begin(szWide), std::end(szWide), [](char16_t c) { return c == 0; }));
}

}  // namespace
