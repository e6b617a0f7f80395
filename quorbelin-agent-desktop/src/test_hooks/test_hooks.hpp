// Test hooks: ways for the end-to-end tests to stand in for what a person or the vendor's
// update server would provide. Only the automation-enabled test variant of the program links
// them (test_hooks_on.cpp), and it installs them only when started with automation; the normal
// program links test_hooks_off.cpp, which installs nothing, so it holds none of them.
#pragma once

namespace qb::desktop {

// Installs every hook whose environment variable is set. Call it after the window shell is
// built (it replaces the shell's file dialog) and before the event loop runs.
void install_test_hooks();

// The hooks themselves, defined only in the automation variant. Each reports a file it cannot
// read on standard error and then leaves the program's own behaviour in place.

// File dialogs answered from the file QUORBELIN_TEST_PICKER_ANSWERS names (the format of
// PreparedPickerAnswers::from_file), so the flows run without a person.
void use_prepared_picker_answers();

// The update commands sent to the server and keys of the JSON file that
// QUORBELIN_TEST_UPDATE_ENDPOINTS names, so that the tests reach a local test server.
void use_test_update_endpoints();

}  // namespace qb::desktop
