#pragma once
// The calling thread's membership of a single-threaded apartment. Creation of components is
// only allowed on a thread that has joined one.
#include "com/base/hresult.h"

namespace com {

// Joins (or joins again, counted) the single-threaded apartment of the calling thread:
// S_OK on the first join, S_FALSE on a nested one.
HResult initializeApartment();
// Leaves once; the thread is out of the apartment when every join has been matched.
void uninitializeApartment();
bool inApartment();

// Joins for the life of a scope.
class ApartmentScope {
public:
    ApartmentScope() : hr_(initializeApartment()) {}
    ~ApartmentScope() {
        if (succeeded(hr_)) uninitializeApartment();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    HResult result() const { return hr_; }

private:
    HResult hr_;
};

}  // namespace com
