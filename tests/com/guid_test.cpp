// Identifiers in registry form: the form the registration files are named by.
#include <gtest/gtest.h>

#include "com/base/guid.h"
#include "link/ZoRixDll_TLB.h"

namespace {

TEST(Guid, RegistryFormRoundTrips) {
    for (const com::Guid& g : {CLSID_ZoClient, IID_IZoClient, IID_IZoRixSync, com::IID_IUnknown}) {
        auto parsed = com::parseGuid(com::toString(g));
        ASSERT_TRUE(parsed) << com::toString(g);
        EXPECT_EQ(*parsed, g);
    }
    EXPECT_EQ(com::toString(CLSID_ZoClient), "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F0}");
    // The build names the registration file after the same identifier.
    EXPECT_EQ(com::toString(CLSID_ZoClient), ZORIX_LINK_CLSID);
}

TEST(Guid, AcceptsLowerCaseAndNoBraces) {
    EXPECT_EQ(com::parseGuid("8879f4bd-1be4-4ba3-93f2-7c096551b7f0"), CLSID_ZoClient);
    EXPECT_EQ(com::parseGuid("{8879f4bd-1BE4-4ba3-93F2-7c096551B7F0}"), CLSID_ZoClient);
}

TEST(Guid, RejectsBadForms) {
    for (const char* text : {
             "",
             "{}",
             "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F0",    // no closing brace
             "8879F4BD-1BE4-4BA3-93F2-7C096551B7F0}",    // no opening brace
             "(8879F4BD-1BE4-4BA3-93F2-7C096551B7F0)",   // wrong brackets
             "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F0} ",  // trailing space
             "{8879F4BD1BE4-4BA3-93F2-7C096551B7F0-}",   // dash out of place
             "{8879F4BD-1BE4-4BA3-93F2-7C096551B7FG}",   // not hex
             "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F}",    // one digit short
             "{8879F4BD-1BE4-4BA3-93F2-7C096551B7F00}",  // one digit long
             "{8879F4BD-1BE4-4BA3-93F2+7C096551B7F0}",
             "{8879F4BD-1BE4-4BA3-93F2-7C09 551B7F0}",
         }) {
        EXPECT_FALSE(com::parseGuid(text)) << '"' << text << '"';
    }
}

}  // namespace
