/*
 * Carries out the enabling rows on the window through IDialogControls only. There is one row for
 * dialog start, one for entering or leaving edit mode, and a pair around a write job. It also
 * gives the captions the two configuration buttons take in and out of edit mode.
 */
#include "dialoglogic/EnablingRules.h"

#include "dialoglogic/ControlIds.h"

namespace kestro::dialog {

void ApplyStartEnabling(IDialogControls& c) {
    c.EnableControl(IDC_EDIT_EMAIL, false);
    c.EnableControl(IDC_COMBO_FONT_SIZE, false);
    c.EnableControl(IDC_BTN_BIG_LOGO, false);
    c.EnableControl(IDC_BTN_SMALL_LOGO, false);
    c.EnableControl(IDC_BTN_LOAD_CONFIG, true);
    c.EnableControl(IDC_BTN_MODIFY_CONFIG, true);
    c.EnableControl(IDC_BTN_UPDATE, false);
    c.EnableControl(IDC_BTN_ERASE, false);
}

void ApplyEditModeEnabling(IDialogControls& c, bool editMode, bool ready) {
    c.EnableControl(IDC_EDIT_EMAIL, editMode);
    c.EnableControl(IDC_COMBO_FONT_SIZE, editMode);
    c.EnableControl(IDC_BTN_BIG_LOGO, editMode);
    c.EnableControl(IDC_BTN_SMALL_LOGO, editMode);
    c.EnableControl(IDC_BTN_LOAD_CONFIG, true);
    c.EnableControl(IDC_BTN_MODIFY_CONFIG, true);
    // In edit mode the device buttons stay off whatever `ready` says. Outside it, Update and Erase
    // both follow `ready`.
    const bool device = editMode ? false : ready;
    c.EnableControl(IDC_BTN_UPDATE, device);
    c.EnableControl(IDC_BTN_ERASE, device);
    // The captions come after all enabling. With editMode true the buttons read Save Config and
    // Cancel.
    c.SetControlText(IDC_BTN_MODIFY_CONFIG, ModifyButtonCaption(editMode));
    c.SetControlText(IDC_BTN_LOAD_CONFIG, LoadButtonCaption(editMode));
}

// Progress is reset before any button goes off, so the bar starts the new job from 0.
void ApplyJobStartEnabling(IDialogControls& c) {
    c.SetProgressPos(0);
    c.EnableControl(IDC_BTN_LOAD_CONFIG, false);
    c.EnableControl(IDC_BTN_MODIFY_CONFIG, false);
    c.EnableControl(IDC_BTN_UPDATE, false);
    c.EnableControl(IDC_BTN_ERASE, false);
}

// Update and Erase are enabled here without asking whether a device is present, and progress is
// reset only after the buttons.
void ApplyJobEndEnabling(IDialogControls& c) {
    c.EnableControl(IDC_BTN_LOAD_CONFIG, true);
    c.EnableControl(IDC_BTN_MODIFY_CONFIG, true);
    c.EnableControl(IDC_BTN_UPDATE, true);
    c.EnableControl(IDC_BTN_ERASE, true);
    c.SetProgressPos(0);
}

std::u16string ModifyButtonCaption(bool editMode) {
    return editMode ? u"Save Config" : u"Modify Config";
}

std::u16string LoadButtonCaption(bool editMode) {
    return editMode ? u"Cancel" : u"Load Config";
}

}  // namespace kestro::dialog
