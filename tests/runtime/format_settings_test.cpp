/*
 * Checks that the default decimal separator follows the locale variables and that conversions
 * given explicit settings ignore the process locale. The fixture's tests change variables and call
 * FormatSettings::fromEnvironment() again after each change, so a result kept from an earlier call
 * would fail them. The others run conversions without settings under a LocaleScope, or with a
 * point passed in. Environment and locale belong to the whole process, so what a test changes has
 * to be put back.
 */
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/convert.h"
#include "tests/support/locale_scope.h"

namespace {

using rtl::FormatSettings;

// Sets the locale variables for one test and puts the previous ones back afterwards.
class LocaleEnvironment : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // An unset variable is kept apart from one set to an empty string, so that TearDown
            // removes the first and restores the second.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < kNames.size(); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

    static constexpr std::array<const char*, 3> kNames = {"LC_ALL", "LC_NUMERIC", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, SeparatorComesFromTheNumericLocale) {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u',');
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u'.');
    // LC_ALL outranks the other two, so it has to go before LC_NUMERIC can be seen to win over
    // LANG.
    unsetenv("LC_ALL");
    setenv("LANG", "C", 1);
    setenv("LC_NUMERIC", "de_DE.UTF-8", 1);
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u',');
    unsetenv("LC_NUMERIC");
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u',');
}

TEST_F(LocaleEnvironment, AMissingLocaleFallsBackToThePoint) {
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u'.');
    // None of the three variables is set from here on, since SetUp cleared the others.
    unsetenv("LC_ALL");
    EXPECT_EQ(FormatSettings::fromEnvironment().decimalSeparator, u'.');
}

TEST(FormatSettingsInForce, DefaultArgumentsFollowTheLocaleVariables) {
    {
        const testsupport::LocaleScope german("de_DE.UTF-8");
        EXPECT_EQ(rtl::floatToStr(2.5L), u"2,5");
        EXPECT_EQ(rtl::strToFloat(u"0,5"), 0.5L);
        EXPECT_TRUE(rtl::strToBool(u"0,5"));
    }
    const testsupport::LocaleScope plain("C");
    EXPECT_EQ(rtl::floatToStr(2.5L), u"2.5");
    EXPECT_EQ(rtl::strToFloat(u"0.5"), 0.5L);
}

// Whatever the process's own locale says, only the separator in the settings counts.
TEST(FormatSettingsInForce, TheProcessLocaleChangesNothing) {
    // Copied into a string because a later setlocale call may overwrite the buffer returned here.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 not installed";
    const FormatSettings dot{u'.'};
    EXPECT_EQ(rtl::floatToStr(2.5L, dot), u"2.5");
    EXPECT_EQ(rtl::floatToStr(1.5e300L, dot), u"1.5E300");
    EXPECT_EQ(rtl::strToFloat(u"2.5", dot), 2.5L);
    EXPECT_FALSE([&] {
        long double v;
        return rtl::tryStrToFloat(u"2,5", v, dot);
    }());
    std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
