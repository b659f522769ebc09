#pragma once
// Which controls the user may use, row by row, with the calls in the order they are made. The
// rows work on the window only through IDialogControls, so their order can be checked.

#include <string>

#include "dialoglogic/DialogControls.h"

namespace kestro::dialog {

// At dialog start: disable 1004, 1013, 1009, 1008; enable 1015, 1014; disable 1010, 1016.
void ApplyStartEnabling(IDialogControls& controls);

// Entering edit mode enables the settings and the four configuration buttons and disables the
// device buttons; leaving it disables the settings and gives the device buttons `ready`. Then
// the captions: 1014 first, 1015 second.
void ApplyEditModeEnabling(IDialogControls& controls, bool editMode, bool ready);

// A write started: progress to 0, then disable 1015, 1014, 1010, 1016.
void ApplyJobStartEnabling(IDialogControls& controls);

// A write ended: enable 1015, 1014, 1010, 1016, then progress to 0.
void ApplyJobEndEnabling(IDialogControls& controls);

// The captions of the two configuration buttons.
std::u16string ModifyButtonCaption(bool editMode);
std::u16string LoadButtonCaption(bool editMode);

}  // namespace kestro::dialog
