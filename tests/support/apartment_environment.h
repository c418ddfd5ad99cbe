#pragma once
// The test program's main thread in the single-threaded apartment for the whole run:
//   ::testing::AddGlobalTestEnvironment(new testsupport::ApartmentEnvironment);
#include <gtest/gtest.h>

#include "com/apartment.h"

namespace testsupport {

class ApartmentEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(com::succeeded(com::initializeApartment())); }
    void TearDown() override { com::uninitializeApartment(); }
};

}  // namespace testsupport
