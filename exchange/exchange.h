#pragma once
// The three things the window does: start the connection, Read, Write.
#include "exchange/form.h"

namespace exchange {

// The window's creation handler: creates the client and connects it; shows at most one of
// "CoZoClient.Create() failed!" and "client.Connect() failed!". Never throws.
void formCreate(FormState& state, FormView& view);

// Reads the six slots and refreshes the six edits; "rix.Read(...) failed!" on a failed call.
void readCommand(FormState& state, FormView& view);

// Converts the six edits and writes the six slots; "rix.Write(...) failed!" on a failed call.
// A refused text throws an rtl::Exception before anything is sent; the caller's default
// error report shows it.
void writeCommand(FormState& state, FormView& view);

}  // namespace exchange
