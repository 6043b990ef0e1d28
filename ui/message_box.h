// Message boxes of the application: one OK button, the application's title as caption, owned by the
// application's main window when there is one.
#pragma once

// The application's title: the base name of the executable ("orrery"); "Orrery" if it cannot be
// determined.
const char16_t* ApplicationTitle();

// Shows text modally and returns once the user has closed the box (at once on backends that
// cannot wait). Returns 1 (OK).
int ShowMessageBox(const char16_t* text);
