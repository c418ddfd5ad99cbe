// The smart reference adds and releases exactly once, whatever is done with it.
#include <gtest/gtest.h>

#include <utility>

#include "com/base/ref.h"
#include "tests/servers/test_servers.h"

namespace {

using testservers::ITestThing;

// Counts without deleting, so that a test can look at the counts after the last release.
class Probe final : public ITestThing {
public:
    com::HResult QueryInterface(const com::Guid& iid, void** object) override {
        *object = nullptr;
        if (refuses || (!(iid == com::IID_IUnknown) && !(iid == testservers::IID_ITestThing)))
            return com::E_NOINTERFACE;
        *object = static_cast<ITestThing*>(this);
        AddRef();
        return com::S_OK;
    }
    uint32_t AddRef() override {
        ++adds;
        return ++count;
    }
    uint32_t Release() override {
        ++releases;
        EXPECT_GT(count, 0) << "released more often than referenced";
        return --count;
    }
    int answer() override { return 7; }

    bool refuses = false;  // offers no interface at all
    int count = 1;         // the reference the creator holds
    int adds = 0;
    int releases = 0;
};

TEST(Ref, AdoptTakesOverAndReleasesOnceOnDestruction) {
    Probe p;
    {
        auto r = com::Ref<ITestThing>::adopt(&p);
        EXPECT_EQ(r.get(), &p);
        EXPECT_EQ(p.adds, 0);
    }
    EXPECT_EQ(p.releases, 1);
    EXPECT_EQ(p.count, 0);
}

TEST(Ref, CopyAddsMoveDoesNot) {
    Probe p;
    {
        auto a = com::Ref<ITestThing>::adopt(&p);
        com::Ref<ITestThing> b = a;
        EXPECT_EQ(p.count, 2);
        com::Ref<ITestThing> c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(p.count, 2);
        com::Ref<ITestThing> d;
        d = c;  // copy-assigned into an empty one
        EXPECT_EQ(p.count, 3);
        d = std::move(b);  // move-assigned over a held one: d's own reference goes
        EXPECT_EQ(p.count, 2);
        d = d;  // self-assignment keeps the count
        EXPECT_EQ(p.count, 2);
    }
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.adds + 1, p.releases);
}

TEST(Ref, ResetAndNullAssignmentReleaseOnce) {
    Probe p;
    auto r = com::Ref<ITestThing>::adopt(&p);
    r.reset();
    EXPECT_FALSE(r);
    EXPECT_EQ(p.releases, 1);
    r.reset();  // nothing held: nothing released
    r = nullptr;
    EXPECT_EQ(p.releases, 1);
}

TEST(Ref, PutReleasesWhatIsHeldAndTakesWhatIsHandedBack) {
    Probe first, second;
    auto r = com::Ref<ITestThing>::adopt(&first);
    ITestThing** slot = r.put();
    EXPECT_EQ(first.count, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    *slot = &second;  // as an out parameter hands a reference back
    EXPECT_EQ(r.get(), &second);
    r.reset();
    EXPECT_EQ(second.count, 0);
    EXPECT_EQ(second.adds, 0);
}

TEST(Ref, ShareAddsItsOwnReference) {
    Probe p;
    {
        auto r = com::Ref<ITestThing>::share(&p);
        EXPECT_EQ(p.count, 2);
    }
    EXPECT_EQ(p.count, 1);
}

TEST(Ref, QueryAddsOnSuccessAndLeavesEmptyOnRefusal) {
    Probe p;
    auto thing = com::Ref<ITestThing>::adopt(&p);
    {
        com::Ref<com::IUnknown> unknown;
        EXPECT_EQ(thing.query(unknown), com::S_OK);
        EXPECT_TRUE(unknown);
        EXPECT_EQ(p.count, 2);
    }
    EXPECT_EQ(p.count, 1);

    // Refused: whatever the target held is released first, and it stays empty.
    Probe other;
    auto target = com::Ref<ITestThing>::adopt(&other);
    Probe refusing;
    refusing.refuses = true;
    auto asked = com::Ref<ITestThing>::adopt(&refusing);
    EXPECT_EQ(asked.query(target), com::E_NOINTERFACE);
    EXPECT_FALSE(target);
    EXPECT_EQ(other.count, 0);
    EXPECT_EQ(refusing.count, 1);

    // Nothing held: nothing to ask.
    com::Ref<ITestThing> empty;
    com::Ref<com::IUnknown> unknown;
    EXPECT_EQ(empty.query(unknown), com::E_POINTER);
    EXPECT_FALSE(unknown);
}

}  // namespace
